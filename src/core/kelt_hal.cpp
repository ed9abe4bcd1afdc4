// Choosing the generation and its links, and forwarding operations to their managers.
#include "kelt_hal.h"

#include <algorithm>
#include <functional>

#include "birch/kelt_hwbirch.h"
#include "cedar/kelt_hwcedar.h"
#include "maple/kelt_hwmaple.h"
#include "oak/kelt_hwoak.h"
#include "oruidentifiers.h"

namespace {

// Finds the hardware generation for a revision id, settles which links are used, and passes
// operations on to the manager object of their link. The constructor picks a row of the generation
// table, has it fill in the link selection and narrows that by configuration; Initialize then
// creates a manager per selected link, and Deinitialize takes them down. Most other methods go
// through two templates: Forward serves one selected link and refuses any other, while FanOut
// serves one link or all and passes over unselected ones without an error. Callers depend on that
// difference.
struct Generation {
    HwRev Rev;
    std::span<const uint8_t> RevisionIds;
    uint8_t Links;
    void (*GetControllerSelection)(void* registerBase, ControllerSelection* selection, uint8_t revisionId);
    PoolPtr<CKeltHw> (*Create)(KELT_DEVICE_CONTEXT* device, uint32_t link, uint32_t laneMask);
    const char* ChosenMessage;
    const char* CreatedMessage;
};

// Gives each manager class a function of the same type, so that the table can hold it as a plain
// pointer. A null result becomes STATUS_INSUFFICIENT_RESOURCES in CreateManager.
template <typename Manager>
PoolPtr<CKeltHw> Create(KELT_DEVICE_CONTEXT* device, uint32_t link, uint32_t laneMask)
{
    return MakePool<Manager>(device, link, laneMask);
}

// The initialisers go by position, so a row must follow the order of Generation's members.
// FindGeneration takes the first row that lists the id, and the number after the revisions becomes
// ControllersCount.
constexpr Generation kGenerations[] = {
    {HwRev::KeltRev_Birch, kBirchRevisions, 2, CKeltHwBirch::GetControllerSelection, Create<CKeltHwBirch>,
     "[HAL]HwRev::KeltRev_Birch", "[HAL]Creating CKeltHW_Birch for SW%d"},
    {HwRev::KeltRev_Cedar, kCedarRevisions, 2, CKeltHwCedar::GetControllerSelection, Create<CKeltHwCedar>,
     "[HAL]HwRev::KeltRev_Cedar", "[HAL]Creating CKeltHW_Cedar for SW%d"},
    {HwRev::KeltRev_Maple, kMapleRevisions, 2, CKeltHwMaple::GetControllerSelection, Create<CKeltHwMaple>,
     "[HAL]HwRev::KeltRev_Maple", "[HAL]Creating CKeltHW_Maple for SW%d"},
    {HwRev::KeltRev_Oak, kOakRevisions, 4, CKeltHwOak::GetControllerSelection, Create<CKeltHwOak>,
     "[HAL]HwRev::KeltRev_Oak", "[HAL]Creating CKeltHW_Oak for SW%d"},
};

const Generation* FindGeneration(uint8_t revisionId)
{
    for (const Generation& generation : kGenerations) {
        if (std::ranges::find(generation.RevisionIds, revisionId) != generation.RevisionIds.end()) {
            return &generation;
        }
    }
    return nullptr;
}

const Generation& GenerationOf(HwRev rev)
{
    // Dereferenced without a test, so rev must be in the table. That holds in CreateManager, which
    // runs for selected links alone: a link gets selected only after the constructor has copied
    // Rev from a row.
    return *std::ranges::find(kGenerations, rev, &Generation::Rev);
}

} // namespace

// On a revision that is not supported no link is selected, and the device starts without any.
CKeltHAL::CKeltHAL(KELT_DEVICE_CONTEXT* device, uint8_t revisionId) : m_pKeltDevCtx(device)
{
    KELT_TRACE_FUNCTION();

    const Generation* const generation = FindGeneration(revisionId);
    if (generation == nullptr) {
        KELT_ERROR("RevId 0x%02X is NOT Supported", revisionId);
        return;
    }

    m_HwRev = generation->Rev;
    device->ControllersCount = generation->Links;
    // Fills in the selection that ApplyConfiguration then narrows, so it has to come first. The
    // link configurations behind LinkInfo must be in place before this object is constructed.
    generation->GetControllerSelection(device->RegisterBase, m_ControllerSelection, revisionId);
    for (uint32_t link = 0; link < generation->Links; ++link) {
        ApplyConfiguration(link);
    }
}

