// Bringing a link up and down. An unused link stops its clock or is disabled, as its power mode says;
// one with a running port or a clock reference keeps running with its interrupts off.
#include "kelt_dmahelper.h"
#include "kelt_hw.h"

namespace {

// The clock stops at the end of a frame after the broadcast that asks for it is answered: of the frame in
// progress, or of one of the next few.
constexpr uint64_t kFramesToStopTheClock = 8;

// No frame of a working link lasts longer: its largest shape at the slowest clock that the manager divides down to,
// 256 x 16 at 3 MHz, takes some 683 us. A clock that the firmware gives wrongly slow would make a frame last seconds,
// and every wait counted in frames with it.
constexpr uint64_t kLongestFrameUs = 700;

// The banks that a broadcast of a frame control leaves behind.
KELT_BANKS BanksAfterSwitch(KELT_BUS_WORD response)
{
    return response.Address() == InBank(SCP_FrameCtrl, 1) ? KELT_BANKS{1, 0} : KELT_BANKS{0, 1};
}

} // namespace

NTSTATUS CKeltHw::Kelt_InitHw(bool firstBoot)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_UNSUCCESSFUL);

    Kelt_HwSetDeviceState(PowerDeviceD0);
    if (std::exchange(m_WakeCheckPending, false)) {
        status = CheckForWake();
    }

    if (!firstBoot) {
        m_FoundStopped = Kelt_HwIsControllerStopped();
        if (!m_FoundStopped && m_ClockStopUnconfirmed) {
            LookAgainForTheClockStop();
        }
        if (!m_FoundStopped && !m_ClockStopped) {
            KELT_INFO("[SW%d]Controller is in running state", m_LinkId);
            return status;
        }
        if (!m_FoundStopped) {
            KELT_INFO("[SW%d]Controller is in ClockStop mode", m_LinkId);
            return status = Kelt_HwSetPadRegisters(kAllPadControls);
        }
    }

    // A start in full numbers the peripherals afresh, and takes back any preparation for a clock stop.
    m_ClockStopUnconfirmed = false;
    m_ReEnumerate = false;
    KELT_LOG(kLogInfo | kLogAlways, "[SW%d]InitHw", m_LinkId);
    status = Kelt_HwSetPadRegisters(kAllPadControls);
    if (!firstBoot) {
        return status;
    }

    KELT_TRY(status, "Kelt_HwAddDmaDescriptors", Kelt_HwAddDmaDescriptors());

    // The link is enabled only to carry the reset, which takes every peripheral's number away.
    Kelt_HwEnableController(/*gsync=*/false);
    if (Kelt_HwDoBusReset(/*gsync=*/false) == STATUS_PENDING) {
        return status = STATUS_PENDING;
    }
    return status = Kelt_HwDisableController(/*gsync=*/false);
}

uint64_t CKeltHw::FrameMicroseconds() const
{
    // Two bits in each cycle of the clock.
    return m_CurrentClockFreq != 0
               ? std::min(uint64_t{m_Rows} * m_Cols * kMicrosecondsPerSecond / (2 * uint64_t{m_CurrentClockFreq}),
                          kLongestFrameUs)
               : 0;
}

// The manager gives up looking for a stop of the clock before the end of a long frame, and the clock may
// stop at the end of a later one. Once those frames are over, whichever it has done decides how the link
// comes back; a power-up that follows the power-down at once waits for the rest of them.
void CKeltHw::LookAgainForTheClockStop()
{
    const uint64_t windowUs = kFramesToStopTheClock * FrameMicroseconds();
    const uint64_t elapsedUs = m_SinceClockStopUnconfirmed.ElapsedMicroseconds();
    if (elapsedUs < windowUs) {
        Kelt_DelayMicroseconds(static_cast<uint32_t>(windowUs - elapsedUs));
    }
    if (NT_SUCCESS(Kelt_HwClockStop())) {
        m_ClockStopUnconfirmed = false;
    }
}

