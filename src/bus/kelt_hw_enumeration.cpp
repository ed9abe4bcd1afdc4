// Numbering the peripherals that answer as device 0, and learning from a PING who is on the bus.
// A number stays with its child device: a known peripheral gets back the one that it had.
#include <algorithm>

#include "kelt_hw.h"

namespace {

constexpr uint32_t kEnumerationAttempts = 50;
constexpr uint32_t kEnumerationDelayUs = 100;
constexpr PollTries kPresencePings{.Tries = 10, .DelayUs = kEnumerationDelayUs};
constexpr PollTries kFirstIdReads{.Tries = 51, .DelayUs = kEnumerationDelayUs};
constexpr PollTries kNumberWrites{.Tries = 10, .DelayUs = 0};

// A peripheral follows a clock that has just started within some frames, and takes longer where it must first
// start its own clocks again, after a reset or a clock stop in mode 1. This is ample for that, and is also as long
// as one that left while its link was down can hold up the power-up. Each look after the presence PINGs comes
// half as late again as the last, so one that follows soon is seen soon, and a whole wait costs some fifteen PINGs.
constexpr uint64_t kResynchronisationLimitUs = 20'000;
constexpr uint32_t kResynchronisationGrowthDivisor = 2;

// Peripherals that agree in these bits are the same part of the same manufacturer.
constexpr Field kIdModel{kIdManufacturer.High, kIdPart.Low};

uint64_t ElapsedMs(const CPerformanceTimer& timer)
{
    return timer.GetElapsedMicroseconds() / kMicrosecondsPerMillisecond;
}

// Bit n for each numbered device that answers the PING.
uint32_t AnsweringDevices(uint64_t response)
{
    uint32_t devices = 0;
    for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
        if (IsPresent(PingStatusOf(response, device))) {
            devices |= Bit(device);
        }
    }
    return devices;
}

} // namespace

struct CKeltHw::EnumerationRun {
    const bool Dynamic;
    const uint32_t Held;     // bit n for device n, attached when the link went down
    uint32_t Awaited = Held; // those of them that have not answered since
    const CPerformanceTimer Timer{"EnumTimer", kLogVerbose};
    NTSTATUS Status = STATUS_SUCCESS;
    bool Device0Present = false;
    uint32_t Numbered = 0;
};

// A full enumeration numbers and initialises every peripheral that waits. A dynamic one numbers the
// one that answers on device 0, whose attachment then comes as a status change of its new number, and
// has the bus looked at again for the next.
NTSTATUS CKeltHw::Kelt_DoEnumeration(bool dynamic)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_INFO("[SW%d]Enumerating devices", m_LinkId);
    if (std::exchange(m_Enumerating, true)) {
        KELT_WARN("[SW%d]Enumeration is in-progress already.Skipping another Enum req", m_LinkId);
        return status;
    }
    if (!dynamic) {
        Kelt_HwDisablePeripheralChangeStatusMask();
    }

    EnumerationRun run{.Dynamic = dynamic, .Held = dynamic ? 0 : std::exchange(LinkInfo().HeldWhenDown, 0)};
    for (uint32_t attempt = 1; attempt <= kEnumerationAttempts; ++attempt) {
        KELT_INFO("[SW%d]Enumeration Attempt #%d after %llums", m_LinkId, attempt, ElapsedMs(run.Timer));
        if (AttemptEnumeration(run) == AttemptOutcome::Finished) {
            break;
        }
    }

    if (!dynamic) {
        UnmaskPeripheralChanges();
    } else if (run.Numbered != 0) {
        // Those who came together asked once between them, and wait on device 0 for the next number.
        // One that could not be numbered would only be reported again.
        LookAtBus();
    }
    if (m_AggregatorOwed) {
        CreateAggregator();
    }
    Kelt_DumpPeripherals();
    m_Enumerating = false;
    return status = run.Status;
}

