// Bulk transfers, by the frame.
#include "board/bulk_port.h"

#include <algorithm>
#include <utility>

#include "board/manager.h"
#include "host/verifier.h"

namespace board {

namespace {

// Each frame also holds a header, a footer and their checks.
constexpr unsigned kOverheadBytes = 10;

constexpr Bits kPeripheralAddress{30, 0};

} // namespace

BulkPort::BulkPort(Manager& manager, const BulkMap& map)
    : Port(host::Format("the bulk port of link %u", manager.Index()), true),
      m_manager(manager),
      m_registers(manager.Registers()),
      m_map(map)
{
}

PeripheralModel* BulkPort::Target() const
{
    const std::vector<PeripheralModel*> reached = m_manager.Reached(m_registers.Get(m_map.device));
    return reached.empty() ? nullptr : reached.front();
}

void BulkPort::Refresh()
{
    ReportEndIfDue();
    // It works only while both its enable and its status read 1. A stuck status keeps its value, but the lag goes on
    // underneath.
    const bool enabled = m_registers.Get(m_map.enable) != 0;
    const bool status = m_enableStatus.Follow(enabled, m_manager.Timing().enableStatusLag);
    if (!m_manager.IsStuck(Stuck::BulkEnableStatus)) {
        m_registers.Set(m_map.enableStatus, status);
    }
    const bool running = m_registers.Get(m_map.enableStatus) != 0 && m_manager.IsEnabled();
    if (!enabled || !running) {
        if (m_state == State::Moving) {
            m_transfers.push_back(m_transfer);
        }
        // A run that goes on has had its transfer, even one cut short.
        if (!running || m_manager.BoardConfig().bulkRunEnd == BulkRunEnd::AtEnableBit) {
            m_state = State::Disabled;
        } else if (m_state == State::Moving) {
            m_state = State::Finished;
        }
        m_startsAt.reset();
    } else if (m_state == State::Moving) {
        Move();
    } else if (m_state != State::Finished) {
        m_state = State::Waiting;
        if (const PeripheralModel* target = Target();
            m_startsAt || (target != nullptr && target->IsBulkPortEnabled())) {
            StartAtFrameBoundary();
        }
    }
    m_manager.Wiring().Run(*this, m_state == State::Moving ? Columns() : std::nullopt);
    ShowBusy();
}

void BulkPort::ShowBusy()
{
    m_registers.Set(m_map.busy, m_state == State::Moving);
}

void BulkPort::BankSwitched()
{
    if (m_state == State::Waiting && Target() == nullptr) {
        StartAtFrameBoundary();
    }
}

// Once it is due, it starts whatever has become of its target meanwhile.
void BulkPort::StartAtFrameBoundary()
{
    if (!m_startsAt) {
        const Handshakes& timing = m_manager.Timing();
        m_startsAt = timing.bulkStartFrames == 0
                         ? m_manager.NextFrameBoundary()
                         : m_manager.EndOfFrames(timing.bulkStartFrames + (timing.startAtFrameBoundary ? 1 : 0));
    }
    if (host::Now() >= *m_startsAt) {
        m_startsAt.reset();
        Start();
    }
}

void BulkPort::Start()
{
    m_state = State::Moving;
    m_firstFrame = m_manager.Wiring().Frames();
    m_buffer = m_registers.Get(m_map.bufferAddress);
    m_transfer = {.device = m_registers.Get(m_map.device),
                  .write = m_registers.Get(m_map.write) != 0,
                  .address = m_registers.Get(m_map.firstAddress),
                  .bytes = m_registers.Get(m_map.bytes),
                  .bytesPerFrame = m_registers.Get(m_map.bytesPerFrame)};
    m_reasonLag = {};
    m_strike.reset();
    if (m_faults.Strikes()) {
        m_reasonLag = m_faultLag;
        m_strike = {
            .error = m_fault, .frame = FrameOfStrike(), .afterItsBytes = m_faultPlace == BulkStrike::AfterTheLastByte};
    }
    m_registers.Set(m_map.bytesMoved, 0);
    Move();
}

bool BulkPort::EndsAgree(const PeripheralModel& target) const
{
    const std::optional<Layout> layout = m_manager.LiveLayout(m_map.transport);
    if (!layout || layout != target.BulkLayout()) {
        return false;
    }

    // Each window must hold its word, and each frame its bytes.
    const Bus& bus = m_manager.Wiring();
    const std::optional<Layout> columns = Columns();
    const unsigned windowBits = columns ? layout->interval / bus.Shape().columns * columns->wordLength : 0;
    const unsigned frameBytes = bus.FrameSlots() / layout->interval * layout->wordLength / 8;
    return windowBits >= layout->offset + layout->wordLength && m_transfer.bytesPerFrame != 0 &&
           frameBytes >= m_transfer.bytesPerFrame + kOverheadBytes;
}

bool BulkPort::IsBehind() const
{
    return m_state == State::Moving && !IsOver() && m_manager.Wiring().Frames() != m_firstFrame + m_transfer.frames;
}

bool BulkPort::IsOver() const
{
    return m_transfer.frames != 0 && (m_transfer.error || m_transfer.bytesMoved == m_transfer.bytes);
}

void BulkPort::Move()
{
    const std::span<uint8_t> buffer = m_manager.Parent().Dma(m_buffer, m_transfer.bytes, "the bulk port");
    PeripheralModel* const target = Target();
    if (!m_transfer.error && !IsOver() && (target == nullptr || !EndsAgree(*target))) {
        m_transfer.error = target == nullptr ? BulkError::HeaderResponse : BulkError::Crc;
    }

    while (IsBehind()) {
        CarryFrame(target, buffer);
    }
    m_registers.Set(m_map.bytesMoved, m_transfer.bytesMoved);

    if (IsOver() && !m_manager.IsStuck(Stuck::BulkBusy)) {
        Finish();
    }
}

// A strike found before the frame's bytes keeps them from moving; one found after them has corrupted the last.
void BulkPort::CarryFrame(PeripheralModel* target, std::span<uint8_t> buffer)
{
    const bool struck = m_strike && m_strike->frame == m_transfer.frames;
    ++m_transfer.frames;
    if (struck && !m_strike->afterItsBytes) {
        m_transfer.error = m_strike->error;
    }
    if (m_transfer.error) {
        return;
    }
    MoveFrame(*target, buffer, struck);
    if (struck && !m_transfer.error) {
        m_transfer.error = m_strike->error;
    }
}

void BulkPort::MoveFrame(PeripheralModel& target, std::span<uint8_t> buffer, bool corruptsTheLastByte)
{
    const uint32_t end = std::min(m_transfer.bytes, m_transfer.bytesMoved + m_transfer.bytesPerFrame);
    for (; m_transfer.bytesMoved < end; ++m_transfer.bytesMoved) {
        const uint32_t address = kPeripheralAddress.Of(m_transfer.address + m_transfer.bytesMoved);
        uint8_t& byte = buffer[m_transfer.bytesMoved];
        const uint8_t flipped = corruptsTheLastByte && m_transfer.bytesMoved + 1 == m_transfer.bytes ? 0xFF : 0;

        bool answered = false;
        if (m_transfer.write) {
            answered = target.Write(address, byte ^ flipped);
        } else if (const std::optional<uint8_t> value = target.Read(address)) {
            byte = *value ^ flipped;
            answered = true;
        }
        if (!answered) {
            m_transfer.error = BulkError::FooterResponse;
            return;
        }
    }
}

void BulkPort::Finish()
{
    m_state = State::Finished;
    m_transfers.push_back(m_transfer);
    const uint32_t errors =
        m_transfer.error ? 1U << (m_map.firstErrorBit + static_cast<unsigned>(*m_transfer.error)) : 0;
    const Duration reasonAt = host::Now() + m_reasonLag;
    const Duration lead = errors != 0 ? m_manager.Chances().UpTo(m_manager.Timing().bulkReasonLead) : Duration{};
    m_end = {.reasonAt = reasonAt, .eventAt = reasonAt + lead, .errors = errors};
    ReportEndIfDue();
}

// The error reason comes with the event that it is done, or before it.
void BulkPort::ReportEndIfDue()
{
    if (!m_end || host::Now() < m_end->reasonAt) {
        return;
    }
    if (host::Now() >= m_end->eventAt) {
        m_manager.LinkEvents().Raise(Event::BulkDone, m_end->errors);
        m_end.reset();
    } else if (m_end->errors != 0) {
        m_manager.LinkEvents().Raise(Event::None, std::exchange(m_end->errors, 0));
    }
}

// One word a row, as wide as the columns that the frame has of it.
std::optional<Layout> BulkPort::Columns() const
{
    const Bus& bus = m_manager.Wiring();
    const std::optional<Layout> layout = m_manager.LiveLayout(m_map.transport);
    const unsigned lastColumn = layout ? std::min(layout->lastColumn, bus.Shape().columns - 1) : 0;
    if (!layout || layout->firstColumn > lastColumn) {
        return std::nullopt;
    }
    return Layout{.lane = layout->lane,
                  .wordLength = lastColumn - layout->firstColumn + 1,
                  .blockGroup = bus.Shape().rows,
                  .interval = bus.FrameSlots(),
                  .firstColumn = layout->firstColumn,
                  .lastColumn = lastColumn};
}

Duration BulkPort::NextChange() const
{
    return std::min(m_enableStatus.NextChange(), NextOfTransfer());
}

Duration BulkPort::NextOfTransfer() const
{
    if (m_startsAt || m_end) {
        const Duration end = !m_end ? kNever : m_end->errors != 0 ? m_end->reasonAt : m_end->eventAt;
        return std::min(m_startsAt.value_or(kNever), end);
    }
    if (m_state != State::Moving || IsOver() || !m_manager.IsClockRunning()) {
        return kNever;
    }
    const uint32_t bytesLeft = m_transfer.bytes - m_transfer.bytesMoved;
    uint64_t frames = m_transfer.error ? 1 : DivideRoundingUp(bytesLeft, m_transfer.bytesPerFrame);
    if (m_strike && !m_transfer.error) {
        frames = std::min(frames, m_strike->frame + 1 - m_transfer.frames);
    }
    const Bus& bus = m_manager.Wiring();
    return RoundUp(bus.FrameStart() + bus.FrameLength() * static_cast<int64_t>(frames));
}

// Counted from 0. A transfer without bytes per frame fails in its first anyway.
uint64_t BulkPort::FrameOfStrike() const
{
    const uint32_t perFrame = std::max(m_transfer.bytesPerFrame, 1U);
    switch (m_faultPlace) {
    case BulkStrike::BeforeTheFirstByte:
        break;
    case BulkStrike::Partway:
        return m_transfer.bytes / 2 / perFrame; // the frame of the middle byte
    case BulkStrike::AfterTheLastByte:
        return (std::max(m_transfer.bytes, 1U) - 1) / perFrame; // the frame of the last byte
    }
    return 0;
}

void BulkPort::Fail(BulkError error, Occasions when, Duration reasonLag, BulkStrike where)
{
    m_fault = error;
    m_faults = when;
    m_faultLag = reasonLag;
    m_faultPlace = where;
}

bool BulkPort::Uses(uint32_t address, uint32_t bytes) const
{
    return m_state == State::Moving && Overlap(address, bytes, m_buffer, m_transfer.bytes);
}

} // namespace board
