// Birch, Cedar and Maple: link selection, pads, link control and the clock.
#include "twolink/kelt_hwtwolink.h"

#include <algorithm>

using namespace twolink;

namespace {

// Brings one link up and down: it selects links by revision and pins, sets their pads, enables or
// disables the controller, resets and enumerates the bus, and programs the clock and the frame
// size. The constructor binds the generation's traits and the link's entry in kWiring, and the
// later methods take their choices, pad bits and link-specific registers from those two. Waiting
// for a status, finishing a bus reset and writing the divider are left to inherited methods, for
// which the base class gets kManager and kHabits.
constexpr ManagerHabits kHabits{
    .ResponseLogLevel = kLogInfo | kLogAlways,
    .AbandonsCorbReset = false,
    .BusResetKeptBits = 0,
    .BusResetTimedOut = "[SW%d]Timeout happened",
    .RestartingClock = "[SW%d]Restarting the CLK",
    .ClockResumed = "[SW%d]Clk Resume Successful",
    .ClockNotResumed = "[SW%d]Failed to Resume Clk",
    .StateChanged = "[SW%d]SDW_INT: 0to7=%08X, 8to11=%08X",
};

// PadsOfLanes stops at NumMultiLanesSupported, so the bits above the link's own lanes have no
// effect.
constexpr uint32_t kEveryLane = UINT32_MAX;

} // namespace

// linkId indexes kWiring and traits.Links unchecked, so it must be 0 or 1. The traits are kept by
// reference and must outlive the object.
CKeltHwTwoLink::CKeltHwTwoLink(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask,
                               const TwoLinkTraits& traits)
    : CKeltHwCommon(device, linkId, laneMask, kManager, kHabits), m_Traits(traits), m_Wiring(kWiring[linkId])
{
    m_DmaDescriptorCount = traits.Links[linkId].DmaChannels;
    NumMultiLanesSupported = traits.Links[linkId].Lanes;
    m_CommandReads = traits.CommandReads;
}

void CKeltHwTwoLink::SelectControllers(const TwoLinkTraits& traits, void* registerBase, ControllerSelection* selection,
                                       uint8_t revisionId)
{
    // This and the revision check return before the selection is touched.
    if (registerBase == nullptr || selection == nullptr) {
        KELT_ERROR("Invalid Parameter");
        return;
    }
    if (std::ranges::find(traits.Revisions, revisionId) == traits.Revisions.end()) {
        KELT_ERROR(traits.ForeignRevision, revisionId);
        return;
    }
    if (!SelectLinks(registerBase, traits.PinSelections, selection)) {
        KELT_LOG(traits.NoLinkLevel, traits.NoLink);
    }
    LogSelection(selection);
}

