// Cedar's traits.
#include "cedar/kelt_hwcedar.h"

#include "oruidentifiers.h"

namespace {

constexpr TwoLinkTraits kCedar{
    .Revisions = kCedarRevisions,
    .ForeignRevision = "Unsupported Hardware Revision 0x%02X",
    .PinSelections = twolink::kOneLanePinSelections,
    .NoLinkLevel = kLogInfo,
    .NoLink = "PinConfig Doesnt support SoundWire",
    .Links = {{.DmaChannels = 6, .Lanes = 4}, {.DmaChannels = 2, .Lanes = 1}},
    .ClockSelect = ClockFamilySelect::PerLink,
    .ReportsBusClock = false,
    .HasOutputEnables = true,
    .HasDeviceState = false,
    .HasWakeInterrupt = false,
    .TracesLinkExpressions = false,
    .CommandReads = {.SpareAfterRelease = 1, .ReportsFirstRead = true},
};

} // namespace

CKeltHwCedar::CKeltHwCedar(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask)
    : CKeltHwTwoLink(device, linkId, laneMask, kCedar)
{
}

void CKeltHwCedar::GetControllerSelection(void* registerBase, ControllerSelection* selection, uint8_t revisionId)
{
    KELT_TRACE_FUNCTION();
    SelectControllers(kCedar, registerBase, selection, revisionId);
}
