// The manager of one SoundWire link. This class runs the bus; a subclass for each hardware
// generation supplies the register-level operations, whose names begin with Kelt_Hw.
#pragma once

#include "kelt_corbrirb.h"
#include "kelt_device.h"
#include "kelt_dmadescriptor.h"
#include "kelt_hwtransportparams.h"
#include "kelt_registers.h"
#include "kelt_soundwire.h"
#include "kelt_workitems.h"
#include "performancetimer.h"

enum GSyncRole : uint32_t { GSyncRole_None, GSyncRole_Master, GSyncRole_Slave };

// Which of a link's pad controls an operation is about.
inline constexpr uint32_t kPadKeepers = 0x1;
inline constexpr uint32_t kPadSchmittTriggers = 0x2;
inline constexpr uint32_t kPadOutputEnables = 0x4;
inline constexpr uint32_t kAllPadControls = kPadKeepers | kPadSchmittTriggers | kPadOutputEnables;

// The shape that the frame has after a bus reset.
inline constexpr uint32_t kInitialRows = 48;
inline constexpr uint32_t kInitialColumns = 2;

// What a generation finds in the pin configuration. It gives a lane count, which the hardware
// abstraction turns into the mask.
struct ControllerSelection {
    bool Selected;
    uint32_t LaneMask;
};

struct KELT_BUS_INFO {
    uint32_t Rows;
    uint32_t Columns;
    uint32_t ClockFrequency;
    GSyncRole Role;
};

struct KELT_BANKS {
    uint8_t Active;
    uint8_t Alternate;
};

// Enabling a link leaves it in bank 0, so its clock and shape are staged in bank 1.
inline constexpr KELT_BANKS kBanksAfterEnable{.Active = 0, .Alternate = 1};

// Where the banks are asked for: the first peripheral that answers.
inline constexpr uint8_t kAnyDevice = 0;

uint32_t Kelt_BuildSdcaControlAddress(const KELT_AUDIO_CONTROL_ADDRESS& control);

// Operations run at passive level under the controller lock, except where they say otherwise.
//
// STATUS_PENDING means that a change is staged: a bank switch must follow, or the point at which the
// synchronised links act together (GSync). An operation's `gsync` asks it to wait for that point;
// a link without a GSync role acts at once.
class CKeltHw : public PoolObject {
public:
    CKeltHw(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask);
    virtual ~CKeltHw();

    CKeltHw(const CKeltHw&) = delete;
    CKeltHw& operator=(const CKeltHw&) = delete;

    // Interrupts. The callback and the DMA interrupts run at dispatch level.
    virtual NTSTATUS Kelt_HwEnableInterrupts(bool withPeripheralStatus) = 0;
    virtual NTSTATUS Kelt_HwDisableInterrupts() = 0;
    virtual NTSTATUS Kelt_HwDpcInterruptCallback(uint32_t intStat, uint32_t intStat1, uint32_t errorReason,
                                                 uint32_t errorReason1) = 0;
    virtual NTSTATUS Kelt_IsControllerRunning(bool* running);
    virtual NTSTATUS Kelt_HwProcessDmaInterrupts(uint32_t dmaStatus) = 0;
    // What a service left past its last round, served again by the interrupt work item.
    virtual void ServeLeftInterrupts() = 0;
    virtual bool Kelt_HwIsControllerStopped() = 0;
    virtual WDFWORKITEM Kelt_GetIntrWorkItem() { return m_IntrWorkItem; }

