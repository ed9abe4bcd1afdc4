// Commits: changes to peripherals or to controller ports that are queued, and then applied together.
#include "kelt_hw.h"
#include "kelt_payloadwalk.h"

namespace {

using PeripheralQueue = KELT_COMMIT_CTRL_GROUP<KELT_COMMIT_CONTROL>::Queue;

// Null unless the group exists and is open.
PeripheralQueue* OpenQueue(const KELT_DEVICE_CONTEXT& device, uint32_t commitId, uint32_t link)
{
    const KELT_COMMIT_GROUP* const group =
        commitId < kCommitGroupSlots ? device.pSdcaCommitGroup[commitId].get() : nullptr;
    return group != nullptr && group->pKeltCommitCtrlGroup != nullptr ? &group->pKeltCommitCtrlGroup->Link[link]
                                                                      : nullptr;
}

NTSTATUS Enqueue(PeripheralQueue& queue, const KELT_COMMIT_CONTROL& control, uint32_t link)
{
    NTSTATUS status = STATUS_SUCCESS;

    auto copy = MakePool<KELT_COMMIT_CONTROL>(control);
    KELT_REQUIRE(status, copy, "pControl", STATUS_INSUFFICIENT_RESOURCES);
    queue.ControlList.Append(std::move(copy));
    ++queue.CurrentControlIndex;
    KELT_INFO("[SW%d]CurrentControlIndex is %d", link, static_cast<uint32_t>(queue.CurrentControlIndex));
    return status;
}

bool IsPortChange(const KELT_COMMIT_CONTROL& control)
{
    return control.ControlType == SdcaCommitControlType_DPStart || control.ControlType == SdcaCommitControlType_DPStop;
}

// A connection has no controller's half to wait for.
bool AwaitsOnlyItsPorts(IDmaDescriptor& descriptor)
{
    const CHwDmaDescriptor* const channel = AsChannel(descriptor);
    return channel == nullptr || channel->ReconfigurePending;
}

} // namespace

NTSTATUS CKeltHw::QueueWrite(uint32_t commitId, const KELT_COMMIT_CONTROL& control)
{
    if (commitId >= kCommitGroupSlots) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pKeltDevCtx->pSdcaCommitGroup[commitId] == nullptr) {
        KELT_ERROR("CommitGroup %d is NOT available", commitId);
        return STATUS_UNSUCCESSFUL;
    }

    PeripheralQueue* const queue = OpenQueue(*m_pKeltDevCtx, commitId, m_LinkId);
    if (queue == nullptr) {
        KELT_ERROR("Commit Controls Group is NOT found in Commit Group 0x%x", commitId);
        return STATUS_SUCCESS;
    }
    return Enqueue(*queue, control, m_LinkId);
}

NTSTATUS CKeltHw::QueuePortChange(uint32_t commitId, const KELT_COMMIT_CONTROL& control)
{
    if (commitId >= kCommitGroupSlots) {
        return STATUS_INVALID_PARAMETER;
    }

    PeripheralQueue* const queue = OpenQueue(*m_pKeltDevCtx, commitId, m_LinkId);
    if (queue == nullptr) {
        KELT_ERROR("[SW%d]No Commit Group is Found with Id 0x%x", m_LinkId, commitId);
        return STATUS_SUCCESS;
    }
    return Enqueue(*queue, control, m_LinkId);
}

