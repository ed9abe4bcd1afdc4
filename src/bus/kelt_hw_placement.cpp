// A new payload's way into the frame: its ports' limits, its columns, and each port's lane and offset.
#include "kelt_hw.h"

namespace {

// The ports whose channels follow each other in a payload: a connection has two such sides.
enum class Side { All, Sources, Sinks };

class CPortsOfSide {
public:
    CPortsOfSide(const CDmaPayload& carrier, Side side) : m_Carrier(carrier), m_Side(side) {}

    uint32_t Count() const
    {
        return CountIf([](const KELT_DATAPORT_INFO&) { return true; });
    }

    uint32_t CountWithOrder(uint32_t order) const
    {
        return CountIf([&](const KELT_DATAPORT_INFO& port) { return port.ChOrder == order; });
    }

    bool AreOrdersBelow(uint32_t limit) const
    {
        return CountIf([&](const KELT_DATAPORT_INFO& port) { return port.ChOrder >= limit; }) == 0;
    }

    // An offset is the sum of what lies before it, so every order but the last must have a port.
    bool HasLeadingOrders() const
    {
        for (uint32_t order = 0; order + 1 < Count(); ++order) {
            if (CountWithOrder(order) == 0) {
                return false;
            }
        }
        return true;
    }

    // Ports of one order share their channels.
    void WriteOffsets() const
    {
        KELT_PAYLOAD_PARAMS& payload = *m_Carrier.m_pPayloadParams;
        const uint32_t first = m_Side == Side::Sinks ? kMaxPayloadPorts : 0;
        uint32_t channelsBefore = 0;
        for (uint32_t order = 0; order < kMaxPayloadPorts; ++order) {
            payload.PayloadOffset[first + order] = channelsBefore * payload.WordLength;
            channelsBefore += ChannelsOfOrder(order);
        }
    }

private:
    bool Includes(const KELT_DATAPORT_INFO& port) const
    {
        return m_Side == Side::All || port.IsD2dSink() == (m_Side == Side::Sinks);
    }

    uint32_t ChannelsOfOrder(uint32_t order) const
    {
        const KELT_DATAPORT_INFO* const found = m_Carrier.m_DataPorts.Find(
            [&](const KELT_DATAPORT_INFO& port) { return Includes(port) && port.ChOrder == order; });
        return found != nullptr ? found->ChCount : 0;
    }

    template <typename Predicate>
    uint32_t CountIf(Predicate matches) const
    {
        uint32_t count = 0;
        for (const KELT_DATAPORT_INFO& port : m_Carrier.m_DataPorts) {
            if (Includes(port) && matches(port)) {
                ++count;
            }
        }
        return count;
    }

    const CDmaPayload& m_Carrier;
    Side m_Side;
};

bool IsOrdered(const CPortsOfSide& ports)
{
    return ports.Count() <= 1 || (ports.HasLeadingOrders() && ports.AreOrdersBelow(kMaxPayloadPorts));
}

// Otherwise they are numbered as they were listed.
bool KeepsOrders(const CPortsOfSide& ports)
{
    return ports.HasLeadingOrders() && ports.AreOrdersBelow(ports.Count());
}

// Sinks may listen to the same slots, but two sources of one order would drive them together.
bool HasDistinctOrders(const CPortsOfSide& ports)
{
    for (uint32_t order = 0; order < kMaxPayloadPorts; ++order) {
        if (ports.CountWithOrder(order) > 1) {
            return false;
        }
    }
    return true;
}

// An unsplit payload gives every port all of its channels at the first offset, and a split one gives
// the ports of one order the same offset.
bool HasPortsInTheSameSlots(const CDmaPayload& part)
{
    const CPortsOfSide ports(part, Side::All);
    if (!part.IsSplit()) {
        return ports.Count() > 1;
    }
    return KeepsOrders(ports) && !HasDistinctOrders(ports);
}

KELT_LANE_LIST UsableLanes(const CD2dDmaDescriptor& connection)
{
    return connection.m_Lanes;
}

// A peripheral link does not reach the controller, so the control lane stands in for it.
KELT_LANE_LIST UsableLanes(const CDmaPayload& carrier)
{
    KELT_LANE_LIST lanes = {};
    for (const uint32_t lane : carrier.m_Lanes.View()) {
        if (!IsPeripheralLink(lane)) {
            lanes.Lanes[lanes.Count++] = lane;
        }
    }
    if (lanes.Count == 0 && carrier.m_Lanes.Count != 0) {
        return {.Count = 1, .Lanes = {kControlLane}};
    }
    return lanes;
}

} // namespace