NTSTATUS CKeltHw::CheckForWake()
{
    Kelt_HwClearWakeEnable();
    const NTSTATUS status = Kelt_HwCheckWakeInterrupt();
    if (status == STATUS_WAKE_SYSTEM) {
        m_WakeSeen = true;
        KELT_INFO("[SW%d]Wake Interrupt received", m_LinkId);
        return STATUS_SUCCESS;
    }

    if (NT_SUCCESS(status)) {
        KELT_INFO("[SW%d]No Wake Interrupt.Continuing with normal Init", m_LinkId);
    } else {
        KELT_ERROR("[SW%d]Error checking wake interrupt.Status:0x%X", m_LinkId, status);
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_GSyncPostInitHw1()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (m_GSyncRole == GSyncRole_None) {
        return status = STATUS_INVALID_PARAMETER;
    }
    if (Kelt_HwPostBusReset() == STATUS_PENDING) {
        return status = STATUS_PENDING;
    }
    return status = Kelt_HwDisableController(/*gsync=*/false);
}

NTSTATUS CKeltHw::Kelt_GSyncPostInitHw2()
{
    return Kelt_HwDisableController(/*gsync=*/false);
}

NTSTATUS CKeltHw::Kelt_PreInitController(bool firstBoot)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if ((firstBoot || m_FoundStopped) && m_GSyncRole == GSyncRole_Master) {
        status = Kelt_HwGSyncEnable();
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_InitController(bool firstBoot)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    // The peripherals' status changes stay masked until the bus has been looked over.
    Kelt_HwEnableInterrupts(/*withPeripheralStatus=*/false);
    LinkInfo().HeldWhenDown = HeldThatLostTheClock(firstBoot || m_FoundStopped);

    if (!firstBoot && !m_FoundStopped) {
        status = m_ClockStopped ? ResumeStoppedClock() : ResumeRunningLink();
        QueueMissedAttachments();
    } else {
        m_LastKnownBanks = kBanksAfterEnable;
        m_LastKnownFrameControl = 0;
        m_LastKnownBanksHold = true;
        Kelt_HwInitBusClockFreq(kBanksAfterEnable.Alternate);
        Kelt_HwConfigureSSPCounter(m_SspInterval);
        if (Kelt_HwEnableController(/*gsync=*/true) == STATUS_PENDING) {
            return status = STATUS_PENDING;
        }
        status = Kelt_PostEnableController(firstBoot);
    }
    m_WakeSeen = false;
    return status;
}

struct CKeltHw::ResumeMessages {
    uint32_t EnumerationLevel;
    const char* Enumeration;
    const char* Alert;
};

// Of the peripherals that the link held, those that must follow its clock again before they answer, and so are
// waited for: every one where the link starts in full, since its bus reset or its disable took all numbers away;
// those that a clock stop in mode 1 unnumbered; and none where the clock kept running or stopped in mode 0.
uint32_t CKeltHw::HeldThatLostTheClock(bool startsInFull) const
{
    const uint32_t held = LinkInfo().HeldWhenDown;
    if (startsInFull) {
        return held;
    }
    return m_ClockStopped ? held & m_UnnumberedByClockStop : 0;
}

NTSTATUS CKeltHw::ResumeRunningLink()
{
    static constexpr ResumeMessages kMessages{
        .EnumerationLevel = kLogWarning,
        .Enumeration = "[SW%d]New Peripheral attachment detected:%d.Re-enumeration will be triggered",
        .Alert = "[SW%d]Alert occurred during SW running.Checking and processing pending interrupts",
    };

    KELT_INFO("[SW%d]Controller is already in running state", m_LinkId);
    // A clock stop that failed left the peripherals prepared for it, and took nobody's number away. Only
    // attached peripherals are de-prepared, and the power-down left every state invalid.
    if (std::exchange(m_ClockStopUnconfirmed, false)) {
        m_ReEnumerate = false;
        Kelt_UpdatePeripheralStatusFromPing();
        UndoClockStopPreparation();
    }
    return CatchUpWithPeripherals(kMessages, /*mustEnumerate=*/false);
}

NTSTATUS CKeltHw::ResumeStoppedClock()
{
    static constexpr ResumeMessages kMessages{
        .EnumerationLevel = kLogInfo,
        .Enumeration = "[SW%d]New Peripheral attachment detected(%d).Re-enumeration will be triggered",
        .Alert = "[SW%d]Alert occurred during ClockStop.Checking and processing pending interrupts",
    };

    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, Kelt_HwClockResume());

    // Only attached peripherals are de-prepared, and the power-down left every state invalid.
    Kelt_UpdatePeripheralStatusFromPing();
    Kelt_PeripheralDeprepareClockStop(kAllDevices);

    status = CatchUpWithPeripherals(kMessages, std::exchange(m_ReEnumerate, false));
    m_ClockStopped = false;
    return status;
}

