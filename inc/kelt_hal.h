// The hardware abstraction: it creates one manager of the right generation for each link in use,
// and every per-link operation of the driver goes through it.
#pragma once

#include "kelt_hw.h"

// In place of a link, where an operation allows it.
inline constexpr uint32_t kAllLinks = UINT32_MAX;

enum class HwRev : uint8_t { None, KeltRev_Birch, KeltRev_Cedar, KeltRev_Maple, KeltRev_Oak };

// Its state changes only while the hardware is prepared and released, so it needs no lock.
class CKeltHAL {
public:
    CKeltHAL(KELT_DEVICE_CONTEXT* device, uint8_t revisionId);

    NTSTATUS Initialize();
    void Deinitialize();
    CKeltHw* GetController(uint32_t link) const;

    // Whether the link is wired and enabled, and so has a manager.
    bool IsSelected(uint32_t link) const { return link < kMaxLinks && m_ControllerSelection[link].Selected; }

    NTSTATUS Kelt_HalIsControllerSelected(bool* selected, uint32_t link) const;
    NTSTATUS Kelt_HalIsControllerRunning(bool* running, uint32_t link) const;
    NTSTATUS Kelt_HalHwDpcInterruptCallback(uint32_t intStat, uint32_t intStat1, uint32_t errorReason,
                                            uint32_t errorReason1) const;

    // These take kAllLinks, and succeed without doing anything on a link that is not selected.
    NTSTATUS Kelt_HalInitHw(bool firstBoot, uint32_t link) const;
    NTSTATUS Kelt_HalGSyncPostInitHw1(uint32_t link) const;
    NTSTATUS Kelt_HalGSyncPostInitHw2(uint32_t link) const;
    NTSTATUS Kelt_HalPreInitController(bool firstBoot, uint32_t link) const;
    NTSTATUS Kelt_HalInitController(bool firstBoot, uint32_t link) const;
    NTSTATUS Kelt_HalGSyncPostInitController(bool firstBoot, uint32_t link) const;
    NTSTATUS Kelt_HalDeinitController(bool isFinal, uint32_t link) const;
    void Kelt_HalDeinitHw(bool isFinal, uint32_t link) const;

    // A link that is not selected has nothing to commit.
    NTSTATUS Kelt_HalPeripheralCommit(uint32_t commitId, uint32_t link) const;

    // The rest refuse a link that is not selected, with STATUS_INVALID_PARAMETER.
    NTSTATUS Kelt_HalGSyncPostBankSwitch(uint32_t link) const;
    NTSTATUS Kelt_HalGSyncArm(uint32_t link) const;
    NTSTATUS Kelt_HalGSyncWriteSet(uint32_t preSelected, uint32_t enabled, uint32_t* enabledBefore,
                                   uint32_t link) const;
    NTSTATUS Kelt_HalPostDisableController(uint32_t link) const;
    NTSTATUS Kelt_HalGetBusInfo(uint32_t link, KELT_BUS_INFO* info) const;
    NTSTATUS Kelt_HalPeripheralAcquireClockReference(uint32_t link, int32_t* count) const;
    NTSTATUS Kelt_HalPeripheralReleaseClockReference(uint32_t link, int32_t* count) const;

    NTSTATUS Kelt_HalPeripheralReadRegister(uint8_t device, uint32_t address, uint8_t* value, uint32_t link) const;
    NTSTATUS Kelt_HalPeripheralWriteRegister(uint8_t device, uint32_t address, uint8_t value, uint32_t link, bool ssp,
                                             uint32_t commitId) const;
    NTSTATUS Kelt_HalPeripheralReadRegisters(uint8_t device, KELT_CORB_RIRB_REQUEST* batch, uint32_t link) const;
    NTSTATUS Kelt_HalPeripheralWriteRegisters(uint8_t device, KELT_CORB_RIRB_REQUEST* batch, uint32_t link,
                                              uint32_t commitId) const;
    NTSTATUS Kelt_HalPeripheralReadAudioControl(uint8_t device, KELT_AUDIO_CONTROL_ADDRESS control, uint64_t* value,
                                                uint32_t size, uint32_t link) const;
    NTSTATUS Kelt_HalPeripheralWriteAudioControl(uint8_t device, KELT_AUDIO_CONTROL_ADDRESS control, uint64_t value,
                                                 uint32_t size, uint32_t link, uint32_t commitId) const;
    NTSTATUS Kelt_HalPrepareAndRunBRADescriptor(uint8_t device, uint32_t baseAddress, uint32_t firstByteAddress,
                                                uint32_t size, bool isWrite, uint32_t link) const;
    NTSTATUS Kelt_HalPeripheralMaskSdcaInterrupts(uint8_t device, const KELT_PERIPHERAL_INTERRUPT_MASK* mask,
                                                  uint32_t link) const;

