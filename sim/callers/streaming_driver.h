// The streaming driver: each operation on a stream is one request on the controller's device.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "host/request.h"
#include "host/scheduler.h"
#include "kelt_legacystreaming.h"

namespace callers {

struct Format {
    uint32_t rate = 48000;
    uint8_t channels = 2;
    uint8_t bits = 16;
    uint32_t flags = 0;

    uint32_t ChannelMask() const { return (1U << channels) - 1; }
    uint32_t SampleBytes() const { return bits <= 16 ? 2 : 4; }
};

// A stream plays the ramp, of which its ring holds one period; or it records, half a ring at each
// notification.
class Stream {
public:
    Stream(host::Target& controller, uint8_t endpoint, KELT_DMA_DIRECTION direction, const Format& format);
    ~Stream();

    NTSTATUS Allocate(std::span<const KELT_DMA_DATAPORT_ENTRY> ports);
    NTSTATUS AllocateBuffer();
    NTSTATUS RegisterEvent();
    NTSTATUS Enable();
    NTSTATUS Start();

    NTSTATUS Stop();
    NTSTATUS Disable();
    NTSTATUS UnregisterEvent();
    NTSTATUS FreeBuffer();
    NTSTATUS Destroy();

    // The older requests: the first also enables, and the second also disables. Only the link, device
    // and port of an entry count, and all ports after the second are the last one's.
    NTSTATUS AllocateLegacy(std::span<const KELT_DMA_DATAPORT_ENTRY> ports);
    NTSTATUS DestroyLegacy();

    // The ring is gone with its device: it must not be read again.
    void ForgetRing() { m_ring = {}; }

    void* Handle() const { return m_response.DmaContainer; }
    const KELT_DMA_RESP_PARAMS& Response() const { return m_response; }
    const KELT_DMA_CONTEXT& LegacyContext() const { return m_legacyContext; }
    uint64_t Notifications() const { return m_notifications; }
    const std::vector<uint64_t>& Recorded(unsigned channel) const { return m_recorded.at(channel); }
    void ForgetRecorded();

private:
    NTSTATUS SendHandle(uint32_t code);
    void FillRing();
    void RecordHalfRing(uint64_t half);
    void AwaitNotifications();

    host::Target& m_controller;
    const uint8_t m_endpoint;
    const KELT_DMA_DIRECTION m_direction;
    const Format m_format;

    KELT_DMA_RESP_PARAMS m_response{};
    KELT_DMA_CONTEXT m_legacyContext{};
    std::span<uint8_t> m_ring;
    std::vector<std::vector<uint64_t>> m_recorded;
    uint64_t m_notifications = 0;

    KEVENT m_event;
    bool m_ending = false;
    std::optional<host::Thread> m_listener;
};

// It keeps every stream for as long as it lives itself, so that no event goes away under the bus
// driver whatever became of the request to unregister it.
class StreamingDriver {
public:
    explicit StreamingDriver(host::Target& controller) : m_controller(controller) {}

    Stream& NewStream(uint8_t endpoint, KELT_DMA_DIRECTION direction, const Format& format = {});

    // The bus driver ends all streams when its device is stopped or removed.
    void ForgetRings();

private:
    host::Target& m_controller;
    std::deque<Stream> m_streams;
};

} // namespace callers