// The configuration can only narrow what the pins offer.
void CKeltHAL::ApplyConfiguration(uint32_t link)
{
    ControllerSelection& selection = m_ControllerSelection[link];
    const CSdwLinkConfigs& configs = *m_pKeltDevCtx->LinkInfo[link].pLinkConfigs;

    selection.Selected = selection.Selected && configs.IsSet(ConfigParam::Enabled);
    if (!selection.Selected) {
        KELT_INFO("[HAL]SW%d is Disabled", link);
        return;
    }

    const uint32_t wiredLanes = selection.LaneMask;
    // LaneMask arrives as a number of lanes and leaves as a bitmap. With 2 wired lanes LowBits
    // gives 0x3, and a MultiLaneEn of 0x6 leaves 0x2. Running this twice on one link would take
    // the bitmap for a number.
    selection.LaneMask = LowBits(wiredLanes) & configs.ConfigParamRead(ConfigParam::MultiLaneEn);
    KELT_INFO("[HAL]SW%d is Enabled with 0x%X Multilanes(Bitmap)", link, selection.LaneMask);
}

NTSTATUS CKeltHAL::Initialize()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_UNSUCCESSFUL);

    // Managers created before a failing link stay in m_pKeltHw until Deinitialize resets them. A
    // link that is not selected keeps an empty slot.
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        if (IsSelected(link)) {
            KELT_CHECK(status, CreateManager(link));
        }
    }
    return status;
}

NTSTATUS CKeltHAL::CreateManager(uint32_t link)
{
    const Generation& generation = GenerationOf(m_HwRev);
    KELT_INFO(generation.ChosenMessage);
    PoolPtr<CKeltHw> manager = generation.Create(m_pKeltDevCtx, link, m_ControllerSelection[link].LaneMask);
    KELT_INFO(generation.CreatedMessage, link);

    // A constructor cannot return a status, so the manager keeps it for ConstructionStatus. A
    // manager that reports a failure goes away with the local pointer, and its slot stays empty.
    const NTSTATUS status = manager != nullptr ? manager->ConstructionStatus() : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("Failed to create KeltHW[%d]", link);
        return status;
    }
    m_pKeltHw[link] = std::move(manager);
    return STATUS_SUCCESS;
}

void CKeltHAL::Deinitialize()
{
    KELT_TRACE_FUNCTION();

    // Every work item ends before any manager does, since one link's may use what another link owns.
    for (const PoolPtr<CKeltHw>& manager : m_pKeltHw) {
        if (manager != nullptr) {
            manager->EndWorkItems();
            manager->StopChannelsLeftRunning();
        }
    }
    // The selection is cleared ahead of the manager, so that Forward and FanOut turn the link away
    // instead of following an empty pointer.
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        m_ControllerSelection[link] = {};
        m_pKeltHw[link].reset();
    }
    m_pKeltDevCtx = nullptr;
}

// Gives nullptr both for a link out of range and for one without a manager, and logs only the
// first. Forward and FanOut dereference the result after asking IsSelected, not after a null test,
// so they need Initialize to have succeeded.
CKeltHw* CKeltHAL::GetController(uint32_t link) const
{
    if (link >= kMaxLinks) {
        KELT_ERROR("Invalid Soundwire Controller Id %d", link);
        return nullptr;
    }
    return m_pKeltHw[link].get();
}

// Unless the link is selected, the caller gets the initial STATUS_INVALID_PARAMETER. std::invoke
// accepts a member function of CKeltHw as well as a lambda that takes the manager, as in
// AddClockReferences. caller is the __func__ of the public method, so the trace carries that name
// and not Forward's.
template <typename Operation, typename... Args>
NTSTATUS CKeltHAL::Forward(const char* caller, uint32_t link, Operation operation, const Args&... arguments) const
{
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    const Kelt_FunctionTrace trace(caller, status);

    if (IsSelected(link)) {
        status = std::invoke(operation, *GetController(link), arguments...);
    }
    return status;
}