// Leaves the payload with the block group limit that all of its ports can keep.
NTSTATUS CKeltHw::CheckPorts(const CDmaPayload& carrier)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_PAYLOAD_PARAMS& payload = *carrier.m_pPayloadParams;

    const uint32_t ports = carrier.m_DataPorts.Count();
    if (payload.WordLength == 0 || payload.WordLength > kMaxWordLength ||
        (payload.IsSplit() && ports > kMaxPayloadPorts)) {
        return STATUS_INVALID_PARAMETER;
    }

    // The offsets of a split payload leave each port room for one sample.
    uint8_t limit = payload.IsSplit() && ports > 1 ? 0 : kNoBlockGroupLimit;
    for (const KELT_DATAPORT_INFO& port : carrier.m_DataPorts) {
        payload.BlockGroupCount = 0; // stands for a port that has declared nothing
        if (payload.IsSplit()) {
            payload.PeripheralChannelMask = port.ChMask;
        }
        if (port.CID == m_LinkId) {
            KELT_TRY(status, "Kelt_CheckConfiguredStreamParamsWithDPCaps",
                     Kelt_CheckConfiguredStreamParamsWithDPCaps(port.PID, port.DPNum, &payload));
        }
        limit = std::min(limit, payload.BlockGroupCount);
    }
    payload.BlockGroupCount = limit;
    return status;
}

