// The manager of Oak: four links with banked ports and clock dividers, which can be made to act in
// the same frame (GSync).
#pragma once

#include "common/kelt_hwcommon.h"

namespace oak {

inline constexpr uint8_t kPads = 9;
inline constexpr uint8_t kNoPad = 0xFF;

// The pads of one link in one pin configuration.
struct LinkPads {
    uint8_t Clock = kNoPad;
    uint8_t Lane0 = kNoPad;
    uint8_t Lane1 = kNoPad;
    uint8_t Lane2 = kNoPad;
    uint8_t Lane3 = kNoPad;
};

// Each pad's bit in a pad register, or kNoPad.
using PadToBitMap = uint8_t[kPads];

struct PadControl;
struct PortBank;

} // namespace oak

class CKeltHwOak : public CKeltHwCommon {
public:
    CKeltHwOak(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask);

    // kelt_hwoak
    bool Kelt_HwIsControllerStopped() override;
    NTSTATUS Kelt_HwSetDeviceState(DEVICE_POWER_STATE state) override;
    NTSTATUS Kelt_HwEnableController(bool gsync) override;
    NTSTATUS Kelt_HwDisableController(bool gsync) override;
    NTSTATUS Kelt_HwDoBusReset(bool gsync) override;
    NTSTATUS Kelt_HwPostBusReset() override;
    NTSTATUS Kelt_HwDoEnumeration(bool dynamic) override;
    NTSTATUS Kelt_HwInitBusClockFreq(uint8_t bank) override;
    NTSTATUS Kelt_HwSetBusClockFreq(uint8_t bank) override;
    NTSTATUS Kelt_HwGetMinClockFreq(uint32_t* frequency) override;
    NTSTATUS Kelt_HwConfigureFrameShapeControlReg(uint8_t bank) override;

    // kelt_hwoak_pins
    static void GetControllerSelection(void* registerBase, ControllerSelection* selection, uint8_t revisionId);
    NTSTATUS Kelt_HwSetPadRegisters(uint32_t padControls) override;
    NTSTATUS Kelt_HwClearPadRegisters(uint32_t padControls) override;

    // kelt_hwoak_gsync
    NTSTATUS Kelt_HwGetAndClearCurrentImmResponse(uint64_t* response) override;
    NTSTATUS Kelt_HwGSyncEnable() override;
    NTSTATUS Kelt_HwGSyncDisable() override;
    NTSTATUS Kelt_HwGSyncConfigurePreSelect(uint32_t link) override;
    NTSTATUS Kelt_HwGSyncConfigurePreSelect() override;
    NTSTATUS Kelt_HwGSyncConfigureDPSelect(uint32_t port) override;
    NTSTATUS Kelt_HwGSyncClearDPSelect(uint32_t port) override;
    NTSTATUS Kelt_HwGSyncClearDPSelect() override;
    NTSTATUS Kelt_HwGSyncArm() override;
    NTSTATUS Kelt_HwGSyncWriteSet(uint32_t preSelected, uint32_t enabled, uint32_t* enabledBefore) override;

    // kelt_hwoak_interrupts
    NTSTATUS Kelt_HwEnableInterrupts(bool withPeripheralStatus) override;
    NTSTATUS Kelt_HwDisableInterrupts() override;
    NTSTATUS Kelt_HwDpcInterruptCallback(uint32_t intStat, uint32_t, uint32_t, uint32_t) override;
    NTSTATUS Kelt_HwProcessDmaInterrupts(uint32_t dmaStatus) override;
    NTSTATUS Kelt_HwSetWakeEnable() override;
    NTSTATUS Kelt_HwClearWakeEnable() override;
    NTSTATUS Kelt_HwCheckWakeInterrupt() override;
    NTSTATUS Kelt_HwDisablePeripheralChangeStatusMask() override;
    NTSTATUS Kelt_HwEnablePeripheralChangeStatusMask() override;