// Finds who came, went or raised an alert while the link's interrupts were off. An enumeration ends by
// unmasking the status changes itself.
NTSTATUS CKeltHw::CatchUpWithPeripherals(const ResumeMessages& messages, bool mustEnumerate)
{
    NTSTATUS status = STATUS_SUCCESS;

    const PingSummary bus = Kelt_UpdatePeripheralStatusFromPing();
    if (mustEnumerate || bus.Device0Present || bus.Answered != LinkInfo().ChildDeviceCount) {
        KELT_LOG(messages.EnumerationLevel, messages.Enumeration, m_LinkId, bus.Device0Present);
        status = Kelt_HwDoEnumeration(/*dynamic=*/false);
        RestoreRenumberedPeripherals();
    } else {
        UnmaskPeripheralChanges();
    }

    if (bus.AlertSeen) {
        KELT_INFO(messages.Alert, m_LinkId);
        status = Kelt_ProcessPeripheralAlert(kAllDevices);
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_GSyncPostInitController(bool firstBoot)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = Kelt_PostEnableController(firstBoot);
}

NTSTATUS CKeltHw::Kelt_PostEnableController(bool firstBoot)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    Kelt_HwReadEnableStatus();
    if (!firstBoot && !m_FoundStopped) {
        return status;
    }

    // A link starts whatever it finds: a peripheral may still be plugged in later.
    Kelt_HwDoEnumeration(/*dynamic=*/false);

    StageFirstFrameShape();
    if (m_pBusResourceManager == nullptr) {
        KELT_FATAL("m_pBusResourceManager is Null");
        return status = STATUS_INVALID_MEMBER;
    }
    InitializeBusResourceManagers();

    // Streams that outlived the power-down take their places again. One that cannot does not keep
    // the link from starting.
    if (m_FoundStopped) {
        Kelt_ReconfigureTransportAndDPParams();
        m_FoundStopped = false;
    }
    RestoreRenumberedPeripherals();

    if (m_GSyncRole != GSyncRole_None) {
        return status = Kelt_PeripheralDoBankSwitchForCommit(kBanksAfterEnable, /*ssp=*/true);
    }
    return status = Kelt_PeripheralDoBankSwitch(/*ssp=*/true);
}

void CKeltHw::StageFirstFrameShape()
{
    m_RowIndex = 0;
    m_ColIndex = 0;
    m_Rows = m_NextRows = kInitialRows;
    m_Cols = m_NextCols = kInitialColumns;
    if (m_DynamicFrameShape) {
        return;
    }

    if (const CSdwLinkConfigs* const configs = LinkInfo().pLinkConfigs.get()) {
        // A shape that the frame control cannot encode leaves both sides with the initial one.
        const uint32_t rows = configs->ConfigParamRead(ConfigParam::DefRowSize);
        const uint32_t columns = configs->ConfigParamRead(ConfigParam::DefColSize);
        if (NT_SUCCESS(Kelt_MapAndUpdateFrameControlValues(rows, columns))) {
            m_NextRows = rows;
            m_NextCols = columns;
        }
    } else {
        KELT_ERROR("[SW%d]Failed to read config params!!", m_LinkId);
    }
    Kelt_HwConfigureFrameShapeControlReg(kBanksAfterEnable.Alternate);
}

// A power-down whose disable had not shown in time kept what the link's streams held there. The link has been found
// disabled since, and starts afresh.
void CKeltHw::InitializeBusResourceManagers()
{
    const auto initializeAfresh = [&](CBusResourceManager& manager, uint8_t lanes, uint8_t linkId) {
        if (manager.IsInitialized()) {
            manager.Uninitialize();
        }
        manager.Initialize(m_NextRows, m_NextCols, lanes, m_CurrentClockFreq, m_FrameRate, linkId);
    };

    // Lane 0 is there whatever the mask says.
    uint32_t lanes = CountBits(m_LaneMask | Bit(0));
    if (NumMultiLanesSupported < lanes) {
        KELT_WARN("[SW%d]NumMultiLanesSupported are %d but requested %d", m_LinkId, NumMultiLanesSupported, lanes);
        lanes = NumMultiLanesSupported;
    }

    initializeAfresh(*m_pBusResourceManager, static_cast<uint8_t>(lanes), static_cast<uint8_t>(m_LinkId));
    if (OwnsD2dBusResourceManager()) {
        initializeAfresh(*m_pD2dBusResourceManager, static_cast<uint8_t>(m_pKeltDevCtx->D2dLinksCount), kD2dLinkId);
    }
}