    // Bringing the link up and down.
    virtual NTSTATUS Kelt_HwSetDeviceState(DEVICE_POWER_STATE) { return STATUS_SUCCESS; }
    virtual NTSTATUS Kelt_HwSetPadRegisters(uint32_t padControls) = 0;
    virtual NTSTATUS Kelt_HwClearPadRegisters(uint32_t padControls) = 0;
    virtual NTSTATUS Kelt_HwEnableController(bool gsync) = 0;
    virtual NTSTATUS Kelt_HwDisableController(bool gsync) = 0;
    virtual NTSTATUS Kelt_HwReadEnableStatus() = 0;
    virtual NTSTATUS Kelt_HwDoBusReset(bool gsync) = 0;
    virtual NTSTATUS Kelt_HwPostBusReset() { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwAddDmaDescriptors() = 0;
    virtual NTSTATUS Kelt_DoEnumeration(bool dynamic);
    virtual NTSTATUS Kelt_HwDoEnumeration(bool dynamic) = 0;

    // The clock, wake and the frame.
    virtual NTSTATUS Kelt_HwInitBusClockFreq(uint8_t bank) = 0;
    virtual NTSTATUS Kelt_HwSetBusClockFreq(uint8_t /*bank*/) { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwGetMinClockFreq(uint32_t* frequency) = 0;
    virtual NTSTATUS Kelt_HwClockStop() = 0;
    virtual NTSTATUS Kelt_HwClockResume() = 0;
    virtual NTSTATUS Kelt_HwSetWakeEnable() = 0;
    virtual NTSTATUS Kelt_HwClearWakeEnable() = 0;
    virtual NTSTATUS Kelt_HwCheckWakeInterrupt() = 0; // STATUS_WAKE_SYSTEM when a wake was pending
    virtual NTSTATUS Kelt_HwConfigureSSPCounter(uint32_t interval) = 0;
    virtual NTSTATUS Kelt_HwConfigureFrameShapeControlReg(uint8_t bank) = 0;

    // Immediate commands, at up to dispatch level. A deferred one answers STATUS_PENDING, and its
    // response is collected later.
    virtual NTSTATUS Kelt_HwGetPingStatus(uint64_t* pingStatus) = 0;
    // The status that the manager keeps from its own PINGs, in the form of a PING's response.
    virtual uint64_t ReadKeptPingStatus() const = 0;
    virtual NTSTATUS Kelt_HwSendCommandImm(uint32_t low, uint32_t high, uint64_t* response, bool deferred,
                                           bool lockHeld) = 0;
    virtual NTSTATUS Kelt_HwGetAndClearCurrentImmResponse(uint64_t* /*response*/)
    {
        return Kelt_DefaultNotImplemented();
    }
    virtual NTSTATUS Kelt_HwDisablePeripheralChangeStatusMask() = 0;
    virtual NTSTATUS Kelt_HwEnablePeripheralChangeStatusMask() = 0;

    // A DMA channel's port and ring. A channel's own port is its part 0; the rest are its sub-descriptors'.
    virtual NTSTATUS Kelt_HwConfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                             const KELT_PAYLOAD_PARAMS* payload, uint8_t part) = 0;
    virtual NTSTATUS Kelt_HwReconfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                               const KELT_PAYLOAD_PARAMS* payload, uint8_t bank,
                                                               uint8_t part) = 0;
    virtual NTSTATUS Kelt_HwDeconfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                               uint8_t part) = 0;
    virtual NTSTATUS Kelt_HwConfigureControllerDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction,
                                                         const KELT_BUFFER_PARAMS* buffer) = 0;
    virtual NTSTATUS Kelt_HwDeconfigureControllerDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction) = 0;
    virtual NTSTATUS Kelt_HwEnableControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                          uint32_t channelMask, uint8_t bank, uint8_t part) = 0;
    virtual NTSTATUS Kelt_HwDisableControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction, uint8_t bank,
                                                           uint8_t part) = 0;
    virtual NTSTATUS Kelt_HwStartControllerDma(uint32_t id, KELT_DMA_DIRECTION direction) = 0;
    virtual NTSTATUS Kelt_HwStopControllerDma(uint32_t id, KELT_DMA_DIRECTION direction) = 0;

    // The bulk port. Enabling it runs the transfer to its end.
    virtual NTSTATUS Kelt_HwConfigureControllerBRADescriptor(const KELT_BULK_PAYLOAD_PARAMS* payload) = 0;
    virtual NTSTATUS Kelt_HwDeconfigureControllerBRADescriptor() = 0;
    virtual NTSTATUS Kelt_HwEnableBRADescriptor(const KELT_BULK_PAYLOAD_PARAMS* payload) = 0;

    // Placing a payload in the frame.
    virtual NTSTATUS Kelt_ConfigureControllerDmaDescriptorForPayload(CD2dDmaDescriptor* descriptor);
    virtual NTSTATUS Kelt_ConfigureControllerDmaDescriptorForPayload(CSubDmaDescriptor* descriptor);
    virtual NTSTATUS Kelt_ConfigureControllerDmaDescriptorForPayload(CHwDmaDescriptor* descriptor);
    virtual NTSTATUS Kelt_ProbeAndApplyUpClockScaling(KELT_PAYLOAD_PARAMS* payload, std::span<const uint32_t> lanes,
                                                      bool revert);
    virtual NTSTATUS Kelt_ProbeAndApplyDownClockScaling();
    virtual NTSTATUS Kelt_SetPayloadOffsetFromChannelOrder(CD2dDmaDescriptor* descriptor);
    virtual NTSTATUS Kelt_SetPayloadOffsetFromChannelOrder(CSubDmaDescriptor* descriptor);
    virtual NTSTATUS Kelt_SetPayloadOffsetFromChannelOrder(CHwDmaDescriptor* descriptor);
    virtual NTSTATUS Kelt_UpdatePeripheralLaneNumber(CD2dDmaDescriptor* descriptor);
    virtual NTSTATUS Kelt_UpdatePeripheralLaneNumber(CSubDmaDescriptor* descriptor);
    virtual NTSTATUS Kelt_UpdatePeripheralLaneNumber(CHwDmaDescriptor* descriptor);

    // Multi-link synchronisation.
    virtual NTSTATUS Kelt_HwGSyncEnable() { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwGSyncDisable() { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwGSyncConfigurePreSelect(uint32_t /*link*/) { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwGSyncConfigurePreSelect() { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwGSyncConfigureDPSelect(uint32_t /*port*/) { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwGSyncClearDPSelect(uint32_t /*port*/) { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwGSyncClearDPSelect() { return Kelt_DefaultNotSupported(); }
    // A synchronised operation is staged, and made only when its link is armed: STATUS_PENDING then, and
    // STATUS_SUCCESS when nothing was staged. Writing the set tells which links were enabled before.
    virtual NTSTATUS Kelt_HwGSyncArm() { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwGSyncWriteSet(uint32_t /*preSelected*/, uint32_t /*enabled*/, uint32_t* /*enabledBefore*/)
    {
        return Kelt_DefaultNotSupported();
    }
    virtual NTSTATUS Kelt_HwReserved64() { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwReserved65() { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwReserved66() { return Kelt_DefaultNotSupported(); }
    virtual NTSTATUS Kelt_HwReserved67() { return Kelt_DefaultNotSupported(); }

    virtual NTSTATUS Kelt_UpdateFrameShape(bool grow, bool computed, uint32_t rows, uint32_t columns);
    virtual NTSTATUS Kelt_AddExtendedAddressInterface(WDFDEVICE child);

    // The command ring. A pointer names the last entry used.
    virtual NTSTATUS Kelt_HwConfigureCorb(uint32_t commandCount, const KELT_RING_DESCRIPTOR* ring) = 0;
    virtual NTSTATUS Kelt_HwResetCorbRWPointers() = 0;
    virtual NTSTATUS Kelt_HwUpdateCorbSize(uint32_t commandCount) = 0;
    virtual NTSTATUS Kelt_HwEnableCorbDma() = 0;
    virtual NTSTATUS Kelt_HwDisableCorbDma() = 0;
    virtual uint32_t Kelt_GetCorbSize() { return m_CorbEntries; }
    virtual uint8_t Kelt_HwGetCorbWP() = 0;
    virtual uint8_t Kelt_HwGetCorbRP() = 0;
    virtual NTSTATUS Kelt_HwSetCorbWP(uint8_t index) = 0;
    virtual NTSTATUS Kelt_WriteCorbCommands(uint8_t device, KELT_CORB_RIRB_REQUEST* batch, bool isWrite);
    virtual void Kelt_ClearCorbRing();

    // The response ring. Its work item consumes it without the controller lock.
    virtual NTSTATUS Kelt_HwConfigureRirb(uint32_t commandCount, const KELT_RING_DESCRIPTOR* ring) = 0;
    virtual NTSTATUS Kelt_HwResetRirbRWPointers() = 0;
    virtual NTSTATUS Kelt_HwUpdateRirbSize() = 0;
    virtual NTSTATUS Kelt_HwEnableRirbDma(uint8_t responsesPerInterrupt) = 0;
    virtual NTSTATUS Kelt_HwDisableRirbDma() = 0;
    virtual uint8_t Kelt_HwGetRirbWP() = 0;
    virtual uint32_t Kelt_GetRirbSize() { return m_RirbEntries; }
    virtual WDFWORKITEM Kelt_GetRirbWorkItem() { return m_RirbWorkItem; }
    virtual NTSTATUS Kelt_ProcessRirbResponses(KELT_CORB_RIRB_REQUEST* batch);

    // kelt_hw: the object itself. One whose construction failed may only be destroyed.
    NTSTATUS ConstructionStatus() const { return m_ConstructionStatus; }
    NTSTATUS Kelt_GetBusInfo(KELT_BUS_INFO* info) const;
    int32_t AddClockReferences(int32_t change) { return m_ClockReferenceCount += change; }

    // Waits for the work items and deletes them. They reach the other links' managers and this one's
    // subclass, so every link's must end before any manager does. Called without the controller lock.
    void EndWorkItems();

    // A device that goes while it idles gets no final power-down, so a link that was left enabled can
    // still be moving samples through buffers that are about to go back to the parent.
    void StopChannelsLeftRunning();

    // kelt_hw_power
    NTSTATUS Kelt_InitHw(bool firstBoot);
    NTSTATUS Kelt_GSyncPostInitHw1();
    NTSTATUS Kelt_GSyncPostInitHw2();
    NTSTATUS Kelt_PreInitController(bool firstBoot);
    NTSTATUS Kelt_InitController(bool firstBoot);
    NTSTATUS Kelt_GSyncPostInitController(bool firstBoot);
    NTSTATUS Kelt_GSyncPostBankSwitch();
    NTSTATUS Kelt_DeinitController(bool isFinal);
    NTSTATUS Kelt_PostDisableController();
    void Kelt_DeinitHw(bool isFinal);

    // kelt_hw_commands. A commit id other than kCommitNow queues the write.
    NTSTATUS Kelt_PeripheralReadRegister(uint8_t device, uint32_t address, uint8_t* value);
    NTSTATUS Kelt_PeripheralWriteRegister(uint8_t device, uint32_t address, uint8_t value, bool ssp = false,
                                          uint32_t commitId = kCommitNow);
    NTSTATUS Kelt_PeripheralReadAudioControl(uint8_t device, uint32_t address, uint64_t* value, uint32_t size);
    NTSTATUS Kelt_PeripheralWriteAudioControl(uint8_t device, uint32_t address, uint64_t value, uint32_t size,
                                              uint32_t commitId);

    // kelt_hw_rings
    NTSTATUS Kelt_PeripheralReadRegisters(uint8_t device, KELT_CORB_RIRB_REQUEST* batch);
    NTSTATUS Kelt_PeripheralWriteRegisters(uint8_t device, KELT_CORB_RIRB_REQUEST* batch, uint32_t commitId);

    // kelt_hw_alerts
    NTSTATUS Kelt_PeripheralMaskSdcaInterrupts(uint8_t device, const KELT_PERIPHERAL_INTERRUPT_MASK* mask);

    // kelt_hw_ports
    NTSTATUS Kelt_PeripheralPrepareDataPort(uint8_t device, uint32_t dataPort, const KELT_PAYLOAD_PARAMS* payload);
    NTSTATUS Kelt_PeripheralDeprepareDataPort(uint8_t device, uint32_t dataPort, uint32_t channelMask);
    NTSTATUS Kelt_PeripheralStartDataPort(IDmaDescriptor* descriptor, uint8_t device, uint32_t dataPort,
                                          uint32_t channelMask, uint32_t commitId);
    NTSTATUS Kelt_PeripheralStopDataPort(IDmaDescriptor* descriptor, uint8_t device, uint32_t dataPort,
                                         uint32_t channelMask, uint32_t commitId);

    // kelt_hw_dma
    NTSTATUS Kelt_ConfigureControllerDmaBuffer(CHwDmaDescriptor* channel, uint32_t address, uint32_t size);
    NTSTATUS Kelt_DeconfigureControllerDmaBuffer(CHwDmaDescriptor* channel);
    NTSTATUS Kelt_ConfigureControllerDmaDescriptor(CHwDmaDescriptor* channel, const KELT_STREAM_FORMAT& format);
    NTSTATUS Kelt_DeconfigureControllerDmaDescriptor(CHwDmaDescriptor* channel);
    NTSTATUS Kelt_ConfigurePeripheralDmaDescriptor(CD2dDmaDescriptor* connection, const KELT_STREAM_FORMAT& format);
    NTSTATUS Kelt_DeconfigurePeripheralDmaDescriptor(CD2dDmaDescriptor* connection);
    NTSTATUS Kelt_EnableControllerDmaDescriptor(CHwDmaDescriptor* channel);
    NTSTATUS Kelt_DisableControllerDmaDescriptor(CHwDmaDescriptor* channel);
    NTSTATUS Kelt_StartControllerDma(CHwDmaDescriptor* channel);
    NTSTATUS Kelt_StopControllerDma(CHwDmaDescriptor* channel);

    // kelt_hw_commit
    NTSTATUS Kelt_EnableControllerDmaDescriptor2(CHwDmaDescriptor* channel);
    NTSTATUS Kelt_DisableControllerDmaDescriptor2(CHwDmaDescriptor* channel);
    NTSTATUS Kelt_ControllerCommit();
    NTSTATUS Kelt_PeripheralCommit(uint32_t commitId);

    // kelt_hw_bulk
    NTSTATUS Kelt_PrepareAndRunBRADescriptor(uint8_t device, uint32_t baseAddress, uint32_t firstByteAddress,
                                             uint32_t size, bool isWrite);

protected:
    static NTSTATUS Kelt_DefaultNotSupported() { return STATUS_NOT_SUPPORTED; }
    static NTSTATUS Kelt_DefaultNotImplemented() { return STATUS_NOT_IMPLEMENTED; }

    KELT_CHILD_DEVICE_CONTEXT* Child(uint32_t device) const { return m_pKeltDevCtx->Child(m_LinkId, device); }
    // The child that the bus's reports of its number are about: none while that number is in doubt.
    KELT_CHILD_DEVICE_CONTEXT* ReportedChild(uint8_t device) const
    {
        return device != m_NumberInDoubt ? Child(device) : nullptr;
    }
    KELT_LINK_INFO& LinkInfo() const { return m_pKeltDevCtx->LinkInfo[m_LinkId]; }

    // kelt_hw_registers, at up to dispatch level. A read that cannot be made gives 0.
    uint32_t RegRead(const GlobalRegister& reg, bool trace = true) const;
    void RegWrite(const GlobalRegister& reg, uint32_t value, bool trace = true);
    uint32_t RegReadSdw(const LinkRegister& reg, bool trace = true) const;
    void RegWriteSdw(const LinkRegister& reg, uint32_t value, bool trace = true);
    uint32_t RegReadSdwDp(const PortRegister& reg, uint32_t port, uint32_t part, bool trace = true) const;
    void RegWriteSdwDp(const PortRegister& reg, uint32_t port, uint32_t part, uint32_t value, bool trace = true);

    // kelt_hw_alerts. A look at the peripherals' statuses, in the status words or by a PING, is read and
    // applied to the children's states in one step, under the ring lock, so that an older look can never
    // be applied over a newer one. The work item is enqueued once the lock is let go.
    class [[nodiscard]] StatusLook {
    public:
        explicit StatusLook(CKeltHw& link);
        ~StatusLook();

        StatusLook(const StatusLook&) = delete;
        StatusLook& operator=(const StatusLook&) = delete;

    private:
        CKeltHw& m_Link;
    };
    // Under a look, for a PING that went unanswered: it has shown nothing, and nothing would raise again what
    // it was sent for, so the work item looks at the bus once it has served what is queued.
    void LookAtBusLater();
    void ServeInterruptsLater();

    // What the interrupt service hands over, at dispatch level, under the look in which it read it.
    NTSTATUS Kelt_ProcessStateChangeStatusInterrupts(uint32_t status0To7, uint32_t status8To11);
    NTSTATUS Kelt_CheckAndProcessPeripheralConnections(uint64_t pingStatus);
    void Kelt_SetBufferNotificationEvent(uint32_t id, KELT_DMA_DIRECTION direction);

    // kelt_hw_banks
    KELT_BANKS Kelt_PeripheralGetActiveBank(uint8_t device);
    NTSTATUS Kelt_PeripheralDoBankSwitch(bool ssp);
    NTSTATUS Kelt_PeripheralDoBankSwitch(KELT_BANKS banks, bool ssp);
    NTSTATUS Kelt_PeripheralDoBankSwitchForCommit(KELT_BANKS banks, bool ssp);
    NTSTATUS Kelt_PostBankSwitch(uint8_t inactiveBank);

    // kelt_hw_clock
    NTSTATUS Kelt_PeripheralInitClockFrequency(uint8_t device, uint8_t bank);
    NTSTATUS Kelt_PeripheralSetClockFrequency(uint8_t device, uint8_t bank);

    KELT_DEVICE_CONTEXT* const m_pKeltDevCtx;
    void* const m_RegisterBase;
    const uint32_t m_LinkId;
    const uint32_t m_LaneMask;

    // What the generation's constructor says of the hardware.
    uint32_t m_LinkStride = 0;
    uint32_t m_DmaDescriptorCount = 0;
    uint32_t NumMultiLanesSupported = 1;
    bool m_BankedControllerPorts = false;
    bool m_ClockStopBypass = false;
    GSyncRole m_GSyncRole = GSyncRole_None;
    uint32_t m_GSyncManagerList = 0;

    // From the link's configuration.
    KELT_POWER_MODE m_PowerMode = PowerMode_Unknown;
    bool m_WakeUpEnable = false;
    bool m_ClockStopMode1 = false;
    bool m_DynamicFrameShape = false;
    uint32_t m_DefaultFrameRate = kDefaultFrameRate;
    uint32_t m_MaxClockFreq = 0;
    uint32_t m_ClockScales = 0; // bit set of the allowed dividers
    bool m_ClockScalingPossible = false;

    // The clock and the frame: in force, and as staged for the next bank switch.
    uint32_t m_FrameRate = 0;
    uint32_t m_CurrentClockFreq = 0;
    uint32_t m_Rows = kInitialRows;
    uint32_t m_Cols = kInitialColumns;
    uint32_t m_NextClockFreq = 0;
    uint32_t m_NextRows = kInitialRows;
    uint32_t m_NextCols = kInitialColumns;
    uint32_t m_RowIndex = 0; // the staged shape, as the frame control encodes it
    uint32_t m_ColIndex = 0;
    const uint32_t m_SspInterval = 4; // frames from one stream synchronisation point to the next
    bool m_ClockStopped = false;

    // Shared with the interrupt service.
    CSpinLock m_CommandLock; // around one immediate command, or the three of a paged access
    std::atomic<bool> m_InterruptsEnabled = false;
    bool m_LeftEnabled = false; // by the last power-down
    std::atomic<bool> m_WakeSeen = false;

    // From the staging of a synchronised bank switch until its response is collected. Another command
    // would take that response's place.
    std::atomic<bool> m_BankSwitchDeferred = false;
    uint8_t m_DeferredFrameControl = 0; // that the staged switch sends

    // As the link's enabling or its last bank switch left them, with the frame control that switch sent.
    KELT_BANKS m_LastKnownBanks = kBanksAfterEnable;
    uint8_t m_LastKnownFrameControl = 0;
    // Until a switch goes unanswered: the manager may then have made it or not, and the hardware tells.
    bool m_LastKnownBanksHold = true;

    // The rings, while a batch runs.
    volatile KELT_BUS_WORD* m_CorbRing = nullptr;
    uint32_t m_CorbEntries = 0;
    volatile KELT_BUS_WORD* m_RirbRing = nullptr;
    uint32_t m_RirbEntries = 0;
    uint32_t m_RirbReadPointer = 0;

private:
    // kelt_hw
    NTSTATUS Construct();
    template <typename Context>
    NTSTATUS CreateWorkItem(EVT_WDF_WORKITEM* routine, const WDF_OBJECT_CONTEXT_TYPE_INFO* contextType,
                            const char* step, const char* contextName, WDFWORKITEM* workItem);
    void ReadConfiguration(const CSdwLinkConfigs& configs);
    bool OwnsD2dBusResourceManager() const;

    // kelt_hw_power
    uint64_t FrameMicroseconds() const;
    void LookAgainForTheClockStop();
    NTSTATUS CheckForWake();
    struct ResumeMessages;
    NTSTATUS ResumeRunningLink();
    NTSTATUS ResumeStoppedClock();
    uint32_t HeldThatLostTheClock(bool startsInFull) const;
    NTSTATUS CatchUpWithPeripherals(const ResumeMessages& messages, bool mustEnumerate);
    NTSTATUS Kelt_PostEnableController(bool firstBoot);
    void StageFirstFrameShape();
    void InitializeBusResourceManagers();
    uint32_t AttachedDevices() const; // bit n for device n
    bool HasAttachedPeripheral() const { return AttachedDevices() != 0; }
    bool MustKeepRunning() const;
    NTSTATUS EnterClockStop();
    NTSTATUS PowerDown(bool isFinal);
    void FlushWorkItems();
    NTSTATUS PreparePeripheralsForClockStop();
    NTSTATUS ArmWake();
    void ReleaseLink(bool isFinal);
    void ForgetActiveDataPorts() const;

    // kelt_hw_commands
    bool IsPagingDenied(uint8_t device) const;
    uint8_t ReadOrZero(uint8_t device, uint32_t address);
    NTSTATUS SendAccess(KELT_OPCODE opcode, uint8_t device, uint32_t address, uint8_t data, bool ssp,
                        uint8_t* dataRead);

    // kelt_hw_rings
    NTSTATUS Kelt_ConfigureCorbAndRirb(KELT_CORB_RIRB_REQUEST* batch);
    void Kelt_EnableCorbAndRirbDma(uint8_t responsesPerInterrupt);
    void Kelt_DisableCorbAndRirbDma();
    void Kelt_ResetCorbRirbCache();
    NTSTATUS RunBatch(uint8_t device, KELT_CORB_RIRB_REQUEST& batch, bool isWrite);
    void AwaitResponses(KELT_RIRB_WORKER_ITEM_CONTEXT& context, KELT_CORB_RIRB_REQUEST& batch);
    bool BatchWritesPageFor(uint32_t address) const;
    bool WaitForResponseRoom(uint32_t commands);
    NTSTATUS WaitForRingRoom(uint32_t address);
    void PostCommand(KELT_BUS_WORD command);
    static EVT_WDF_WORKITEM Kelt_EvtRirbResponseWorkItem;
    void SignalRirbLevel(uint32_t writeIndex);
    KELT_BUS_WORD TakeResponse();
    bool ConsumePageResponse(const KELT_CORB_RIRB_REQUEST& batch, KELT_BUS_WORD response);
    void ConsumeCommandResponse(KELT_CORB_RIRB_REQUEST& batch, KELT_BUS_WORD response);

    // kelt_hw_children
    NTSTATUS Kelt_CreatePeripheralPdo(uint64_t deviceId, uint8_t deviceNumber, uint8_t deviceClass);
    NTSTATUS Kelt_CreateAggregatorPdo();

    // kelt_hw_enumeration
    enum PingMode : uint32_t { PingMode_AfterNumbering = 1, PingMode_IsAlertGone };
    struct PingSummary {
        uint32_t Answered; // numbered devices
        bool Device0Present;
        bool AlertSeen;
    };
    struct EnumerationRun;
    enum class AttemptOutcome { GoOn, Finished };
    AttemptOutcome AttemptEnumeration(EnumerationRun& run);
    bool PingForUnnumberedDevice(EnumerationRun& run);
    bool ReadDeviceIdBytes(uint8_t device, uint32_t first, uint64_t* deviceId);
    NTSTATUS ReadDeviceId(uint64_t* deviceId);
    NTSTATUS CreateChildren(uint64_t deviceId, uint8_t number, bool isNew, bool createAggregator);
    void CreateAggregator();
    NTSTATUS GiveDeviceNumber(const EnumerationRun& run, uint64_t deviceId, uint8_t number, bool isNew,
                              bool createAggregator);
    NTSTATUS WriteDeviceNumber(uint8_t number);
    NTSTATUS ConfirmDeviceNumber(uint8_t number, uint64_t deviceId);
    void TakeDeviceNumberBack(uint8_t number);
    AttemptOutcome BringUpPeripheral(EnumerationRun& run, uint8_t number, bool isNew);
    uint8_t Kelt_GetIndexOfChildDevContext(uint64_t deviceId, bool* isNew, bool* createAggregator) const;
    uint8_t Kelt_GetFreeIndexOfChildDeviceContext() const;
    uint64_t Ping();
    PingSummary Kelt_UpdatePeripheralStatusFromPing();
    bool Kelt_SendPingAndCheckForPeripheralStatus(uint8_t device, PingMode mode);
    bool CheckNumberedDevice(uint8_t device);
    bool CheckAlertLasts(uint8_t device);
    void Kelt_InvalidateAttachedPeripheralState();
    void Kelt_DumpPeripherals() const;
    static void Kelt_DumpPeripheral(const KELT_CHILD_DEVICE_CONTEXT* child);

    // kelt_hw_alerts
    template <typename Build>
    NTSTATUS AppendStatusRecord(Build build);
    template <typename Build>
    NTSTATUS QueueStatusRecord(Build build);
    void NoteUnnumberedPingStatus(uint32_t reported, KELT_PERIPHERAL_STATUS_RECORD& record) const;
    void NotePingStatus(uint8_t device, uint32_t reported, KELT_PERIPHERAL_STATUS_RECORD& record) const;
    NTSTATUS Kelt_ProcessPeripheralAlert(uint8_t device);
    bool IsAlertInHand(uint8_t device);
    void QueueMissedAttachments();
    void QueueFirstAttachment(uint8_t device);
    void UnmaskPeripheralChanges();
    void LookAtBus();
    static EVT_WDF_WORKITEM Kelt_EvtPeripheralInterruptWorkItem;
    void NoteStatusWork();
    enum class StatusWork { Serve, ServeInterrupts, LookAtBusAfterDrop, LookAtBus, Finish };
    StatusWork TakeStatusWork(KELT_INTR_WORKER_ITEM_CONTEXT& context, KELT_PERIPHERAL_STATUS_RECORD* record);
    void LookAtBusAgain(bool afterDrop);
    void ServeStatusRecord(KELT_INTR_WORKER_ITEM_CONTEXT& context, const KELT_PERIPHERAL_STATUS_RECORD& record);
    bool AwaitUseOfBus();
    void ServeDetach(uint8_t device) const;
    void ServeAttach(uint8_t device);
    void ServeAlert(KELT_INTR_WORKER_ITEM_CONTEXT& context, uint8_t device);
    void AwaitAlertEndSeen(uint8_t device) const;
    KELT_PERIPHERAL_INTERRUPTS ReadPeripheralInterrupts(uint8_t device);
    void Kelt_CheckAndDelegateDeviceInterrupt(uint8_t device);
    NTSTATUS Kelt_NotifyPeripheralPdo(uint8_t device, uint32_t type);

    // kelt_hw_clockstop. Where a device is given, kAllDevices stands for each one with capabilities.
    template <typename Visit>
    void ForEachCapablePeripheral(uint8_t device, Visit visit);
    struct ClockStopHandshake;
    void FinishHandshake(const KELT_CHILD_DEVICE_CONTEXT& child, const ClockStopHandshake& handshake);
    bool PrepareForClockStop(KELT_CHILD_DEVICE_CONTEXT& child);
    void DeprepareFromClockStop(const KELT_CHILD_DEVICE_CONTEXT& child);
    void UndoClockStopPreparation();
    NTSTATUS Kelt_PeripheralPrepareClockStop(uint8_t device);
    NTSTATUS Kelt_PeripheralDeprepareClockStop(uint8_t device);
    NTSTATUS Kelt_PeripheralDeprepareClockStopMode1(uint8_t device);
    NTSTATUS Kelt_PeripheralClockStop();
    NTSTATUS Kelt_PeripheralWakeUpEnable(uint8_t device);
    NTSTATUS Kelt_PeripheralInitialize(uint8_t device);

    // kelt_hw_frame
    NTSTATUS Kelt_MapAndUpdateFrameControlValues(uint32_t rows, uint32_t columns);
    NTSTATUS Kelt_ComputeNextFrameShape();
    KELT_FRAME_SHAPE StagedShape() const { return {m_NextRows, m_NextCols}; }
    std::optional<KELT_FRAME_SHAPE> FitShapeToNextClock();
    NTSTATUS GrowFrameForStreams() { return Kelt_UpdateFrameShape(/*grow=*/true, /*computed=*/true, 0, 0); }
    NTSTATUS ShrinkFrameIfEmpty() { return Kelt_UpdateFrameShape(/*grow=*/false, /*computed=*/true, 0, 0); }
    NTSTATUS GrowFrame(bool computed, uint32_t rows, uint32_t columns);
    NTSTATUS StageShape(KELT_FRAME_SHAPE shape);
    NTSTATUS ReinitializeColumns();
    bool HoldsColumns() const;

    // kelt_hw_clock. With a dynamic shape the frame rate decides which shape a clock gets.
    struct ClockSetting {
        uint32_t Frequency;
        uint32_t FrameRate;
    };

    ClockSetting StagedClock() const { return {m_NextClockFreq, m_FrameRate}; }
    bool ScalesClock() const { return m_ClockScalingPossible && m_GSyncRole == GSyncRole_None; }
    NTSTATUS Kelt_ClockScaleDown(uint32_t* frequency);
    NTSTATUS Kelt_ClockScaleUp();
    NTSTATUS StageNextClock(uint8_t bank);
    NTSTATUS MoveStreamsToNextClock(uint8_t bank);
    NTSTATUS ReturnToClock(ClockSetting clock, uint8_t bank);
    NTSTATUS PlaceStreamsAtLowestClock(uint8_t bank);
    KELT_CLOCK_CODE EncodeClock(uint32_t frequency) const;

    ClockSetting m_ClockBeforeConfigure = {}; // what a configuration that fails goes back to

    // kelt_hw_payload
    static CBusResourceManager* Kelt_GetD2dBusResourceManager();
    static void Kelt_FreeD2dBusResourceManager();
    NTSTATUS Kelt_CheckConfiguredStreamParamsWithDPCaps(uint8_t device, uint8_t dataPort, KELT_PAYLOAD_PARAMS* payload);
    NTSTATUS Kelt_AllocatePayloadParams(KELT_PAYLOAD_PARAMS& payload);
    NTSTATUS Kelt_AllocatePayloadParamsPerLaneOrder(KELT_PAYLOAD_PARAMS* payload, std::span<const uint32_t> lanes);
    NTSTATUS Kelt_DeallocatePayloadParams(KELT_PAYLOAD_PARAMS& payload);
    NTSTATUS RecomputeAndConfigureActiveTransportParams(uint8_t bank);
    CBusResourceManager* ManagerOf(const KELT_PAYLOAD_PARAMS& payload);
    void ForgetColumns();
    NTSTATUS RecomputePayloads();
    NTSTATUS RetakeColumns();

    // kelt_hw_placement
    template <typename Descriptor>
    NTSTATUS PlacePayload(Descriptor* descriptor, const char* name);
    NTSTATUS CheckPorts(const CDmaPayload& carrier);
    NTSTATUS SetPeripheralLanes(const CDmaPayload* carrier, const char* name) const;
    NTSTATUS SetPortOffsets(const CDmaPayload* carrier, const char* name) const;
    NTSTATUS CheckCaptureSlots(CHwDmaDescriptor& channel) const;

    // kelt_hw_ports
    uint32_t Kelt_PeripheralGetActiveDataPortCount(uint8_t device) const;
    bool Kelt_PeripheralActiveDataPortsPresent() const;
    NTSTATUS Kelt_PeripheralChannelPrepare(uint8_t device, uint32_t dataPort, uint32_t channelMask);
    NTSTATUS Kelt_PeripheralChannelDeprepare(uint8_t device, uint32_t dataPort, uint32_t channelMask);
    NTSTATUS Kelt_PeripheralReconfigureDataPort(uint8_t device, uint32_t dataPort, const KELT_PAYLOAD_PARAMS& payload,
                                                uint8_t bank);
    uint8_t Kelt_GetPeripheralLanedIdFromControllerLaneId(uint32_t link, uint8_t device, uint8_t laneId) const;
    NTSTATUS RunChannelHandshake(uint8_t device, uint32_t dataPort, uint32_t channelMask, bool prepare);
    NTSTATUS WriteBothBanks(uint8_t device, uint16_t address, uint8_t value, uint8_t firstBank = 0);
    NTSTATUS WriteChannelEnable(uint8_t device, uint32_t dataPort, uint8_t bank, uint32_t channelMask);
    void CopyChannelEnable(uint8_t device, uint32_t dataPort, uint8_t toBank);
    bool HasChannelsIn(uint8_t device, uint32_t dataPort, uint8_t bank);
    bool HasLeft(uint8_t device, NTSTATUS commandStatus);
    void WarnIfActive(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort) const;
    NTSTATUS ChangePort(const KELT_COMMIT_CONTROL& change, uint32_t commitId);
    bool MarkPortStaged(const KELT_COMMIT_CONTROL& change) const;

    // kelt_hw_restore
    NTSTATUS Kelt_PeripheralRestoreActiveDPConfiguration(uint8_t device);
    NTSTATUS Kelt_ReconfigureTransportAndDPParams();
    bool RestorePort(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort, uint8_t bank);
    void RestoreRenumberedPeripherals();
    NTSTATUS PlaceStreamsAfterPowerDown(uint8_t bank);
    NTSTATUS ReapplyChannel(CHwDmaDescriptor& channel, uint8_t bank);

    // kelt_hw_banks
    std::optional<uint8_t> ReadActiveBank(uint8_t device);
    static bool ManagerFollows(NTSTATUS commandStatus);
    void NoteBankSwitchAnswer(NTSTATUS commandStatus, KELT_BANKS banks, uint8_t frameControl);
    bool LearnLinkBank(uint8_t joining);
    NTSTATUS AwaitBankSwitch(uint8_t bank);
    NTSTATUS SendBankSwitch(KELT_BANKS banks, bool ssp, bool deferred);
    NTSTATUS FinishBankSwitch(KELT_BANKS banks, NTSTATUS commandStatus);
    void JoinLinkBank(uint8_t device);
    NTSTATUS ReconfigureChannel(CHwDmaDescriptor& channel, uint8_t bank);
    void LevelDescriptor(IDmaDescriptor& descriptor, uint8_t bank, NTSTATUS& lastStatus);

    // kelt_hw_dma
    NTSTATUS CreateChannelPayloads(CHwDmaDescriptor& channel, const KELT_STREAM_FORMAT& format);
    NTSTATUS PlaceChannel(CHwDmaDescriptor& channel);
    NTSTATUS ProgramChannel(CHwDmaDescriptor& channel);
    NTSTATUS DropPayload(CDmaPayload& carrier);
    void UndoConfiguration(IDmaDescriptor& descriptor);
    NTSTATUS EnableChannel(CHwDmaDescriptor& channel, uint8_t bank, bool continueMasks);
    NTSTATUS DisableChannel(CHwDmaDescriptor& channel, uint8_t bank);
    bool IsReadyToSwitch(CHwDmaDescriptor& channel) const;

    // kelt_hw_commit: puts a register or control write into the commit group.
    NTSTATUS QueueWrite(uint32_t commitId, const KELT_COMMIT_CONTROL& control);
    NTSTATUS QueuePortChange(uint32_t commitId, const KELT_COMMIT_CONTROL& control);
    NTSTATUS QueueChannelChange(CHwDmaDescriptor* channel, DmaCommitControlType type);
    NTSTATUS ApplyControl(const KELT_COMMIT_CONTROL& control, KELT_CHILD_DEVICE_CONTEXT& child, uint8_t bank);
    NTSTATUS SwitchBanksWithoutControls(KELT_BANKS banks);
    NTSTATUS SwitchBanksAfterControls(KELT_BANKS banks, NTSTATUS controlsStatus);

    // A commit whose bank switch is deferred must answer STATUS_PENDING to be waited for, so the
    // failure of one of its controls is kept for the work after that switch to report.
    NTSTATUS m_DeferredCommitStatus = STATUS_SUCCESS;

    // kelt_hw_bulk
    NTSTATUS Kelt_PeripheralPrepareBulkPort(const KELT_BULK_PAYLOAD_PARAMS& payload);
    NTSTATUS Kelt_PeripheralDeprepareBulkPort(uint8_t device, uint32_t channelMask);
    NTSTATUS RunBulkTransfer(const KELT_BULK_PAYLOAD_PARAMS& payload);

    NTSTATUS m_ConstructionStatus = STATUS_SUCCESS;
    PoolPtr<CBusResourceManager> m_pBusResourceManager;

    // Shared by all links, and owned by the aggregation master.
    static CBusResourceManager* m_pD2dBusResourceManager;

    int32_t m_ClockReferenceCount = 0; // a release without an acquire takes it below 0

    // What a power-down leaves for the power-up after it.
    bool m_WakeCheckPending = false;     // wake is armed
    bool m_ReEnumerate = false;          // a peripheral entered clock-stop mode 1, to lose its number with the clock
    bool m_ClockStopUnconfirmed = false; // the peripherals were prepared, but the clock ran when last looked at
    bool m_FoundStopped = false;         // the link was disabled, and must be started in full
    CStopwatch m_SinceClockStopUnconfirmed;
    // Bit n for device n, which the link held and the preparation for a clock stop in mode 1 unnumbered.
    uint32_t m_UnnumberedByClockStop = 0;

    bool m_Enumerating = false;
    bool m_AggregatorOwed = false; // its creation failed, and is tried again when an enumeration ends
    // From the write of a number to the confirmation of its holder, and read by the interrupt service.
    std::atomic<uint8_t> m_NumberInDoubt = kUnnumberedDevice;
    uint32_t m_UninitializedDevices = 0; // bit n from the numbering of device n to its initialisation
    uint32_t m_DevicesToRestore = 0;     // bit n from the initialisation of device n to the restore of its ports

    WDFWORKITEM m_IntrWorkItem = nullptr;
    CSpinLock m_RingLock;                // around the status ring and these flags; taken before the command lock
    bool m_IntrWorkItemQueued = false;   // from its enqueueing until it finds nothing more to do
    bool m_StatusRecordsDropped = false; // from a record that found the ring full until the ring has drained
    bool m_BusLookOwed = false;          // from an unanswered PING or a device 0 change until the bus is looked at
    bool m_InterruptsOwed = false;       // from a service that gave up its rounds until the work item serves the rest
    uint32_t m_AlertsInService = 0;      // bit n while the work item holds a record with the alert of device n
    // What the records appended under the look that holds the lock leave to do once it is let go.
    struct RingNews {
        bool Enqueue;        // the work item was not queued
        bool AlreadyRunning; // it was
        bool Dropped;        // a record found the ring full
    };
    RingNews m_RingNews = {};

    WDFWORKITEM m_RirbWorkItem = nullptr;
    std::atomic<bool> m_RirbWorkItemRunning = false;

    // Between a batch's writer and its consumer.
    bool m_BatchMayPage = false;
    std::atomic<uint32_t> m_CommandsOutstanding = 0; // written, and their responses not yet consumed
    std::atomic<bool> m_RirbNearlyFull = false;

    // The consumer's own: the page writes that were answered ahead of the next command.
    struct PageCache {
        std::optional<uint8_t> Page1;
        std::optional<uint8_t> Page2;
        bool Failed;
    };
    PageCache m_PageCache = {};
};
