// Birch's traits.
#include "birch/kelt_hwbirch.h"

#include "oruidentifiers.h"

namespace {

constexpr TwoLinkTraits kBirch{
    .Revisions = kBirchRevisions,
    .ForeignRevision = "Unsupported Hardware Revision 0x%02X",
    .PinSelections = twolink::kOneLanePinSelections,
    .NoLinkLevel = kLogError,
    .NoLink = "No SoundWire Controller is Enabled",
    .Links = {{.DmaChannels = 6, .Lanes = 4}, {.DmaChannels = 2, .Lanes = 1}},
    .ClockSelect = ClockFamilySelect::None,
    .ReportsBusClock = true,
    .HasOutputEnables = false,
    .HasDeviceState = false,
    .HasWakeInterrupt = false,
    .TracesLinkExpressions = false,
    .CommandReads = {.SpareAfterRelease = 1, .ReportsFirstRead = true},
};

} // namespace

CKeltHwBirch::CKeltHwBirch(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask)
    : CKeltHwTwoLink(device, linkId, laneMask, kBirch)
{
}

void CKeltHwBirch::GetControllerSelection(void* registerBase, ControllerSelection* selection, uint8_t revisionId)
{
    KELT_TRACE_FUNCTION();
    SelectControllers(kBirch, registerBase, selection, revisionId);
}
