// A manager's DMA channel: one ring in memory, and the port, or parts of a port, that it feeds.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "board/lag.h"
#include "board/registers.h"
#include "board/wire.h"

namespace board {

class Manager;

class StreamDma {
public:
    StreamDma(Manager& manager, const DmaMap& map);

    // Acts on the registers as they are now.
    void Refresh();

    // When its next watermark is reached or its enable status changes; kNever while it stands still.
    Duration NextChange() const;

    DmaChannel Describe() const;
    const std::string& Name() const { return m_name; }
    bool IsEnabled() const;
    bool Uses(uint32_t address, uint32_t bytes) const;
    bool SharesFifoWith(const StreamDma& other) const;

private:
    // A frame of the ring holds the channels of each running part in turn.
    class Part final : public Port {
    public:
        Part(StreamDma& dma, size_t index);

        bool MovesAlone() const override { return true; }

        unsigned firstChannel = 0;
        uint64_t samplesAhead = 0; // of the slowest part

    private:
        void Fetch(std::span<Sample> words) override;
        void Complete(std::span<const Sample> words, bool driven) override;

        template <class Visit>
        void ForEachWord(Visit visit) const;

        StreamDma& m_dma;
    };

    Duration NextWatermark() const;
    void ArrangeParts();
    void Advance();
    uint32_t FrameBytes() const { return m_channels * m_sampleBytes; }

    Manager& m_manager;
    RegisterFile& m_registers;
    const DmaMap& m_map;
    const std::string m_name;
    std::deque<Part> m_parts;
    LaggingStatus m_enableStatus;

    uint32_t m_ringAddress = 0;
    uint32_t m_ringBytes = 0;
    uint64_t m_bytesMoved = 0;
    unsigned m_channels = 0;
    unsigned m_sampleBytes = 0;
};

} // namespace board
