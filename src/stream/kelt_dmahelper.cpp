// The pool of hardware channels, the list of streams, and the lookups in both.
#include "kelt_dmahelper.h"

namespace {

void LogAcquired(const CHwDmaDescriptor& channel)
{
    KELT_DEBUG("[SW%d]DmaDesc:0x%p is acquired for EP:%d", channel.m_LinkId, &channel, channel.m_Endpoint);
}

// The first free channel of the wanted kind, or else the last of the other kind.
CHwDmaDescriptor* ChooseFreeChannel(const PoolList<CHwDmaDescriptor>& channels, KELT_DMA_DIRECTION direction,
                                    bool wantSplitCapable)
{
    CHwDmaDescriptor* secondBest = nullptr;
    for (CHwDmaDescriptor& channel : channels) {
        if (channel.m_InUse || channel.m_Direction != direction) {
            continue;
        }
        if (channel.m_SplitCapable == wantSplitCapable) {
            return &channel;
        }
        secondBest = &channel;
    }
    return secondBest;
}

} // namespace

// No channel runs by now, so the buffers go back without a ring being touched.
CDmaHelper::~CDmaHelper()
{
    KELT_TRACE_FUNCTION();

    DestroyDmaContainers();
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        DeleteChannels(link);
    }
}

void CDmaHelper::DestroyLinkDmaDescriptors(uint32_t link)
{
    KELT_TRACE_FUNCTION();

    DestroyDmaContainers();
    DeleteChannels(link);
}

void CDmaHelper::DestroyDmaContainers()
{
    for (CDmaContainer& container : m_Containers) {
        RemoveDmaContainer(container);
    }
}

void CDmaHelper::DeleteChannels(uint32_t link)
{
    Guarded([&] { m_HwDescriptors[link].Clear(); });
}

CHwDmaDescriptor* CDmaHelper::CreateAndInsertHwDmaDescriptor(uint32_t link, uint32_t descriptorId,
                                                             KELT_DMA_DIRECTION direction, uint8_t maxChannels,
                                                             bool splitCapable, uint8_t maxSubDmaCount)
{
    KELT_TRACE_FUNCTION();

    auto channel = MakePool<CHwDmaDescriptor>(link, descriptorId, direction, maxChannels, splitCapable, maxSubDmaCount);
    if (channel == nullptr) {
        KELT_ERROR("Failed to create HwDmaDescriptor for SW%d", link);
        return nullptr;
    }
    return Guarded([&] { return &m_HwDescriptors[link].Append(std::move(channel)); });
}

CHwDmaDescriptor* CDmaHelper::ShareDmaDescriptor(uint8_t endpoint, const KELT_DATAPORT_INFO& port)
{
    CHwDmaDescriptor* const shared = m_HwDescriptors[port.CID].Find([&](const CHwDmaDescriptor& channel) {
        return channel.m_InUse && !channel.m_MarkedForRelease && channel.m_Endpoint == endpoint &&
               channel.FindDataPort(port.CID, port.PID, port.DPNum) != nullptr;
    });
    if (shared != nullptr) {
        ++shared->m_UseCount;
        shared->CheckpointParts();
        LogAcquired(*shared);
    }
    return shared;
}

CHwDmaDescriptor* CDmaHelper::AcquireDmaDescriptor(KELT_DMA_DIRECTION direction, uint8_t endpoint,
                                                   const KELT_DATAPORT_INFO& port, bool wantSplitCapable)
{
    KELT_TRACE_FUNCTION();

    CHwDmaDescriptor* const shared = ShareDmaDescriptor(endpoint, port);
    return shared != nullptr
               ? shared
               : Take(ChooseFreeChannel(m_HwDescriptors[port.CID], direction, wantSplitCapable), endpoint, port);
}

CHwDmaDescriptor* CDmaHelper::AcquireDmaDescriptor(KELT_DMA_DIRECTION direction, uint8_t endpoint,
                                                   const KELT_DATAPORT_INFO& port, uint32_t descriptorId)
{
    KELT_TRACE_FUNCTION();

    const auto isTheOne = [&](const CHwDmaDescriptor& channel) {
        return !channel.m_InUse && channel.m_DescriptorId == descriptorId && channel.m_Direction == direction;
    };
    return Take(m_HwDescriptors[port.CID].Find(isTheOne), endpoint, port);
}

CHwDmaDescriptor* CDmaHelper::Take(CHwDmaDescriptor* channel, uint8_t endpoint, const KELT_DATAPORT_INFO& port)
{
    if (channel == nullptr) {
        return nullptr;
    }
    if (!NT_SUCCESS(channel->CloneDataPortInfo(port))) {
        KELT_ERROR("[SW%d]Failed to clone PeripheralInfo", channel->m_LinkId);
        return nullptr;
    }
    channel->m_UseCount = 1;
    channel->m_Endpoint = endpoint;
    Guarded([&] { channel->m_InUse = true; });
    LogAcquired(*channel);
    return channel;
}

void CDmaHelper::ReleaseDmaDescriptor(CHwDmaDescriptor& channel)
{
    if (Guarded([&] { return channel.Release(); })) {
        Kelt_ForgetQueuedDescriptor(Device(), channel);
    }
}

