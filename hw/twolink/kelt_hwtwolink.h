// The manager of the generations with two links: Birch, Cedar and Maple. What tells them apart is a
// record of traits.
#pragma once

#include "common/kelt_hwcommon.h"
#include "twolink/kelt_twolinkregisters.h"

namespace twolink {

// Describes what sets the three generations apart as data, and declares the class that drives one
// link from it. A derived class hands its TwoLinkTraits to the protected SelectControllers and
// constructor; the overrides then branch on the traits and take link-specific registers from
// m_Wiring. The overrides fall into link control, interrupts and DMA, and they share the state of
// the base class. The last row below is the only one that gives link 1 two lanes, so it has to
// stay last: kOneLanePinSelections leaves it out by position.
inline constexpr PinSelection kPinSelections[] = {
    {2, 2, {1}},    {3, 3, {4, 1}}, {6, 6, {1}},      {7, 7, {4}},
    {8, 8, {4, 1}}, {12, 12, {1}},  {13, 14, {4, 1}}, {16, 19, {3, 2}},
};

// For a link 1 of one lane: all but the last row.
inline constexpr std::span<const PinSelection> kOneLanePinSelections{kPinSelections, std::size(kPinSelections) - 1};

} // namespace twolink

enum class ClockFamilySelect : uint8_t {
    None, // only the clocks that derive from 48 MHz
    // Each link writes its own copy of kLinkClockSelect, so the two may run from different clock
    // families.
    PerLink,
    Shared, // the link that starts last decides for both
};

// CKeltHwTwoLink keeps a reference to this record, so it has to live as long as the link objects
// do.
struct TwoLinkTraits {
    struct Link {
        // Counts rows of kDmaChannels from the first, so it may not exceed that table's six. A
        // link with 2 has just the BT pair.
        uint32_t DmaChannels;
        // At most 4, the size of PadBits::Lane, which PadsOfLanes indexes up to this count.
        uint32_t Lanes;
    };

    std::span<const uint8_t> Revisions;
    const char* ForeignRevision; // given the revision
    std::span<const PinSelection> PinSelections;
    // Finding no link is logged at this level and does not end the selection.
    uint32_t NoLinkLevel;
    const char* NoLink;

    Link Links[twolink::kLinks];
    ClockFamilySelect ClockSelect;
    bool ReportsBusClock; // logs the clock that it starts at, and fails one that it cannot make
    // Without them, a request for output enables is passed over and the pad calls still succeed.
    bool HasOutputEnables;
    bool HasDeviceState;
    // The interrupt service may then take the wake before Kelt_HwCheckWakeInterrupt looks, so that
    // method also accepts m_WakeSeen.
    bool HasWakeInterrupt;
    bool TracesLinkExpressions; // the names of its ring and error registers spell out how the link's copy is found
    CommandReadCounts CommandReads;
};

class CKeltHwTwoLink : public CKeltHwCommon {
public:
    // kelt_hwtwolink
    bool Kelt_HwIsControllerStopped() override;
    NTSTATUS Kelt_HwSetDeviceState(DEVICE_POWER_STATE state) override;
    NTSTATUS Kelt_HwSetPadRegisters(uint32_t padControls) override;
    NTSTATUS Kelt_HwClearPadRegisters(uint32_t padControls) override;
    NTSTATUS Kelt_HwEnableController(bool gsync) override;
    NTSTATUS Kelt_HwDisableController(bool gsync) override;
    NTSTATUS Kelt_HwDoBusReset(bool gsync) override;
    NTSTATUS Kelt_HwDoEnumeration(bool dynamic) override;
    NTSTATUS Kelt_HwInitBusClockFreq(uint8_t bank) override;
    NTSTATUS Kelt_HwSetBusClockFreq(uint8_t bank) override;
    NTSTATUS Kelt_HwGetMinClockFreq(uint32_t* frequency) override;
    NTSTATUS Kelt_HwConfigureFrameShapeControlReg(uint8_t bank) override;

