// The bank switch, at which all that is staged takes effect, and the work that follows it.
#include "kelt_hw.h"
#include "kelt_payloadwalk.h"

namespace {

// A switch takes hold a frame after its answer at the latest; this is a few of the longest frames, 256 x 16 at
// 6 MHz, of 341 us each.
constexpr PollTime kBankSwitchHold{.LimitUs = 2000, .DelayUs = 0};

// A command is answered at the end of a frame, and a switch takes hold at the first or the second boundary after
// the one that asked.
constexpr PollTries kBankSwitchReads{.Tries = 4, .DelayUs = 0};

uint8_t BankOf(uint8_t state)
{
    return (state & kScpActiveBank) != 0 ? 1 : 0;
}

} // namespace

// All peripherals of a link are in the same bank, so any of them can answer for one that does not.
std::optional<uint8_t> CKeltHw::ReadActiveBank(uint8_t device)
{
    uint8_t state = 0;
    const auto answers = [&](uint8_t number) {
        return Child(number) != nullptr && NT_SUCCESS(Kelt_PeripheralReadRegister(number, SCP_Stat, &state));
    };

    bool answered = answers(device);
    for (uint8_t number = kFirstDevice; !answered && number <= kLastDevice; ++number) {
        answered = answers(number);
    }
    if (!answered) {
        return std::nullopt;
    }
    return BankOf(state);
}

// When no peripheral answers, the last bank switch tells.
KELT_BANKS CKeltHw::Kelt_PeripheralGetActiveBank(uint8_t device)
{
    KELT_TRACE_FUNCTION();

    const std::optional<uint8_t> active = ReadActiveBank(device);
    if (!active) {
        return m_LastKnownBanks;
    }
    KELT_INFO("[SW%d]ActBank is %d,AltBank is %d", m_LinkId, *active, OtherBank(*active));
    return {*active, OtherBank(*active)};
}

// A switch takes hold from a frame boundary, which can come after its answer. Until then the bank being left is
// still live, on the manager and the peripherals alike: what is staged in it would change the frame in progress,
// and a peripheral asked for its bank would name the old one. A link where nobody answers has nobody to mislead.
// The manager cannot tell a broadcast that nobody acknowledged from one on an empty link, and goes ahead with it;
// a peripheral's refusal calls it off for all. So a switch that failed for a peripheral that has left, and
// whose departure is not served yet, still moved the link: whoever comes back joins the bank that it went to.
bool CKeltHw::ManagerFollows(NTSTATUS commandStatus)
{
    return commandStatus == STATUS_SUCCESS || commandStatus == STATUS_SOUNDWIRE_COMMAND_IGNORED;
}

// A refusal called the switch off, so the record still holds; a switch that went unanswered may have been made or
// not, and the next step that depends on the link's bank reads it from the hardware.
void CKeltHw::NoteBankSwitchAnswer(NTSTATUS commandStatus, KELT_BANKS banks, uint8_t frameControl)
{
    if (ManagerFollows(commandStatus)) {
        m_LastKnownBanks = banks;
        m_LastKnownFrameControl = frameControl;
        m_LastKnownBanksHold = true;
    } else if (commandStatus != STATUS_SOUNDWIRE_COMMAND_FAILED && commandStatus != STATUS_SOUNDWIRE_COMMAND_ABORTED) {
        m_LastKnownBanksHold = false;
    }
}

// Where the record may not follow the manager, another peripheral on the link, in step with it, tells its bank and
// the frame control that the bank holds.
bool CKeltHw::LearnLinkBank(uint8_t joining)
{
    if (m_LastKnownBanksHold) {
        return true;
    }
    for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
        const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
        uint8_t state = 0;
        uint8_t frameControl = 0;
        if (device == joining || child == nullptr || !child->IsAttached() ||
            !NT_SUCCESS(Kelt_PeripheralReadRegister(device, SCP_Stat, &state)) ||
            !NT_SUCCESS(Kelt_PeripheralReadRegister(device, InBank(SCP_FrameCtrl, BankOf(state)), &frameControl))) {
            continue;
        }
        KELT_INFO("[SW%d][Dev%02d]The link is in bank%d", m_LinkId, device, BankOf(state));
        m_LastKnownBanks = {BankOf(state), OtherBank(BankOf(state))};
        m_LastKnownFrameControl = frameControl;
        m_LastKnownBanksHold = true;
        return true;
    }
    return false;
}

