// The aggregator's class driver.
#include "callers/aggregator.h"

#include "callers/record.h"
#include "kelt_ioctls.h"

namespace callers {

// Wraps the aggregator's control requests, each as one call that returns the request's status.
// CreateGroup and AddMap send a header with a variable number of entries behind it and get back a
// handle in their last argument. That handle is what the group calls and RemoveMap take
// afterwards.
NTSTATUS Aggregator::CreateGroup(std::span<const KELT_AGG_FUNCTION_INFO> functions, uint32_t& group)
{
    Record<KELT_AGG_COMMIT_GROUP_REQUEST, KELT_AGG_FUNCTION_INFO> request(
        offsetof(KELT_AGG_COMMIT_GROUP_REQUEST, Functions), functions);
    // The cast keeps eight bits, so 255 is the largest count that arrives whole.
    request->FunctionCount = static_cast<uint8_t>(functions.size());
    return m_device.DeviceControl(IOCTL_AUDIO_AGGREGATOR_CREATE_COMMIT_GROUP, request.Input(), Out(group)).status;
}

NTSTATUS Aggregator::BeginGroup(uint32_t group)
{
    return m_device.DeviceControl(IOCTL_AUDIO_AGGREGATOR_BEGIN_COMMIT_GROUP, In(group)).status;
}

// The operation travels with the handle, so the same call ends a group in whichever way the caller
// picks.
NTSTATUS Aggregator::EndGroup(uint32_t group, KELT_COMMIT_OPERATION operation)
{
    const KELT_AGG_END_COMMIT_GROUP request{.CommitGroupHandle = group, .AggregationCommitOperation = operation};
    return m_device.DeviceControl(IOCTL_AUDIO_AGGREGATOR_END_COMMIT_GROUP, In(request)).status;
}

NTSTATUS Aggregator::DestroyGroup(uint32_t group)
{
    return m_device.DeviceControl(IOCTL_AUDIO_AGGREGATOR_DESTROY_COMMIT_GROUP, In(group)).status;
}

NTSTATUS Aggregator::AddMap(std::span<const KELT_AGG_CONNECTION> connections, uint32_t& map)
{
    constexpr size_t kHeaderBytes = offsetof(AGGREGATION_CONNECTION_MAP, Connections);
    Record<AGGREGATION_CONNECTION_MAP, KELT_AGG_CONNECTION> request(kHeaderBytes, connections);
    // Size covers the header and all entries, in bytes, while the count below is in entries and
    // again limited to 255.
    request->Size = static_cast<uint32_t>(kHeaderBytes + connections.size_bytes());
    request->ConnectionCount = static_cast<uint8_t>(connections.size());
    return m_device.DeviceControl(IOCTL_AUDIO_AGGREGATOR_ADD_DEVICE_TO_DEVICE_CONNECTION_MAP, request.Input(), Out(map))
        .status;
}

NTSTATUS Aggregator::RemoveMap(uint32_t map)
{
    return m_device.DeviceControl(IOCTL_AUDIO_AGGREGATOR_REMOVE_DEVICE_TO_DEVICE_CONNECTION_MAP, In(map)).status;
}

} // namespace callers