CDmaContainer& CDmaHelper::InsertDmaContainer(PoolPtr<CDmaContainer> container)
{
    return *Guarded([&] { return &m_Containers.Append(std::move(container)); });
}

PoolPtr<CDmaContainer> CDmaHelper::RemoveDmaContainer(CDmaContainer& container)
{
    return Guarded([&] { return m_Containers.Remove(container); });
}

bool CDmaHelper::IsValidDmaContainer(const void* handle) const
{
    return m_Containers.Find([&](const CDmaContainer& container) { return &container == handle; }) != nullptr;
}

void CDmaHelper::DumpDmaContainersList() const
{
    KELT_TRACE_FUNCTION();

    uint32_t containerIndex = 0;
    for (const CDmaContainer& container : m_Containers) {
        KELT_INFO("DmaContainer[%d]:0x%p", containerIndex++, &container);
        uint32_t nodeIndex = 0;
        for (const CDmaDescriptor& node : container.m_Descriptors) {
            KELT_INFO("    DmaDescriptor[%d]:0x%p,m_pHwDmaDescriptor:0x%p", nodeIndex++, &node,
                      node.m_pHwDmaDescriptor);
        }
    }
}

IDmaDescriptor* CDmaHelper::FindDmaDescriptorOfDataPort(uint32_t endpoint, uint32_t link, uint32_t device,
                                                        uint32_t dataPort) const
{
    KELT_TRACE_FUNCTION();

    for (const CDmaContainer& container : m_Containers) {
        if (container.m_Endpoint != endpoint) {
            continue;
        }
        for (const CDmaDescriptor& node : container.m_Descriptors) {
            if (node.m_pHwDmaDescriptor->m_LinkId == link && node.m_pHwDmaDescriptor->Serves(device, dataPort)) {
                return node.m_pHwDmaDescriptor;
            }
        }
        for (CD2dDmaDescriptor& connection : container.m_D2dDescriptors) {
            if (connection.FindDataPort(link, device, dataPort) != nullptr) {
                return &connection;
            }
        }
    }
    return nullptr;
}

PoolPtr<KELT_BUFFER_PARAMS> CDmaHelper::ExchangeBufferParams(CHwDmaDescriptor& channel,
                                                             PoolPtr<KELT_BUFFER_PARAMS> buffer)
{
    return Guarded([&] { return std::exchange(channel.m_pBufferParams, std::move(buffer)); });
}

void CDmaHelper::RetireBuffer(PoolPtr<KELT_STREAM_BUFFER> buffer)
{
    if (buffer != nullptr) {
        m_RetiredBuffers.Append(std::move(buffer));
    }
    for (KELT_STREAM_BUFFER& retired : m_RetiredBuffers) {
        if (!IsNamedByARing(retired)) {
            m_RetiredBuffers.Remove(retired);
        }
    }
}

bool CDmaHelper::IsNamedByARing(const KELT_STREAM_BUFFER& buffer) const
{
    for (const PoolList<CHwDmaDescriptor>& channels : m_HwDescriptors) {
        if (channels.Find([&](const CHwDmaDescriptor& channel) { return buffer.IsRingOf(channel); }) != nullptr) {
            return true;
        }
    }
    return false;
}

bool CDmaHelper::SignalBufferNotification(uint32_t link, uint32_t descriptorId, KELT_DMA_DIRECTION direction)
{
    const ScopedLock lock(m_Lock);

    const CHwDmaDescriptor* const channel = GetDmaDescriptor(link, descriptorId, direction);
    if (channel == nullptr || channel->m_pBufferParams == nullptr ||
        channel->m_pBufferParams->NotificationEvent == nullptr) {
        return false;
    }
    CDmaContainer* const container = GetDmaContainer(*channel);
    if (container == nullptr || container->CountBufferInterrupt(*channel)) {
        KeSetEvent(channel->m_pBufferParams->NotificationEvent, IO_NO_INCREMENT, false);
    }
    return true;
}

CHwDmaDescriptor* CDmaHelper::GetDmaDescriptor(uint32_t link, uint32_t descriptorId, KELT_DMA_DIRECTION direction) const
{
    if (link >= kMaxLinks) {
        KELT_ERROR("Invalid KeltId %d", link);
        return nullptr;
    }
    if (direction > DmaDirection_Receive) {
        KELT_ERROR("Invalid DmaDirection %d", direction);
        return nullptr;
    }
    return m_HwDescriptors[link].Find([&](const CHwDmaDescriptor& channel) {
        return channel.m_InUse && channel.m_DescriptorId == descriptorId && channel.m_Direction == direction;
    });
}

// Of two streams that share the channel it is the older, which alone can have given it an event.
CDmaContainer* CDmaHelper::GetDmaContainer(const CHwDmaDescriptor& channel) const
{
    const auto namesIt = [&](const CDmaDescriptor& node) { return node.m_pHwDmaDescriptor == &channel; };
    return m_Containers.Find(
        [&](const CDmaContainer& container) { return container.m_Descriptors.Find(namesIt) != nullptr; });
}
