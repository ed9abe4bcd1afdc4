// The streams, and the pool of hardware DMA channels that they draw on.
#pragma once

#include "kelt_device.h"
#include "kelt_dmadescriptor.h"

// A stream's hold on one hardware channel.
class CDmaDescriptor final : public ListNode {
public:
    CDmaDescriptor(CHwDmaDescriptor* channel, const KELT_STREAM_FORMAT* format);

    CHwDmaDescriptor* const m_pHwDmaDescriptor;
    PoolPtr<KELT_STREAM_FORMAT> m_pFormat;
};

// One stream. Its address is the streaming driver's handle.
class CDmaContainer final : public ListNode {
public:
    explicit CDmaContainer(CDmaHelper& helper);
    ~CDmaContainer();

    PoolList<CDmaDescriptor> m_Descriptors;
    PoolList<CD2dDmaDescriptor> m_D2dDescriptors;
};

// Guarded by the controller lock. What a buffer interrupt reads is also changed only under a spin
// lock, which is never held across a call into a manager.
class CDmaHelper {
public:
    explicit CDmaHelper(KELT_DEVICE_CONTEXT* device);
    ~CDmaHelper();

    // For the managers.
    CHwDmaDescriptor* CreateAndInsertHwDmaDescriptor(uint32_t link, uint32_t descriptorId, KELT_DMA_DIRECTION direction,
                                                     uint8_t maxChannels, bool splitCapable, uint8_t maxSubDmaCount);
    void DestroyLinkDmaDescriptors(uint32_t link);
    const PoolList<CDmaContainer>& Containers() const { return m_Containers; }
    const PoolList<CHwDmaDescriptor>& HwDescriptors(uint32_t link) const { return m_HwDescriptors[link]; }
    PoolPtr<KELT_BUFFER_PARAMS> ExchangeBufferParams(CHwDmaDescriptor& channel, PoolPtr<KELT_BUFFER_PARAMS> buffer);

    // For the interrupt service, at dispatch level. False when the channel has no event.
    bool SignalBufferNotification(uint32_t link, uint32_t descriptorId, KELT_DMA_DIRECTION direction);

    // For the class requests.
    IDmaDescriptor* FindDmaDescriptorOfDataPort(uint32_t endpoint, uint32_t link, uint32_t device,
                                                uint32_t dataPort) const;

private:
    KELT_DEVICE_CONTEXT* const m_pKeltDevCtx;
    CSpinLock m_Lock;
    PoolList<CHwDmaDescriptor> m_HwDescriptors[kMaxLinks];
    PoolList<CDmaContainer> m_Containers;
};
