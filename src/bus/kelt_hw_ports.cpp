// The peripherals' side of a stream: preparing, starting and stopping their data ports.
#include <array>

#include "kelt_hw.h"
#include "kelt_payloadwalk.h"

namespace {

constexpr uint32_t kPreparePollDelayUs = 50;
constexpr uint32_t kUnstatedPrepareTimeoutMs = 4000;

// A write whose status does not count is to a register that simpler ports lack.
struct TransportWrite {
    uint16_t Register;
    uint8_t Value;
    bool Counts;
};

auto TransportWrites(const KELT_PAYLOAD_PARAMS& payload, uint8_t device)
{
    const uint32_t interval = payload.PeripheralSampleInterval - 1;
    const uint32_t offset = payload.PayloadOffset[payload.OffsetIndex];
    const bool perPort = payload.BlockPackingMode == BlockPackingMode_PerPort;
    return std::to_array<TransportWrite>({
        {DPn_BlockCtrl2, payload.BlockGroupCount, false},
        {DPn_SampleCtrl1, LowByte(interval), true},
        {DPn_SampleCtrl2, SecondByte(interval), true},
        {DPn_OffsetCtrl1, LowByte(offset), false},
        {DPn_OffsetCtrl2, perPort ? SecondByte(offset) : payload.BlockOffset2, false},
        {DPn_HCtrl, HCtrlValue(payload.HStart, payload.HStop), true},
        {DPn_BlockCtrl3, payload.BlockPackingMode, false},
        {DPn_LaneCtrl, payload.PeripheralLane[device], false},
    });
}

struct HandshakeMessages {
    const char* Waiting;
    const char* TimedOut;
    const char* Failed;
    const char* Done;
};

constexpr HandshakeMessages kPrepareMessages{
    "[SW%d]Channel Prepare State: \"Preparing..\"",
    "[SW%d]Channel Prepare is Failed due to timeout(%lldus)",
    "[SW%d]Channel Prepare is Failed",
    "[SW%d]Channel Prepare State: \"Ready\" (%lldus)",
};

constexpr HandshakeMessages kDeprepareMessages{
    "[SW%d]Channel Prepare State: \"De-preparing..\"",
    "[SW%d]Channel De-Prepare is Failed due to timeout(%lldus)",
    "[SW%d]Channel De-Prepare is Failed",
    "[SW%d]Channel Prepare State: \"Stopped\" (%lldus)",
};

// The port's own limit, or else the peripheral's.
NTSTATUS GetPrepareLimit(const KELT_CHILD_DEVICE_CONTEXT& child, std::optional<uint32_t> portTimeoutMs, PollTime& limit)
{
    NTSTATUS status = STATUS_SUCCESS;

    if (!portTimeoutMs) {
        KELT_REQUIRE(status, child.pKeltPeripheralCaps, "pKeltPeripheralCaps", STATUS_UNSUCCESSFUL);
    }
    uint32_t timeoutMs = portTimeoutMs ? *portTimeoutMs : child.pKeltPeripheralCaps->ChannelPrepareTimeout;
    KELT_DEBUG("ChannelPrepareTimeoutInMs=%d", timeoutMs);

    if (timeoutMs == kNoTimeoutGiven) {
        KELT_ERROR("*************************************************************");
        KELT_ERROR("ChannelPrepareTimeoutInMs=0x%x.Overriding to 4 sec for unblocking", timeoutMs);
        KELT_ERROR("*************************************************************");
        timeoutMs = kUnstatedPrepareTimeoutMs;
    }
    limit = {timeoutMs * kMicrosecondsPerMillisecond, kPreparePollDelayUs};
    return status;
}

} // namespace

NTSTATUS CKeltHw::WriteBothBanks(uint8_t device, uint16_t address, uint8_t value, uint8_t firstBank)
{
    const NTSTATUS first = Kelt_PeripheralWriteRegister(device, InBank(address, firstBank), value);
    return first | Kelt_PeripheralWriteRegister(device, InBank(address, OtherBank(firstBank)), value);
}

NTSTATUS CKeltHw::WriteChannelEnable(uint8_t device, uint32_t dataPort, uint8_t bank, uint32_t channelMask)
{
    return Kelt_PeripheralWriteRegister(device, InBank(OfPort(DPn_ChannelEn, dataPort), bank), LowByte(channelMask));
}

// A read that fails says nothing about the channels, so the bank then keeps what it has.
void CKeltHw::CopyChannelEnable(uint8_t device, uint32_t dataPort, uint8_t toBank)
{
    const uint16_t source = InBank(OfPort(DPn_ChannelEn, dataPort), OtherBank(toBank));
    uint8_t channels = 0;
    if (NT_SUCCESS(Kelt_PeripheralReadRegister(device, source, &channels))) {
        WriteChannelEnable(device, dataPort, toBank, channels);
    }
}

