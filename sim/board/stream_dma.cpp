// Moves samples between a ring and the wire, and interrupts at every watermark.
#include "board/stream_dma.h"

#include <algorithm>

#include "board/manager.h"
#include "host/verifier.h"

namespace board {

namespace {

// So that the ring's memory is never far behind.
constexpr Duration kLongestBatch = std::chrono::milliseconds(1);

// A word of up to 16 bits takes two bytes in the ring and a longer one four, so a 24-bit sample
// fills 4 bytes.
unsigned SampleBytes(unsigned wordLength)
{
    return wordLength <= 16 ? 2 : 4;
}

// Keeps the most significant bits in place.
Sample Resize(Sample word, unsigned fromBits, unsigned toBits)
{
    // A 24-bit word comes out of a 4-byte container by a right shift of 8, and goes back by a left
    // shift of 8 that leaves the lowest byte zero.
    return fromBits > toBits ? word >> (fromBits - toBits) : word << (toBits - fromBits);
}

// Walks a ring by the byte, since its size need not be a multiple of anything.
class RingCursor {
public:
    // The position is a running total, reduced to an index here, so the ring must not be empty.
    RingCursor(std::span<uint8_t> ring, uint64_t position) : m_ring(ring), m_index(position % ring.size()) {}

    Sample Read(unsigned bytes)
    {
        Sample value = 0;
        for (unsigned byte = 0; byte < bytes; ++byte) {
            // The lowest byte comes first: 0x34 then 0x12 read as 0x1234.
            value |= Sample{Next()} << 8 * byte;
        }
        return value;
    }

    void Write(unsigned bytes, Sample value)
    {
        for (unsigned byte = 0; byte < bytes; ++byte) {
            Next() = static_cast<uint8_t>(value >> 8 * byte);
        }
    }

private:
    uint8_t& Next()
    {
        uint8_t& byte = m_ring[m_index];
        // Wrapping at every byte lets one sample straddle the end of the ring.
        m_index = m_index + 1 == m_ring.size() ? 0 : m_index + 1;
        return byte;
    }

