// A stream from end to end: the requests of the streaming driver and of the class drivers in their
// order, and the verdict on what arrived.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

// The first sink and source ports of a peripheral that is configured no further.
inline constexpr uint8_t kSinkPort = 1;
inline constexpr uint8_t kSourcePort = 2;

struct Route {
    Codec* codec;
    uint8_t port;
    uint8_t channels = 0; // in a split stream: how many of the next channels are this port's
};

class Audio {
public:
    Audio(Machine& machine, KELT_DMA_DIRECTION direction, const callers::Format& format, std::vector<Route> routes,
          uint8_t endpoint = 0);

    // Each stops at its first failure.
    NTSTATUS Allocate();     // descriptors, buffer and event
    NTSTATUS PreparePorts(); // from here the class drivers hold their devices in D0
    NTSTATUS StartPorts(std::optional<uint32_t> commitId = {});
    NTSTATUS Run(); // all of the above, then enable and start

    // These go on after a failure, and give the first. Each undoes only what has been done.
    NTSTATUS StopPorts(std::optional<uint32_t> commitId = {});
    NTSTATUS DepreparePorts();
    NTSTATUS Close(); // stops, disables and gives everything back

    callers::Stream& Stream() const { return m_stream; }
    std::vector<KELT_DMA_DATAPORT_ENTRY> Entries() const;

    // What is wrong with the samples that have reached the far end, where each channel should have
    // at least so many; empty when nothing is.
    std::string Fault(size_t minimumSamples) const;

private:
    struct Port {
        Route route;
        uint8_t firstChannel; // of the stream
        bool held = false;
        bool prepared = false;
        bool started = false;

        uint32_t ChannelMask() const { return (1U << route.channels) - 1; }
        callers::ClassDriver& Driver() const { return route.codec->Driver(); }
    };

    const KELT_DMA_DIRECTION m_direction;
    const callers::Format m_format;
    const uint8_t m_endpoint;
    callers::Stream& m_stream;
    std::vector<Port> m_ports;
    bool m_allocated = false;
};

} // namespace sim