    // kelt_hwtwolink_interrupts
    NTSTATUS Kelt_HwEnableInterrupts(bool withPeripheralStatus) override;
    NTSTATUS Kelt_HwDisableInterrupts() override;
    // Link 0 goes by the first word of each pair and link 1 by the second. DMA interrupts are
    // served first. The reported error reason matters only when the link's SoundWire bit is clear,
    // as the SoundWire service takes the reason itself.
    NTSTATUS Kelt_HwDpcInterruptCallback(uint32_t intStat, uint32_t intStat1, uint32_t errorReason,
                                         uint32_t errorReason1) override;
    // dmaStatus is already shifted down, so bit 0 is the channel with InterruptIndex 0. Channels
    // are notified in rising order of that index.
    NTSTATUS Kelt_HwProcessDmaInterrupts(uint32_t dmaStatus) override;
    NTSTATUS Kelt_HwSetWakeEnable() override;
    // Leaves the wake event unmasked in the state change mask; Kelt_HwEnableInterrupts relies on
    // knowing this and starts from an empty mask.
    NTSTATUS Kelt_HwClearWakeEnable() override;
    // A detected wake is told by STATUS_WAKE_SYSTEM, and STATUS_SUCCESS means that there was none.
    NTSTATUS Kelt_HwCheckWakeInterrupt() override;
    NTSTATUS Kelt_HwDisablePeripheralChangeStatusMask() override;
    NTSTATUS Kelt_HwEnablePeripheralChangeStatusMask() override;

    // kelt_hwtwolink_dma
    NTSTATUS Kelt_HwAddDmaDescriptors() override;
    NTSTATUS Kelt_HwConfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                     const KELT_PAYLOAD_PARAMS* payload, uint8_t part) override;
    NTSTATUS Kelt_HwReconfigureControllerDmaDescriptor(uint32_t, KELT_DMA_DIRECTION, const KELT_PAYLOAD_PARAMS*,
                                                       uint8_t, uint8_t) override
    {
        return Kelt_DefaultNotSupported(); // the ports have no banks
    }
    NTSTATUS Kelt_HwDeconfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                       uint8_t part) override;
    NTSTATUS Kelt_HwConfigureControllerDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction,
                                                 const KELT_BUFFER_PARAMS* buffer) override;
    NTSTATUS Kelt_HwDeconfigureControllerDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction) override;
    NTSTATUS Kelt_HwEnableControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction, uint32_t channelMask,
                                                  uint8_t bank, uint8_t part) override;
    NTSTATUS Kelt_HwDisableControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction, uint8_t bank,
                                                   uint8_t part) override;
    NTSTATUS Kelt_HwStartControllerDma(uint32_t id, KELT_DMA_DIRECTION direction) override;
    NTSTATUS Kelt_HwStopControllerDma(uint32_t id, KELT_DMA_DIRECTION direction) override;
    NTSTATUS Kelt_HwConfigureControllerBRADescriptor(const KELT_BULK_PAYLOAD_PARAMS* payload) override;
    NTSTATUS Kelt_HwDeconfigureControllerBRADescriptor() override;

protected:
    CKeltHwTwoLink(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask, const TwoLinkTraits& traits);

    static void SelectControllers(const TwoLinkTraits& traits, void* registerBase, ControllerSelection* selection,
                                  uint8_t revisionId);

private:
    // kelt_hwtwolink
    uint32_t PadsOfLanes(const twolink::PadBits& pads, uint32_t laneMask) const;

    // kelt_hwtwolink_interrupts
    GlobalRegister ErrorReasonRegister() const;
    uint32_t ReadErrorReason() override;
    void ClearErrorReason(uint32_t reason) override;
    NTSTATUS ServiceSoundWireInterrupt();
    void ServeLeftInterrupts() override;
    // Takes the changes by value and strikes off what it has handled. After a peripheral request
    // is checked by PING, the device changes are dropped, so they are not reported on top of what
    // the PING found.
    NTSTATUS ServeStateChanges(StateChanges changes, uint32_t reason);

    // kelt_hwtwolink_dma
    std::span<const twolink::DmaChannel> DmaChannels() const { return {twolink::kDmaChannels, m_DmaDescriptorCount}; }
    const twolink::DmaChannel* FindDmaChannel(uint32_t id, KELT_DMA_DIRECTION direction) const;
    NTSTATUS AssignDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction, const KELT_BUFFER_PARAMS* buffer);

    const TwoLinkTraits& m_Traits;
    const twolink::LinkWiring& m_Wiring;
};
