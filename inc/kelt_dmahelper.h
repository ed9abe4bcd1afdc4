// The streams, and the pool of hardware DMA channels that they draw on.
#pragma once

#include "kelt_device.h"
#include "kelt_dmadescriptor.h"

using KELT_DATAPORT_LIST = PoolList<KELT_DATAPORT_INFO>;

// Null when there is no format, or no room for its copy.
PoolPtr<KELT_STREAM_FORMAT> Kelt_CloneStreamFormat(const KELT_STREAM_FORMAT* format);

// The memory of a stream's ring. A shared channel's ring may outlive the stream that brought it.
struct KELT_STREAM_BUFFER : ListNode {
    bool IsRingOf(const CHwDmaDescriptor& channel) const
    {
        return channel.m_pBufferParams != nullptr && channel.m_pBufferParams->RingBufferAddress == Memory->BaseAddress;
    }

    CSharedMemory Memory;
};

// A stream's hold on one hardware channel.
class CDmaDescriptor final : public ListNode {
public:
    CDmaDescriptor(CHwDmaDescriptor* channel, const KELT_STREAM_FORMAT* format);

    CHwDmaDescriptor* const m_pHwDmaDescriptor;
    PoolPtr<KELT_STREAM_FORMAT> m_pFormat;

    // How many of the channel's active streams are this one. The older allocation request counts a
    // stream again each time that it reuses it.
    uint32_t m_ActiveStreams = 0;

    // How many of the channel's enables are this stream's.
    int32_t m_EnableCount = 0;
    bool m_CarriesEvent = false;
};

// One stream. Its address is the streaming driver's handle.
class CDmaContainer final : public ListNode {
public:
    explicit CDmaContainer(CDmaHelper& helper) : m_Helper(helper) {}
    ~CDmaContainer();

    NTSTATUS Initialize(uint8_t endpoint, KELT_DMA_DIRECTION direction, const KELT_STREAM_FORMAT& format);

    // Gives every port a place. After a failure the stream is only good for being abandoned.
    NTSTATUS BuildAndAllocateDmaDescriptors(const KELT_DATAPORT_LIST& ports);
    void RollBackSharedChannels();

    bool IsDataPortPresent(uint32_t link, uint32_t device, uint32_t dataPort) const;
    uint32_t DescriptorCount() const { return m_Descriptors.Count() + m_D2dDescriptors.Count(); }

    void RegisterNotificationEvent(KEVENT* event, uint32_t value);
    void UnregisterNotificationEvent();

    // Under the helper's spin lock. True when the last of the stream's channels has interrupted.
    bool CountBufferInterrupt(const CHwDmaDescriptor& channel);

    PoolList<CDmaDescriptor> m_Descriptors;
    PoolList<CD2dDmaDescriptor> m_D2dDescriptors;
    PoolPtr<KELT_STREAM_BUFFER> m_pBuffer;
    uint8_t m_Endpoint = 0;
    bool m_SplitDma = false;
    bool m_GSync = false; // it spans synchronised links

private:
    // Where a port can join what the stream already has.
    struct ReusableDma {
        CHwDmaDescriptor* Channel;
        CSubDmaDescriptor* SubDescriptor;
        bool NewSubDescriptor;
    };

    // kelt_dmacontainer
    void ClearNotificationEvents();
    void ReleaseDmaDescriptor(CDmaDescriptor& node);
    void MarkDmaDescriptorsForRelease();
    void ReleaseMarkedDmaDescriptors();
    void DestroyDmaDescriptors();

    // kelt_dmabuild
    NTSTATUS ChooseLinks(const KELT_DATAPORT_LIST& ports);
    NTSTATUS PlacePorts(const KELT_DATAPORT_LIST& ports);
    NTSTATUS BuildSymmetricDmaDescriptors(const KELT_DATAPORT_LIST& ports);
    NTSTATUS AcquireOneIdOnEveryLink(const KELT_DATAPORT_LIST& ports);
    NTSTATUS PlaceMemoryPort(const KELT_DATAPORT_INFO& port);
    ReusableDma CheckForExistingReusableDma(uint32_t link, KELT_LANE_LIST& lanes, uint32_t channelCount) const;
    CHwDmaDescriptor* AcquireChannel(const KELT_DATAPORT_INFO& port) const;
    NTSTATUS AdoptChannel(CHwDmaDescriptor& channel, const KELT_DATAPORT_INFO& port);
    NTSTATUS CreateAndInsertDmaDescriptor(CHwDmaDescriptor& channel, const KELT_STREAM_FORMAT* format);
    NTSTATUS QueryLanes(const KELT_DATAPORT_INFO& port, KELT_LANE_LIST& lanes,
                        const char* step = "Kelt_GetDataPortControllerLanes") const;