// The statuses of several links are ORed, which keeps the sign of a failure.
template <typename Operation, typename... Args>
NTSTATUS CKeltHAL::FanOut(const char* caller, uint32_t link, Operation operation, const Args&... arguments) const
{
    NTSTATUS status = STATUS_SUCCESS;
    const Kelt_FunctionTrace trace(caller, status);

    // An index beyond the generation's links is an error, but one within them that is not selected
    // runs nothing and returns STATUS_SUCCESS. The power sequences can therefore walk from 0 to
    // ControllersCount - 1 without asking which links are in use.
    if (link != kAllLinks && link >= m_pKeltDevCtx->ControllersCount) {
        return status = STATUS_INVALID_PARAMETER;
    }
    for (uint32_t each = 0; each < kMaxLinks; ++each) {
        if (IsSelected(each) && (link == kAllLinks || link == each)) {
            // For a single link the OR with 0 leaves the status exact, so a caller can compare it
            // with STATUS_PENDING. With kAllLinks only the sign can be relied on: STATUS_PENDING,
            // 0x103, and STATUS_UNSUCCESSFUL, 0xC0000001, give 0xC0000103, a failure that equals
            // neither.
            status |= std::invoke(operation, *GetController(each), arguments...);
        }
    }
    return status;
}

// A link's state

NTSTATUS CKeltHAL::Kelt_HalIsControllerSelected(bool* selected, uint32_t link) const
{
    if (link >= kMaxLinks) {
        return STATUS_INVALID_PARAMETER;
    }
    *selected = IsSelected(link);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHAL::Kelt_HalIsControllerRunning(bool* running, uint32_t link) const
{
    // Forward would answer STATUS_INVALID_PARAMETER for an unselected link. Here that link counts
    // as not running, so a caller that polls for a stop can tick it off.
    if (link < kMaxLinks && !IsSelected(link)) {
        *running = false;
        return STATUS_SUCCESS;
    }
    return Forward(__func__, link, &CKeltHw::Kelt_IsControllerRunning, running);
}

NTSTATUS CKeltHAL::Kelt_HalHwDpcInterruptCallback(uint32_t intStat, uint32_t intStat1, uint32_t errorReason,
                                                  uint32_t errorReason1) const
{
    NTSTATUS status = STATUS_SUCCESS;
    // Walks the managers and not the selection, and gives the same four words to each. A failure
    // in one does not keep the interrupt from the rest.
    for (const PoolPtr<CKeltHw>& manager : m_pKeltHw) {
        if (manager != nullptr) {
            status |= manager->Kelt_HwDpcInterruptCallback(intStat, intStat1, errorReason, errorReason1);
        }
    }
    return status;
}

NTSTATUS CKeltHAL::AddClockReferences(const char* caller, uint32_t link, int32_t change, int32_t* count) const
{
    return Forward(caller, link, [&](CKeltHw& manager) {
        // Tested before the count changes, so a call that has nowhere to put the result neither
        // takes nor gives up a reference.
        if (count == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *count = manager.AddClockReferences(change);
        return STATUS_SUCCESS;
    });
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralAcquireClockReference(uint32_t link, int32_t* count) const
{
    return AddClockReferences(__func__, link, 1, count);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralReleaseClockReference(uint32_t link, int32_t* count) const
{
    return AddClockReferences(__func__, link, -1, count);
}

NTSTATUS CKeltHAL::Kelt_HalGetBusInfo(uint32_t link, KELT_BUS_INFO* info) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_GetBusInfo, info);
}

// Power

NTSTATUS CKeltHAL::Kelt_HalInitHw(bool firstBoot, uint32_t link) const
{
    // A link that leaves its reset pending answers STATUS_PENDING. Kelt_DeviceInitHw collects such
    // links and takes them through Kelt_HalGSyncPostInitHw1 and Kelt_HalGSyncPostInitHw2, each
    // after a barrier.
    return FanOut(__func__, link, &CKeltHw::Kelt_InitHw, firstBoot);
}

NTSTATUS CKeltHAL::Kelt_HalGSyncPostInitHw1(uint32_t link) const
{
    return FanOut(__func__, link, &CKeltHw::Kelt_GSyncPostInitHw1);
}

NTSTATUS CKeltHAL::Kelt_HalGSyncPostInitHw2(uint32_t link) const
{
    return FanOut(__func__, link, &CKeltHw::Kelt_GSyncPostInitHw2);
}

NTSTATUS CKeltHAL::Kelt_HalPreInitController(bool firstBoot, uint32_t link) const
{
    return FanOut(__func__, link, &CKeltHw::Kelt_PreInitController, firstBoot);
}

NTSTATUS CKeltHAL::Kelt_HalInitController(bool firstBoot, uint32_t link) const
{
    return FanOut(__func__, link, &CKeltHw::Kelt_InitController, firstBoot);
}

NTSTATUS CKeltHAL::Kelt_HalGSyncPostInitController(bool firstBoot, uint32_t link) const
{
    // STATUS_PENDING here means that the link has armed a bank switch, which
    // Kelt_HalGSyncPostBankSwitch must finish after the next barrier, even if another link has
    // failed.
    return FanOut(__func__, link, &CKeltHw::Kelt_GSyncPostInitController, firstBoot);
}

NTSTATUS CKeltHAL::Kelt_HalGSyncPostBankSwitch(uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_GSyncPostBankSwitch);
}

NTSTATUS CKeltHAL::Kelt_HalGSyncArm(uint32_t link) const
{
    // CGSyncRound counts a link as armed only on STATUS_PENDING. Any other status, success
    // included, takes it out of the set that is waited for.
    return Forward(__func__, link, &CKeltHw::Kelt_HwGSyncArm);
}

// preSelected and enabled are bitmaps over the links, while link names the one manager that writes
// them. enabledBefore receives the former enabled set, to be put back later, and is null where the
// caller does not need it.
NTSTATUS CKeltHAL::Kelt_HalGSyncWriteSet(uint32_t preSelected, uint32_t enabled, uint32_t* enabledBefore,
                                         uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_HwGSyncWriteSet, preSelected, enabled, enabledBefore);
}

