// Oak: link control, the bus reset and the clock.
#include "oak/kelt_hwoak.h"

#include <bit>

#include "oak/kelt_oakregisters.h"

using namespace oak;

namespace {

constexpr ManagerHabits kHabits{
    .ResponseLogLevel = kLogInfo,
    .AbandonsCorbReset = true,
    .BusResetKeptBits = ~kBusResetRequest,
    .BusResetTimedOut = "[SW%d]BusReset Timeout happened",
    .RestartingClock = "[SW%d]Restarting the Clock",
    .ClockResumed = "[SW%d]Clock Resume Successful",
    .ClockNotResumed = "[SW%d]Failed to Resume Clock",
    .StateChanged = "[SW%d]SDW_INT:0to7=%08X,8to11=%08X",
};

constexpr uint32_t kLanesOfLink[kMaxLinks] = {4, 2, 4, 2};

constexpr uint32_t kSlowest3000FamilyHz = 3'000'000;
constexpr uint32_t kSlowest3072FamilyHz = 3'072'000;

} // namespace

CKeltHwOak::CKeltHwOak(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask)
    : CKeltHwCommon(device, linkId, laneMask, kManager, kHabits)
{
    m_BankedControllerPorts = true;
    m_GSyncManagerList = device->AggregationManagerList;
    m_GSyncRole = ChooseGSyncRole();
    if (m_GSyncRole == GSyncRole_Master) {
        device->GSyncMasterPresent = true;
    }
    NumMultiLanesSupported = kLanesOfLink[linkId];
}

bool CKeltHwOak::Kelt_HwIsControllerStopped()
{
    KELT_TRACE_FUNCTION();
    return (RegReadSdw(kControl.EnableStatus) & kEnabled) == 0;
}

NTSTATUS CKeltHwOak::Kelt_HwSetDeviceState(DEVICE_POWER_STATE state)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = WriteDeviceState(state);
}

NTSTATUS CKeltHwOak::Kelt_HwEnableController(bool gsync)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    m_ClockStopped = false; // enabling the link restarts its clock
    const Timing timing = BeginLinkOperation(gsync);
    if (StartLinkOperation(timing, kControl.Enable, kEnabled)) {
        KELT_INFO("[SW%d]EnableController is Pending", m_LinkId);
        return status = STATUS_PENDING;
    }
    status = ConfirmControllerEnabled();
    EndLinkOperation(timing);
    return status;
}

NTSTATUS CKeltHwOak::Kelt_HwDisableController(bool gsync)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const Timing timing = BeginLinkOperation(gsync);
    if (StartLinkOperation(timing, kControl.Enable, 0)) {
        KELT_INFO("[SW%d]DisableController is Pending", m_LinkId);
        return status = STATUS_PENDING;
    }
    // The other links are synchronised again whether or not the status has followed yet.
    const bool disabled = WaitForEnableStatus(kControl.EnableStatus, false);
    EndLinkOperation(timing);
    if (!disabled) {
        KELT_FATAL("[SW%d]Failed to Disable Controller!!!", m_LinkId);
        return status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS CKeltHwOak::Kelt_HwDoBusReset(bool gsync)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const Timing timing = BeginLinkOperation(gsync);
    if (StartLinkOperation(timing, kControl.BusReset, kBusResetRequest)) {
        KELT_INFO("[SW%d]BusReset is Pending", m_LinkId);
        return status = STATUS_PENDING;
    }
    Kelt_HwClearBusResetReq();
    EndLinkOperation(timing);
    return status;
}

NTSTATUS CKeltHwOak::Kelt_HwPostBusReset()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = Kelt_HwClearBusResetReq();
}

NTSTATUS CKeltHwOak::Kelt_HwSetBusResetReq()
{
    KELT_TRACE_FUNCTION();
    RegWriteSdw(kControl.BusReset, kBusResetRequest);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwClearBusResetReq()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = FinishBusReset();
}

NTSTATUS CKeltHwOak::Kelt_HwDoEnumeration(bool dynamic)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    status = Kelt_DoEnumeration(dynamic);
    if (!NT_SUCCESS(status)) {
        ReadErrorReason(); // for the trace
    }
    return status;
}

