// The aggregator's requests: commit groups, which make several peripherals change in one bank switch,
// and the maps of connections between peripherals.
#include <algorithm>

#include "kelt_gsync.h"
#include "kelt_ioctl.h"

namespace {

constexpr const char* kBareInputLabel = "WdfRequestRetrieveInputBuffer";
constexpr const char* kBareOutputLabel = "WdfRequestRetrieveOutputBuffer";

// Handles. One is the index of a slot, and slot 0 stays empty.

constexpr uint32_t kNoHandle = 0;

template <typename Slot, size_t Slots>
typename Slot::pointer Lookup(const Slot (&table)[Slots], uint32_t handle)
{
    return handle < Slots ? table[handle].get() : nullptr;
}

template <typename Slot, size_t Slots>
uint32_t FindFreeSlot(const Slot (&table)[Slots], const char* found)
{
    for (uint32_t handle = kNoHandle + 1; handle < Slots; ++handle) {
        if (table[handle] == nullptr) {
            KELT_DEBUG(found, handle);
            return handle;
        }
    }
    return kNoHandle;
}

uint32_t Kelt_FindFreeCommitGroup(const KELT_DEVICE_CONTEXT& device)
{
    KELT_TRACE_FUNCTION();
    return FindFreeSlot(device.pSdcaCommitGroup, "Using Commit Group %d");
}

uint32_t Kelt_FindFreeConnectionMap(const KELT_DEVICE_CONTEXT& device)
{
    KELT_TRACE_FUNCTION();
    return FindFreeSlot(device.pAggConnectionMap, "Using ConnMap %d");
}

// Commit groups

// The control of a function, at its entity 0, that holds the group it belongs to.
constexpr uint8_t kCommitGroupControl = 1;

constexpr GSyncMessages kCommitMessages{
    .Waiting = "[SW%d]Waiting for the GSyncOpCompletionEvent-BS!",
    .Received = "[SW%d]Received GSyncOpCompletionEvent-BS!",
    .TimedOut = "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-BS",
    .Failed = "[SW%d]GSyncPostCommit is failed",
};
constexpr GSyncPhase kCommitPhase{.Master = kCommitMessages, .Link = kCommitMessages};

template <typename Visit>
void ForEachQueuedControl(const KELT_COMMIT_GROUP& group, Visit visit)
{
    if (group.pKeltCommitCtrlGroup == nullptr) {
        return;
    }
    for (const auto& queue : group.pKeltCommitCtrlGroup->Link) {
        for (KELT_COMMIT_CONTROL& control : queue.ControlList) {
            visit(control);
        }
    }
}

using Members = std::span<const KELT_AGG_FUNCTION_INFO>;

NTSTATUS ReadMembers(const CInputRecord<KELT_AGG_COMMIT_GROUP_REQUEST>& record,
                     KELT_AGG_FUNCTION_INFO (&members)[kMaxCommitGroupFunctions])
{
    NTSTATUS status = STATUS_SUCCESS;
    if (record->FunctionCount > kMaxCommitGroupFunctions) {
        KELT_FAIL(status, STATUS_NOT_SUPPORTED, "Morethan 8 devices are NOT supported for Aggregation");
    }

    constexpr size_t kOffset = offsetof(KELT_AGG_COMMIT_GROUP_REQUEST, Functions);
    const size_t bytes = record->FunctionCount * sizeof(KELT_AGG_FUNCTION_INFO);
    if (!record.Holds(kOffset, bytes)) {
        KELT_FAIL(status, STATUS_BUFFER_TOO_SMALL, "%d functions do NOT fit in the input buffer of %d bytes",
                  record->FunctionCount, record.Length());
    }
    return Kelt_CopyMemory(members, sizeof(members), record.Bytes(kOffset, bytes).data(), bytes);
}

void LogMembers(Members members)
{
    if (members.size() <= 1) {
        return;
    }
    KELT_INFO("Creating a Commit Group with below devices for Aggregation");
    for (uint32_t index = 0; index < members.size(); ++index) {
        KELT_INFO("FuncIndex[%d]:: ControllerId:%d, PeripheralId:%d", index, members[index].ControllerId,
                  members[index].PeripheralId);
    }
}

// The slot is taken only by a group that is complete.
NTSTATUS StoreGroup(KELT_DEVICE_CONTEXT& device, uint32_t handle, Members members)
{
    NTSTATUS status = STATUS_SUCCESS;
    auto group = MakePool<KELT_COMMIT_GROUP>();
    KELT_REQUIRE(status, group, "pSdcaCommitGroup[]", STATUS_INSUFFICIENT_RESOURCES);
    group->Index = handle;
    group->FunctionCount = static_cast<uint8_t>(members.size());

    if (!members.empty()) {
        group->pFunctionInfo = MakePoolBlock<KELT_AGG_FUNCTION_INFO[], kAggregationTag>(members.size_bytes());
        KELT_REQUIRE(status, group->pFunctionInfo, "pFunctionInfo", STATUS_INSUFFICIENT_RESOURCES);
        std::ranges::copy(members, group->pFunctionInfo.get());
    }
    device.pSdcaCommitGroup[handle] = std::move(group);
    return status;
}

// A function that cannot be told still takes part: its changes are queued by their commit id.
void TellFunctionItsGroup(const KELT_DEVICE_CONTEXT& device, const KELT_AGG_FUNCTION_INFO& member, uint32_t handle)
{
    const KELT_CHILD_DEVICE_CONTEXT* const child = device.Child(member.ControllerId, member.PeripheralId);
    if (child == nullptr || child->pKeltPeripheralCaps == nullptr ||
        child->pKeltPeripheralCaps->CommitRegisterSupported == 0) {
        return;
    }
    const KELT_AUDIO_CONTROL_ADDRESS control{.Function = member.FunctionNumber, .Control = kCommitGroupControl};
    device.pKeltHAL->Kelt_HalPeripheralWriteAudioControl(child->DeviceNumber, control, handle, sizeof(uint8_t),
                                                         child->LinkId, kCommitNow);
}

// A link that fails stops neither the others nor the wait for those whose switch is already armed.
NTSTATUS CommitEveryLink(KELT_DEVICE_CONTEXT& device, uint32_t handle)
{
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t pendingLinks = 0;
    for (uint32_t link = 0; link < device.ControllersCount; ++link) {
        const NTSTATUS linkStatus = device.pKeltHAL->Kelt_HalPeripheralCommit(handle, link);
        if (linkStatus == STATUS_PENDING) {
            KELT_INFO("[SW%d]Commit is Pending", link);
            pendingLinks |= Bit(link);
        } else if (!NT_SUCCESS(linkStatus)) {
            KELT_ERROR("[SW%d]PeripheralCommit is failed", link);
            KeepFirstFailure(status, linkStatus);
        }
    }

    if (pendingLinks != 0) {
        // Without a master there is no common point to wait for.
        KeepFirstFailure(status, device.GSyncMasterPresent
                                     ? Kelt_FinishGSyncBankSwitch(device, pendingLinks, kCommitPhase)
                                     : STATUS_UNSUCCESSFUL);
    }
    return status;
}

// Connection maps

using ConnectionMap = PoolPtr<AGGREGATION_CONNECTION_MAP, kAggregationTag>;

constexpr size_t kMapHeaderBytes = offsetof(AGGREGATION_CONNECTION_MAP, Connections);

NTSTATUS CopyMap(const CInputRecord<AGGREGATION_CONNECTION_MAP>& record, ConnectionMap& map)
{
    NTSTATUS status = STATUS_SUCCESS;
    const auto bytes = static_cast<uint32_t>(kMapHeaderBytes + record->ConnectionCount * sizeof(KELT_AGG_CONNECTION));
    if (record->Size != bytes) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Size of AGGREGATION_CONNECTION_MAP Recv:%d Expected:%d",
                  record->Size, bytes);
    }
    if (!record.Holds(0, bytes)) {
        KELT_FAIL(status, STATUS_BUFFER_TOO_SMALL, "%d connections do NOT fit in the input buffer of %d bytes",
                  record->ConnectionCount, record.Length());
    }

    map = MakePoolBlock<AGGREGATION_CONNECTION_MAP, kAggregationTag>(bytes);
    KELT_REQUIRE(status, map, "pAggConnectionMap[]", STATUS_INSUFFICIENT_RESOURCES);
    KELT_CHECK(status, Kelt_CopyMemory(map.get(), bytes, record.Address(), bytes));

    // The header that counts is the one that was checked.
    map->Size = record->Size;
    map->ConnectionCount = record->ConnectionCount;
    return status;
}

