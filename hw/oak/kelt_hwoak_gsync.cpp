// Oak: multi-link synchronisation. A link that is enabled for it and pre-selected holds its next
// enable, disable, reset or command until the links act together.
#include "oak/kelt_hwoak.h"
#include "oak/kelt_oakregisters.h"

using namespace oak;

namespace {

constexpr uint32_t kMismatchRetries = 50;
constexpr uint32_t kOtherEvents = kEventPeripheralRequest | kEventBulkDone | kEventCommandResponse | kEventWake;

} // namespace

GSyncRole CKeltHwOak::ChooseGSyncRole() const
{
    if (m_GSyncManagerList == 0) {
        KELT_INFO("[SW%d]GSyncRole_None", m_LinkId);
        return GSyncRole_None;
    }
    const bool namedMaster = m_LinkId == m_pKeltDevCtx->AggMasterId;
    if (!HasBit(m_GSyncManagerList, m_LinkId)) {
        if (namedMaster) {
            KELT_FATAL("Invalid configuration selected for GSycn MasterId");
        }
        return GSyncRole_None;
    }
    if (namedMaster) {
        KELT_INFO("[SW%d]GSyncRole_Master", m_LinkId);
        return GSyncRole_Master;
    }
    KELT_INFO("[SW%d]GSyncRole_Slave", m_LinkId);
    return GSyncRole_Slave;
}

CKeltHwOak::Timing CKeltHwOak::BeginLinkOperation(bool gsync)
{
    if (m_GSyncRole == GSyncRole_None) {
        return Timing::Alone;
    }
    // Without a master the links have no common point to wait for.
    if (gsync && m_pKeltDevCtx->GSyncMasterPresent) {
        return Timing::Pending;
    }
    if (RegRead(mmORU_SW_GSYNC_EN) == 0) {
        return Timing::Alone;
    }
    Kelt_HwGSyncDisable();
    return Timing::Bracketed;
}

// True when the operation is staged, to be made when the link is armed with the rest of the set.
bool CKeltHwOak::StartLinkOperation(Timing timing, const LinkRegister& reg, uint32_t value)
{
    if (timing == Timing::Pending) {
        StageSynchronisedOperation({&reg, value});
        return true;
    }
    RegWriteSdw(reg, value);
    return false;
}

void CKeltHwOak::EndLinkOperation(Timing timing)
{
    if (timing == Timing::Bracketed) {
        Kelt_HwGSyncEnable();
    }
}