CKeltHw::AttemptOutcome CKeltHw::AttemptEnumeration(EnumerationRun& run)
{
    if (!run.Dynamic && !run.Device0Present) {
        run.Device0Present = PingForUnnumberedDevice(run);
        if (!run.Device0Present) {
            run.Status = STATUS_SUCCESS;
            if (run.Numbered == 0) {
                KELT_ERROR("[SW%d]No device is discovered after multiple PING attempts", m_LinkId);
                run.Status = STATUS_DEVICE_DOES_NOT_EXIST;
            }
            return AttemptOutcome::Finished;
        }
    }

    uint64_t deviceId = 0;
    run.Status = ReadDeviceId(&deviceId);
    if (!NT_SUCCESS(run.Status)) {
        return run.Status == STATUS_DEVICE_DOES_NOT_EXIST ? AttemptOutcome::Finished : AttemptOutcome::GoOn;
    }

    bool isNew = false;
    bool createAggregator = false;
    const uint8_t number = Kelt_GetIndexOfChildDevContext(deviceId, &isNew, &createAggregator);
    if (number == kUnnumberedDevice) {
        run.Status = STATUS_DEVICE_ENUMERATION_ERROR;
        return AttemptOutcome::Finished;
    }

    run.Status = GiveDeviceNumber(run, deviceId, number, isNew, createAggregator);
    if (!NT_SUCCESS(run.Status)) {
        return AttemptOutcome::GoOn;
    }

    ++run.Numbered;
    run.Awaited &= ~Bit(number);
    if (run.Dynamic) {
        KELT_INFO("[SW%d]Dynamic Enumeration completed", m_LinkId);
        return AttemptOutcome::Finished;
    }
    return BringUpPeripheral(run, number, isNew);
}

// The peripherals that lost the clock follow it in their own time, and come back on device 0. Their class drivers
// were told of no departure, so the bus is looked at for as long as one may take, until they all have answered.
bool CKeltHw::PingForUnnumberedDevice(EnumerationRun& run)
{
    uint32_t attempt = 0;
    bool device0Present = false;
    const auto ping = [&] {
        KELT_VERBOSE("[SW%d]Sending PING to check for device presence.Attempt #%d after %llums", m_LinkId, ++attempt,
                     ElapsedMs(run.Timer));
        const uint64_t response = Ping();
        if (m_WakeSeen.exchange(false)) {
            KELT_INFO("WakeInterrupt is detected.Response:%012I64X", response);
        }
        run.Awaited &= ~AnsweringDevices(response);
        device0Present = ShowsUnnumbered(PingStatusOf(response, kUnnumberedDevice));
        if (!device0Present) {
            KELT_WARN("[SW%d]No device is discovered", m_LinkId);
        }
        return device0Present;
    };

    if (!PollUntil(kPresencePings, ping) && run.Awaited != 0) {
        KELT_INFO("[SW%d]Waiting for peripherals 0x%X to synchronise", m_LinkId, run.Awaited);
        const uint64_t waitedUs = std::min(run.Timer.GetElapsedMicroseconds(), kResynchronisationLimitUs);
        const PollTime rest{.LimitUs = kResynchronisationLimitUs - waitedUs,
                            .DelayUs = kEnumerationDelayUs,
                            .GrowthDivisor = kResynchronisationGrowthDivisor};
        PollUntil(rest, [&] { return run.Awaited == 0 || ping(); });
    }
    return device0Present;
}

// Shifts the device's identifier in at the low end, a byte at a time from byte `first`. False at the
// first byte that it could not read.
bool CKeltHw::ReadDeviceIdBytes(uint8_t device, uint32_t first, uint64_t* deviceId)
{
    for (uint32_t index = first; index < kDeviceIdBytes; ++index) {
        uint8_t byte = 0;
        if (!NT_SUCCESS(Kelt_PeripheralReadRegister(device, SCP_DevId_0 + index, &byte))) {
            return false;
        }
        *deviceId = *deviceId << 8 | byte;
    }
    return true;
}

// STATUS_DEVICE_DOES_NOT_EXIST when nobody answers at all; any other failure is worth another attempt.
NTSTATUS CKeltHw::ReadDeviceId(uint64_t* deviceId)
{
    // A peripheral that has only just synchronised may need a while before it answers.
    *deviceId = 0;
    const bool answered = PollUntil(kFirstIdReads, [&] {
        uint8_t first = 0;
        if (NT_SUCCESS(Kelt_PeripheralReadRegister(kUnnumberedDevice, SCP_DevId_0, &first))) {
            *deviceId = first;
            return true;
        }
        KELT_WARN("Enum #");
        return false;
    });
    if (!answered) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }

    if (!ReadDeviceIdBytes(kUnnumberedDevice, 1, deviceId)) {
        KELT_WARN("Iter #");
        Kelt_DelayMicroseconds(kEnumerationDelayUs);
        return STATUS_DEVICE_ENUMERATION_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHw::CreateChildren(uint64_t deviceId, uint8_t number, bool isNew, bool createAggregator)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (isNew) {
        const auto byte = [deviceId](uint32_t index) { return DeviceIdByte(deviceId, index); };
        KELT_INFO("[SW%d]DevId %x-%x-%x-%x-%x-%x", m_LinkId, byte(0), byte(1), byte(2), byte(3), byte(4), byte(5));
        KELT_CHECK(status, Kelt_CreatePeripheralPdo(deviceId, number, static_cast<uint8_t>(kIdClass.Get(deviceId))));
    }

    // The peripheral is of use without the aggregator.
    if (createAggregator) {
        CreateAggregator();
    }
    return status;
}

