// The immediate command. It runs under a spin lock, so it polls back to back, and its registers are
// left out of the trace.
#include "common/kelt_hwcommon.h"

namespace {

constexpr uint32_t kCommandReadsPerSspFrame = 500;

} // namespace

NTSTATUS CKeltHwCommon::Kelt_HwSendCommandImm(uint32_t low, uint32_t high, uint64_t* response, bool deferred,
                                              bool lockHeld)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (lockHeld) {
        return status = ExchangeCommand({low, high}, response, deferred);
    }
    const ScopedLock lock(m_CommandLock);
    return status = ExchangeCommand({low, high}, response, deferred);
}

NTSTATUS CKeltHwCommon::ExchangeCommand(KELT_BUS_WORD command, uint64_t* response, bool deferred)
{
    const CommandRegisters& registers = m_Registers.Command;
    const auto timedOut = [&](const char* format, uint32_t spareReads = kSpareCommandReads) {
        const uint32_t reads = CommandPollBudget() + spareReads;
        KELT_ERROR(format, m_LinkId, command.Value(), m_CommandReads.ReportsFirstRead ? reads : reads - 1);
        return STATUS_DEVICE_BUSY;
    };
    if (response != nullptr) {
        *response = 0;
    }

    uint32_t state = 0;
    if (!WaitForCommandStatus(kCommandBusy, false, kSpareCommandReads, &state)) {
        return timedOut("[SW%d]Timeout Happened for ImmCmdSts busy bit.Command: %012I64X (%d)");
    }
    // A response that nobody collected would pass for this command's.
    if ((state & kResponseValid) != 0) {
        KELT_WARN("[SW%d]THIS IS NOT GOOD!!", m_LinkId);
        RegWriteSdw(registers.Status, state, kUntraced);
    }

    if (deferred) {
        // Nothing else is sent on the link before the command goes, with the rest of the set.
        StageSynchronisedOperation({&registers.CommandLow, command.Low, kUntraced},
                                   {&registers.CommandHigh, command.High, kUntraced});
        KELT_DEBUG("[SW%d]Command: %012I64X  Response: Deferred", m_LinkId, command.Value());
        return STATUS_PENDING;
    }
    RegWriteSdw(registers.CommandHigh, command.High, kUntraced);
    RegWriteSdw(registers.CommandLow, command.Low, kUntraced);

    if (!WaitForCommandStatus(kResponseValid, true)) {
        return timedOut("[SW%d]Timeout happened for ImmCmdSts valid bit.Command: %012I64X (%d)");
    }
    const KELT_BUS_WORD answer = ReadResponse();
    if (!ReleaseResponse()) {
        timedOut("[SW%d]Timeout happened for ImmCmdSts clear valid bit.Command: %012I64X (%d)",
                 m_CommandReads.SpareAfterRelease);
    }
    LogResponse(m_Habits.ResponseLogLevel,
                "[SW%d]Command: %012I64X  Response: %012I64X [%s] [Dev:%02X Reg:%04X Data:%02X] %s", command, answer);
    if (response != nullptr) {
        *response = answer.Value();
    }
    return AcknowledgeStatus(answer.Acknowledge());
}

uint32_t CKeltHwCommon::CommandPollBudget() const
{
    return kCommandReadsPerSspFrame * m_SspInterval;
}

bool CKeltHwCommon::WaitForCommandStatus(uint32_t bit, bool set, uint32_t spareReads, uint32_t* lastRead)
{
    return PollUntil(PollTries{.Tries = CommandPollBudget() + spareReads, .DelayUs = 0}, [&] {
        const uint32_t state = RegReadSdw(m_Registers.Command.Status, kUntraced);
        if (lastRead != nullptr) {
            *lastRead = state;
        }
        return ((state & bit) != 0) == set;
    });
}

KELT_BUS_WORD CKeltHwCommon::ReadResponse()
{
    const uint32_t high = RegReadSdw(m_Registers.Command.ResponseHigh, kUntraced);
    return {RegReadSdw(m_Registers.Command.ResponseLow, kUntraced), high};
}

// A PING answers with what each device says of itself in that frame.
NTSTATUS CKeltHwCommon::SendPing(uint64_t* response, bool ssp)
{
    const KELT_BUS_WORD ping = Kelt_ConstructCommand(Opcode_Ping, 0, 0, 0, ssp);
    return Kelt_HwSendCommandImm(ping.Low, ping.High, response, /*deferred=*/false, /*lockHeld=*/false);
}

