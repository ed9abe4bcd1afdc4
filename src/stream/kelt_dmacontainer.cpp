// A stream's life apart from its build: its notification event, and giving back what it holds.
#include "kelt_dmahelper.h"

namespace {

constexpr uint32_t kNotificationBitsPerLink = 8;

uint32_t NotificationBit(const CHwDmaDescriptor& channel)
{
    return channel.m_DescriptorId < kNotificationBitsPerLink
               ? Bit(kNotificationBitsPerLink * channel.m_LinkId + channel.m_DescriptorId)
               : 0;
}

} // namespace

CDmaDescriptor::CDmaDescriptor(CHwDmaDescriptor* channel, const KELT_STREAM_FORMAT* format)
    : m_pHwDmaDescriptor(channel), m_pFormat(Kelt_CloneStreamFormat(format))
{
}

CDmaContainer::~CDmaContainer()
{
    KELT_TRACE_FUNCTION();

    m_Helper.Guarded([&] { ClearNotificationEvents(); });
    DestroyDmaDescriptors();
    if (m_pBuffer != nullptr) {
        KELT_WARN("DmaContainer:0x%p has active buffer context 0x%p", this, m_pBuffer->Memory.Record());
    }
    m_Helper.RetireBuffer(std::move(m_pBuffer));
    if (!m_Helper.IsValidDmaContainer(this)) {
        KELT_ERROR("Container:0x%p is NOT found in list", this);
    }
}

NTSTATUS CDmaContainer::Initialize(uint8_t endpoint, KELT_DMA_DIRECTION direction, const KELT_STREAM_FORMAT& format)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    m_Endpoint = endpoint;
    m_Direction = direction;
    m_pFormat = Kelt_CloneStreamFormat(&format);
    return status = m_pFormat != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

// A marked channel is about to go, and takes its ports with it.
bool CDmaContainer::IsDataPortPresent(uint32_t link, uint32_t device, uint32_t dataPort) const
{
    const auto servesIt = [&](const CDmaDescriptor& node) {
        const CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        return channel.m_LinkId == link && !channel.m_MarkedForRelease && channel.Serves(device, dataPort);
    };
    return m_Descriptors.Find(servesIt) != nullptr;
}

void CDmaContainer::RegisterNotificationEvent(KEVENT* event, uint32_t value)
{
    m_Helper.Guarded([&] {
        ClearNotificationEvents();
        for (CDmaDescriptor& node : m_Descriptors) {
            const CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
            KELT_DEBUG("RegisterNotificationEvent DmaDescriptor Enable Count %d", channel.m_EnableCount);
            if (channel.m_ActiveStreams != 1 || channel.m_pBufferParams == nullptr) {
                continue;
            }
            KELT_DEBUG("[SW%d] RegisterNotificationEvent DMADescId:0x%02x EP:%d", channel.m_LinkId,
                       channel.m_DescriptorId, channel.m_Endpoint);
            channel.m_pBufferParams->NotificationValue = value;
            channel.m_pBufferParams->NotificationEvent = event;
            node.m_CarriesEvent = true;
            m_RegisteredNotifications |= NotificationBit(channel);
        }
    });
}

void CDmaContainer::UnregisterNotificationEvent()
{
    for (const CDmaDescriptor& node : m_Descriptors) {
        const CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        if (channel.m_ActiveStreams == 1 || node.m_CarriesEvent) {
            KELT_DEBUG("[SW%d]UnregisterNotification DMADescId:0x%02x EP:%d", channel.m_LinkId, channel.m_DescriptorId,
                       channel.m_Endpoint);
        }
    }
    m_Helper.Guarded([&] { ClearNotificationEvents(); });
}

// Under the helper's spin lock. A channel may have come to be shared since it was given the event.
void CDmaContainer::ClearNotificationEvents()
{
    m_RegisteredNotifications = 0;
    m_PendingNotifications = 0;
    for (CDmaDescriptor& node : m_Descriptors) {
        KELT_BUFFER_PARAMS* const ring = node.m_pHwDmaDescriptor->m_pBufferParams.get();
        if (std::exchange(node.m_CarriesEvent, false) && ring != nullptr) {
            ring->NotificationValue = 0;
            ring->NotificationEvent = nullptr;
        }
    }
}

bool CDmaContainer::CountBufferInterrupt(const CHwDmaDescriptor& channel)
{
    if (m_Descriptors.Count() == 1) {
        return true;
    }
    m_PendingNotifications |= NotificationBit(channel);
    if (m_PendingNotifications != m_RegisteredNotifications) {
        return false;
    }
    m_PendingNotifications = 0;
    return true;
}

void CDmaContainer::RollBackSharedChannels()
{
    for (const CDmaDescriptor& node : m_Descriptors) {
        if (node.m_pHwDmaDescriptor->m_UseCount > 1) {
            node.m_pHwDmaDescriptor->RollBackParts();
        }
    }
}

void CDmaContainer::MarkDmaDescriptorsForRelease()
{
    KELT_TRACE_FUNCTION();

    for (const CDmaDescriptor& node : m_Descriptors) {
        node.m_pHwDmaDescriptor->m_MarkedForRelease = true;
    }
}

void CDmaContainer::ReleaseMarkedDmaDescriptors()
{
    KELT_TRACE_FUNCTION();

    for (CDmaDescriptor& node : m_Descriptors) {
        CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        if (!channel.m_MarkedForRelease) {
            continue;
        }
        if (channel.m_UseCount > 1) {
            channel.RollBackParts();
        }
        ReleaseDmaDescriptor(node);
    }
}

void CDmaContainer::ReleaseDmaDescriptor(CDmaDescriptor& node)
{
    m_Helper.ReleaseDmaDescriptor(*node.m_pHwDmaDescriptor);
    m_Helper.Guarded([&] { m_Descriptors.Remove(node); });
}

void CDmaContainer::DestroyDmaDescriptors()
{
    KELT_TRACE_FUNCTION();

    for (CDmaDescriptor& node : m_Descriptors) {
        const CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        if (channel.m_InUse) {
            ReleaseDmaDescriptor(node);
        } else {
            KELT_ERROR("DmaDescId %02x (0x%p) is Invalid", channel.m_DescriptorId, &channel);
        }
    }
    for (CD2dDmaDescriptor& connection : m_D2dDescriptors) {
        Kelt_ForgetQueuedDescriptor(m_Helper.Device(), connection);
        m_D2dDescriptors.Remove(connection);
    }
}