// An aggregator whose creation failed is owed until it has been made. Only a renumbering of its peripherals asks for
// it again, which never comes on a link that keeps their numbers, so every enumeration of the link ends by making it.
void CKeltHw::CreateAggregator()
{
    m_AggregatorOwed = m_pKeltDevCtx->pKeltAggDevCtx == nullptr && !NT_SUCCESS(Kelt_CreateAggregatorPdo());
}

// Until its holder is confirmed, what the bus says of the number may be about another peripheral.
NTSTATUS CKeltHw::GiveDeviceNumber(const EnumerationRun& run, uint64_t deviceId, uint8_t number, bool isNew,
                                   bool createAggregator)
{
    m_NumberInDoubt = number;
    const ScopeExit settled([this] { m_NumberInDoubt = kUnnumberedDevice; });

    NTSTATUS status = WriteDeviceNumber(number);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // An identifier read while one peripheral left and another took over may belong to nobody, so a
    // child device and the aggregator it may bring are made only once the new number confirms it.
    status = ConfirmDeviceNumber(number, deviceId);
    if (NT_SUCCESS(status)) {
        status = CreateChildren(deviceId, number, isNew, createAggregator);
    }
    // Without its child the number would still count as free, and be given to the next peripheral too.
    // A report of the number read while another held it may still be on its way, so a known one is in
    // doubt until the bus next reports it, and is not brought up by that report.
    if (!NT_SUCCESS(status)) {
        TakeDeviceNumberBack(number);
        if (!isNew) {
            Child(number)->PeripheralState = PeripheralState_Invalid;
        }
        return status;
    }

    m_UninitializedDevices |= Bit(number);
    // A full enumeration brings the peripheral up itself.
    if (run.Dynamic) {
        QueueFirstAttachment(number);
    }
    return status;
}

NTSTATUS CKeltHw::WriteDeviceNumber(uint8_t number)
{
    const bool written = PollUntil(kNumberWrites, [&] {
        if (NT_SUCCESS(Kelt_PeripheralWriteRegister(kUnnumberedDevice, SCP_DevNumber, number))) {
            return true;
        }
        KELT_ERROR("[SW%d]Failed to write Peripheral DeviceNumber.Retrying DeviceNumber write..", m_LinkId);
        return false;
    });
    if (!written) {
        KELT_ERROR("Retrying Enumeration..");
        return STATUS_DEVICE_ENUMERATION_ERROR;
    }
    KELT_INFO("[SW%d]Written Peripheral ID %d", m_LinkId, number);
    return STATUS_SUCCESS;
}

// Of several peripherals on device 0 one answers at a time, and another takes over whenever it leaves:
// the number may then have gone to another one, or the identifier may be half the one's and half the
// other's. Only the new number tells who holds it.
NTSTATUS CKeltHw::ConfirmDeviceNumber(uint8_t number, uint64_t deviceId)
{
    uint64_t holder = 0;
    if (ReadDeviceIdBytes(number, 0, &holder) && holder == deviceId) {
        return STATUS_SUCCESS;
    }
    KELT_WARN("[SW%d][Dev%02d]Peripheral DeviceNumber is not confirmed", m_LinkId, number);
    return STATUS_DEVICE_ENUMERATION_ERROR;
}

// Sends whoever holds the number back to device 0, to be read again there.
void CKeltHw::TakeDeviceNumberBack(uint8_t number)
{
    const bool written = PollUntil(kNumberWrites, [&] {
        return NT_SUCCESS(Kelt_PeripheralWriteRegister(number, SCP_DevNumber, kUnnumberedDevice));
    });
    if (!written) {
        KELT_ERROR("[SW%d][Dev%02d]Failed to take the Peripheral DeviceNumber back", m_LinkId, number);
    }
}