    std::span<uint8_t> m_ring;
    size_t m_index;
};

} // namespace

StreamDma::Part::Part(StreamDma& dma, size_t index)
    : Port(host::Format("part %zu of %s", index, dma.m_name.c_str()), dma.m_map.direction == Direction::Transmit),
      m_dma(dma)
{
}

// Visits one block group in wire order, sample by sample and channel by channel. The part must
// have a running layout.
template <class Visit>
void StreamDma::Part::ForEachWord(Visit visit) const
{
    const Layout& layout = *RunningLayout();
    const std::span<uint8_t> ring =
        m_dma.m_manager.Parent().Dma(m_dma.m_ringAddress, m_dma.m_ringBytes, m_dma.m_name.c_str());
    size_t word = 0;
    for (unsigned sample = 0; sample < layout.blockGroup; ++sample) {
        // With 80 bytes moved, a lead of 1 sample, frames of 8 bytes and a first channel of 2 at 2
        // bytes each, sample 0 starts at 80 + 8 + 4 = 92.
        RingCursor cursor(ring, m_dma.m_bytesMoved + (samplesAhead + sample) * m_dma.FrameBytes() +
                                    uint64_t{firstChannel} * m_dma.m_sampleBytes);
        // Each pass clears the lowest set bit, so a mask of 0b101 gives two visits. Channels lie
        // packed in the ring, with no gap for those left out.
        for (unsigned rest = layout.channels; rest != 0; rest &= rest - 1) {
            visit(word++, cursor, m_dma.m_sampleBytes);
        }
    }
}

void StreamDma::Part::Fetch(std::span<Sample> words)
{
    ForEachWord([&](size_t word, RingCursor& cursor, unsigned bytes) {
        words[word] = Resize(cursor.Read(bytes), 8 * bytes, RunningLayout()->wordLength);
    });
}

void StreamDma::Part::Complete(std::span<const Sample> words, bool)
{
    if (!IsSource()) {
        ForEachWord([&](size_t word, RingCursor& cursor, unsigned bytes) {
            cursor.Write(bytes, Resize(words[word], RunningLayout()->wordLength, 8 * bytes));
        });
    }
    // This follows the writes, which find their place from the old lead, and precedes Advance,
    // which compares the new one.
    samplesAhead += RunningLayout()->blockGroup;
    m_dma.Advance();
}

StreamDma::StreamDma(Manager& manager, const DmaMap& map)
    : m_manager(manager),
      m_registers(manager.Registers()),
      m_map(map),
      m_name(host::Format("%s channel %u of link %u", map.direction == Direction::Transmit ? "transmit" : "receive",
                          map.id, manager.Index()))
{
}

bool StreamDma::IsEnabled() const
{
    // Clearing the enable bit stops the channel at once, even while the status still lags behind
    // it.
    return m_registers.Get(m_map.enable) != 0 && m_registers.Get(m_map.enableStatus) != 0 && m_manager.IsEnabled();
}

void StreamDma::Refresh()
{
    // While stuck, the status register keeps its last value.
    if (!m_manager.IsStuck(Stuck::PortEnableStatus)) {
        m_registers.Set(m_map.enableStatus, m_enableStatus.Follow(m_registers.Get(m_map.enable) != 0,
                                                                  m_manager.Timing().enableStatusLag));
    }

    // Most channels are never used, and get no parts.
    const bool enabled = IsEnabled();
    // Parts, once made, are kept through a stop, and a deque does not move them as it grows at its
    // end.
    while (enabled && m_parts.size() < m_map.parts.size()) {
        m_parts.emplace_back(*this, m_parts.size());
    }
    for (size_t index = 0; index < m_parts.size(); ++index) {
        m_manager.Wiring().Run(m_parts[index], enabled ? m_manager.LiveLayout(m_map.parts[index]) : std::nullopt);
    }
    ArrangeParts();

    // A stop keeps the position, and another ring begins at its start.
    const uint32_t address = m_registers.Get(m_map.ringAddress);
    // Transfers, Describe and Uses work from the copies kept below, so a new ring counts only from
    // the next Refresh.
    const uint32_t bytes = m_registers.Get(m_map.ringBytes);
    if (address != m_ringAddress || bytes != m_ringBytes) {
        m_ringAddress = address;
        m_ringBytes = bytes;
        m_bytesMoved = 0;
    }
}

// Lays the running parts side by side in the frame: two parts of 2 channels start at channels 0
// and 2. It reads the running layouts, so it comes after Run.
void StreamDma::ArrangeParts()
{
    unsigned channels = 0;
    for (Part& part : m_parts) {
        if (const std::optional<Layout>& layout = part.RunningLayout()) {
            part.firstChannel = channels;
            channels += layout->ChannelCount();
            m_sampleBytes = SampleBytes(layout->wordLength);
        }
    }
    // Leads counted in frames of another size mean nothing, so all parts start level again.
    if (channels != m_channels) {
        m_channels = channels;
        for (Part& part : m_parts) {
            part.samplesAhead = 0;
        }
    }
}

// The ring moves on as far as every part has come.
void StreamDma::Advance()
{
    uint64_t samples = UINT64_MAX;
    for (const Part& part : m_parts) {
        // A stopped part must not hold the ring back. Leads of 4 and 2 move it by 2 and leave 2
        // and 0.
        samples = part.RunningLayout() ? std::min(samples, part.samplesAhead) : samples;
    }
    for (Part& part : m_parts) {
        // A stopped part may have a smaller lead than the step, and the inner minimum keeps it
        // from wrapping below zero.
        part.samplesAhead -= std::min(samples, part.samplesAhead);
    }

    const uint64_t before = m_bytesMoved;
    m_bytesMoved += samples * FrameBytes();
    const uint32_t watermark = m_registers.Get(m_map.watermark);
    // Going from 960 to 1056 bytes with a watermark of 1000 changes the quotient from 0 to 1 and
    // interrupts. Several watermarks passed in one step raise one interrupt.
    if (watermark != 0 && before / watermark != m_bytesMoved / watermark) {
        m_manager.Interrupt(m_map.interrupt);
    }
}

Duration StreamDma::NextChange() const
{
    return std::min(m_enableStatus.NextChange(), NextWatermark());
}

Duration StreamDma::NextWatermark() const
{
    // No channels would also mean a frame of zero bytes, by which the code below divides.
    if (m_channels == 0 || !m_manager.IsClockRunning()) {
        return kNever;
    }
    const Duration batchEnd = host::Now() + kLongestBatch;
    const uint32_t watermark = m_registers.Get(m_map.watermark);
    if (watermark == 0) {
        return batchEnd;
    }

    // More than a batch away is as good as any distance, and keeps the arithmetic small.
    constexpr uint64_t kFarAway = 1 << 16;
    // A watermark may fall inside a frame: 40 bytes left in frames of 16 need 3 samples. Exactly
    // on a watermark, the next is a whole one away.
    const uint64_t samples = std::min(kFarAway, DivideRoundingUp(watermark - m_bytesMoved % watermark, FrameBytes()));

    uint64_t slot = 0;
    for (const Part& part : m_parts) {
        if (const std::optional<Layout>& layout = part.RunningLayout(); layout && part.samplesAhead < samples) {
            // A part that lacks 9 samples with a block group of 4 needs 3 more windows. The latest
            // part decides, since Advance moves only as far as the slowest.
            const uint64_t windows = DivideRoundingUp(samples - part.samplesAhead, layout->blockGroup);
            slot = std::max(slot, part.WindowStart() + windows * layout->interval);
        }
    }
    return slot == 0 ? batchEnd : std::min(batchEnd, RoundUp(m_manager.Wiring().TimeOfSlot(slot)));
}

DmaChannel StreamDma::Describe() const
{
    return {.id = m_map.id,
            .direction = m_map.direction,
            .ringAddress = m_ringAddress,
            .ringBytes = m_ringBytes,
            .enabled = IsEnabled(),
            .running = m_channels != 0,
            .bytesMoved = m_bytesMoved};
}

bool StreamDma::Uses(uint32_t address, uint32_t bytes) const
{
    // A disabled channel claims no memory, whatever ring it last had.
    return IsEnabled() && Overlap(address, bytes, m_ringAddress, m_ringBytes);
}

bool StreamDma::SharesFifoWith(const StreamDma& other) const
{
    return Overlap(m_registers.Get(m_map.fifoAddress), m_registers.Get(m_map.fifoBytes),
                   m_registers.Get(other.m_map.fifoAddress), m_registers.Get(other.m_map.fifoBytes));
}

} // namespace board
