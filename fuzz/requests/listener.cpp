// Judging a playback stream.
#include "listener.h"

#include <algorithm>
#include <cstring>

#include "callers/ramp.h"
#include "host/verifier.h"

namespace fuzz {

namespace {

uint32_t SampleBytes(const KELT_STREAM_FORMAT& format)
{
    return callers::Format{.bits = format.m_nWordLength}.SampleBytes();
}

} // namespace

bool Listener::CanJudge(Rig& rig, const KELT_STREAM_FORMAT& format, std::span<const KELT_DMA_DATAPORT_ENTRY> ports)
{
    // The ports of a split stream are heard in order only while one channel serves them all.
    const bool isWhole = format.m_Flags == 0 || (format.m_Flags == kStreamSplitDma && ports.size() == 1);
    const bool allThere =
        std::ranges::all_of(ports, [&](const auto& port) { return rig.CodecAt(port.CID, port.PID) != nullptr; });
    return isWhole && allThere && format.m_nWordLength >= 8 && format.m_nWordLength <= 32;
}

uint32_t Listener::RingBytes(const KELT_STREAM_FORMAT& format)
{
    return callers::kRampPeriod * format.m_nChannels * SampleBytes(format);
}

Listener::Listener(Rig& rig, const KELT_STREAM_FORMAT& format, std::span<const KELT_DMA_DATAPORT_ENTRY> ports,
                   void* ring)
    : m_bits(format.m_nWordLength)
{
    const uint32_t bytes = SampleBytes(format);
    for (size_t i = 0; i < RingBytes(format) / bytes; ++i) {
        const uint64_t sample = callers::Ramp(i % format.m_nChannels, i / format.m_nChannels, m_bits)
                                << (bytes * 8 - m_bits);
        std::memcpy(static_cast<uint8_t*>(ring) + i * bytes, &sample, bytes);
    }
    for (const KELT_DMA_DATAPORT_ENTRY& port : ports) {
        const board::Peripheral& hardware = rig.CodecAt(port.CID, port.PID)->Hardware();
        for (unsigned channel = 0; channel < port.ChCount; ++channel) {
            m_channels.push_back({&hardware, port.DPNum, channel, hardware.Heard(port.DPNum, channel).size()});
        }
    }
}

void Listener::Judge() const
{
    for (const Channel& channel : m_channels) {
        const std::vector<uint64_t> all = channel.hardware->Heard(channel.port, channel.index);
        const std::span<const uint64_t> heard = std::span(all).subspan(channel.heardBefore);
        if (const auto at = callers::FindBreak(heard, channel.index, m_bits)) {
            host::Fail(host::Format("channel %u of port %u on link %u breaks at sample %zu of %zu", channel.index,
                                    channel.port, channel.hardware->LinkIndex(), *at, heard.size()));
        }
    }
}

} // namespace fuzz
