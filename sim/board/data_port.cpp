// The DPn registers, and the samples that a peripheral sends and hears.
#include "board/data_port.h"

#include "board/registers.h"

namespace board {

namespace {

constexpr uint8_t kIntStat = 0x00;
constexpr uint8_t kIntMask = 0x01;
constexpr uint8_t kPortCtrl = 0x02;
constexpr uint8_t kBlockCtrl1 = 0x03;
constexpr uint8_t kPrepareStatus = 0x04;
constexpr uint8_t kPrepareCtrl = 0x05;

// Bank 0's.
constexpr uint8_t kChannelEn = 0x20;
constexpr uint8_t kBlockCtrl2 = 0x21;
constexpr uint8_t kSampleCtrl1 = 0x22;
constexpr uint8_t kSampleCtrl2 = 0x23;
constexpr uint8_t kOffsetCtrl1 = 0x24;
constexpr uint8_t kOffsetCtrl2 = 0x25;
constexpr uint8_t kHCtrl = 0x26;
constexpr uint8_t kBlockCtrl3 = 0x27;
constexpr uint8_t kLaneCtrl = 0x28;
// Bank 1's copy of a banked register lies this much higher: its channel enable is at 0x20 + 0x10 =
// 0x30.
constexpr unsigned kBankStride = 0x10;

constexpr Bits kWordLength{5, 0};
constexpr Bits kBlockGroup{1, 0};
constexpr Bits kHStart{7, 4};
constexpr Bits kHStop{3, 0};
constexpr Bits kPackedByChannel{0, 0};
constexpr Bits kLane{2, 0};

// A channel keeps its first 1,048,576 samples and drops later ones until ForgetHeard empties it,
// which bounds the memory of a long run.
constexpr size_t kMaxSamplesHeard = size_t{1} << 20;

// The two registers without banks count whichever bank is live; with bank 1 live, so do 0x31 to
// 0x38. The channel enable is left out, so enabling channels does not unsettle a port.
bool IsLiveTransport(uint8_t offset, unsigned liveBank)
{
    const unsigned bankOffset = liveBank * kBankStride;
    return offset == kPortCtrl || offset == kBlockCtrl1 ||
           (offset >= kBlockCtrl2 + bankOffset && offset <= kLaneCtrl + bankOffset);
}

} // namespace

DataPort::DataPort(std::string name, bool isSource, const PeripheralConfig& config)
    : Port(std::move(name), isSource), m_config(config)
{
}

uint8_t DataPort::Read(uint8_t offset) const
{
    switch (offset) {
    case kIntStat:
        return m_interruptStatus;
    case kPrepareStatus:
        // A bit reads 1 while its channel is still changing either way: with 0x01 prepared,
        // writing 0x03 reads 0x02 until the time is over, then 0.
        return IsPreparing() ? m_preparedBefore ^ m_registers[kPrepareCtrl] : 0;
    default:
        return m_registers[offset];
    }
}

bool DataPort::Write(uint8_t offset, uint8_t value, unsigned liveBank)
{
    if (offset == kIntStat) {
        // Writing 1 clears a status bit, and writing 0 leaves it.
        m_interruptStatus &= static_cast<uint8_t>(~value);
    } else if (offset == kPrepareCtrl) {
        Prepare(value);
    } else {
        // Compared before the store replaces the old value; writing the same value again disturbs
        // nothing.
        const bool changesLiveTransport =
            m_registers[offset] != value && IsLiveTransport(offset, liveBank) && HasChannels(liveBank);
        m_registers[offset] = value;
        m_unsettled = m_unsettled || changesLiveTransport;
        return changesLiveTransport;
    }
    return false;
}

void DataPort::ResetRegisters()
{
    m_registers = {};
    m_preparedAt = {};
    m_unsettled = false;
}

bool DataPort::IsAlerting() const
{
    return (m_interruptStatus & m_registers[kIntMask]) != 0;
}

uint8_t DataPort::InBank(unsigned bank, uint8_t offset) const
{
    return m_registers[offset + bank * kBankStride];
}

// A channel given up drops out at once, and a new one counts when the time is over: going from
// 0x03 to 0x06 leaves 0x02 meanwhile.
uint8_t DataPort::PreparedChannels() const
{
    return IsPreparing() ? m_preparedBefore & m_registers[kPrepareCtrl] : m_registers[kPrepareCtrl];
}

void DataPort::Prepare(uint8_t channels)
{
    // Taken first, as it depends on the register and the deadline that the next two lines replace.
    // A prepare that interrupts another restarts the whole time, and channels still unfinished
    // count as unprepared.
    m_preparedBefore = PreparedChannels();
    m_registers[kPrepareCtrl] = channels;
    // A zero deadline has already passed, so the channels count as prepared at once.
    m_preparedAt = m_config.needsChannelPrepare ? TimeAfter(m_config.channelPrepareTime) : Duration{};
    if (channels != 0) {
        m_unsettled = false;
    }
}

bool DataPort::HasChannels(unsigned bank) const
{
    return InBank(bank, kChannelEn) != 0;
}

bool DataPort::IsReady(unsigned bank) const
{
    // Every channel enabled in the bank must be prepared: 0x03 enabled with 0x01 prepared leaves
    // 0x02, so the port is not ready.
    const bool prepared = !m_config.needsChannelPrepare || (InBank(bank, kChannelEn) & ~PreparedChannels()) == 0;
    return prepared && !m_unsettled;
}

std::optional<Layout> DataPort::LayoutIn(unsigned bank, const Lanes& lanes) const
{
    const auto byte = [&](uint8_t offset) -> unsigned { return InBank(bank, offset); };

    // The field has three bits, so the index stays within the eight lanes.
    Lane* const lane = lanes[kLane.Of(byte(kLaneCtrl))];
    if (!HasChannels(bank) || lane == nullptr || kPackedByChannel.Of(byte(kBlockCtrl3)) != 0) {
        return std::nullopt;
    }
    // Word length, block group and interval are held less one: sample registers of 0x01 and 0xFF
    // give 0x1FF + 1 = 512. The offset is held as it is.
    return Layout{.lane = lane,
                  .wordLength = kWordLength.Of(m_registers[kBlockCtrl1]) + 1,
                  .channels = byte(kChannelEn),
                  .blockGroup = kBlockGroup.Of(byte(kBlockCtrl2)) + 1,
                  .interval = (byte(kSampleCtrl2) << 8 | byte(kSampleCtrl1)) + 1,
                  .offset = byte(kOffsetCtrl2) << 8 | byte(kOffsetCtrl1),
                  .firstColumn = kHStart.Of(byte(kHCtrl)),
                  .lastColumn = kHStop.Of(byte(kHCtrl))};
}

void DataPort::Feed(SampleSource source)
{
    m_source = std::move(source);
    m_samplesSent = 0;
}

// Words go sample by sample, and within each by rising channel: channels 0x05 with a block group
// of 2 give sample 0 of channels 0 and 2, then sample 1 of both. It needs a running layout, which
// it does not check for.
template <class Visit>
void DataPort::ForEachWord(Visit visit) const
{
    const Layout& layout = *RunningLayout();
    size_t word = 0;
    for (unsigned sample = 0; sample < layout.blockGroup; ++sample) {
        for (unsigned rest = layout.channels; rest != 0; rest &= rest - 1) {
            visit(word++, sample, static_cast<unsigned>(std::countr_zero(rest)));
        }
    }
}

// Without a source the words stay as they were passed in. The sample count moves on in Complete
// and not here.
void DataPort::Fetch(std::span<Sample> words)
{
    if (m_source) {
        ForEachWord([&](size_t word, unsigned sample, unsigned channel) {
            words[word] = m_source(channel, m_samplesSent + sample);
        });
    }
}

void DataPort::Complete(std::span<const Sample> words, bool driven)
{
    if (IsSource()) {
        // A source moves on by a whole block group even if its words were not driven.
        m_samplesSent += RunningLayout()->blockGroup;
    } else if (driven) {
        ForEachWord([&](size_t word, unsigned, unsigned channel) {
            if (m_heard[channel].size() < kMaxSamplesHeard) {
                m_heard[channel].push_back(words[word]);
            }
        });
    }
}

} // namespace board