    // kelt_dmaconnections. A map index of 0 looks in every map, and becomes that of the map found.
    NTSTATUS CreateAndInsertD2dDescriptor(const KELT_DATAPORT_INFO& source, uint32_t& mapIndex);
    NTSTATUS CreateAndInsertD2dDescriptor(const KELT_DATAPORT_INFO& sink, const KELT_AGG_CONNECTION_SIDE& source,
                                          uint32_t mapIndex);
    NTSTATUS GetSourceFunctionNumberOfDataPortInfo(const KELT_DATAPORT_INFO& sink,
                                                   const KELT_AGG_CONNECTION_SIDE*& source, uint32_t& mapIndex) const;
    NTSTATUS CheckIfSinkIsSame(const KELT_DATAPORT_INFO& existing, const KELT_DATAPORT_INFO& added,
                               uint32_t mapIndex) const;
    NTSTATUS CreateConnection(uint32_t link, const KELT_DATAPORT_INFO& firstPort, CD2dDmaDescriptor*& connection);
    NTSTATUS StartConnectionAtSource(const KELT_DATAPORT_INFO& source);
    NTSTATUS StartConnectionAtSink(const KELT_DATAPORT_INFO& sink, const KELT_AGG_CONNECTION_SIDE& source);
    NTSTATUS JoinAsAwaitedSource(CD2dDmaDescriptor& connection, const KELT_DATAPORT_INFO& source) const;
    NTSTATUS JoinAsFurtherSource(CD2dDmaDescriptor& connection, const KELT_DATAPORT_INFO& source) const;
    NTSTATUS JoinAsSink(CD2dDmaDescriptor& connection, const KELT_DATAPORT_INFO& sink) const;
    bool CarriesSource(const CD2dDmaDescriptor& connection, const KELT_AGG_CONNECTION_SIDE& source) const;
    void RemoveDormantDataPorts();

    CDmaHelper& m_Helper;
    PoolPtr<KELT_STREAM_FORMAT> m_pFormat;
    KELT_DMA_DIRECTION m_Direction = DmaDirection_Transmit;
    uint32_t m_LinkMask = 0; // of its memory ports

    // A bit for each channel: those that carry the event, and those that have interrupted since it was set.
    uint32_t m_RegisteredNotifications = 0;
    uint32_t m_PendingNotifications = 0;
};

// Guarded by the controller lock. What a buffer interrupt reads is also changed only under a spin
// lock, which is never held across a call into a manager.
class CDmaHelper {
public:
    explicit CDmaHelper(KELT_DEVICE_CONTEXT* device) : m_pKeltDevCtx(device) {}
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

    // For the streaming requests. A handle is only compared, never followed.
    CDmaContainer& InsertDmaContainer(PoolPtr<CDmaContainer> container);
    PoolPtr<CDmaContainer> RemoveDmaContainer(CDmaContainer& container);
    bool IsValidDmaContainer(const void* handle) const;
    void DumpDmaContainersList() const;

    // Takes a buffer, if there is one, from its stream. Each goes back to the parent once no ring names it.
    void RetireBuffer(PoolPtr<KELT_STREAM_BUFFER> buffer);

    // For the streams. The first form may share a channel that already serves the port; Share does
    // nothing else, and answers null where no channel of the endpoint serves it.
    CHwDmaDescriptor* ShareDmaDescriptor(uint8_t endpoint, const KELT_DATAPORT_INFO& port);
    CHwDmaDescriptor* AcquireDmaDescriptor(KELT_DMA_DIRECTION direction, uint8_t endpoint,
                                           const KELT_DATAPORT_INFO& port, bool wantSplitCapable);
    CHwDmaDescriptor* AcquireDmaDescriptor(KELT_DMA_DIRECTION direction, uint8_t endpoint,
                                           const KELT_DATAPORT_INFO& port, uint32_t descriptorId);
    void ReleaseDmaDescriptor(CHwDmaDescriptor& channel);
    KELT_DEVICE_CONTEXT& Device() const { return *m_pKeltDevCtx; }

    // Makes a change that a buffer interrupt could see. What it returns outlives the spin lock.
    template <typename Change>
    decltype(auto) Guarded(Change change)
    {
        const ScopedLock lock(m_Lock);
        return change();
    }

private:
    CHwDmaDescriptor* Take(CHwDmaDescriptor* channel, uint8_t endpoint, const KELT_DATAPORT_INFO& port);
    CHwDmaDescriptor* GetDmaDescriptor(uint32_t link, uint32_t descriptorId, KELT_DMA_DIRECTION direction) const;
    CDmaContainer* GetDmaContainer(const CHwDmaDescriptor& channel) const;
    bool IsNamedByARing(const KELT_STREAM_BUFFER& buffer) const;
    void DestroyDmaContainers();
    void DeleteChannels(uint32_t link);

    KELT_DEVICE_CONTEXT* const m_pKeltDevCtx;
    CSpinLock m_Lock;
    PoolList<CHwDmaDescriptor> m_HwDescriptors[kMaxLinks];
    PoolList<CDmaContainer> m_Containers;
    PoolList<KELT_STREAM_BUFFER> m_RetiredBuffers;
};
