// The peripherals' side of a clock stop: preparing them for it, arming their wake, and undoing the
// preparation when they run again. Only a peripheral whose capabilities are known takes part.
#include "kelt_hw.h"

namespace {

constexpr uint32_t kAssumedHandshakeTimeoutMs = 4000;
constexpr uint32_t kHandshakePollUs = 50;

constexpr uint32_t kLogProgress = kLogInfo | kLogAlways;
constexpr uint32_t kLogHandshakeFailure = kLogFatal | kLogWarning;

constexpr uint8_t Without(uint8_t value, uint8_t bits)
{
    return static_cast<uint8_t>(value & ~bits);
}

} // namespace

// The messages of a full handshake. All but the first are given the link and the device.
struct CKeltHw::ClockStopHandshake {
    const char* NoTimeoutGiven;
    const char* Waiting;
    const char* TimedOut;
    const char* Failed;
    const char* Succeeded;
};

template <typename Visit>
void CKeltHw::ForEachCapablePeripheral(uint8_t device, Visit visit)
{
    const uint8_t first = device == kAllDevices ? kFirstDevice : device;
    const uint8_t last = device == kAllDevices ? kLastDevice : device;
    for (uint32_t number = first; number <= last; ++number) {
        KELT_CHILD_DEVICE_CONTEXT* const child = Child(number);
        if (child != nullptr && child->pKeltPeripheralCaps != nullptr) {
            visit(*child);
        }
    }
}

// A peripheral that does not finish in time is reported, and left as it is.
void CKeltHw::FinishHandshake(const KELT_CHILD_DEVICE_CONTEXT& child, const ClockStopHandshake& handshake)
{
    const uint8_t device = child.DeviceNumber;
    uint32_t timeoutMs = child.pKeltPeripheralCaps->ClockStopPrepareTimeout;
    if (timeoutMs == kNoTimeoutGiven) {
        static constexpr char kRule[] = "*************************************************************";
        KELT_ERROR(kRule);
        KELT_ERROR(handshake.NoTimeoutGiven, timeoutMs);
        KELT_ERROR(kRule);
        timeoutMs = kAssumedHandshakeTimeoutMs;
    }

    const PollResult finished = PollUntil(
        PollTime{.LimitUs = timeoutMs * kMicrosecondsPerMillisecond, .DelayUs = kHandshakePollUs},
        [&] { return (ReadOrZero(device, SCP_Stat) & kScpClockStopNotFinished) == 0; },
        [&] { KELT_LOG(kLogDebug | kLogAlways, handshake.Waiting, m_LinkId, device); });
    if (!finished) {
        KELT_LOG(kLogHandshakeFailure, handshake.TimedOut, m_LinkId, device, finished.ElapsedUs);
        KELT_LOG(kLogHandshakeFailure, handshake.Failed, m_LinkId, device);
        return;
    }

    // Read back for the command trace.
    ReadOrZero(device, SCP_SystemCtrl);
    KELT_LOG(kLogProgress, handshake.Succeeded, m_LinkId, device);
}

// True when the peripheral entered mode 1, in which it forgets its number.
bool CKeltHw::PrepareForClockStop(KELT_CHILD_DEVICE_CONTEXT& child)
{
    static constexpr ClockStopHandshake kPrepare{
        .NoTimeoutGiven = "ClockStopPrepareTimeout=0x%x.Overriding to 4 sec for unblocking",
        .Waiting = "[SW%d][Dev%02d]Waiting for ClockStop Prepare..",
        .TimedOut = "[SW%d][%02d]Prepare ClockStop is Failed due to timeout(%lldus)",
        .Failed = "[SW%d][Dev%02d]Prepare ClockStop is Failed",
        .Succeeded = "[SW%d][Dev%02d]Prepare ClockStop is Success",
    };
    const uint8_t device = child.DeviceNumber;
    const KELT_PERIPHERAL_CAPABILITIES& capabilities = *child.pKeltPeripheralCaps;
    const bool simplified = capabilities.SimplifiedClockStopPrepare != 0;

    if (simplified) {
        KELT_LOG(kLogProgress, "Simplified SCCM PrepareClockStop");
    }
    const uint8_t prepared = ReadOrZero(device, SCP_SystemCtrl) | kScpClockStopPrepare;

    bool enteredMode1 = false;
    if (m_ClockStopMode1 && capabilities.ClockStopMode1Supported != 0) {
        KELT_LOG(kLogProgress, "ClockStopMode1 is set");
        enteredMode1 = NT_SUCCESS(Kelt_PeripheralWriteRegister(device, SCP_SystemCtrl, prepared | kScpClockStopMode1));
    } else if (!simplified) {
        Kelt_PeripheralWriteRegister(device, SCP_SystemCtrl, prepared);
        KELT_LOG(kLogProgress, "ClockStopPrepare is set");
    }
    if (enteredMode1) {
        child.PeripheralState = PeripheralState_NotAttached;
        KELT_DEBUG("[SW%d][Dev%02d]State set to detached", m_LinkId, device);
    }

    if (simplified) {
        ReadOrZero(device, SCP_Stat);
    } else {
        KELT_DEBUG("ClockStopPrepareTimeoutInMs=0x%x", capabilities.ClockStopPrepareTimeout);
        FinishHandshake(child, kPrepare);
    }
    return enteredMode1;
}