NTSTATUS CKeltHwOak::Kelt_HwGetMinClockFreq(uint32_t* frequency)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (!m_ClockScalingPossible) {
        return status = STATUS_NOT_SUPPORTED;
    }
    if (m_MaxClockFreq == kSlowest3000FamilyHz || m_MaxClockFreq == kSlowest3072FamilyHz) {
        *frequency = m_MaxClockFreq;
        return status;
    }

    // A scale's bit has the value of its divider.
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): scaling is possible only where there are scales
    uint32_t lowest = m_MaxClockFreq / std::bit_floor(m_ClockScales);
    if (lowest == 0 || (lowest % kSlowest3000FamilyHz != 0 && lowest % kSlowest3072FamilyHz != 0)) {
        KELT_INFO("[SW%d]MinClockFreq is invalid %d", m_LinkId, lowest);
        lowest = m_MaxClockFreq % kSlowest3000FamilyHz == 0 ? kSlowest3000FamilyHz : kSlowest3072FamilyHz;
    }
    KELT_INFO("[SW%d]MinClockFreq is %d", m_LinkId, lowest);
    *frequency = lowest;
    return status;
}

// A link that can scale its clock starts at the lowest.
NTSTATUS CKeltHwOak::Kelt_HwInitBusClockFreq(uint8_t bank)
{
    KELT_TRACE_FUNCTION();

    m_CurrentClockFreq = m_MaxClockFreq;
    if (m_ClockScalingPossible) {
        Kelt_HwGetMinClockFreq(&m_CurrentClockFreq);
    }
    m_NextClockFreq = m_CurrentClockFreq;

    const std::optional<BusClock> clock = BusClock::Of(m_CurrentClockFreq);
    SelectClockFamily(clock && clock->Is3072Family);

    const bool hasBank = bank < kBanks;
    const uint32_t control = hasBank ? WithClockDivider(RegReadSdw(kClockFrequencyControl[bank]), clock) : 0;
    KELT_INFO("[SW%d]Controller BusClock is set to %d", m_LinkId, m_CurrentClockFreq);
    if (hasBank) {
        RegWriteSdw(kClockFrequencyControl[bank], control);
    }
    return STATUS_SUCCESS;
}

// The master also chooses for the block that synchronises the links.
void CKeltHwOak::SelectClockFamily(bool is3072Family)
{
    uint32_t select = LinkClockSelect(m_LinkId).Replace(RegRead(mmORU_SW_48MHz_CLK_SEL), is3072Family);
    if (m_GSyncRole == GSyncRole_Master) {
        select = kGSyncClockSelect.Replace(select, is3072Family);
        if (is3072Family) {
            KELT_INFO("[SW%d]Gsync clock is set same as Master", m_LinkId);
        }
    }
    RegWrite(mmORU_SW_48MHz_CLK_SEL, select);
}

NTSTATUS CKeltHwOak::Kelt_HwSetBusClockFreq(uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (bank < kBanks) {
        WriteClockDivider(kClockFrequencyControl[bank], BusClock::Of(m_NextClockFreq));
    }
    KELT_INFO("[SW%d]Bank%d Controller BusClock is set to %d", m_LinkId, bank, m_NextClockFreq);
    return status = Kelt_PeripheralSetClockFrequency(kAllDevices, bank);
}

NTSTATUS CKeltHwOak::Kelt_HwConfigureFrameShapeControlReg(uint8_t bank)
{
    KELT_TRACE_FUNCTION();
    if (bank < kBanks) {
        RegWriteSdw(kFrameSize[bank], EncodeFrameSize(m_RowIndex, m_ColIndex));
    }
    return STATUS_SUCCESS;
}

// The manager keeps the status of its own last PING in the form of a response.
uint64_t CKeltHwOak::ReadKeptPingStatus() const
{
    const uint32_t high = RegReadSdw(mmORU_SW0_PING_STATUS_REGISTER_HIGH);
    return KELT_BUS_WORD{RegReadSdw(mmORU_SW0_PING_STATUS_REGISTER_LOW), high}.Value();
}