// A write takes effect at once; a start or stop is staged in the bank.
NTSTATUS CKeltHw::ApplyControl(const KELT_COMMIT_CONTROL& control, KELT_CHILD_DEVICE_CONTEXT& child, uint8_t bank)
{
    const uint8_t device = control.DeviceNumber;
    NTSTATUS status = STATUS_SUCCESS;

    switch (control.ControlType) {
    case SdcaCommitControlType_AudioControl:
        KELT_INFO("[SW%d]SdcaCommitControlType_AudioControl", m_LinkId);
        return Kelt_PeripheralWriteAudioControl(device, control.Address, control.Value, control.ValueSize, kCommitNow);

    case SdcaCommitControlType_Register:
        KELT_INFO("[SW%d]SdcaCommitControlType_Register", m_LinkId);
        return Kelt_PeripheralWriteRegister(device, control.Address, LowByte(control.Value));

    case SdcaCommitControlType_DPStop:
        if (!HasBit(child.ActiveDataPorts, control.DataPort)) {
            KELT_WARN("[SW%d][Dev%02d]DP%d is already inactive.ActiveDataPorts=0x%X", m_LinkId, device,
                      control.DataPort, child.ActiveDataPorts);
        }
        KELT_INFO("[SW%d]SdcaCommitControlType_DPStop", m_LinkId);
        status = WriteChannelEnable(device, control.DataPort, bank, 0);
        child.ActiveDataPorts &= ~Bit(control.DataPort);
        KELT_DEBUG("[SW%d][Dev%02d]ActiveDataPorts Cleared to 0x%X", m_LinkId, device, child.ActiveDataPorts);
        return status;

    case SdcaCommitControlType_DPStart:
        WarnIfActive(child, control.DataPort);
        KELT_INFO("[SW%d]SdcaCommitControlType_DPStart", m_LinkId);
        status = WriteChannelEnable(device, control.DataPort, bank, control.ChannelMask);
        if (!NT_SUCCESS(status)) {
            KELT_ERROR("[SW%d][Dev%02d]Failed to enable channels,bank switch will not be applied", m_LinkId, device);
            return status;
        }
        child.ActiveDataPorts |= Bit(control.DataPort);
        KELT_DEBUG("[SW%d][Dev%02d]ActiveDataPortBitmap Set to 0x%04X", m_LinkId, device, child.ActiveDataPorts);
        return status;
    }
    KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]Invalid ControlReqType %d", m_LinkId, control.ControlType);
}

NTSTATUS CKeltHw::SwitchBanksAfterControls(KELT_BANKS banks, NTSTATUS controlsStatus)
{
    const NTSTATUS switched = Kelt_PeripheralDoBankSwitchForCommit(banks, /*ssp=*/true);
    if (switched == STATUS_PENDING) {
        m_DeferredCommitStatus = controlsStatus;
        return switched;
    }
    KeepFirstFailure(controlsStatus, switched);
    return controlsStatus;
}

NTSTATUS CKeltHw::Kelt_PeripheralCommit(uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    PeripheralQueue* const queue = OpenQueue(*m_pKeltDevCtx, commitId, m_LinkId);
    if (queue == nullptr) {
        KELT_ERROR("[SW%d]Either Commit Group or Commit Controls Group is NOT found", m_LinkId);
        return status;
    }
    PoolList<KELT_COMMIT_CONTROL>& controls = queue->ControlList;
    if (controls.IsEmpty()) {
        KELT_INFO("[SW%d]No Controls for COMMIT Operation", m_LinkId);
        return status;
    }
    KELT_INFO("[SW%d]%d Controls for COMMIT operation", m_LinkId, controls.Count());

    const KELT_BANKS banks = Kelt_PeripheralGetActiveBank(controls.First()->DeviceNumber);
    bool startFailed = false;
    for (const KELT_COMMIT_CONTROL& control : controls) {
        KELT_CHILD_DEVICE_CONTEXT* const child = Child(control.DeviceNumber);
        KELT_REQUIRE(status, child, "pKeltChDevCtx[]", STATUS_INSUFFICIENT_RESOURCES);

        const NTSTATUS applied = ApplyControl(control, *child, banks.Alternate);
        if (!NT_SUCCESS(applied)) {
            KELT_WARN("[SW%d]ControlReqType %d is failed", m_LinkId, control.ControlType);
            startFailed = startFailed || control.ControlType == SdcaCommitControlType_DPStart;
        }
        KeepFirstFailure(status, applied);
    }

    KELT_INFO("[SW%d]Updating the controls into Alt bank", m_LinkId);
    bool needsSwitch = false;
    for (const KELT_COMMIT_CONTROL& control : controls) {
        if (IsPortChange(control)) {
            const bool lastHalf = MarkPortStaged(control) && AwaitsOnlyItsPorts(*control.pDmaDescriptor);
            needsSwitch = needsSwitch || lastHalf || m_BankedControllerPorts;
        }
    }
    controls.Clear();

    if (!needsSwitch || startFailed) {
        return status;
    }
    KELT_INFO("[SW%d]Applying Bank Switch", m_LinkId);
    return status = SwitchBanksAfterControls(banks, status);
}