bool IsInRange(const KELT_AGG_CONNECTION_SIDE& side)
{
    return side.FunctionInfo.ControllerId < kMaxLinks && side.FunctionInfo.PeripheralId <= kLastDevice &&
           side.DataPortCount <= kMaxConnectionPorts;
}

NTSTATUS CheckConnections(const AGGREGATION_CONNECTION_MAP& map)
{
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t index = 0;
    for (const KELT_AGG_CONNECTION& connection : std::span(+map.Connections, map.ConnectionCount)) {
        const KELT_AGG_CONNECTION_SIDE& from = connection.Source;
        const KELT_AGG_CONNECTION_SIDE& to = connection.Destination;
        KELT_INFO(
            "ConnectionIndex[%d]:: Src:: CId:%d,PId:%d,DPCount:%d[%d][%d][%d][%d] --> Dst:: CId:%d, PId:%d, DPCount:%d[%d][%d][%d][%d]",
            index++, from.FunctionInfo.ControllerId, from.FunctionInfo.PeripheralId, from.DataPortCount,
            from.DataPorts[0], from.DataPorts[1], from.DataPorts[2], from.DataPorts[3], to.FunctionInfo.ControllerId,
            to.FunctionInfo.PeripheralId, to.DataPortCount, to.DataPorts[0], to.DataPorts[1], to.DataPorts[2],
            to.DataPorts[3]);
        if (!IsInRange(from) || !IsInRange(to)) {
            KELT_FAIL(
                status, STATUS_INVALID_PARAMETER,
                "Invalid ControllerId or PeripheralId in Source/Destination Function Info or Invalid DataPortCount");
        }
    }
    return status;
}

} // namespace

