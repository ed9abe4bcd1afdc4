// Building a stream: gathering the ports that feed each other directly into device-to-device
// descriptors, as the aggregator's connection maps wire them.
#include <algorithm>

#include "kelt_dmahelper.h"

namespace {

constexpr uint32_t kAnyMap = 0;

std::span<const KELT_AGG_CONNECTION> ConnectionsOf(const KELT_DEVICE_CONTEXT& device, uint32_t mapIndex)
{
    const AGGREGATION_CONNECTION_MAP* const map = device.pAggConnectionMap[mapIndex].get();
    if (map == nullptr) {
        return {};
    }
    return {map->Connections, map->ConnectionCount};
}

std::span<const uint32_t> PortsOf(const KELT_AGG_CONNECTION_SIDE& side)
{
    return {side.DataPorts, side.DataPortCount};
}

bool NamesPeripheral(const KELT_AGG_CONNECTION_SIDE& side, uint32_t link, uint32_t device)
{
    return side.FunctionInfo.ControllerId == link && side.FunctionInfo.PeripheralId == device;
}

bool NamesPort(const KELT_AGG_CONNECTION_SIDE& side, const KELT_DATAPORT_INFO& port)
{
    const std::span<const uint32_t> ports = PortsOf(side);
    return NamesPeripheral(side, port.CID, port.PID) &&
           std::find(ports.begin(), ports.end(), port.DPNum) != ports.end();
}

bool IsSameSide(const KELT_AGG_CONNECTION_SIDE& one, const KELT_AGG_CONNECTION_SIDE& other)
{
    return NamesPeripheral(one, other.FunctionInfo.ControllerId, other.FunctionInfo.PeripheralId) &&
           std::equal(PortsOf(one).begin(), PortsOf(one).end(), PortsOf(other).begin(), PortsOf(other).end());
}

// The first connection that has the port on the given side. One that has only other ports of its
// peripheral there is reported.
const KELT_AGG_CONNECTION* FindConnection(const KELT_DEVICE_CONTEXT& device, const KELT_DATAPORT_INFO& port,
                                          KELT_AGG_CONNECTION_SIDE KELT_AGG_CONNECTION::*side, uint32_t& mapIndex,
                                          const char* nearMiss)
{
    for (uint32_t slot = 0; slot < kConnectionMapSlots; ++slot) {
        if (mapIndex != kAnyMap && mapIndex != slot) {
            continue;
        }
        for (const KELT_AGG_CONNECTION& connection : ConnectionsOf(device, slot)) {
            if (NamesPort(connection.*side, port)) {
                mapIndex = slot;
                return &connection;
            }
            if (NamesPeripheral(connection.*side, port.CID, port.PID)) {
                KELT_ERROR(nearMiss, port.CID, port.DPNum, port.PID, slot);
            }
        }
    }
    return nullptr;
}

KELT_DATAPORT_INFO PlaceholderFor(const KELT_AGG_FUNCTION_INFO& function, uint8_t dataPort)
{
    KELT_DATAPORT_INFO placeholder{};
    placeholder.CID = function.ControllerId;
    placeholder.LID = function.LID;
    placeholder.PID = function.PeripheralId;
    placeholder.DPNum = dataPort;
    placeholder.FuncNum = kNoFunction;
    placeholder.FuncType = kNoFunction;
    placeholder.Flags = kPortIsDormant;
    return placeholder;
}

void Activate(KELT_DATAPORT_INFO& placeholder, const KELT_DATAPORT_INFO& source)
{
    placeholder.FuncNum = source.FuncNum;
    placeholder.FuncType = source.FuncType;
    placeholder.ChOrder = source.ChOrder;
    placeholder.ChCount = source.ChCount;
    placeholder.ChMask = source.ChMask;
    placeholder.SR = source.SR;
    placeholder.BPS = source.BPS;
    placeholder.Flags = source.Flags;
}

NTSTATUS RecordSource(CD2dDmaDescriptor& connection, const KELT_DATAPORT_INFO& source, const KELT_LANE_LIST& lanes)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (KELT_DATAPORT_INFO* const placeholder = connection.FindDataPort(source.CID, source.PID, source.DPNum)) {
        Activate(*placeholder, source);
    } else {
        KELT_TRY(status, "CloneDataPortInfo", connection.CloneDataPortInfo(source));
    }
    connection.m_Lanes = lanes;
    connection.IncrementSrcRefCount();
    return status;
}

} // namespace