NTSTATUS CKeltHw::AwaitBankSwitch(uint8_t bank)
{
    const PollResult held = PollUntil(kBankSwitchHold, [&] {
        const std::optional<uint8_t> active = ReadActiveBank(kAnyDevice);
        return !active || *active == bank;
    });
    if (!held) {
        KELT_ERROR("[SW%d]Bank%d has not taken hold after %lluus", m_LinkId, bank, held.ElapsedUs);
        return STATUS_IO_TIMEOUT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHw::SendBankSwitch(KELT_BANKS banks, bool ssp, bool deferred)
{
    const uint8_t shape = LowByte(kFrameRow.Put(m_RowIndex) | kFrameColumn.Put(m_ColIndex));
    const KELT_BUS_WORD command =
        Kelt_ConstructCommand(Opcode_Write, kAllDevices, InBank(SCP_FrameCtrl, banks.Alternate), shape, ssp);
    NTSTATUS status = Kelt_HwSendCommandImm(command.Low, command.High, nullptr, deferred, /*lockHeld=*/false);
    const NTSTATUS answer = status;

    // The manager switches even when nobody is there to acknowledge it.
    if (status == STATUS_SOUNDWIRE_COMMAND_IGNORED && !HasAttachedPeripheral()) {
        status = STATUS_SUCCESS;
    }
    if (status == STATUS_SUCCESS) {
        status = AwaitBankSwitch(banks.Alternate);
    }
    // A synchronised switch is known to be made only once its response is collected.
    if (answer == STATUS_PENDING) {
        m_DeferredFrameControl = shape;
    } else {
        NoteBankSwitchAnswer(answer, {banks.Alternate, banks.Active}, shape);
    }
    return status;
}

// A switch takes hold at a frame boundary after its broadcast has been answered. A peripheral that attaches in
// between never saw it, and stays in the bank that the link has left; whatever is staged for it in the link's
// alternate bank then lands in its live one, and the next switch undoes it. So it switches alone, before anything is
// staged for it.
void CKeltHw::JoinLinkBank(uint8_t device)
{
    uint8_t live = m_LastKnownBanks.Active;
    uint8_t state = 0;
    bool answered = false;
    const auto isInLiveBank = [&] {
        live = m_LastKnownBanks.Active;
        answered = NT_SUCCESS(Kelt_PeripheralReadRegister(device, SCP_Stat, &state));
        return answered && BankOf(state) == live;
    };
    // One that does not answer has nothing staged for it either.
    if (m_BankSwitchDeferred || !LearnLinkBank(device) || isInLiveBank() || !answered) {
        return;
    }

    KELT_WARN("[SW%d][Dev%02d]Peripheral is in bank%d, the link in bank%d", m_LinkId, device, OtherBank(live), live);
    if (!NT_SUCCESS(Kelt_PeripheralWriteRegister(device, InBank(SCP_FrameCtrl, live), m_LastKnownFrameControl,
                                                 /*ssp=*/true)) ||
        !PollUntil(kBankSwitchReads, isInLiveBank)) {
        KELT_ERROR("[SW%d][Dev%02d]Peripheral did not switch to bank%d", m_LinkId, device, live);
    }
}

NTSTATUS CKeltHw::FinishBankSwitch(KELT_BANKS banks, NTSTATUS commandStatus)
{
    if (NT_SUCCESS(commandStatus)) {
        KELT_INFO("[SW%d]Current bank switched to bank%d", m_LinkId, banks.Alternate);
        Kelt_PostBankSwitch(banks.Active);
    } else {
        KELT_ERROR("[SW%d]BankSwitch is Failed", m_LinkId);
    }
    return commandStatus;
}

NTSTATUS CKeltHw::Kelt_PeripheralDoBankSwitch(bool ssp)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = Kelt_PeripheralDoBankSwitch(Kelt_PeripheralGetActiveBank(kAnyDevice), ssp);
}

// Switches this link alone, and at once.
NTSTATUS CKeltHw::Kelt_PeripheralDoBankSwitch(KELT_BANKS banks, bool ssp)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const bool synchronised = m_GSyncRole != GSyncRole_None;
    if (synchronised) {
        Kelt_HwGSyncDisable();
    }
    status = SendBankSwitch(banks, ssp, /*deferred=*/false);
    if (synchronised) {
        Kelt_HwGSyncEnable();
    }
    return FinishBankSwitch(banks, status);
}