// What the manager keeps of its own PINGs may not show yet the peripheral that asked, nor what a PING answers
// of itself. One that goes unanswered has shown nothing, and the bus is looked at again later; so it is where a bank
// switch that waits for its synchronisation point holds the command registers, until its response is collected.
NTSTATUS CKeltHwCommon::CheckPeripheralsByPing()
{
    uint64_t response = 0;
    NTSTATUS status = STATUS_DEVICE_BUSY;
    {
        const ScopedLock lock(m_CommandLock);
        if (m_BankSwitchDeferred) {
            LookAtBusLater();
            return status;
        }
        const KELT_BUS_WORD ping = Kelt_ConstructCommand(Opcode_Ping, 0, 0, 0, false);
        status = Kelt_HwSendCommandImm(ping.Low, ping.High, &response, /*deferred=*/false, /*lockHeld=*/true);
    }
    if (status == STATUS_SOUNDWIRE_COMMAND_IGNORED) {
        Kelt_CheckAndProcessPeripheralConnections(response);
    } else {
        KELT_ERROR("[SW%d]PING Command is failed with status 0x%x", m_LinkId, status);
        LookAtBusLater();
    }
    return status;
}

// A look at the bus sends a PING of its own: what the manager keeps of its own PINGs may be from frames
// before a change that the driver has just made or seen, an alert that its class driver has cleared or a
// number just given. A PING that fails or goes unanswered tells nothing of the bus, and its word would
// show every device gone; what the manager keeps is then the freshest there is.
NTSTATUS CKeltHwCommon::Kelt_HwGetPingStatus(uint64_t* pingStatus)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (pingStatus == nullptr) {
        return status = STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS sent = SendPing(pingStatus, false);
    if (sent != STATUS_SOUNDWIRE_COMMAND_IGNORED) {
        KELT_WARN("[SW%d]PING Command is failed with status 0x%x", m_LinkId, sent);
        *pingStatus = ReadKeptPingStatus();
    }
    return status;
}

// Each device's nibble in the state-change words carries its status as the manager's own PINGs showed it.
uint64_t CKeltHwCommon::ReadKeptPingStatus() const
{
    const StateChangeRegisters& registers = m_Registers.StateChange;
    const uint64_t nibbles =
        uint64_t{RegReadSdw(registers.Status8To11) & kDeviceNibbles8To11} << 32 | RegReadSdw(registers.Status0To7);
    uint64_t pingStatus = 0;
    for (uint8_t device = kUnnumberedDevice; device < kDeviceNumbers; ++device) {
        pingStatus |= PingStatusPart(device, kDeviceStatus.Get(nibbles >> kDeviceNibbleBits * device));
    }
    return pingStatus;
}

bool CKeltHwCommon::ReleaseResponse()
{
    RegWriteSdw(m_Registers.Command.Status, kResponseValid, kUntraced);
    return WaitForCommandStatus(kResponseValid, false, m_CommandReads.SpareAfterRelease);
}

void CKeltHwCommon::LogResponse(uint32_t level, const char* format, KELT_BUS_WORD command, KELT_BUS_WORD response) const
{
    KELT_LOG(level, format, m_LinkId, command.Value(), response.Value(), AcknowledgeName(response.Acknowledge()),
             response.Device(), response.Address(), response.Data(), OpcodeName(response.Opcode()));
    if (kWordSspTag.Get(command.Value()) != 0) {
        KELT_INFO("[SW%d]ImmCommand issued with SSPTag", m_LinkId);
    }
}

void CKeltHwCommon::StageSynchronisedOperation(StagedWrite launch, StagedWrite setting)
{
    m_StagedSetting = setting;
    m_StagedLaunch = launch;
}

// Whatever was checked before the operation was staged still holds: the link has sent nothing since.
bool CKeltHwCommon::LaunchStagedOperation()
{
    const StagedWrite setting = std::exchange(m_StagedSetting, {});
    const StagedWrite launch = std::exchange(m_StagedLaunch, {});
    if (launch.Register == nullptr) {
        return false;
    }
    const ScopedLock lock(m_CommandLock);
    if (setting.Register != nullptr) {
        RegWriteSdw(*setting.Register, setting.Value, setting.Traced);
    }
    RegWriteSdw(*launch.Register, launch.Value, launch.Traced);
    return true;
}