CKeltHw::AttemptOutcome CKeltHw::BringUpPeripheral(EnumerationRun& run, uint8_t number, bool isNew)
{
    Kelt_PeripheralDeprepareClockStopMode1(number);
    run.Device0Present = Kelt_SendPingAndCheckForPeripheralStatus(number, PingMode_AfterNumbering);
    Kelt_PeripheralInitialize(number);
    if (!isNew) {
        Kelt_NotifyPeripheralPdo(number, kNotifyAttached);
    }

    if (run.Device0Present) {
        KELT_WARN("[SW%d]More Peripheral: Enumerate again", m_LinkId);
        return AttemptOutcome::GoOn;
    }

    // Once everyone whom the link held is back, there is no waiting for latecomers.
    KELT_WARN("[SW%d]No new device is discovered", m_LinkId);
    return run.Held != 0 && run.Awaited == 0 ? AttemptOutcome::Finished : AttemptOutcome::GoOn;
}

// kUnnumberedDevice when there is no number to give.
uint8_t CKeltHw::Kelt_GetIndexOfChildDevContext(uint64_t deviceId, bool* isNew, bool* createAggregator) const
{
    KELT_TRACE_FUNCTION();

    *createAggregator = false;
    if (m_pKeltDevCtx == nullptr) {
        KELT_ERROR("pKeltDevCtx is NULL!!");
        return kUnnumberedDevice;
    }

    // Where the firmware names no aggregation master, a pair of identical peripherals calls for the aggregator.
    const bool lacksAggregator = m_pKeltDevCtx->pKeltAggDevCtx == nullptr;
    for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
        const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
        if (child == nullptr || kIdModel.Get(child->DeviceId) != kIdModel.Get(deviceId)) {
            continue;
        }
        if (kIdUnique.Get(child->DeviceId) == kIdUnique.Get(deviceId)) {
            KELT_INFO("[SW%d]Device is at index %d", m_LinkId, device);
            *isNew = false;
            return device;
        }
        KELT_INFO("[SW%d]New device is Identical to deviceId:%d", m_LinkId, device);
        if (lacksAggregator && m_pKeltDevCtx->AggMasterId == kNoAggMaster) {
            KELT_INFO("[SW%d]Creating Aggregator child device", m_LinkId);
            *createAggregator = true;
        }
    }

    if (lacksAggregator && m_pKeltDevCtx->AggMasterId == m_LinkId) {
        KELT_INFO("[SW%d]Creating Aggregator child device.", m_LinkId);
        *createAggregator = true;
    }
    *isNew = true;
    return Kelt_GetFreeIndexOfChildDeviceContext();
}

uint8_t CKeltHw::Kelt_GetFreeIndexOfChildDeviceContext() const
{
    KELT_TRACE_FUNCTION();

    for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
        if (Child(device) == nullptr) {
            KELT_INFO("[SW%d]Free index is at %d", m_LinkId, device);
            return device;
        }
    }
    KELT_ERROR("[SW%d]Exceeded MAX Device Limit.. Current Number of Peripherals are: %02d", m_LinkId,
               LinkInfo().ChildDeviceCount);
    return kUnnumberedDevice;
}

// Where the PING itself fails, the generation gives what the manager last saw in its own.
uint64_t CKeltHw::Ping()
{
    uint64_t response = 0;
    Kelt_HwGetPingStatus(&response);
    return response;
}

// A child that does not answer keeps its state.
CKeltHw::PingSummary CKeltHw::Kelt_UpdatePeripheralStatusFromPing()
{
    KELT_TRACE_FUNCTION();

    const StatusLook look(*this);
    const uint64_t response = Ping();
    PingSummary summary{.Device0Present = ShowsUnnumbered(PingStatusOf(response, kUnnumberedDevice))};
    for (uint8_t device = kFirstDevice; device <= LinkInfo().ChildDeviceCount; ++device) {
        const uint32_t reported = PingStatusOf(response, device);
        if (!IsPresent(reported)) {
            continue;
        }
        ++summary.Answered;
        summary.AlertSeen |= reported == PeripheralState_Alert;

        if (KELT_CHILD_DEVICE_CONTEXT* const child = Child(device)) {
            child->PeripheralState = static_cast<KELT_PERIPHERAL_STATE>(reported);
            if (reported == PeripheralState_Alert) {
                KELT_INFO("[SW%d][Dev%02d]device reports Alert", m_LinkId, device);
            } else {
                KELT_INFO("[SW%d][Dev%02d]device is Active", m_LinkId, device);
            }
        }
    }
    return summary;
}

// True when there is more to do: device 0 is to be read again, or the alert delivered again.
bool CKeltHw::Kelt_SendPingAndCheckForPeripheralStatus(uint8_t device, PingMode mode)
{
    KELT_TRACE_FUNCTION();

    switch (mode) {
    case PingMode_AfterNumbering:
        return CheckNumberedDevice(device);
    case PingMode_IsAlertGone:
        return CheckAlertLasts(device);
    }
    KELT_ERROR("[SW%02d]Status:%d is NOT handled for Ping response", m_LinkId, mode);
    return false;
}