// A synchronised link stages its switch, to be armed with the others; its caller then runs
// Kelt_GSyncPostBankSwitch. Without a master there is no common point, and the link switches alone.
NTSTATUS CKeltHw::Kelt_PeripheralDoBankSwitchForCommit(KELT_BANKS banks, bool ssp)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const bool synchronised = m_GSyncRole != GSyncRole_None && m_pKeltDevCtx->GSyncMasterPresent;
    m_DeferredCommitStatus = STATUS_SUCCESS;
    m_BankSwitchDeferred = synchronised;

    status = SendBankSwitch(banks, ssp, synchronised);
    if (status == STATUS_PENDING) {
        return status;
    }
    m_BankSwitchDeferred = false;
    return FinishBankSwitch(banks, status);
}

// Rewrites one bank of the controller port, with the channels that the other bank has enabled.
NTSTATUS CKeltHw::ReconfigureChannel(CHwDmaDescriptor& channel, uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;
    ForEachPayload(channel, [&](const CDmaPayload& carrier, uint8_t part) {
        if (carrier.m_pPayloadParams->Admitted) {
            KeepFirstFailure(status,
                             Kelt_HwReconfigureControllerDmaDescriptor(channel.m_DescriptorId, channel.m_Direction,
                                                                       carrier.m_pPayloadParams.get(), bank, part));
        }
    });
    return status;
}

// Gives the inactive bank what the descriptor had staged in the other one.
//
// Unless it has a banked controller port, a descriptor keeps its marks until all of it has been staged:
// they tell the half that comes last to switch banks. Its staged ports are live all the same, and the
// next switch would undo them if their channel enables were not carried over.
void CKeltHw::LevelDescriptor(IDmaDescriptor& descriptor, uint8_t bank, NTSTATUS& lastStatus)
{
    CHwDmaDescriptor* const channel = AsChannel(descriptor);
    const bool allStaged =
        AreAllPortsStaged(descriptor, m_LinkId) && (channel == nullptr || channel->ReconfigurePending);
    const bool settled = allStaged || (channel != nullptr && m_BankedControllerPorts);

    if (settled && channel != nullptr && std::exchange(channel->ReconfigurePending, false)) {
        lastStatus = ReconfigureChannel(*channel, bank);
    }
    ForEachPort(descriptor, m_LinkId, [&](const CDmaPayload& carrier, KELT_DATAPORT_INFO& port) {
        if (!port.PendingBankSwitch) {
            return;
        }
        if (settled) {
            lastStatus = Kelt_PeripheralReconfigureDataPort(port.PID, port.DPNum, carrier.SelectPort(port), bank);
            port.PendingBankSwitch = false;
        } else {
            CopyChannelEnable(port.PID, port.DPNum, bank);
        }
    });
}

// Brings the bank that has just been left level with the live one, so that the next change can be staged in it.
NTSTATUS CKeltHw::Kelt_PostBankSwitch(uint8_t inactiveBank)
{
    NTSTATUS status = std::exchange(m_DeferredCommitStatus, STATUS_SUCCESS);
    KELT_TRACE_FUNCTION(status);

    m_CurrentClockFreq = m_NextClockFreq;
    m_Rows = m_NextRows;
    m_Cols = m_NextCols;
    Kelt_HwConfigureFrameShapeControlReg(inactiveBank);
    NTSTATUS lastStatus = Kelt_HwSetBusClockFreq(inactiveBank);

    KELT_REQUIRE(status, m_pKeltDevCtx->pDmaHelper, "DmaHelper", STATUS_INVALID_DEVICE_STATE);
    ForEachDescriptor(*m_pKeltDevCtx, m_LinkId,
                      [&](IDmaDescriptor& descriptor) { LevelDescriptor(descriptor, inactiveBank, lastStatus); });
    KeepFirstFailure(status, lastStatus);
    return status;
}
