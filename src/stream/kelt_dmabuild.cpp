// Building a stream: choosing its links, and giving each port that memory feeds a hardware channel.

#include "kelt_dmahelper.h"
#include "kelt_ioctlhelper.h"

NTSTATUS CDmaContainer::BuildAndAllocateDmaDescriptors(const KELT_DATAPORT_LIST& ports)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const ScopeExit dropScaffolding([&] {
        if (!m_D2dDescriptors.IsEmpty()) {
            RemoveDormantDataPorts();
        }
        if (m_GSync) {
            ReleaseMarkedDmaDescriptors();
        }
    });

    KELT_CHECK(status, ChooseLinks(ports));
    if (m_pFormat->m_Flags == kStreamSplitDma) {
        KELT_INFO("DmaContainer:0x%p is requested for splitdma", this);
        m_SplitDma = true;
    }
    if (m_Helper.Device().GSyncMasterPresent && m_Helper.Device().GSyncSymmetricDma) {
        KELT_CHECK(status, BuildSymmetricDmaDescriptors(ports));
    }
    return status = PlacePorts(ports);
}

NTSTATUS CDmaContainer::ChooseLinks(const KELT_DATAPORT_LIST& ports)
{
    for (const KELT_DATAPORT_INFO& port : ports) {
        if (port.IsMemoryPort()) {
            m_LinkMask |= Bit(port.CID);
        }
    }
    if (m_LinkMask == 0) {
        KELT_ERROR("No Controllers configured for DmaContainer:0x%p", this);
        return STATUS_INVALID_PARAMETER;
    }
    if (CountBits(m_LinkMask) == 1) {
        return STATUS_SUCCESS;
    }

    const KELT_DEVICE_CONTEXT& device = m_Helper.Device();
    if (!device.GSyncMasterPresent) {
        KELT_WARN("Multiple Controllers are configured for DmaContainer:0x%p without Gsync", this);
        return STATUS_INVALID_PARAMETER;
    }
    m_GSync = true;
    KELT_INFO("DmaContainer:0x%p is set with Gsync", this);
    if ((device.AggregationManagerList & m_LinkMask) == 0) {
        KELT_WARN("Stream is NOT using full GSync ControllerList.Received=0x%X,Configured=0x%X",
                  device.AggregationManagerList, m_LinkMask);
    }
    return STATUS_SUCCESS;
}

// The channels of an attempt that came to nothing are held, marked, until the build ends. So each
// attempt takes another id, until the first link has none left.
NTSTATUS CDmaContainer::BuildSymmetricDmaDescriptors(const KELT_DATAPORT_LIST& ports)
{
    KELT_INFO("Building Symmetric DmaDescriptors for DmaContainer:0x%p", this);
    NTSTATUS status = AcquireOneIdOnEveryLink(ports);
    while (status == STATUS_RESOURCE_IN_USE) {
        MarkDmaDescriptorsForRelease();
        status = AcquireOneIdOnEveryLink(ports);
    }
    return status;
}

// STATUS_RESOURCE_IN_USE when a later link cannot give the id that the first one gave.
NTSTATUS CDmaContainer::AcquireOneIdOnEveryLink(const KELT_DATAPORT_LIST& ports)
{
    NTSTATUS status = STATUS_SUCCESS;
    const CHwDmaDescriptor* first = nullptr;
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        const KELT_DATAPORT_INFO* const port =
            ports.Find([&](const KELT_DATAPORT_INFO& entry) { return entry.CID == link && entry.IsMemoryPort(); });
        if (port == nullptr) {
            continue;
        }

        CHwDmaDescriptor* channel = nullptr;
        if (first == nullptr) {
            first = channel = AcquireChannel(*port);
            if (channel == nullptr) {
                KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d]Failed to acquire first DmaDescriptor", link);
            }
        } else {
            channel = m_Helper.AcquireDmaDescriptor(m_Direction, m_Endpoint, *port, first->m_DescriptorId);
            if (channel == nullptr) {
                KELT_INFO("[SW%d]Failed to acquire DmaDescriptor:%d EP:%d", link, first->m_DescriptorId, m_Endpoint);
                return STATUS_RESOURCE_IN_USE;
            }
        }
        KELT_CHECK(status, AdoptChannel(*channel, *port));
    }
    return status;
}

NTSTATUS CDmaContainer::PlacePorts(const KELT_DATAPORT_LIST& ports)
{
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t mapIndex = 0;
    for (const KELT_DATAPORT_INFO& port : ports) {
        if (port.IsD2dSource()) {
            KELT_TRY(status, "CreateAndInsertD2dDescriptor", CreateAndInsertD2dDescriptor(port, mapIndex));
        } else if (port.IsD2dSink()) {
            const KELT_AGG_CONNECTION_SIDE* source = nullptr;
            KELT_TRY(status, "GetSourceFunctionNumberOfDataPortInfo",
                     GetSourceFunctionNumberOfDataPortInfo(port, source, mapIndex));
            KELT_TRY(status, "CreateAndInsertD2dDescriptor", CreateAndInsertD2dDescriptor(port, *source, mapIndex));
        } else {
            KELT_CHECK(status, PlaceMemoryPort(port));
        }
    }
    return status;
}