NTSTATUS CDmaContainer::CreateAndInsertD2dDescriptor(const KELT_DATAPORT_INFO& source, uint32_t& mapIndex)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (FindConnection(m_Helper.Device(), source, &KELT_AGG_CONNECTION::Source, mapIndex,
                       "[SW%d]SrcDataPort:%d of Peripheral:%d NOT found in AggConnectionMap:%d") == nullptr) {
        KELT_FAIL(status, STATUS_NOT_FOUND, "[SW%d]SrcDataPort:%d of Peripheral:%d NOT found in any AggConnectionMap",
                  source.CID, source.DPNum, source.PID);
    }

    // Looked for first, or a port that is listed twice would join its sibling twice.
    for (const CD2dDmaDescriptor& connection : m_D2dDescriptors) {
        const KELT_DATAPORT_INFO* const entry = connection.FindDataPort(source.CID, source.PID, source.DPNum);
        if (entry != nullptr && !entry->IsDormant()) {
            KELT_ERROR("[SW%d]Src DataPort:%d of Peripheral:%d already added as non-dormant to D2d DmaContainer:0x%p",
                       source.CID, source.DPNum, source.PID, this);
            return status;
        }
    }

    for (CD2dDmaDescriptor& connection : m_D2dDescriptors) {
        for (const KELT_DATAPORT_INFO& entry : connection.m_DataPorts) {
            if (entry.CID != source.CID || entry.PID != source.PID) {
                continue;
            }
            if (entry.DPNum == source.DPNum) {
                return status = JoinAsAwaitedSource(connection, source);
            }
            if (NT_SUCCESS(CheckIfSinkIsSame(entry, source, mapIndex))) {
                return status = JoinAsFurtherSource(connection, source);
            }
        }
    }
    return status = StartConnectionAtSource(source);
}

NTSTATUS CDmaContainer::JoinAsAwaitedSource(CD2dDmaDescriptor& connection, const KELT_DATAPORT_INFO& source) const
{
    KELT_WARN("[SW%d]Src DataPort:%d of Peripheral:%d already added as dormant to D2d DmaContainer:0x%p", source.CID,
              source.DPNum, source.PID, this);

    NTSTATUS status = STATUS_SUCCESS;
    KELT_LANE_LIST lanes = {};
    KELT_CHECK(status, QueryLanes(source, lanes));
    KELT_CHECK(status, GetIntersectionOfLanes(lanes, connection.m_Lanes));
    return RecordSource(connection, source, lanes);
}

NTSTATUS CDmaContainer::JoinAsFurtherSource(CD2dDmaDescriptor& connection, const KELT_DATAPORT_INFO& source) const
{
    KELT_INFO("[SW%d]Src DataPort:%d of Peripheral:%d is added to existing D2d DmaContainer:0x%p", source.CID,
              source.DPNum, source.PID, this);

    NTSTATUS status = STATUS_SUCCESS;
    KELT_LANE_LIST lanes = {};
    KELT_CHECK(status, QueryLanes(source, lanes));
    if (!NT_SUCCESS(GetIntersectionOfLanes(lanes, connection.m_Lanes))) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER,
                  "[SW%d]Src DataPort:%d of Peripheral:%d has no common lanes with existing D2d DmaContainer:0x%p",
                  source.CID, source.DPNum, source.PID, this);
    }
    return RecordSource(connection, source, lanes);
}

NTSTATUS CDmaContainer::StartConnectionAtSource(const KELT_DATAPORT_INFO& source)
{
    NTSTATUS status = STATUS_SUCCESS;
    CD2dDmaDescriptor* connection = nullptr;
    KELT_CHECK(status, CreateConnection(source.CID, source, connection));
    KELT_CHECK(status, QueryLanes(source, connection->m_Lanes));
    if ((source.Flags & kPortHasOwnFormat) != 0) {
        connection->m_pFormat->m_nSampleRate = source.SR;
        connection->m_pFormat->m_nWordLength = source.BPS;
    }
    connection->IncrementSrcRefCount();
    KELT_INFO("Src DataPort:%d of Peripheral:%d added to D2d DmaContainer:0x%p", source.DPNum, source.PID, this);
    return status;
}

// The walk ends at the new port's connection, so the existing port's must not come later.
NTSTATUS CDmaContainer::CheckIfSinkIsSame(const KELT_DATAPORT_INFO& existing, const KELT_DATAPORT_INFO& added,
                                          uint32_t mapIndex) const
{
    NTSTATUS status = STATUS_NOT_FOUND;
    KELT_TRACE_FUNCTION(status);

    const KELT_AGG_CONNECTION_SIDE* existingSink = nullptr;
    for (const KELT_AGG_CONNECTION& connection : ConnectionsOf(m_Helper.Device(), mapIndex)) {
        if (NamesPort(connection.Source, existing)) {
            existingSink = &connection.Destination;
        }
        if (NamesPort(connection.Source, added)) {
            const bool same = existingSink != nullptr && IsSameSide(*existingSink, connection.Destination);
            return status = same ? STATUS_SUCCESS : STATUS_NOT_FOUND;
        }
    }
    return status;
}