NTSTATUS CKeltHAL::Kelt_HalDeinitController(bool isFinal, uint32_t link) const
{
    // After STATUS_PENDING the link is still stopping. It is polled through
    // Kelt_HalIsControllerRunning and then finished with Kelt_HalPostDisableController.
    return FanOut(__func__, link, &CKeltHw::Kelt_DeinitController, isFinal);
}

NTSTATUS CKeltHAL::Kelt_HalPostDisableController(uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PostDisableController);
}

void CKeltHAL::Kelt_HalDeinitHw(bool isFinal, uint32_t link) const
{
    // FanOut needs a status from each operation to OR, so the lambda supplies STATUS_SUCCESS after
    // Kelt_DeinitHw. The combined status is dropped.
    FanOut(__func__, link, [&](CKeltHw& manager) {
        manager.Kelt_DeinitHw(isFinal);
        return STATUS_SUCCESS;
    });
}

// Peripherals

NTSTATUS CKeltHAL::Kelt_HalPeripheralReadRegister(uint8_t device, uint32_t address, uint8_t* value, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralReadRegister, device, address, value);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralWriteRegister(uint8_t device, uint32_t address, uint8_t value, uint32_t link,
                                                   bool ssp, uint32_t commitId) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralWriteRegister, device, address, value, ssp, commitId);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralReadRegisters(uint8_t device, KELT_CORB_RIRB_REQUEST* batch, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralReadRegisters, device, batch);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralWriteRegisters(uint8_t device, KELT_CORB_RIRB_REQUEST* batch, uint32_t link,
                                                    uint32_t commitId) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralWriteRegisters, device, batch, commitId);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralReadAudioControl(uint8_t device, KELT_AUDIO_CONTROL_ADDRESS control,
                                                      uint64_t* value, uint32_t size, uint32_t link) const
{
    // The control is turned into an SDCA address first, since the manager takes an address and not
    // the structure.
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralReadAudioControl, device,
                   Kelt_BuildSdcaControlAddress(control), value, size);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralWriteAudioControl(uint8_t device, KELT_AUDIO_CONTROL_ADDRESS control,
                                                       uint64_t value, uint32_t size, uint32_t link,
                                                       uint32_t commitId) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralWriteAudioControl, device,
                   Kelt_BuildSdcaControlAddress(control), value, size, commitId);
}