void Kelt_ForgetQueuedDescriptor(KELT_DEVICE_CONTEXT& device, const IDmaDescriptor& descriptor)
{
    for (const PoolPtr<KELT_COMMIT_GROUP>& group : device.pSdcaCommitGroup) {
        if (group == nullptr) {
            continue;
        }
        ForEachQueuedControl(*group, [&](KELT_COMMIT_CONTROL& control) {
            if (control.pDmaDescriptor == &descriptor) {
                control.pDmaDescriptor = nullptr;
            }
        });
    }
}

NTSTATUS Kelt_AggrIoctlCreateCommitGroup(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    CInputRecord<KELT_AGG_COMMIT_GROUP_REQUEST> record;
    CRequestBuffer output;
    KELT_CHECK(status, record.Retrieve(request, kBareInputLabel));
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(uint32_t), kBareOutputLabel));

    KELT_AGG_FUNCTION_INFO functions[kMaxCommitGroupFunctions] = {};
    KELT_CHECK(status, ReadMembers(record, functions));
    const Members members(functions, record->FunctionCount);
    LogMembers(members);

    const uint32_t handle = Kelt_FindFreeCommitGroup(*device);
    if (handle == kNoHandle) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, "No free Commit Group is available");
    }
    KELT_CHECK(status, StoreGroup(*device, handle, members));
    output.Write(0, handle);

    for (const KELT_AGG_FUNCTION_INFO& member : members) {
        TellFunctionItsGroup(*device, member, handle);
    }
    *information = sizeof(handle);
    return status;
}