NTSTATUS CKeltHw::Kelt_GSyncPostBankSwitch()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (m_GSyncRole == GSyncRole_None) {
        return status = STATUS_INVALID_PARAMETER;
    }

    uint64_t response = 0;
    status = Kelt_HwGetAndClearCurrentImmResponse(&response);
    m_BankSwitchDeferred = false;

    // The response names the bank selected, also where nobody acknowledged it and the manager went ahead.
    const KELT_BANKS banks = BanksAfterSwitch(KELT_BUS_WORD::From(response));
    NoteBankSwitchAnswer(status, banks, m_DeferredFrameControl);

    // On an empty link the manager switches all the same, with nobody to acknowledge it or to be asked.
    const bool switchedAlone = status == STATUS_SOUNDWIRE_COMMAND_IGNORED && !HasAttachedPeripheral();
    if (!NT_SUCCESS(status) && !switchedAlone) {
        return status;
    }

    // The peripherals tell when it has taken hold.
    KELT_CHECK(status, AwaitBankSwitch(banks.Active));
    KELT_INFO("[SW%d]Current bank switched to bank%d", m_LinkId, banks.Active);
    return status = Kelt_PostBankSwitch(banks.Alternate);
}

uint32_t CKeltHw::AttachedDevices() const
{
    uint32_t devices = 0;
    for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
        const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
        if (child != nullptr && child->IsAttached()) {
            devices |= Bit(device);
        }
    }
    return devices;
}

bool CKeltHw::MustKeepRunning() const
{
    return Kelt_PeripheralActiveDataPortsPresent() || m_PowerMode == PowerMode_None;
}

void CKeltHw::StopChannelsLeftRunning()
{
    if (!m_LeftEnabled) {
        return;
    }
    for (CHwDmaDescriptor& channel : m_pKeltDevCtx->pDmaHelper->HwDescriptors(m_LinkId)) {
        if (channel.m_pBufferParams != nullptr) {
            Kelt_StopControllerDma(&channel);
        }
    }
}

NTSTATUS CKeltHw::Kelt_DeinitController(bool isFinal)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    // Taken before a clock stop in mode 1 marks its peripherals detached.
    LinkInfo().HeldWhenDown = AttachedDevices();
    m_LeftEnabled = true;
    if (!isFinal && MustKeepRunning()) {
        KELT_INFO("[SW%d]D3Final=%d,TotalActiveDataPortsPresent=%d", m_LinkId, isFinal,
                  Kelt_PeripheralGetActiveDataPortCount(kAllDevices));
        Kelt_HwDisableInterrupts();
    } else if (isFinal || m_PowerMode == PowerMode_PowerDown) {
        m_LeftEnabled = false;
        status = PowerDown(isFinal);
    } else if (m_PowerMode == PowerMode_ClockStop) {
        status = EnterClockStop();
    }
    // The preparation for a clock stop marks detached those that mode 1 unnumbers.
    m_UnnumberedByClockStop = LinkInfo().HeldWhenDown & ~AttachedDevices();
    return status;
}

NTSTATUS CKeltHw::EnterClockStop()
{
    KELT_LOG(kLogInfo | kLogAlways, "[SW%d]ClockStop Mode is Enabled", m_LinkId);
    Kelt_HwDisableInterrupts();
    if (LinkInfo().ChildDeviceCount == 0) {
        KELT_LOG(kLogWarning | kLogAlways, "[SW%d]Skipping ClockStop.No active peripherals are attached", m_LinkId);
        return STATUS_SUCCESS;
    }

    const NTSTATUS status = PreparePeripheralsForClockStop();
    if (status == STATUS_REPARSE) {
        m_ReEnumerate = true;
    }
    Kelt_PeripheralWakeUpEnable(kAllDevices);
    Kelt_PeripheralClockStop();

    // A clock that has not stopped yet may still stop at the end of a later frame, and then only a wake
    // brings the link back: so the wake is armed all the same, and the power-up looks at the clock again.
    // Where it runs on, with its interrupts off as for a stream, the wake takes the preparation back. The
    // failure is the link's to report, and no reason to fail the device's power-down.
    const NTSTATUS stopped = Kelt_HwClockStop();
    m_ClockStopUnconfirmed = !NT_SUCCESS(stopped);
    m_SinceClockStopUnconfirmed = CStopwatch();
    const NTSTATUS armed = m_WakeUpEnable ? ArmWake() : status;
    return NT_SUCCESS(stopped) ? armed : stopped;
}

