// Maple's traits.
#include "maple/kelt_hwmaple.h"

#include "oruidentifiers.h"

namespace {

constexpr TwoLinkTraits kMaple{
    .Revisions = kMapleRevisions,
    .ForeignRevision = "Invalid HwRev 0x%02X",
    .PinSelections = twolink::kPinSelections,
    .NoLinkLevel = kLogError | kLogAlways,
    .NoLink = "No SoundWire Controller is Enabled",
    .Links = {{.DmaChannels = 6, .Lanes = 4}, {.DmaChannels = 6, .Lanes = 2}},
    .ClockSelect = ClockFamilySelect::Shared,
    .ReportsBusClock = false,
    .HasOutputEnables = true,
    .HasDeviceState = true,
    .HasWakeInterrupt = true,
    .TracesLinkExpressions = true,
    .CommandReads = {.SpareAfterRelease = 2, .ReportsFirstRead = false},
};

} // namespace

CKeltHwMaple::CKeltHwMaple(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask)
    : CKeltHwTwoLink(device, linkId, laneMask, kMaple)
{
}

void CKeltHwMaple::GetControllerSelection(void* registerBase, ControllerSelection* selection, uint8_t revisionId)
{
    KELT_TRACE_FUNCTION();
    SelectControllers(kMaple, registerBase, selection, revisionId);
}