void CKeltHw::DeprepareFromClockStop(const KELT_CHILD_DEVICE_CONTEXT& child)
{
    static constexpr ClockStopHandshake kDeprepare{
        .NoTimeoutGiven = "ClockStopDeprepareTimeout=0x%x.Overriding to 4 sec",
        .Waiting = "[SW%d][Dev%02d]Waiting for ClockStop Deprepare..",
        .TimedOut = "[SW%d][%02d]Deprepare ClockStop is Failed due to timeout(%lldus)",
        .Failed = "[SW%d][Dev%02d]Deprepare ClockStop is Failed",
        .Succeeded = "[SW%d][Dev%02d]Deprepare ClockStop is Success",
    };
    const uint8_t device = child.DeviceNumber;
    const KELT_PERIPHERAL_CAPABILITIES& capabilities = *child.pKeltPeripheralCaps;
    const bool simplified = capabilities.SimplifiedClockStopPrepare != 0;

    if (simplified) {
        KELT_LOG(kLogProgress, "Simplified SCCM DeprepareClockStop");
    }
    const uint8_t control = ReadOrZero(device, SCP_SystemCtrl);
    if ((control & kScpClockStopPrepare) == 0) {
        return;
    }

    Kelt_PeripheralWriteRegister(device, SCP_SystemCtrl, Without(control, kScpClockStopPrepare));
    if (simplified) {
        ReadOrZero(device, SCP_Stat);
    } else {
        KELT_DEBUG("ClockStopDeprepareTimeoutInMs=%d", capabilities.ClockStopPrepareTimeout);
        FinishHandshake(child, kDeprepare);
    }
}

// STATUS_REPARSE when a peripheral entered mode 1, so that the link must be enumerated again.
NTSTATUS CKeltHw::Kelt_PeripheralPrepareClockStop(uint8_t device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    ForEachCapablePeripheral(device, [&](KELT_CHILD_DEVICE_CONTEXT& child) {
        if (PrepareForClockStop(child)) {
            status = STATUS_REPARSE;
        }
    });
    return status;
}

NTSTATUS CKeltHw::Kelt_PeripheralDeprepareClockStop(uint8_t device)
{
    KELT_TRACE_FUNCTION();

    ForEachCapablePeripheral(device, [this](const KELT_CHILD_DEVICE_CONTEXT& child) {
        if (child.IsAttached()) {
            DeprepareFromClockStop(child);
        }
    });
    return STATUS_SUCCESS;
}

// After a clock stop that failed. A clock that never stopped took no number away, so no enumeration
// comes to clear mode 1.
void CKeltHw::UndoClockStopPreparation()
{
    ForEachCapablePeripheral(kAllDevices, [this](const KELT_CHILD_DEVICE_CONTEXT& child) {
        if (child.IsAttached()) {
            Kelt_PeripheralDeprepareClockStopMode1(child.DeviceNumber);
            DeprepareFromClockStop(child);
        }
    });
}

NTSTATUS CKeltHw::Kelt_PeripheralDeprepareClockStopMode1(uint8_t device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint8_t control = ReadOrZero(device, SCP_SystemCtrl);
    if ((control & kScpClockStopMode1) != 0) {
        status = Kelt_PeripheralWriteRegister(device, SCP_SystemCtrl, Without(control, kScpClockStopMode1));
        KELT_LOG(kLogProgress, "[SW%d][Dev%02d]ClockStopMode1 bit cleared", m_LinkId, device);
    }
    return status;
}

// Whether the clock did stop is for the manager to tell, so the broadcast's answer is of no interest.
NTSTATUS CKeltHw::Kelt_PeripheralClockStop()
{
    KELT_TRACE_FUNCTION();

    if (LinkInfo().ChildDeviceCount != 0) {
        Kelt_PeripheralWriteRegister(kAllDevices, SCP_Ctrl, kScpClockStopNow);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHw::Kelt_PeripheralWakeUpEnable(uint8_t device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const char* const unavailable = device == kAllDevices ? "[SW%d][%02d]Peripheral wakeup is unavailable"
                                                          : "[SW%d][%02d]Peripheral Wakeup is unavailable";
    ForEachCapablePeripheral(device, [&](const KELT_CHILD_DEVICE_CONTEXT& child) {
        const uint8_t number = child.DeviceNumber;
        if (child.pKeltPeripheralCaps->WakeUpUnavilable != 0) {
            KELT_WARN(unavailable, m_LinkId, number);
            return;
        }

        const uint8_t control = ReadOrZero(number, SCP_SystemCtrl);
        if ((control & kScpWakeUpEnable) != 0) {
            KELT_INFO("[SW%d][%02d]WakeUp Enable is already set", m_LinkId, number);
            return;
        }
        status = Kelt_PeripheralWriteRegister(number, SCP_SystemCtrl, control | kScpWakeUpEnable);
        if (!NT_SUCCESS(status)) {
            KELT_ERROR("[SW%d][%02d]WakeUp Enable is failed", m_LinkId, number);
        }
    });
    return status;
}

// For a peripheral that has just attached.
NTSTATUS CKeltHw::Kelt_PeripheralInitialize(uint8_t device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    m_UninitializedDevices &= ~Bit(device);
    m_DevicesToRestore |= Bit(device);
    JoinLinkBank(device);
    Kelt_PeripheralDeprepareClockStop(device);
    return status = Kelt_PeripheralInitClockFrequency(device, Kelt_PeripheralGetActiveBank(device).Alternate);
}