// A read that fails says nothing about the channels, so they count as enabled.
bool CKeltHw::HasChannelsIn(uint8_t device, uint32_t dataPort, uint8_t bank)
{
    uint8_t channels = 0;
    const NTSTATUS status =
        Kelt_PeripheralReadRegister(device, InBank(OfPort(DPn_ChannelEn, dataPort), bank), &channels);
    return !NT_SUCCESS(status) || channels != 0;
}

void CKeltHw::WarnIfActive(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort) const
{
    if (HasBit(child.ActiveDataPorts, dataPort)) {
        KELT_WARN("[SW%d][Dev%02d]DP%d is currently active.ActiveDataPorts=0x%X", m_LinkId, child.DeviceNumber,
                  dataPort, child.ActiveDataPorts);
    }
}

NTSTATUS CKeltHw::RunChannelHandshake(uint8_t device, uint32_t dataPort, uint32_t channelMask, bool prepare)
{
    NTSTATUS status = STATUS_SUCCESS;

    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child == nullptr) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d][Dev%02d]No device context is found", m_LinkId, device);
    }
    const CDataPortCapabilities& caps = child->DataPort[dataPort].pKeltDataPortCaps;
    if (!caps) {
        KELT_ERROR("[SW%d]Invalid Channel Prepare Type %d", m_LinkId, 0);
        return status;
    }

    const auto read = [&](uint16_t offset) { return ReadOrZero(device, OfPort(offset, dataPort)); };
    Kelt_PeripheralWriteRegister(device, OfPort(DPn_PrepareCtrl, dataPort), prepare ? LowByte(channelMask) : 0);
    if (caps.Prepare().Simplified) {
        read(DPn_PrepareStatus);
        if (prepare) {
            read(DPn_PrepareCtrl);
        }
        return status;
    }

    PollTime limit = {};
    KELT_CHECK(status, GetPrepareLimit(*child, caps.Prepare().TimeoutMs, limit));
    const HandshakeMessages& messages = prepare ? kPrepareMessages : kDeprepareMessages;
    const PollResult finished = PollUntil(
        limit, [&] { return (read(DPn_PrepareStatus) & channelMask) == 0; },
        [&] { KELT_DEBUG(messages.Waiting, m_LinkId); });
    if (!finished) {
        KELT_ERROR(messages.TimedOut, m_LinkId, finished.ElapsedUs);
    }
    read(DPn_PrepareCtrl);

    if (!finished) {
        KELT_LOG(kLogFatal | kLogWarning, messages.Failed, m_LinkId);
        return STATUS_IO_OPERATION_TIMEOUT;
    }
    KELT_DEBUG(messages.Done, m_LinkId, finished.ElapsedUs);
    return status;
}

NTSTATUS CKeltHw::Kelt_PeripheralChannelPrepare(uint8_t device, uint32_t dataPort, uint32_t channelMask)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = RunChannelHandshake(device, dataPort, channelMask, /*prepare=*/true);
}

NTSTATUS CKeltHw::Kelt_PeripheralChannelDeprepare(uint8_t device, uint32_t dataPort, uint32_t channelMask)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = RunChannelHandshake(device, dataPort, channelMask, /*prepare=*/false);
}

NTSTATUS CKeltHw::Kelt_PeripheralPrepareDataPort(uint8_t device, uint32_t dataPort, const KELT_PAYLOAD_PARAMS* payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const KELT_BANKS banks = Kelt_PeripheralGetActiveBank(device);
    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    KELT_REQUIRE(status, child, "pKeltChDevCtx[]", STATUS_INSUFFICIENT_RESOURCES);
    WarnIfActive(*child, dataPort);

    // A port plays from its live bank while its channels are enabled there and it is prepared, or needs
    // no prepare. Rewritten under it, it would drive other slots than those that it was given.
    const KELT_DATAPORT_SLOT& slot = child->DataPort[dataPort];
    const bool needsNoPrepare = !slot.pKeltDataPortCaps || slot.pKeltDataPortCaps.Prepare().Simplified;
    if ((slot.Prepared || needsNoPrepare) && HasChannelsIn(device, dataPort, banks.Active)) {
        KELT_FAIL(status, STATUS_INVALID_DEVICE_STATE, "[SW%d][Dev%02d]DP%d plays from bank %d, which is left alone",
                  m_LinkId, device, dataPort, banks.Active);
    }

    status = Kelt_PeripheralWriteRegister(device, OfPort(DPn_PortCtrl, dataPort), payload->PortFlowMode);
    KeepFirstFailure(status, Kelt_PeripheralWriteRegister(device, OfPort(DPn_BlockCtrl1, dataPort),
                                                          LowByte(payload->WordLength - 1U)));
    for (const TransportWrite& write : TransportWrites(*payload, device)) {
        const NTSTATUS written = WriteBothBanks(device, OfPort(write.Register, dataPort), write.Value, banks.Active);
        KeepFirstFailure(status, write.Counts ? written : STATUS_SUCCESS);
    }

    const NTSTATUS prepared = Kelt_PeripheralChannelPrepare(device, dataPort, payload->PeripheralChannelMask);
    if (!NT_SUCCESS(prepared)) {
        KELT_ERROR("[SW%d][DP%d]Failed to Prepare Channels on Peripheral:%d", m_LinkId, dataPort, device);
    }
    KeepFirstFailure(status, prepared);
    return status;
}