// A function number is unique only within its peripheral, so the answer is the whole source side.
NTSTATUS CDmaContainer::GetSourceFunctionNumberOfDataPortInfo(const KELT_DATAPORT_INFO& sink,
                                                              const KELT_AGG_CONNECTION_SIDE*& source,
                                                              uint32_t& mapIndex) const
{
    NTSTATUS status = STATUS_NOT_FOUND;
    KELT_TRACE_FUNCTION(status);

    if (const KELT_AGG_CONNECTION* const connection =
            FindConnection(m_Helper.Device(), sink, &KELT_AGG_CONNECTION::Destination, mapIndex,
                           "[SW%d]DataPort:%d of Peripheral:%d NOT found in AggConnectionMap:%d")) {
        source = &connection->Source;
        status = STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS CDmaContainer::CreateAndInsertD2dDescriptor(const KELT_DATAPORT_INFO& sink,
                                                     const KELT_AGG_CONNECTION_SIDE& source, uint32_t mapIndex)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (NamesPeripheral(source, 0, kUnnumberedDevice) && source.DataPortCount == 0) {
        KELT_FAIL(status, STATUS_NOT_FOUND,
                  "[SW%d]No Source DataPort found for FunctionNumber:%d of AggConnectionMap:%d", sink.CID,
                  source.FunctionInfo.FunctionNumber, mapIndex);
    }
    for (CD2dDmaDescriptor& connection : m_D2dDescriptors) {
        if (CarriesSource(connection, source)) {
            return status = JoinAsSink(connection, sink);
        }
    }
    return status = StartConnectionAtSink(sink, source);
}

bool CDmaContainer::CarriesSource(const CD2dDmaDescriptor& connection, const KELT_AGG_CONNECTION_SIDE& source) const
{
    bool carries = false;
    for (const KELT_DATAPORT_INFO& entry : connection.m_DataPorts) {
        if (NamesPort(source, entry)) {
            KELT_WARN("[SW%d]Source DataPort:%d of Peripheral:%d already added to D2d DmaContainer:0x%p", entry.CID,
                      entry.DPNum, entry.PID, this);
            carries = true;
        }
    }
    return carries;
}

NTSTATUS CDmaContainer::JoinAsSink(CD2dDmaDescriptor& connection, const KELT_DATAPORT_INFO& sink) const
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_LANE_LIST sinkLanes = {};
    KELT_CHECK(status, QueryLanes(sink, sinkLanes, "Kelt_GetDataPortControllerLanes for Src"));
    KELT_TRY(status, "GetIntersectionOfLanes for sink", GetIntersectionOfLanes(connection.m_Lanes, sinkLanes));
    KELT_TRY(status, "CloneDataPortInfo", connection.CloneDataPortInfo(sink));
    return status;
}

NTSTATUS CDmaContainer::StartConnectionAtSink(const KELT_DATAPORT_INFO& sink, const KELT_AGG_CONNECTION_SIDE& source)
{
    NTSTATUS status = STATUS_SUCCESS;
    CD2dDmaDescriptor* connection = nullptr;
    KELT_CHECK(status, CreateConnection(source.FunctionInfo.ControllerId, sink, connection));
    KELT_INFO("Sink DataPort:%d of Peripheral:%d added to D2d DmaContainer:0x%p", sink.DPNum, sink.PID, this);
    KELT_CHECK(status, QueryLanes(sink, connection->m_Lanes));

    // A map's port numbers are unchecked, and no stream can bring a port that does not exist.
    for (const uint32_t dataPort : PortsOf(source)) {
        if (dataPort < kDataPorts) {
            KELT_CHECK(status, connection->CloneDataPortInfo(
                                   PlaceholderFor(source.FunctionInfo, static_cast<uint8_t>(dataPort))));
        }
    }
    return status;
}

NTSTATUS CDmaContainer::CreateConnection(uint32_t link, const KELT_DATAPORT_INFO& firstPort,
                                         CD2dDmaDescriptor*& connection)
{
    PoolPtr<CD2dDmaDescriptor> created = MakePool<CD2dDmaDescriptor>(m_pFormat.get());
    if (created == nullptr || created->m_pFormat == nullptr) {
        return Kelt_LogNull("Failed to allocate D2dDmaDescriptor", STATUS_NO_MEMORY);
    }
    connection = &m_D2dDescriptors.Append(std::move(created));
    connection->m_LinkId = link;
    KELT_DEBUG("D2dDmaDescriptor:0x%p is created for DmaContainer:0x%p", connection, this);
    if (m_SplitDma) {
        connection->SetFlags(kStreamSplitDma);
        KELT_INFO("D2dDmaDescriptor:0x%p is set with SplitDma flag", connection);
    }
    return Kelt_LogResult("CloneDataPortInfo", connection->CloneDataPortInfo(firstPort));
}

void CDmaContainer::RemoveDormantDataPorts()
{
    KELT_TRACE_FUNCTION();

    for (CD2dDmaDescriptor& connection : m_D2dDescriptors) {
        for (KELT_DATAPORT_INFO& port : connection.m_DataPorts) {
            if (port.IsDormant()) {
                connection.m_DataPorts.Remove(port);
            }
        }
    }
}