bool CKeltHw::CheckNumberedDevice(uint8_t device)
{
    const StatusLook look(*this);
    const uint64_t response = Ping();
    const uint32_t reported = PingStatusOf(response, device);
    if (!IsPresent(reported)) {
        KELT_ERROR("[SW%02d][Dev%02d]No ACK is received", m_LinkId, device);
        return true;
    }

    Child(device)->PeripheralState = static_cast<KELT_PERIPHERAL_STATE>(reported);
    if (reported == PeripheralState_Alert) {
        KELT_INFO("[SW%d][Dev%02d]device shows Alert", m_LinkId, device);
    } else {
        KELT_INFO("[SW%d][Dev%02d]device is Active", m_LinkId, device);
    }
    return ShowsUnnumbered(PingStatusOf(response, kUnnumberedDevice));
}

// Under the work item's look, which queues the alert again if it lasts: between the PING and the change
// of state the interrupt service would take a new alert for the old one, and drop it.
bool CKeltHw::CheckAlertLasts(uint8_t device)
{
    if (PingStatusOf(Ping(), device) == PeripheralState_Alert) {
        KELT_WARN("[SW%02d][Dev%02d]device still shows Alert status", m_LinkId, device);
        return true;
    }
    KELT_DEBUG("[SW%02d][Dev%02d]Interrupt has been cleared", m_LinkId, device);

    // An alert also ends when its peripheral leaves.
    KELT_PERIPHERAL_STATE alert = PeripheralState_Alert;
    Child(device)->PeripheralState.compare_exchange_strong(alert, PeripheralState_Attached);
    return false;
}

void CKeltHw::Kelt_InvalidateAttachedPeripheralState()
{
    KELT_TRACE_FUNCTION();

    for (uint8_t device = kFirstDevice; device <= LinkInfo().ChildDeviceCount; ++device) {
        KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
        if (child != nullptr && child->IsAttached()) {
            child->PeripheralState = PeripheralState_Invalid;
            KELT_INFO("[SW%d][Dev%02d]Peripheral state set to PeripheralState_Invalid", m_LinkId, device);
        }
    }
}

void CKeltHw::Kelt_DumpPeripherals() const
{
    KELT_TRACE_FUNCTION();

    KELT_INFO("[SW%d]Current Number of Active Peripheral Devices : %02d", m_LinkId, LinkInfo().ChildDeviceCount);
    for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
        if (const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device)) {
            Kelt_DumpPeripheral(child);
        }
    }
}

void CKeltHw::Kelt_DumpPeripheral(const KELT_CHILD_DEVICE_CONTEXT* child)
{
    KELT_TRACE_FUNCTION();

    if (child == nullptr) {
        KELT_ERROR("Child Device Context is NULL");
        return;
    }

    constexpr uint32_t kLevel = kLogInfo | kLogAlways;
    const uint64_t id = child->DeviceId;
    KELT_LOG(kLevel, "\n\n");
    KELT_LOG(kLevel, "-----------------------------------------------------------");
    KELT_LOG(kLevel, "Peripheral Device Number                      : 0x%02X", child->DeviceNumber);
    KELT_LOG(kLevel, "Peripheral Connected Controller               : SW%d", child->LinkId);
    KELT_LOG(kLevel, "Peripheral Manufacture ID                     : 0x%04X", kIdManufacturer.Get(id));
    KELT_LOG(kLevel, "Peripheral Part ID                            : 0x%04X", kIdPart.Get(id));
    KELT_LOG(kLevel, "Peripheral Unique ID                          : 0x%X", kIdUnique.Get(id));
    KELT_LOG(kLevel, "Peripheral Class                              : 0x%X (0x00=No Class, 0x01=SDCA)",
             kIdClass.Get(id));
    KELT_LOG(kLevel, "Peripheral Registered SoundWire Spec version  : 0x%X (0x01=V1.0, 0x02=V1.1, 0x03=V1.2)",
             kIdVersion.Get(id));
    KELT_LOG(kLevel, "Registered MFD Interrupt Handler              : %s",
             child->InterruptCallback != nullptr ? "Yes" : "No");
    KELT_LOG(kLevel, "Peripheral State                              : %d (0-Detached,1-Attached,2-Alert)",
             child->PeripheralState);
    KELT_LOG(kLevel, "-----------------------------------------------------------\n\n");
}