NTSTATUS CKeltHAL::Kelt_HalPrepareAndRunBRADescriptor(uint8_t device, uint32_t baseAddress, uint32_t firstByteAddress,
                                                      uint32_t size, bool isWrite, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PrepareAndRunBRADescriptor, device, baseAddress, firstByteAddress,
                   size, isWrite);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralMaskSdcaInterrupts(uint8_t device, const KELT_PERIPHERAL_INTERRUPT_MASK* mask,
                                                        uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralMaskSdcaInterrupts, device, mask);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralPrepareDataPort(uint8_t device, uint32_t dataPort,
                                                     const KELT_PAYLOAD_PARAMS* payload, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralPrepareDataPort, device, dataPort, payload);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralDeprepareDataPort(uint8_t device, uint32_t dataPort, uint32_t channelMask,
                                                       uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralDeprepareDataPort, device, dataPort, channelMask);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralStartDataPort(IDmaDescriptor* descriptor, uint8_t device, uint32_t dataPort,
                                                   uint32_t channelMask, uint32_t link, uint32_t commitId) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralStartDataPort, descriptor, device, dataPort, channelMask,
                   commitId);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralStopDataPort(IDmaDescriptor* descriptor, uint8_t device, uint32_t dataPort,
                                                  uint32_t channelMask, uint32_t link, uint32_t commitId) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_PeripheralStopDataPort, descriptor, device, dataPort, channelMask,
                   commitId);
}

NTSTATUS CKeltHAL::Kelt_HalPeripheralCommit(uint32_t commitId, uint32_t link) const
{
    // Uses FanOut and not Forward, so with kAllLinks one commitId reaches each selected link in a
    // single call, and an unselected link is no error.
    return FanOut(__func__, link, &CKeltHw::Kelt_PeripheralCommit, commitId);
}

// Streams

NTSTATUS CKeltHAL::Kelt_HalConfigureControllerDmaDescriptor(CHwDmaDescriptor* channel, KELT_STREAM_FORMAT format,
                                                            uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_ConfigureControllerDmaDescriptor, channel, format);
}

NTSTATUS CKeltHAL::Kelt_HalDeconfigureControllerDmaDescriptor(CHwDmaDescriptor* channel, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_DeconfigureControllerDmaDescriptor, channel);
}

NTSTATUS CKeltHAL::Kelt_HalConfigurePeripheralDmaDescriptor(CD2dDmaDescriptor* connection, KELT_STREAM_FORMAT format,
                                                            uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_ConfigurePeripheralDmaDescriptor, connection, format);
}

NTSTATUS CKeltHAL::Kelt_HalDeconfigurePeripheralDmaDescriptor(CD2dDmaDescriptor* connection, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_DeconfigurePeripheralDmaDescriptor, connection);
}

NTSTATUS CKeltHAL::Kelt_HalConfigureControllerDmaBuffer(CHwDmaDescriptor* channel, uint32_t address, uint32_t size,
                                                        uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_ConfigureControllerDmaBuffer, channel, address, size);
}

NTSTATUS CKeltHAL::Kelt_HalDeconfigureControllerDmaBuffer(CHwDmaDescriptor* channel, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_DeconfigureControllerDmaBuffer, channel);
}

NTSTATUS CKeltHAL::Kelt_HalEnableControllerDmaDescriptor(CHwDmaDescriptor* channel, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_EnableControllerDmaDescriptor, channel);
}

NTSTATUS CKeltHAL::Kelt_HalDisableControllerDmaDescriptor(CHwDmaDescriptor* channel, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_DisableControllerDmaDescriptor, channel);
}

NTSTATUS CKeltHAL::Kelt_HalEnableControllerDmaDescriptor2(CHwDmaDescriptor* channel, uint32_t link) const
{
    // A separate operation of the manager. Nothing here ties it to
    // Kelt_HalEnableControllerDmaDescriptor, so a caller that needs both has to call both.
    return Forward(__func__, link, &CKeltHw::Kelt_EnableControllerDmaDescriptor2, channel);
}

NTSTATUS CKeltHAL::Kelt_HalDisableControllerDmaDescriptor2(CHwDmaDescriptor* channel, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_DisableControllerDmaDescriptor2, channel);
}

NTSTATUS CKeltHAL::Kelt_HalControllerCommit(uint32_t link) const
{
    // Forward does not expand kAllLinks, so unlike Kelt_HalPeripheralCommit this takes one call
    // per link.
    return Forward(__func__, link, &CKeltHw::Kelt_ControllerCommit);
}

NTSTATUS CKeltHAL::Kelt_HalStartControllerDma(CHwDmaDescriptor* channel, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_StartControllerDma, channel);
}

NTSTATUS CKeltHAL::Kelt_HalStopControllerDma(CHwDmaDescriptor* channel, uint32_t link) const
{
    return Forward(__func__, link, &CKeltHw::Kelt_StopControllerDma, channel);
}