template <typename Descriptor>
NTSTATUS CKeltHw::PlacePayload(Descriptor* descriptor, const char* name)
{
    NTSTATUS status = STATUS_SUCCESS;

    KELT_REQUIRE(status, descriptor, name, STATUS_INVALID_PARAMETER);
    KELT_PAYLOAD_PARAMS* const payload = descriptor->m_pPayloadParams.get();
    KELT_REQUIRE(status, payload, "pPayloadParams", STATUS_INVALID_PARAMETER_1);
    KELT_CHECK(status, CheckPorts(*descriptor));

    const KELT_LANE_LIST lanes = UsableLanes(*descriptor);
    status = Kelt_AllocatePayloadParamsPerLaneOrder(payload, lanes.View());
    if (status == STATUS_INSUFFICIENT_RESOURCES && ScalesClock()) {
        status = Kelt_ProbeAndApplyUpClockScaling(payload, lanes.View(), /*revert=*/false);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    KELT_CHECK(status, Kelt_UpdatePeripheralLaneNumber(descriptor));
    return payload->IsSplit() ? Kelt_SetPayloadOffsetFromChannelOrder(descriptor) : status;
}

NTSTATUS CKeltHw::Kelt_ConfigureControllerDmaDescriptorForPayload(CD2dDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = PlacePayload(descriptor, "_pD2dDmaDescriptor");
}

NTSTATUS CKeltHw::Kelt_ConfigureControllerDmaDescriptorForPayload(CSubDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = PlacePayload(descriptor, "_pSubDmaDescriptor");
}

NTSTATUS CKeltHw::Kelt_ConfigureControllerDmaDescriptorForPayload(CHwDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = PlacePayload(descriptor, "_pHwDmaDescriptor");
}

NTSTATUS CKeltHw::SetPeripheralLanes(const CDmaPayload* carrier, const char* name) const
{
    NTSTATUS status = STATUS_SUCCESS;

    KELT_REQUIRE(status, carrier, name, STATUS_INVALID_PARAMETER);
    KELT_PAYLOAD_PARAMS* const payload = carrier->m_pPayloadParams.get();
    KELT_REQUIRE(status, payload, "pPayloadParams", STATUS_INVALID_PARAMETER_1);

    // Lanes go by device number alone, so where two links have the same number, this link's comes last.
    for (const bool own : {false, true}) {
        for (const KELT_DATAPORT_INFO& port : carrier->m_DataPorts) {
            if ((port.CID == m_LinkId) == own) {
                payload->PeripheralLane[port.PID] =
                    Kelt_GetPeripheralLanedIdFromControllerLaneId(port.CID, port.PID, payload->LaneId);
            }
        }
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_UpdatePeripheralLaneNumber(CD2dDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SetPeripheralLanes(descriptor, "CHwDmaDescriptor");
}

NTSTATUS CKeltHw::Kelt_UpdatePeripheralLaneNumber(CSubDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SetPeripheralLanes(descriptor, "_pSubDmaDescriptor");
}

NTSTATUS CKeltHw::Kelt_UpdatePeripheralLaneNumber(CHwDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SetPeripheralLanes(descriptor, "CHwDmaDescriptor");
}

// Ports whose orders make no sense are numbered as they were listed.
NTSTATUS CKeltHw::SetPortOffsets(const CDmaPayload* carrier, const char* name) const
{
    NTSTATUS status = STATUS_SUCCESS;

    KELT_REQUIRE(status, carrier, name, STATUS_INVALID_PARAMETER);
    KELT_REQUIRE(status, carrier->m_pPayloadParams, "pPayloadParams", STATUS_INVALID_PARAMETER_1);

    const CPortsOfSide ports(*carrier, Side::All);
    if (!KeepsOrders(ports)) {
        KELT_WARN("[SW%d]No ChannelConfigs are defined", m_LinkId);
        uint8_t order = 0;
        for (KELT_DATAPORT_INFO& port : carrier->m_DataPorts) {
            port.ChOrder = order++;
        }
    }
    ports.WriteOffsets();
    return status;
}

// A capture's ports drive the wire, so no two of them may have the same slots.
NTSTATUS CKeltHw::CheckCaptureSlots(CHwDmaDescriptor& channel) const
{
    NTSTATUS status = STATUS_SUCCESS;
    if (channel.m_Direction != DmaDirection_Receive) {
        return status;
    }
    channel.ForEachPart([&](const CDmaPayload& part, uint8_t) {
        if (HasPortsInTheSameSlots(part) && NT_SUCCESS(status)) {
            KELT_WARN("[SW%d]Src DataPorts in the same slots on DmaDescId:%d", m_LinkId, channel.m_DescriptorId);
            status = STATUS_NOT_FOUND;
        }
    });
    return status;
}

NTSTATUS CKeltHw::Kelt_SetPayloadOffsetFromChannelOrder(CD2dDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, descriptor, "CD2dDmaDescriptor", STATUS_INVALID_PARAMETER);
    KELT_REQUIRE(status, descriptor->m_pPayloadParams, "pPayloadParams", STATUS_INVALID_PARAMETER_1);
    if (!descriptor->IsSplit()) {
        return status;
    }

    const CPortsOfSide sources(*descriptor, Side::Sources);
    if (!IsOrdered(sources) || !HasDistinctOrders(sources)) {
        KELT_WARN("[SW%d]No ChannelConfigs are defined for D2d Src DP", m_LinkId);
        return status = STATUS_NOT_FOUND;
    }
    const CPortsOfSide sinks(*descriptor, Side::Sinks);
    if (!IsOrdered(sinks)) {
        KELT_WARN("[SW%d]No ChannelConfigs are defined for D2d Sink DP", m_LinkId);
        return status = STATUS_NOT_FOUND;
    }
    sources.WriteOffsets();
    sinks.WriteOffsets();
    return status;
}

NTSTATUS CKeltHw::Kelt_SetPayloadOffsetFromChannelOrder(CSubDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SetPortOffsets(descriptor, "_pSubDmaDescriptor");
}

NTSTATUS CKeltHw::Kelt_SetPayloadOffsetFromChannelOrder(CHwDmaDescriptor* descriptor)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SetPortOffsets(descriptor, "CHwDmaDescriptor");
}