// A group that is open already starts afresh.
NTSTATUS Kelt_AggrIoctlBeginCommitGroup(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t*)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    CInputRecord<uint32_t> handle;
    KELT_CHECK(status, handle.Retrieve(request, kBareInputLabel));
    KELT_COMMIT_GROUP* const group = Lookup(device->pSdcaCommitGroup, *handle);
    if (group == nullptr) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "CommitGroup %d is NOT existed", *handle);
    }

    auto queues = MakePool<KELT_COMMIT_CTRL_GROUP<KELT_COMMIT_CONTROL>>();
    KELT_REQUIRE(status, queues, "pKeltCommitCtrlGroup", STATUS_INSUFFICIENT_RESOURCES);
    if (group->pKeltCommitCtrlGroup != nullptr) {
        KELT_WARN("Error!! Already Commit Controls Group is available for %d CommitGroup", *handle);
    }
    group->pKeltCommitCtrlGroup = std::move(queues);
    return status;
}

NTSTATUS Kelt_AggrIoctlEndCommitGroup(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t*)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    CInputRecord<KELT_AGG_END_COMMIT_GROUP> record;
    KELT_CHECK(status, record.Retrieve(request, kBareInputLabel));
    KELT_COMMIT_GROUP* const group = Lookup(device->pSdcaCommitGroup, record->CommitGroupHandle);
    if (group == nullptr) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "CommitGroup %d is NOT existed", record->CommitGroupHandle);
    }

    switch (record->AggregationCommitOperation) {
    case CommitOperation_Commit:
        status = CommitEveryLink(*device, group->Index);
        break;
    case CommitOperation_Discard:
        KELT_WARN("AggregationCommitOperation is Discarded");
        break;
    default:
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Commit Operation:%d", record->AggregationCommitOperation);
    }
    group->pKeltCommitCtrlGroup.reset();
    return status;
}

NTSTATUS Kelt_AggrIoctlDestroyCommitGroup(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t*)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    CInputRecord<uint32_t> handle;
    KELT_CHECK(status, handle.Retrieve(request, kBareInputLabel));
    const KELT_COMMIT_GROUP* const group = Lookup(device->pSdcaCommitGroup, *handle);
    if (group == nullptr) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Could NOT find CommitGroupHandle %d", *handle);
    }

    ForEachQueuedControl(*group, [](const KELT_COMMIT_CONTROL&) { KELT_WARN("This is NOT good.."); });
    device->pSdcaCommitGroup[*handle].reset();
    return status;
}

NTSTATUS Kelt_AggrIoctlAddDeviceToDeviceConnectionMap(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                      uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    CInputRecord<AGGREGATION_CONNECTION_MAP> record;
    CRequestBuffer output;
    KELT_CHECK(status, record.Retrieve(request, kBareInputLabel));
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(uint32_t), kBareOutputLabel));

    // Checked in the copy, which is what the streams will rely on.
    ConnectionMap map;
    KELT_CHECK(status, CopyMap(record, map));
    KELT_CHECK(status, CheckConnections(*map));

    const uint32_t handle = Kelt_FindFreeConnectionMap(*device);
    if (handle == kNoHandle) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, "No free Connection Map is available");
    }
    device->pAggConnectionMap[handle] = std::move(map);
    output.Write(0, handle);
    *information = sizeof(handle);
    return status;
}

NTSTATUS Kelt_AggrIoctlRemoveDeviceToDeviceConnectionMap(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t*)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    CInputRecord<uint32_t> handle;
    KELT_CHECK(status, handle.Retrieve(request, kBareInputLabel));
    if (Lookup(device->pAggConnectionMap, *handle) == nullptr) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Could NOT find ConnectionMapHandle %d", *handle);
    }
    device->pAggConnectionMap[*handle].reset();
    return status;
}
