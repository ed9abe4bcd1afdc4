// Judges a playback stream by what its peripherals hear.
#pragma once

#include "rig.h"

namespace fuzz {

class Listener {
public:
    // Whether the ramp fits the format, and every port hears the ring's channels as they stand.
    static bool CanJudge(Rig& rig, const KELT_STREAM_FORMAT& format, std::span<const KELT_DMA_DATAPORT_ENTRY> ports);

    // Of a ring that holds one period of the ramp.
    static uint32_t RingBytes(const KELT_STREAM_FORMAT& format);

    // Fills the ring. What the ports have heard until now is passed over.
    Listener(Rig& rig, const KELT_STREAM_FORMAT& format, std::span<const KELT_DMA_DATAPORT_ENTRY> ports, void* ring);

    // Fails the run if a channel's ramp is broken.
    void Judge() const;

private:
    struct Channel {
        const board::Peripheral* hardware;
        unsigned port;
        unsigned index;
        size_t heardBefore;
    };

    std::vector<Channel> m_channels;
    unsigned m_bits;
};

} // namespace fuzz