bool CKeltHwTwoLink::Kelt_HwIsControllerStopped()
{
    KELT_TRACE_FUNCTION();
    // The answer rests on the enable request alone, so a controller counts as stopped once the bit
    // is cleared, even while its status still has to follow.
    const uint32_t enable = RegReadSdw(kControl.Enable);
    RegReadSdw(kControl.EnableStatus);
    return (enable & kEnabled) == 0;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwSetDeviceState(DEVICE_POWER_STATE state)
{
    if (!m_Traits.HasDeviceState) {
        return CKeltHw::Kelt_HwSetDeviceState(state);
    }
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = WriteDeviceState(state);
}

uint32_t CKeltHwTwoLink::PadsOfLanes(const PadBits& pads, uint32_t laneMask) const
{
    // Lane 0 is taken whatever the mask says, because the clock's pads are among its bits. On link
    // 0 with four lanes, a mask of 0x5 gives drivers 0x60 | 0x08 = 0x68.
    uint32_t bits = pads.Lane[0];
    for (uint32_t lane = 1; lane < NumMultiLanesSupported; ++lane) {
        if (HasBit(laneMask, lane)) {
            bits |= pads.Lane[lane];
        }
    }
    return bits;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwSetPadRegisters(uint32_t padControls)
{
    KELT_TRACE_FUNCTION();

    if ((padControls & kPadKeepers) != 0) {
        SetBits(mmORU_SW_PAD_KEEPER_EN, PadsOfLanes(m_Wiring.Keepers, m_LaneMask));
    }
    if ((padControls & kPadSchmittTriggers) != 0) {
        SetBits(mmORU_PAD_SCHMEN_CTRL, PadsOfLanes(m_Wiring.Drivers, m_LaneMask));
    }
    // The register holds disable bits, so clearing them turns the outputs on. This comes last,
    // once the keepers and Schmitt triggers are set; Kelt_HwClearPadRegisters goes the other way
    // and turns the outputs off first.
    if ((padControls & kPadOutputEnables) != 0 && m_Traits.HasOutputEnables) {
        ClearBits(mmORU_PAD_DISABLE_OE_CTRL, PadsOfLanes(m_Wiring.Drivers, m_LaneMask));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwClearPadRegisters(uint32_t padControls)
{
    KELT_TRACE_FUNCTION();

    if ((padControls & kPadOutputEnables) != 0 && m_Traits.HasOutputEnables) {
        SetBits(mmORU_PAD_DISABLE_OE_CTRL, PadsOfLanes(m_Wiring.Drivers, m_LaneMask));
    }
    // On link 0 with four lanes and a mask of 0x1, keepers 0x0F are cleared instead of 0x01. Link
    // 1 keeps to its mask, since its second lane's keeper, 0x08, is also the pad of link 0's
    // fourth lane.
    const uint32_t lanes = m_Wiring.ClearsUnusedLanes ? kEveryLane : m_LaneMask;
    if ((padControls & kPadKeepers) != 0) {
        ClearBits(mmORU_SW_PAD_KEEPER_EN, PadsOfLanes(m_Wiring.Keepers, lanes));
    }
    if ((padControls & kPadSchmittTriggers) != 0) {
        ClearBits(mmORU_PAD_SCHMEN_CTRL, PadsOfLanes(m_Wiring.Drivers, lanes));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwEnableController(bool /*gsync*/)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    // The clock is resumed before the enable bit is written, and the PING below waits until the
    // controller is confirmed as enabled.
    Kelt_HwClockResume();
    RegWriteSdw(kControl.Enable, kEnabled);
    KELT_CHECK(status, ConfirmControllerEnabled());

    // A tagged PING gives the synchronisation points their origin.
    if (RegReadSdw(kControl.SspCounter) != 0) {
        SendPing(nullptr, true);
    }
    return status;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwDisableController(bool /*gsync*/)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    RegWriteSdw(kControl.Enable, 0);
    // With the clock stopped, the status is not waited for and the call succeeds once the request
    // is written.
    if (!m_ClockStopped && !WaitForEnableStatus(kControl.EnableStatus, false)) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d]Failed to Disable Controller!!!", m_LinkId);
    }
    return status;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwDoBusReset(bool /*gsync*/)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    RegWriteSdw(kControl.BusReset, kBusResetRequest);
    return status = FinishBusReset();
}

NTSTATUS CKeltHwTwoLink::Kelt_HwDoEnumeration(bool dynamic)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    status = Kelt_DoEnumeration(dynamic);
    if (!NT_SUCCESS(status)) {
        RegRead(m_Wiring.ErrorReason); // for the trace
    }
    return status;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwInitBusClockFreq(uint8_t /*bank*/)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    m_CurrentClockFreq = m_NextClockFreq = m_MaxClockFreq;
    // Empty when the frequency cannot be made. The family then counts as not 3072, so a clock
    // select below gets 0.
    std::optional<BusClock> clock = BusClock::Of(m_CurrentClockFreq);
    const bool is3072Family = clock && clock->Is3072Family;
    switch (m_Traits.ClockSelect) {
    case ClockFamilySelect::None:
        // Without a select, a clock of the 3072 family is out of reach. It is dropped here, so the
        // divider gets an empty clock and a generation that reports its clock returns
        // STATUS_NO_MATCH.
        clock = is3072Family ? std::nullopt : clock;
        break;
    case ClockFamilySelect::PerLink:
        RegWriteSdw(kLinkClockSelect, is3072Family);
        break;
    case ClockFamilySelect::Shared:
        RegWrite(mmORU_SW_48MHz_CLK_SEL, is3072Family);
        break;
    }
    WriteClockDivider(mmSW_CLK_FREQUENCY_CTRL, clock);

    if (m_Traits.ReportsBusClock) {
        KELT_INFO("[SW%d]Controller BusClock is set to %d", m_LinkId, m_CurrentClockFreq);
        status = clock ? STATUS_SUCCESS : STATUS_NO_MATCH;
    }
    return status;
}

// The manager's own divider stays as the link was started.
NTSTATUS CKeltHwTwoLink::Kelt_HwSetBusClockFreq(uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = Kelt_PeripheralSetClockFrequency(kAllDevices, bank);
}

NTSTATUS CKeltHwTwoLink::Kelt_HwGetMinClockFreq(uint32_t* frequency)
{
    *frequency = 0;
    return Kelt_DefaultNotSupported();
}

NTSTATUS CKeltHwTwoLink::Kelt_HwConfigureFrameShapeControlReg(uint8_t /*bank*/)
{
    KELT_TRACE_FUNCTION();
    // There is one frame size register and no banked copy, so the bank is ignored. The row and
    // column indexes must be set beforehand.
    RegWriteSdw(mmORU_SW_FRAMESIZE, EncodeFrameSize(m_RowIndex, m_ColIndex));
    return STATUS_SUCCESS;
}