    // kelt_hwoak_dma
    NTSTATUS Kelt_HwAddDmaDescriptors() override;
    NTSTATUS Kelt_HwConfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                     const KELT_PAYLOAD_PARAMS* payload, uint8_t part) override;
    NTSTATUS Kelt_HwReconfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                       const KELT_PAYLOAD_PARAMS* payload, uint8_t bank,
                                                       uint8_t part) override;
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

    // The operations that only this generation has.
    virtual NTSTATUS SetHwPadKeeperRegisters(const oak::LinkPads& pads, const oak::PadToBitMap& bits);
    virtual NTSTATUS ClearHwPadKeeperRegisters(const oak::LinkPads& pads, const oak::PadToBitMap& bits);
    virtual NTSTATUS SetHwPadSchmenRegisters(const oak::LinkPads& pads, const oak::PadToBitMap& bits);
    virtual NTSTATUS ClearHwPadSchmenRegisters(const oak::LinkPads& pads, const oak::PadToBitMap& bits);
    virtual NTSTATUS SetHwPadOeControlRegisters(const oak::LinkPads& pads, const oak::PadToBitMap& bits);
    virtual NTSTATUS ClearHwPadOeControlRegisters(const oak::LinkPads& pads, const oak::PadToBitMap& bits);
    virtual NTSTATUS Kelt_HwSetBusResetReq();
    virtual NTSTATUS Kelt_HwClearBusResetReq();

private:
    // How an enable, a disable or a bus reset stands to the other links.
    enum class Timing {
        Alone,
        Bracketed, // alone, with synchronisation switched off until it is done
        Pending,   // staged, and held once armed until the links act together
    };

    // kelt_hwoak
    void SelectClockFamily(bool is3072Family);
    uint64_t ReadKeptPingStatus() const override;

    // kelt_hwoak_pins
    NTSTATUS SwitchPads(uint32_t padControls, bool inUse);
    NTSTATUS WritePadControl(const oak::PadControl& control, const oak::LinkPads& pads, const oak::PadToBitMap& bits,
                             bool inUse);

    // kelt_hwoak_gsync
    GSyncRole ChooseGSyncRole() const;
    Timing BeginLinkOperation(bool gsync);
    bool StartLinkOperation(Timing timing, const LinkRegister& reg, uint32_t value);
    void EndLinkOperation(Timing timing);
    void DiscardGSyncEvents();
    NTSTATUS SelectGSyncPort(uint32_t port, bool selected);
    bool ReadDeferredResponse(KELT_BUS_WORD command, KELT_BUS_WORD& response);

    // kelt_hwoak_interrupts
    uint32_t ReadErrorReason() override;
    void ClearErrorReason(uint32_t reason) override;
    void ArmErrorInterrupts(const LinkRegister& reason, const LinkRegister& mask, uint32_t errors);
    uint32_t TakeReason(const LinkRegister& reason);
    void ServeLinkWord(uint32_t alsoPending);
    void ServeLinkInterrupts(uint32_t pending);
    void ServeLeftInterrupts() override;
    void ServiceStateChanges(StateChanges changes);

    // kelt_hwoak_dma
    NTSTATUS AddDmaDescriptors(KELT_DMA_DIRECTION direction, uint32_t count);
    NTSTATUS AssignDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction, const KELT_BUFFER_PARAMS* buffer);
    NTSTATUS SwitchStream(uint32_t id, KELT_DMA_DIRECTION direction, bool running, const char* failure);
    void WriteBothBanks(uint32_t id, KELT_DMA_DIRECTION direction, uint8_t part, PortRegister oak::PortBank::*reg,
                        uint32_t value);
    void WriteBothBanks(const LinkRegister (&reg)[kBanks], uint32_t value);

    // Those of the channels that have a buffer. Disabling the link's interrupts wipes them from the hardware.
    uint32_t m_DmaInterruptEnables = 0;
};