NTSTATUS CKeltHwOak::Kelt_HwGSyncEnable()
{
    KELT_TRACE_FUNCTION();
    RegWrite(mmORU_SW_GSYNC_EN, kGSyncLinks.Put(m_GSyncManagerList));
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwGSyncDisable()
{
    KELT_TRACE_FUNCTION();
    ClearBits(mmORU_SW_GSYNC_EN, kGSyncLinks.Mask());
    return STATUS_SUCCESS;
}

// An operation that ended while its interrupt was masked, or after its wait had run out, leaves its
// completion behind. That must not pass for the next one's.
void CKeltHwOak::DiscardGSyncEvents()
{
    // A 0 clears an event, so each of the others gets a 1: it may have come since the read.
    if ((RegReadSdw(kStateChange.Status8To11) & kGSyncEvents) != 0) {
        RegWriteSdw(kStateChange.Status8To11, kOtherEvents);
    }
    KeClearEvent(&m_pKeltDevCtx->GSyncOpCompletionEvent[m_LinkId]);
}

NTSTATUS CKeltHwOak::Kelt_HwGSyncConfigurePreSelect(uint32_t link)
{
    KELT_TRACE_FUNCTION();
    DiscardGSyncEvents();
    SetBits(mmORU_SW_GSYNC_EN_PRE_SELECT, link < kMaxLinks ? Bit(link) : 0);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwGSyncConfigurePreSelect()
{
    KELT_TRACE_FUNCTION();
    RegWrite(mmORU_SW_GSYNC_EN_PRE_SELECT, kGSyncLinks.Put(m_GSyncManagerList));
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwGSyncArm()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    DiscardGSyncEvents();
    return status = LaunchStagedOperation() ? STATUS_PENDING : STATUS_SUCCESS;
}

// The links fire together when every link of the set is armed. The set may be the pre-selected links or
// every enabled one, so the two are written alike; a link outside both acts alone. The enables go last:
// a set that has lost a link that was not armed is looked at again then.
NTSTATUS CKeltHwOak::Kelt_HwGSyncWriteSet(uint32_t preSelected, uint32_t enabled, uint32_t* enabledBefore)
{
    KELT_TRACE_FUNCTION();
    const auto writeLinks = [&](const GlobalRegister& reg, uint32_t links) {
        const uint32_t value = RegRead(reg);
        RegWrite(reg, kGSyncLinks.Replace(value, links));
        return kGSyncLinks.Get(value);
    };
    writeLinks(mmORU_SW_GSYNC_EN_PRE_SELECT, preSelected);
    const uint32_t before = writeLinks(mmORU_SW_GSYNC_EN, enabled);
    if (enabledBefore != nullptr) {
        *enabledBefore = before;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwGSyncConfigureDPSelect(uint32_t port)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SelectGSyncPort(port, true);
}

NTSTATUS CKeltHwOak::Kelt_HwGSyncClearDPSelect(uint32_t port)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SelectGSyncPort(port, false);
}

NTSTATUS CKeltHwOak::Kelt_HwGSyncClearDPSelect()
{
    KELT_TRACE_FUNCTION();
    RegWrite(mmORU_SW_GSYNC_DP_EN, 0);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::SelectGSyncPort(uint32_t port, bool selected)
{
    const bool valid = port < kDmaChannels;
    if (!valid) {
        KELT_ERROR("[SW%d]Invalid DP %d", m_LinkId, port);
    }
    const uint32_t bit = valid ? GSyncPortBit(port, m_LinkId) : 0;
    if (selected) {
        SetBits(mmORU_SW_GSYNC_DP_EN, bit);
    } else {
        ClearBits(mmORU_SW_GSYNC_DP_EN, bit);
    }
    return valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Needs no lock: nothing else is sent on the link while a deferred command is outstanding.
NTSTATUS CKeltHwOak::Kelt_HwGetAndClearCurrentImmResponse(uint64_t* response)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint32_t high = RegReadSdw(kCommand.CommandHigh, kUntraced);
    const KELT_BUS_WORD command{RegReadSdw(kCommand.CommandLow, kUntraced), high};
    KELT_BUS_WORD answer{};
    const bool answered = ReadDeferredResponse(command, answer);
    if (response != nullptr) {
        *response = answer.Value();
    }
    if (!answered) {
        KELT_FAIL(status, STATUS_DEVICE_BUSY, "[SW%d]Timeout happened for ImmRespCmdSts valid bit.Command: %012I64X",
                  m_LinkId, command.Value());
    }

    if (!ReleaseResponse()) {
        KELT_ERROR("[SW%d]Timeout happened for ImmCmdSts clear valid bit.Command: %012I64X", m_LinkId, command.Value());
    }
    LogResponse(kLogInfo, "[SW%d]CommandPending: %012I64X  Response: %012I64X [%s] [Dev:%02X Reg:%04X Data:%02X] %s",
                command, answer);
    return status = AcknowledgeStatus(answer.Acknowledge());
}

// The response registers may still hold an earlier command's answer. The last one read stands in the end.
bool CKeltHwOak::ReadDeferredResponse(KELT_BUS_WORD command, KELT_BUS_WORD& response)
{
    for (uint32_t retries = 0; WaitForCommandStatus(kResponseValid, true); ++retries) {
        response = ReadResponse();
        if (response.Address() == command.Address()) {
            return true;
        }
        if (retries == kMismatchRetries) {
            KELT_ERROR(
                "[SW%d]Command/Response REG still mismatched after %d retries. Command: %012I64X Response: %012I64X [CmdReg:%04X RespReg:%04X]",
                m_LinkId, retries, command.Value(), response.Value(), command.Address(), response.Address());
            return true;
        }
        KELT_INFO(
            "[SW%d]Command/Response REG mismatch, retrying (%d/%d). Command: %012I64X Response: %012I64X [CmdReg:%04X RespReg:%04X]",
            m_LinkId, retries + 1, kMismatchRetries, command.Value(), response.Value(), command.Address(),
            response.Address());
    }
    return false;
}
