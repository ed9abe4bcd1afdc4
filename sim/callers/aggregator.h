// The aggregator's class driver: commit groups and connection maps.
#pragma once

#include <span>

#include "host/request.h"
#include "kelt_aggregation.h"

namespace callers {

// Sends commit group and connection map requests to one device, and keeps no handles itself: the
// caller holds on to them and passes them back.
class Aggregator {
public:
    explicit Aggregator(host::Target& device) : m_device(device) {}

    NTSTATUS CreateGroup(std::span<const KELT_AGG_FUNCTION_INFO> functions, uint32_t& group);
    NTSTATUS BeginGroup(uint32_t group);
    NTSTATUS EndGroup(uint32_t group, KELT_COMMIT_OPERATION operation = CommitOperation_Commit);
    NTSTATUS DestroyGroup(uint32_t group);

    NTSTATUS AddMap(std::span<const KELT_AGG_CONNECTION> connections, uint32_t& map);
    NTSTATUS RemoveMap(uint32_t map);

private:
    // Not owned, so the device has to outlive this object.
    host::Target& m_device;
};

} // namespace callers
