// The streaming driver.
#include "callers/streaming_driver.h"

#include <cstring>

#include "callers/ramp.h"
#include "callers/record.h"
#include "kelt_ioctls.h"

namespace callers {

namespace {

// A sample lies at the top of its bytes in the ring.
unsigned Padding(const Format& format)
{
    // For 24 bits a sample takes 4 bytes, so the padding is 32 - 24 = 8 bits; for 16 bits it is 16
    // - 16 = 0. FillRing shifts left by this and RecordHalfRing shifts back.
    return format.SampleBytes() * 8 - format.bits;
}

} // namespace

Stream::Stream(host::Target& controller, uint8_t endpoint, KELT_DMA_DIRECTION direction, const Format& format)
    : m_controller(controller),
      m_endpoint(endpoint),
      m_direction(direction),
      m_format(format),
      m_recorded(format.channels)
{
    // A synchronization event resets itself when it releases a wait, so one signal gives one pass
    // of the loop in AwaitNotifications.
    KeInitializeEvent(&m_event, SynchronizationEvent, false);
}

Stream::~Stream()
{
    // The flag must be set before the event: the listener wakes, sees it and leaves without
    // touching the ring. As the last member, m_listener is destroyed first, while the event and
    // the flag that it uses still exist.
    m_ending = true;
    KeSetEvent(&m_event, IO_NO_INCREMENT, false);
}

NTSTATUS Stream::Allocate(std::span<const KELT_DMA_DATAPORT_ENTRY> ports)
{
    Record<KELT_DMA_CONFIG, KELT_DMA_DATAPORT_ENTRY> config(offsetof(KELT_DMA_CONFIG, DataPorts), ports);
    config->Size = config.Size();
    config->Version = kStreamingRecordVersion;
    config->EndpointId = m_endpoint;
    config->Direction = m_direction;
    config->StreamFormat = {.m_nSampleRate = m_format.rate,
                            .m_nChannels = m_format.channels,
                            .m_nValidChannels = m_format.channels,
                            .m_nWordLength = m_format.bits,
                            .m_ChannelMask = m_format.ChannelMask(),
                            .m_Flags = m_format.flags};
    config->DataPortCount = static_cast<uint8_t>(ports.size());

    KELT_DMA_RESP_PARAMS response{sizeof(response), kStreamingRecordVersion};
    const NTSTATUS status =
        m_controller.DeviceControl(IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTORS, config.Input(), Out(response))
            .status;
    // A failed request leaves the earlier response in place, so Handle() is null until a first
    // allocation succeeds.
    if (NT_SUCCESS(status)) {
        m_response = response;
    }
    return status;
}

NTSTATUS Stream::AllocateBuffer()
{
    // This is one ramp period for every channel: 256 * 2 * 2 = 1024 bytes for 16-bit stereo.
    // Played round and round, the ring then continues the ramp without a break.
    const uint32_t bytes = kRampPeriod * m_format.channels * m_format.SampleBytes();
    const KELT_DMA_BUFFER request{sizeof(request), kStreamingRecordVersion, Handle(), 0, bytes};
    KELT_DMA_BUFFER_INFO info{sizeof(info), kStreamingRecordVersion};
    const NTSTATUS status =
        m_controller.DeviceControl(IOCTL_QOR_SDW_ALLOC_CONTROLLER_DMA_BUFFER, In(request), Out(info)).status;
    if (NT_SUCCESS(status)) {
        // The ring takes the length that the driver reports, which need not be the length asked
        // for.
        m_ring = {static_cast<uint8_t*>(info.pMdl->MappedSystemVa), info.BufferSize};
        // The count's parity chooses the half to record, so a new ring has to start from zero.
        m_notifications = 0;
        if (m_direction == DmaDirection_Transmit) {
            FillRing();
        }
    }
    return status;
}

NTSTATUS Stream::RegisterEvent()
{
    // The listener is started before the event is registered, so a thread is there for the first
    // notification. UnregisterEvent leaves it waiting, and a later registration uses it again.
    if (!m_listener) {
        m_listener.emplace("streaming driver", [this] { AwaitNotifications(); });
    }
    const KELT_NOTIFICATION_EVENT_PARAMS request{sizeof(request), kStreamingRecordVersion, Handle(), 0, &m_event};
    return m_controller.DeviceControl(IOCTL_QOR_SDW_REGISTER_BUFFER_NOTIFICATION_EVENT, In(request)).status;
}

NTSTATUS Stream::SendHandle(uint32_t code)
{
    // The handle itself is passed as the input pointer, not the address of a variable that holds
    // it, and the length is that of a pointer.
    return m_controller.DeviceControl(code, {Handle(), sizeof(void*)}).status;
}

NTSTATUS Stream::Enable()
{
    return SendHandle(IOCTL_QOR_SDW_ENABLE_CONTROLLER_DMA_DESCRIPTORS);
}

NTSTATUS Stream::Start()
{
    return SendHandle(IOCTL_QOR_SDW_START_CONTROLLER_DMA);
}

NTSTATUS Stream::Stop()
{
    return SendHandle(IOCTL_QOR_SDW_STOP_CONTROLLER_DMA);
}

NTSTATUS Stream::Disable()
{
    return SendHandle(IOCTL_QOR_SDW_DISABLE_CONTROLLER_DMA_DESCRIPTORS);
}

NTSTATUS Stream::UnregisterEvent()
{
    return SendHandle(IOCTL_QOR_SDW_UNREGISTER_BUFFER_NOTIFICATION_EVENT);
}

NTSTATUS Stream::FreeBuffer()
{
    // The ring is dropped before the request that frees its memory. A notification handled after
    // that finds an empty ring: it is counted, but records nothing.
    ForgetRing();
    return SendHandle(IOCTL_QOR_SDW_FREE_CONTROLLER_DMA_BUFFER);
}

NTSTATUS Stream::Destroy()
{
    ForgetRing();
    return SendHandle(IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTORS);
}

NTSTATUS Stream::AllocateLegacy(std::span<const KELT_DMA_DATAPORT_ENTRY> ports)
{
    std::vector<KELT_DMA_PERIPHERAL_ENTRY> peripherals;
    // There is one peripheral entry for each port, so a peripheral with two ports is listed twice.
    for (const KELT_DMA_DATAPORT_ENTRY& port : ports) {
        peripherals.push_back({port.CID, port.LID, port.PID});
    }
    Record<KELT_DMA_CONFIG_PARAMS, KELT_DMA_PERIPHERAL_ENTRY> config(offsetof(KELT_DMA_CONFIG_PARAMS, Peripherals),
                                                                     peripherals);
    config->Size = config.Size();
    config->EndpointId = m_endpoint;
    for (const KELT_DMA_DATAPORT_ENTRY& port : ports) {
        // The Record is zero-filled, so the count starts at zero. If the array has room for two,
        // ports 1, 2, 3 and 4 give the list 1, 2 and the default 4, because the default is
        // overwritten on each pass.
        if (config->DataPortNumberCount < std::size(config->DataPortNumbers)) {
            config->DataPortNumbers[config->DataPortNumberCount++] = port.DPNum;
        }
        config->DefaultDataPortNumber = port.DPNum;
    }
    config->Direction = m_direction;
    config->SampleRate = m_format.rate;
    config->Channels = m_format.channels;
    config->ValidChannels = m_format.channels;
    config->WordLength = m_format.bits;
    config->ChannelMask = static_cast<uint8_t>(m_format.ChannelMask());
    config->Flags = m_format.flags;
    config->PeripheralCount = static_cast<uint8_t>(ports.size());

    KELT_DMA_CONTEXT context{};
    const NTSTATUS status =
        m_controller.DeviceControl(IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTOR, config.Input(), Out(context))
            .status;
    if (NT_SUCCESS(status)) {
        m_legacyContext = context;
        // With the container stored here, Handle() and the requests built on it work as after
        // Allocate. DestroyLegacy needs the whole context, which is why that is kept too.
        m_response.DmaContainer = context.DmaContainer;
    }
    return status;
}

NTSTATUS Stream::DestroyLegacy()
{
    ForgetRing();
    return m_controller.DeviceControl(IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTOR, In(m_legacyContext)).status;
}

void Stream::ForgetRecorded()
{
    for (std::vector<uint64_t>& channel : m_recorded) {
        channel.clear();
    }
}

void Stream::FillRing()
{
    const uint32_t sampleBytes = m_format.SampleBytes();
    for (size_t i = 0; i < m_ring.size() / sampleBytes; ++i) {
        // Samples are interleaved by channel. In 16-bit stereo, i = 5 is channel 1 at ramp index
        // 2, and lies at byte 10.
        const unsigned ramp = RampOf(m_endpoint, i % m_format.channels);
        const uint64_t sample = Ramp(ramp, i / m_format.channels, m_format.bits) << Padding(m_format);
        // Only the low bytes of the 64-bit word are copied, which relies on little-endian order.
        std::memcpy(&m_ring[i * sampleBytes], &sample, sampleBytes);
    }
}

void Stream::RecordHalfRing(uint64_t half)
{
    const uint32_t sampleBytes = m_format.SampleBytes();
    // Half 0 is the first and half 1 the second: in a ring of 1024 bytes, half 1 is bytes 512 to
    // 1023.
    const std::span<const uint8_t> bytes = m_ring.subspan(half * m_ring.size() / 2, m_ring.size() / 2);
    for (size_t i = 0; i < bytes.size() / sampleBytes; ++i) {
        // The copy fills only the low 2 or 4 bytes, so the rest must be zero beforehand.
        uint64_t sample = 0;
        std::memcpy(&sample, &bytes[i * sampleBytes], sampleBytes);
        m_recorded[i % m_format.channels].push_back(sample >> Padding(m_format));
    }
}

void Stream::AwaitNotifications()
{
    // Without a timeout the wait lasts until a signal comes. The destructor's signal ends the loop
    // through m_ending and is not counted as a notification.
    while (KeWaitForSingleObject(&m_event, Executive, KernelMode, false, nullptr) == STATUS_SUCCESS && !m_ending) {
        if (m_direction == DmaDirection_Receive) {
            // The count is still that of the earlier notifications: the first one sees 0 and
            // records half 0, the second sees 1 and records half 1, the third half 0 again.
            RecordHalfRing(m_notifications % 2);
        }
        // A notification is counted only after its half has been recorded.
        ++m_notifications;
    }
}

Stream& StreamingDriver::NewStream(uint8_t endpoint, KELT_DMA_DIRECTION direction, const Format& format)
{
    // A deque does not move its elements when it grows at the end. References given out earlier
    // stay valid, and so do the event addresses that streams have registered.
    return m_streams.emplace_back(m_controller, endpoint, direction, format);
}

void StreamingDriver::ForgetRings()
{
    // This sends no request; it only drops each stream's view of its ring.
    for (Stream& stream : m_streams) {
        stream.ForgetRing();
    }
}

} // namespace callers