NTSTATUS CKeltHw::PowerDown(bool isFinal)
{
    Kelt_HwDisableInterrupts();
    FlushWorkItems();

    if (LinkInfo().ChildDeviceCount == 0) {
        KELT_LOG(kLogWarning | kLogAlways, "[SW%d]Skipping ClockStop.No active peripherals are attached.", m_LinkId);
    } else {
        if (!m_ClockStopBypass) {
            PreparePeripheralsForClockStop();
        }
        if (!isFinal) {
            Kelt_PeripheralWakeUpEnable(kAllDevices);
        }
        if (!m_ClockStopBypass) {
            Kelt_PeripheralClockStop();
            Kelt_HwClockStop();
        }
        if (!isFinal && m_WakeUpEnable) {
            ArmWake();
        }
    }

    KELT_LOG(kLogInfo | kLogAlways, "[SW%d]Disabling Controller", m_LinkId);
    const NTSTATUS status = Kelt_HwDisableController(/*gsync=*/true);
    if (status != STATUS_PENDING && (NT_SUCCESS(status) || isFinal)) {
        Kelt_PostDisableController();
    }
    return status;
}

void CKeltHw::FlushWorkItems()
{
    // The interrupt work item needs the controller lock to find that it has nothing left to do.
    const ScopedUnlock unlock(m_pKeltDevCtx->ControllerLock);

    WdfWorkItemFlush(Kelt_GetIntrWorkItem());
    {
        const ScopedLock lock(m_RingLock);
        m_IntrWorkItemQueued = false;
    }
    WdfWorkItemFlush(Kelt_GetRirbWorkItem());
    m_RirbWorkItemRunning = false;
}

// A peripheral that cannot be prepared does not keep the clock running.
NTSTATUS CKeltHw::PreparePeripheralsForClockStop()
{
    const NTSTATUS status = Kelt_PeripheralPrepareClockStop(kAllDevices);
    if (!NT_SUCCESS(status)) {
        KELT_WARN("[SW%d]PrepareClockStop is Failed.Forcing the ClockStop", m_LinkId);
        return STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS CKeltHw::ArmWake()
{
    const NTSTATUS status = Kelt_HwSetWakeEnable();
    if (NT_SUCCESS(status)) {
        m_WakeCheckPending = true;
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_PostDisableController()
{
    KELT_TRACE_FUNCTION();

    Kelt_HwReadEnableStatus();
    if (m_pBusResourceManager != nullptr) {
        m_pBusResourceManager->Uninitialize();
    } else {
        KELT_ERROR("BusResourseManager is NULL!!");
    }
    if (OwnsD2dBusResourceManager()) {
        m_pD2dBusResourceManager->Uninitialize();
    }
    return STATUS_SUCCESS;
}

void CKeltHw::Kelt_DeinitHw(bool isFinal)
{
    KELT_TRACE_FUNCTION();

    if (m_pKeltDevCtx == nullptr) {
        Kelt_LogNull("m_pKeltDevCtx", STATUS_UNSUCCESSFUL);
        return;
    }

    if (isFinal || !MustKeepRunning()) {
        ReleaseLink(isFinal);
    } else if (Kelt_PeripheralActiveDataPortsPresent()) {
        KELT_LOG(kLogInfo | kLogAlways, "[SW%d]TotalActiveDataPortsPresent=%d.Controller will be in running state",
                 m_LinkId, Kelt_PeripheralGetActiveDataPortCount(kAllDevices));
    } else {
        KELT_LOG(kLogInfo | kLogAlways, "[SW%d]No PowerMode is enabled.Controller will be in running state", m_LinkId);
    }

    if (isFinal) {
        ForgetActiveDataPorts();
    }
    Kelt_InvalidateAttachedPeripheralState();
    Kelt_HwSetDeviceState(PowerDeviceD3);
}

// The children outlive a stop, but their streams do not, and a port without a stream cannot be stopped.
// After the restart it would keep the link running, and be started again under the next stream.
void CKeltHw::ForgetActiveDataPorts() const
{
    for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
        if (KELT_CHILD_DEVICE_CONTEXT* const child = Child(device)) {
            child->ActiveDataPorts = 0;
        }
    }
}

void CKeltHw::ReleaseLink(bool isFinal)
{
    // The pads' inputs must stay alive to see a wake.
    const uint32_t pads = m_WakeCheckPending ? kPadOutputEnables : kAllPadControls;

    if (m_ClockStopped || (!isFinal && m_PowerMode == PowerMode_PowerDown)) {
        Kelt_HwClearPadRegisters(pads);
    } else if (isFinal) {
        Kelt_HwClearPadRegisters(kAllPadControls);
        m_pKeltDevCtx->pDmaHelper->DestroyLinkDmaDescriptors(m_LinkId);
    }
}