NTSTATUS CDmaContainer::PlaceMemoryPort(const KELT_DATAPORT_INFO& port)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (IsDataPortPresent(port.CID, port.PID, port.DPNum)) {
        KELT_WARN("[SW%d]DataPort:%d of Peripheral:%d already added to DmaContainer:0x%p", port.CID, port.DPNum,
                  port.PID, this);
        return status;
    }
    // Another stream's channel has set this port's lanes and offsets already, so it is the port's
    // wherever the port comes in this stream's list. A channel of this stream would never set them.
    if (CHwDmaDescriptor* const shared = m_Helper.ShareDmaDescriptor(m_Endpoint, port)) {
        return AdoptChannel(*shared, port);
    }

    KELT_LANE_LIST lanes = {};
    KELT_CHECK(status, QueryLanes(port, lanes));
    const ReusableDma reusable = CheckForExistingReusableDma(port.CID, lanes, port.ChCount);
    if (reusable.SubDescriptor != nullptr) {
        reusable.SubDescriptor->m_Lanes = lanes;
        return reusable.SubDescriptor->CloneDataPortInfo(port);
    }
    if (reusable.NewSubDescriptor) {
        return reusable.Channel->CloneDataPortInfo(port, lanes);
    }
    if (reusable.Channel != nullptr) {
        reusable.Channel->m_Lanes = lanes;
        return reusable.Channel->CloneDataPortInfo(port);
    }

    CHwDmaDescriptor* const channel = AcquireChannel(port);
    if (channel == nullptr) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, "[SW%d]No Dma resources", port.CID);
    }
    return AdoptChannel(*channel, port);
}

// The port's lanes narrow with every descriptor that they meet, even one that is then passed over.
CDmaContainer::ReusableDma CDmaContainer::CheckForExistingReusableDma(uint32_t link, KELT_LANE_LIST& lanes,
                                                                      uint32_t channelCount) const
{
    KELT_TRACE_FUNCTION();

    const auto meetsLanes = [&](const CDmaPayload& part) {
        return NT_SUCCESS(GetIntersectionOfLanes(lanes, part.m_Lanes));
    };
    for (const CDmaDescriptor& node : m_Descriptors) {
        CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        // One that another stream has configured has its ports' lanes and offsets set already, and
        // would never set a new port's.
        if (channel.m_LinkId != link || channel.m_MarkedForRelease || channel.m_pPayloadParams != nullptr) {
            continue;
        }
        const bool sharesALane = meetsLanes(channel);
        if (m_SplitDma && channel.GetTotalChannelCount() + channelCount > channel.m_MaxChannels) {
            continue;
        }
        // A channel without parts takes the port as its own. Another channel would start at the ring's
        // first sample again.
        if (m_SplitDma && m_Helper.Device().EnableSplitDma && channel.m_SplitCapable) {
            if (CSubDmaDescriptor* const sub = channel.m_SubDescriptors.Find(meetsLanes)) {
                return {.Channel = &channel, .SubDescriptor = sub};
            }
            if (channel.m_SubDescriptors.Count() < channel.MaxSubDmaCount) {
                return {.Channel = &channel, .NewSubDescriptor = true};
            }
        } else if (sharesALane) {
            return {.Channel = &channel};
        }
    }
    return {};
}

CHwDmaDescriptor* CDmaContainer::AcquireChannel(const KELT_DATAPORT_INFO& port) const
{
    const bool wantSplitCapable = m_SplitDma && m_Helper.Device().EnableSplitDma;
    return m_Helper.AcquireDmaDescriptor(m_Direction, m_Endpoint, port, wantSplitCapable);
}

NTSTATUS CDmaContainer::AdoptChannel(CHwDmaDescriptor& channel, const KELT_DATAPORT_INFO& port)
{
    const NTSTATUS status = CreateAndInsertDmaDescriptor(channel, m_pFormat.get());
    if (!NT_SUCCESS(status)) {
        // No node holds this use, so the stream's destruction would not give it back.
        m_Helper.ReleaseDmaDescriptor(channel);
        return status;
    }
    return QueryLanes(port, channel.m_Lanes);
}

NTSTATUS CDmaContainer::CreateAndInsertDmaDescriptor(CHwDmaDescriptor& channel, const KELT_STREAM_FORMAT* format)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    PoolPtr<CDmaDescriptor> node = MakePool<CDmaDescriptor>(&channel, format);
    if (node == nullptr || node->m_pFormat == nullptr) {
        return status = Kelt_LogNull("Failed to allocate DmaDescriptor", STATUS_NO_MEMORY);
    }
    m_Helper.Guarded([&] { m_Descriptors.Append(std::move(node)); });
    if (m_SplitDma) {
        channel.SetFlags(kStreamSplitDma);
        KELT_INFO("DmaDescriptor:0x%p is set with SplitDma flag", &channel);
    }
    return status;
}

NTSTATUS CDmaContainer::QueryLanes(const KELT_DATAPORT_INFO& port, KELT_LANE_LIST& lanes, const char* step) const
{
    lanes = {.Count = kMaxLanes};
    return Kelt_LogResult(step,
                          Kelt_GetDataPortControllerLanes(&m_Helper.Device(), port.CID, port.PID, port.DPNum, lanes));
}
