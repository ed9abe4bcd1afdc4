// The signal that streams carry here. A lost, doubled, shifted or misrouted sample breaks it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace callers {

inline constexpr uint32_t kRampPeriod = 256;

// Each endpoint has ramps of its own, so that one stream cannot pass for another.
constexpr unsigned RampOf(unsigned endpoint, unsigned channel)
{
    constexpr unsigned kRampsPerEndpoint = 16;
    return endpoint * kRampsPerEndpoint + channel;
}

// The low byte counts. The bits above it are noise that differs by ramp, so that a word of any
// length from 8 to 32 bits is used in full.
constexpr uint64_t Ramp(unsigned ramp, uint64_t index, unsigned bits)
{
    const uint64_t step = index % kRampPeriod;
    const uint64_t noise = (ramp * kRampPeriod + step + 1) * 0x9E3779B97F4A7C15 >> 40;
    return (noise * kRampPeriod + step) & ((uint64_t{1} << bits) - 1);
}

// The first sample that does not continue the ramp, which may be joined anywhere.
constexpr std::optional<size_t> FindBreak(std::span<const uint64_t> samples, unsigned ramp, unsigned bits)
{
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != Ramp(ramp, samples[0] + i, bits)) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace callers