NTSTATUS CKeltHw::Kelt_PeripheralDeprepareDataPort(uint8_t device, uint32_t dataPort, uint32_t channelMask)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    KELT_REQUIRE(status, child, "pKeltChDevCtx[]", STATUS_INSUFFICIENT_RESOURCES);
    Kelt_PeripheralGetActiveBank(device);
    WarnIfActive(*child, dataPort);

    status = Kelt_PeripheralChannelDeprepare(device, dataPort, channelMask);
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("[SW%d][DP%d]Failed to Deprepare Channels on Peripheral:%d", m_LinkId, dataPort, device);
    }

    // The port plays on from a bank whose channels are enabled until a bank switch takes them away: its
    // stop waits for that switch, and the deprepare above does not end it where the port needs no
    // prepare or its class driver has gone with the capabilities that say how. So such a bank keeps its
    // transport, and the port its word length and flow mode while either bank does.
    const std::array<bool, kBanks> enabled{HasChannelsIn(device, dataPort, 0), HasChannelsIn(device, dataPort, 1)};
    for (const uint16_t offset : {DPn_BlockCtrl2, DPn_SampleCtrl1, DPn_SampleCtrl2, DPn_OffsetCtrl1, DPn_OffsetCtrl2,
                                  DPn_BlockCtrl3, DPn_LaneCtrl}) {
        for (uint8_t bank = 0; bank < kBanks; ++bank) {
            if (!enabled[bank]) {
                Kelt_PeripheralWriteRegister(device, InBank(OfPort(offset, dataPort), bank), 0);
            }
        }
    }
    if (!enabled[0] && !enabled[1]) {
        Kelt_PeripheralWriteRegister(device, OfPort(DPn_PortCtrl, dataPort), 0);
        Kelt_PeripheralWriteRegister(device, OfPort(DPn_BlockCtrl1, dataPort), 0);
    }
    return status;
}

// Rewrites one bank, with the channels that the other bank has enabled.
//
// One that has left has no registers to rewrite, and its ports are programmed anew when it returns. It
// must not fail the bank switch or the clock change of another's stream.
NTSTATUS CKeltHw::Kelt_PeripheralReconfigureDataPort(uint8_t device, uint32_t dataPort,
                                                     const KELT_PAYLOAD_PARAMS& payload, uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child != nullptr && child->PeripheralState == PeripheralState_NotAttached) {
        KELT_INFO("[SW%d][Dev%02d]DP%d is left for the peripheral's return", m_LinkId, device, dataPort);
        return status;
    }

    for (const TransportWrite& write : TransportWrites(payload, device)) {
        const NTSTATUS written =
            Kelt_PeripheralWriteRegister(device, InBank(OfPort(write.Register, dataPort), bank), write.Value);
        KeepFirstFailure(status, write.Counts ? written : STATUS_SUCCESS);
    }
    CopyChannelEnable(device, dataPort, bank);
    return status = NT_SUCCESS(status) || HasLeft(device, status) ? STATUS_SUCCESS : status;
}

// Its leaving may not have been served yet. A command that nobody answered asks the bus whether
// anybody still has its number.
bool CKeltHw::HasLeft(uint8_t device, NTSTATUS commandStatus)
{
    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child != nullptr && !child->IsAttached()) {
        return true;
    }
    return commandStatus == STATUS_SOUNDWIRE_COMMAND_IGNORED &&
           PingStatusOf(Ping(), device) == PeripheralState_NotAttached;
}

// Notes in the port's descriptor that its start or stop is staged. False when it is not found there.
bool CKeltHw::MarkPortStaged(const KELT_COMMIT_CONTROL& change) const
{
    if (change.pDmaDescriptor == nullptr) {
        return false;
    }

    bool found = false;
    ForEachPort(*change.pDmaDescriptor, m_LinkId, [&](const CDmaPayload&, KELT_DATAPORT_INFO& port) {
        if (port.PID == change.DeviceNumber && port.DPNum == change.DataPort) {
            port.PendingBankSwitch = true;
            found = true;
        }
    });
    return found;
}