NTSTATUS CKeltHw::QueueChannelChange(CHwDmaDescriptor* channel, DmaCommitControlType type)
{
    NTSTATUS status = STATUS_PENDING;

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    if (m_pKeltDevCtx->pKeltCommitGroup == nullptr) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]No commit group found", m_LinkId);
    }

    auto control =
        MakePool<KELT_DMA_COMMIT_CONTROL>(KELT_DMA_COMMIT_CONTROL{.ControlType = type, .pHwDmaDescriptor = channel});
    KELT_REQUIRE(status, control, "pKeltControl", STATUS_INSUFFICIENT_RESOURCES);
    auto& queue = m_pKeltDevCtx->pKeltCommitGroup->Link[m_LinkId];
    queue.ControlList.Append(std::move(control));
    ++queue.CurrentControlIndex;
    return status;
}

NTSTATUS CKeltHw::Kelt_EnableControllerDmaDescriptor2(CHwDmaDescriptor* channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = QueueChannelChange(channel, DmaCommitControlType_Enable);
}

NTSTATUS CKeltHw::Kelt_DisableControllerDmaDescriptor2(CHwDmaDescriptor* channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = QueueChannelChange(channel, DmaCommitControlType_Disable);
}

// For a stream of one link, whose change is staged already.
NTSTATUS CKeltHw::SwitchBanksWithoutControls(KELT_BANKS banks)
{
    if (m_GSyncRole == GSyncRole_None) {
        KELT_INFO("[SW%d]Applying Bank Switch for Non-GSync", m_LinkId);
        return Kelt_PeripheralDoBankSwitch(banks, /*ssp=*/true);
    }
    if (!m_pKeltDevCtx->GSyncBSForAll) {
        KELT_INFO("[SW%d]Applying Bank Switch for GSync with disabled", m_LinkId);
        return Kelt_PeripheralDoBankSwitch(banks, /*ssp=*/true);
    }
    KELT_INFO("[SW%d]Applying Bank Switch for GSync although Stream is NOT enabled on this controller", m_LinkId);
    return Kelt_PeripheralDoBankSwitchForCommit(banks, /*ssp=*/true);
}

NTSTATUS CKeltHw::Kelt_ControllerCommit()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const KELT_BANKS banks = Kelt_PeripheralGetActiveBank(kAnyDevice);
    if (m_pKeltDevCtx->pKeltCommitGroup == nullptr) {
        return status = SwitchBanksWithoutControls(banks);
    }
    auto& [count, controls] = m_pKeltDevCtx->pKeltCommitGroup->Link[m_LinkId];
    if (count == 0) {
        KELT_INFO("[SW%d]Applying Bank Switch for GSync wo any controls", m_LinkId);
        return status = Kelt_PeripheralDoBankSwitchForCommit(banks, /*ssp=*/true);
    }
    KELT_INFO("[SW%d]%d Controls for Sdw COMMIT operation", m_LinkId, static_cast<uint32_t>(count));

    bool ready = true;
    for (const KELT_DMA_COMMIT_CONTROL& control : controls) {
        CHwDmaDescriptor& channel = *control.pHwDmaDescriptor;
        KeepFirstFailure(status, control.ControlType == DmaCommitControlType_Enable
                                     ? EnableChannel(channel, banks.Alternate, /*continueMasks=*/false)
                                     : DisableChannel(channel, banks.Alternate));
        ready = ready && IsReadyToSwitch(channel);
    }
    controls.Clear();

    if (!ready) {
        return status;
    }
    KELT_INFO("[SW%d]Applying Bank Switch for GSync", m_LinkId);
    return status = SwitchBanksAfterControls(banks, status);
}