    NTSTATUS Kelt_HalPeripheralPrepareDataPort(uint8_t device, uint32_t dataPort, const KELT_PAYLOAD_PARAMS* payload,
                                               uint32_t link) const;
    NTSTATUS Kelt_HalPeripheralDeprepareDataPort(uint8_t device, uint32_t dataPort, uint32_t channelMask,
                                                 uint32_t link) const;
    NTSTATUS Kelt_HalPeripheralStartDataPort(IDmaDescriptor* descriptor, uint8_t device, uint32_t dataPort,
                                             uint32_t channelMask, uint32_t link, uint32_t commitId) const;
    NTSTATUS Kelt_HalPeripheralStopDataPort(IDmaDescriptor* descriptor, uint8_t device, uint32_t dataPort,
                                            uint32_t channelMask, uint32_t link, uint32_t commitId) const;

    NTSTATUS Kelt_HalConfigureControllerDmaDescriptor(CHwDmaDescriptor* channel, KELT_STREAM_FORMAT format,
                                                      uint32_t link) const;
    NTSTATUS Kelt_HalDeconfigureControllerDmaDescriptor(CHwDmaDescriptor* channel, uint32_t link) const;
    NTSTATUS Kelt_HalConfigurePeripheralDmaDescriptor(CD2dDmaDescriptor* connection, KELT_STREAM_FORMAT format,
                                                      uint32_t link) const;
    NTSTATUS Kelt_HalDeconfigurePeripheralDmaDescriptor(CD2dDmaDescriptor* connection, uint32_t link) const;
    NTSTATUS Kelt_HalConfigureControllerDmaBuffer(CHwDmaDescriptor* channel, uint32_t address, uint32_t size,
                                                  uint32_t link) const;
    NTSTATUS Kelt_HalDeconfigureControllerDmaBuffer(CHwDmaDescriptor* channel, uint32_t link) const;
    NTSTATUS Kelt_HalEnableControllerDmaDescriptor(CHwDmaDescriptor* channel, uint32_t link) const;
    NTSTATUS Kelt_HalDisableControllerDmaDescriptor(CHwDmaDescriptor* channel, uint32_t link) const;
    NTSTATUS Kelt_HalEnableControllerDmaDescriptor2(CHwDmaDescriptor* channel, uint32_t link) const;
    NTSTATUS Kelt_HalDisableControllerDmaDescriptor2(CHwDmaDescriptor* channel, uint32_t link) const;
    NTSTATUS Kelt_HalControllerCommit(uint32_t link) const;
    NTSTATUS Kelt_HalStartControllerDma(CHwDmaDescriptor* channel, uint32_t link) const;
    NTSTATUS Kelt_HalStopControllerDma(CHwDmaDescriptor* channel, uint32_t link) const;

private:
    void ApplyConfiguration(uint32_t link);
    NTSTATUS CreateManager(uint32_t link);
    NTSTATUS AddClockReferences(const char* caller, uint32_t link, int32_t change, int32_t* count) const;

    // Both run an operation of the link's manager, and trace it under the caller's name.
    template <typename Operation, typename... Args>
    NTSTATUS Forward(const char* caller, uint32_t link, Operation operation, const Args&... arguments) const;
    template <typename Operation, typename... Args>
    NTSTATUS FanOut(const char* caller, uint32_t link, Operation operation, const Args&... arguments) const;

    KELT_DEVICE_CONTEXT* m_pKeltDevCtx;
    PoolPtr<CKeltHw> m_pKeltHw[kMaxLinks];
    ControllerSelection m_ControllerSelection[kMaxLinks] = {};
    HwRev m_HwRev = HwRev::None;
};