// Stages a start or a stop, and switches banks unless the controller's half is still to come.
NTSTATUS CKeltHw::ChangePort(const KELT_COMMIT_CONTROL& change, uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;

    if (commitId != kCommitNow) {
        return QueuePortChange(commitId, change);
    }

    const uint8_t device = change.DeviceNumber;
    const KELT_BANKS banks = Kelt_PeripheralGetActiveBank(device);
    KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    KELT_REQUIRE(status, child, "pKeltChDevCtx[]", STATUS_INSUFFICIENT_RESOURCES);

    if (change.ControlType == SdcaCommitControlType_DPStart) {
        WarnIfActive(*child, change.DataPort);
        status = WriteChannelEnable(device, change.DataPort, banks.Alternate, change.ChannelMask);
        if (!NT_SUCCESS(status)) {
            KELT_ERROR("[SW%d][Dev%02d]Failed to enable channels.Discarding bank switch command", m_LinkId, device);
            return status;
        }
        child->ActiveDataPorts |= Bit(change.DataPort);
    } else {
        if (!HasBit(child->ActiveDataPorts, change.DataPort)) {
            KELT_WARN("[SW%d]DP%d has already inactive on Peripheral:%d", m_LinkId, change.DataPort, device);
        }
        WriteChannelEnable(device, change.DataPort, banks.Alternate, 0);
        child->ActiveDataPorts &= ~Bit(change.DataPort);
    }
    KELT_DEBUG("[SW%d][Dev%02d]ActiveDataPortBitmap Set to 0x%04X", m_LinkId, device, child->ActiveDataPorts);

    const CHwDmaDescriptor* const channel = MarkPortStaged(change) ? AsChannel(*change.pDmaDescriptor) : nullptr;
    if (m_BankedControllerPorts || (channel != nullptr && channel->ReconfigurePending)) {
        return Kelt_PeripheralDoBankSwitch(banks, /*ssp=*/true);
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_PeripheralStartDataPort(IDmaDescriptor* descriptor, uint8_t device, uint32_t dataPort,
                                               uint32_t channelMask, uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = ChangePort({.ControlType = SdcaCommitControlType_DPStart,
                                .DeviceNumber = device,
                                .DataPort = LowByte(dataPort),
                                .ChannelMask = channelMask,
                                .pDmaDescriptor = descriptor},
                               commitId);
}

NTSTATUS CKeltHw::Kelt_PeripheralStopDataPort(IDmaDescriptor* descriptor, uint8_t device, uint32_t dataPort,
                                              uint32_t channelMask, uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = ChangePort({.ControlType = SdcaCommitControlType_DPStop,
                                .DeviceNumber = device,
                                .DataPort = LowByte(dataPort),
                                .ChannelMask = channelMask,
                                .pDmaDescriptor = descriptor},
                               commitId);
}

uint32_t CKeltHw::Kelt_PeripheralGetActiveDataPortCount(uint8_t device) const
{
    KELT_TRACE_FUNCTION();

    if (device != kAllDevices && !IsDeviceNumber(device)) {
        KELT_ERROR("Invalid PeripheralNum: %d", device);
        return 0;
    }

    const uint32_t first = device == kAllDevices ? kFirstDevice : device;
    const uint32_t last = device == kAllDevices ? LinkInfo().ChildDeviceCount.load() : device;
    uint32_t total = 0;
    for (uint32_t number = first; number <= last; ++number) {
        const KELT_CHILD_DEVICE_CONTEXT* const child = Child(number);
        if (child == nullptr) {
            KELT_ERROR("Null pointer: pKeltChDevCtx[]");
        } else if (child->ActiveDataPorts != 0) {
            const uint32_t count = CountBits(child->ActiveDataPorts);
            KELT_INFO("[SW%d]Active Data Ports present on Device %d, 0X%X(%d)", m_LinkId, number,
                      child->ActiveDataPorts, count);
            total += count;
        }
    }
    return total;
}

bool CKeltHw::Kelt_PeripheralActiveDataPortsPresent() const
{
    KELT_TRACE_FUNCTION();

    if (m_ClockReferenceCount > 0) {
        KELT_WARN("[SW%d]Active Clock Reference Count = %d", m_LinkId, m_ClockReferenceCount);
        return true;
    }
    return Kelt_PeripheralGetActiveDataPortCount(kAllDevices) != 0;
}

// A peripheral's lane 0 is always wired to the manager's lane 0.
uint8_t CKeltHw::Kelt_GetPeripheralLanedIdFromControllerLaneId(uint32_t link, uint8_t device, uint8_t laneId) const
{
    KELT_TRACE_FUNCTION();

    const KELT_CHILD_DEVICE_CONTEXT* const child = m_pKeltDevCtx->Child(link, device);
    for (uint8_t lane = 1; child != nullptr && lane < kMaxLanes; ++lane) {
        if (child->LaneMap[lane] != 0 && LowByte(child->LaneMap[lane]) == laneId) {
            return lane;
        }
    }
    return 0;
}
