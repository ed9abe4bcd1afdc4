// Carries samples by the bit slot.
#include "board/wire.h"

#include <algorithm>

#include "host/verifier.h"

namespace board {

namespace {

// Carries sample bits between ports through lanes of bit slots, a whole frame at a time and only
// when Wire::CatchUp is called. Each port turns its layout into a schedule of slots and works
// through it window by window, keeping its place when a window spans several frames. Buses whose
// frames coincide are carried together under one stamp, all sources before any sink. A slot holds
// the stamp of its last frame above its bit, so what older frames left there reads as undriven and
// no lane needs clearing.
constexpr unsigned kMaxFrameSlots = 256 * kMaxColumns;

} // namespace

// Port

std::string Port::Describe() const
{
    return host::Format("%s (columns %u to %u, interval %u, offset %u, %u x %u words of %u bits)", m_name.c_str(),
                        m_layout->firstColumn, m_layout->lastColumn, m_layout->interval, m_layout->offset,
                        m_layout->blockGroup, m_layout->ChannelCount(), m_layout->wordLength);
}

// Windows lie on multiples of the interval, so with an interval of 64, slot 100 gives a start of
// (100 + 63) / 64 * 64 = 128. The schedules go too, since they depend on the layout and the column
// count, either of which may have changed.
void Port::Begin(uint64_t slot)
{
    m_windowStart = DivideRoundingUp(slot, m_layout->interval) * m_layout->interval;
    m_openSchedule = nullptr;
    m_schedules = {};
}

void Port::End()
{
    // A window cut short is dropped without a call to Complete.
    if (m_openSchedule != nullptr && m_bitsCarried == m_openSchedule->size()) {
        Complete(m_words, m_driven);
    }
    m_openSchedule = nullptr;
}

// The offset counts only slots inside the column range, and words go most significant bit first.
// With 4 columns, a range of 1 to 2, offset 1 and a single 2-bit word, a window that begins in
// column 0 skips slot 1 and puts the bits in slots 2 and 5.
std::vector<Port::Bit> Port::Schedule(unsigned column, unsigned columns) const
{
    const Layout& layout = *m_layout;
    const unsigned payloadBits = layout.blockGroup * layout.ChannelCount() * layout.wordLength;

    std::vector<Bit> bits;
    unsigned toSkip = layout.offset;
    for (unsigned slot = 0; slot < layout.interval && bits.size() < payloadBits; ++slot) {
        const unsigned slotColumn = (column + slot) % columns;
        if (slotColumn < layout.firstColumn || slotColumn > layout.lastColumn) {
            continue;
        }
        if (toSkip > 0) {
            --toSkip;
            continue;
        }
        bits.push_back({static_cast<uint16_t>(slot), static_cast<uint16_t>(bits.size() / layout.wordLength),
                        static_cast<uint8_t>(layout.wordLength - 1 - bits.size() % layout.wordLength)});
    }
    return bits;
}

void Port::Open(unsigned columns)
{
    const auto column = static_cast<unsigned>(m_windowStart % columns);
    if (!m_schedules[column]) {
        m_schedules[column] = Schedule(column, columns);
    }
    // The pointer leads into m_schedules, so whatever clears those must reset it as well, as Begin
    // does.
    m_openSchedule = &*m_schedules[column];
    m_bitsCarried = 0;
    m_driven = false;
    // Listen only ORs bits in, so the words have to start at zero.
    m_words.assign(size_t{m_layout->blockGroup} * m_layout->ChannelCount(), 0);
    if (m_isSource) {
        Fetch(m_words);
    }
}

inline void Port::Drive(const Frame& frame, const Bit& bit)
{
    Lane& lane = *m_layout->lane;
    const auto index = static_cast<unsigned>(m_windowStart + bit.slot - frame.firstSlot);
    uint64_t& slot = lane.slots[index];

    uint64_t level = m_words[bit.word] >> bit.shift & 1;
    // Stamp 5 with level 1 is stored as 11, and 11 >> 1 gives 5 again. If the clash is tolerated,
    // the levels of both sources are ORed.
    const bool taken = slot >> 1 == frame.stamp;
    if (taken || (m_layout->firstColumn == 0 && lane.carriesControl && index % frame.columns == 0)) {
        frame.wire.Clash(lane, index / frame.columns, index % frame.columns);
        level |= taken ? slot & 1 : 0;
    }
    slot = frame.stamp << 1 | level;
}

inline void Port::Listen(const Frame& frame, const Bit& bit)
{
    const uint64_t slot = m_layout->lane->slots[m_windowStart + bit.slot - frame.firstSlot];
    if (slot >> 1 == frame.stamp) {
        m_words[bit.word] |= (slot & 1) << bit.shift;
        m_driven = true;
    }
}

void Port::Carry(const Frame& frame)
{
    while (m_windowStart < frame.endSlot) {
        if (m_openSchedule == nullptr) {
            Open(frame.columns);
        }

        const std::span<const Bit> bits = *m_openSchedule;
        // Counted from the window's start, which may lie in an earlier frame. With an interval of
        // 100 and frames of 64 slots, the first frame reaches 64 slots of the window; the second
        // reaches 128, finishes it and opens the next at slot 100.
        const uint64_t slotsInReach = frame.endSlot - m_windowStart;
        size_t next = m_bitsCarried;
        for (; next < bits.size() && bits[next].slot < slotsInReach; ++next) {
            if (m_isSource) {
                Drive(frame, bits[next]);
            } else {
                Listen(frame, bits[next]);
            }
        }
        m_bitsCarried = next;

        if (m_layout->interval > slotsInReach) {
            return;
        }
        End();
        m_windowStart += m_layout->interval;
    }
}

// Bus

Lane& Bus::ManagerLane(unsigned lane)
{
    // Layouts keep pointers to lanes, which a std::map leaves in place as it grows.
    const auto [entry, isNew] = m_lanes.try_emplace(lane);
    if (isNew) {
        entry->second = {.name = host::Format("lane %u of link %u", lane, m_link), .carriesControl = lane == 0};
    }
    return entry->second;
}

void Bus::SetTiming(FrameShape shape, uint32_t clock)
{
    if (shape != m_shape) {
        m_shape = shape;
        RestartWindows();
    }
    // This must come before the new length is set, as IsRunning reads the old one. A clock that
    // starts begins its frame now, while a running one keeps the start of its frame.
    if (!IsRunning()) {
        m_frameStart = host::Now();
    }

    // Data goes on both edges of the clock.
    m_frameLength = clock == 0 ? Ticks::zero() : Ticks(std::chrono::seconds(1)) / (2 * clock) * FrameSlots();
}

void Bus::RestartWindows()
{
    m_firstSlot = 0;
    for (Port* port : m_ports) {
        port->Begin(0);
    }
}

void Bus::Run(Port& port, const std::optional<Layout>& layout)
{
    if (port.m_layout == layout) {
        return;
    }
    // The old layout must still be in place here, because a finished window is handed over with
    // it.
    port.End();
    std::erase(m_ports, &port);

    port.m_layout = layout;
    if (layout) {
        // Room for the largest frame, so that a change of shape never has to resize a lane.
        layout->lane->slots.resize(kMaxFrameSlots);
        port.Begin(m_firstSlot);
        m_ports.push_back(&port);
    }
}

Ticks Bus::TimeOfSlot(uint64_t slot) const
{
    // Frames are carried whole, so a slot inside one counts as carried at its end: 250 slots past
    // m_firstSlot, in frames of 200, take two frames. The slot must not lie before m_firstSlot, as
    // the difference is unsigned.
    const uint64_t frames = DivideRoundingUp(slot - m_firstSlot, FrameSlots());
    return m_frameStart + m_frameLength * static_cast<int64_t>(frames);
}

Ticks Bus::NextFrameStart(Duration time) const
{
    // A frame that starts at tick 8,000,000 is at 10,417 ns when rounded up, which is tick
    // 8,000,256 and would count as the frame after. One nanosecond less is tick 7,999,488, which
    // rounds up to the right start.
    const Ticks since = Ticks(time - std::chrono::nanoseconds(1)) - m_frameStart;
    if (!IsRunning() || since <= Ticks::zero()) {
        return IsRunning() ? m_frameStart : Ticks(time);
    }
    return m_frameStart + m_frameLength * ((since + m_frameLength - Ticks(1)) / m_frameLength);
}

bool Bus::IsMoving() const
{
    return IsRunning() &&
           std::any_of(m_ports.begin(), m_ports.end(), [](const Port* port) { return port->MovesAlone(); });
}

void Bus::SkipTo(Ticks now)
{
    if (!HasFrameToCarry(now)) {
        return;
    }
    // The division drops the frame in progress. The ports begin anew only afterwards, since they
    // need the m_firstSlot that this moves.
    Advance((now - m_frameStart) / m_frameLength);
    for (Port* port : m_ports) {
        port->End();
        port->Begin(m_firstSlot);
    }
}

void Bus::Carry(Wire& wire, uint64_t stamp, bool sources)
{
    const Frame frame{wire, stamp, m_firstSlot, m_firstSlot + FrameSlots(), m_shape.columns};
    for (Port* port : m_ports) {
        if (port->IsSource() == sources) {
            port->Carry(frame);
        }
    }
}

void Bus::Advance(int64_t frames)
{
    m_frameStart += m_frameLength * frames;
    m_firstSlot += static_cast<uint64_t>(frames) * FrameSlots();
    m_frames += static_cast<uint64_t>(frames);
}

// Wire

Lane& Wire::SharedLane(const std::string& name)
{
    return m_sharedLanes.try_emplace(name, Lane{.name = "the wire " + name}).first->second;
}

void Wire::CatchUp()
{
    const Ticks now = host::Now();
    const bool moving = std::any_of(m_buses.begin(), m_buses.end(), [](const Bus& bus) { return bus.IsMoving(); });
    for (Bus& bus : m_buses) {
        // While anything moves, a bus that has only sinks is still carried, because its ports may
        // listen on a shared lane.
        if (!moving || bus.m_ports.empty()) {
            bus.SkipTo(now);
        }
    }

    for (;;) {
        const Bus* earliest = nullptr;
        for (const Bus& bus : m_buses) {
            // Taking the earliest end first keeps the frames of buses with different lengths in
            // order of time.
            if (bus.HasFrameToCarry(now) && (earliest == nullptr || bus.FrameEnd() < earliest->FrameEnd())) {
                earliest = &bus;
            }
        }
        if (earliest == nullptr) {
            return;
        }
        CarryFramesInStepWith(*earliest);
    }
}

// Links whose frames coincide share a stamp, and so hear each other on a shared lane.
void Wire::CarryFramesInStepWith(const Bus& lead)
{
    // Collected beforehand, since Advance moves the lead's own frame start and later comparisons
    // with it would fail.
    m_inStep.clear();
    for (Bus& bus : m_buses) {
        if (bus.FrameStart() == lead.FrameStart() && bus.FrameLength() == lead.FrameLength()) {
            m_inStep.push_back(&bus);
        }
    }

    // The first stamp is 1, so the zeros of a new lane never pass for a driven slot.
    ++m_stamp;
    for (Bus* bus : m_inStep) {
        bus->Carry(*this, m_stamp, true);
    }
    // A sink may hear a source on another bus, so no sink listens until every bus has driven. A
    // bus advances only after its sinks, which still need its m_firstSlot.
    for (Bus* bus : m_inStep) {
        bus->Carry(*this, m_stamp, false);
        bus->Advance(1);
    }
}

void Wire::Clash(const Lane& lane, unsigned row, unsigned column)
{
    // Counted for each bit slot, tolerated or not.
    ++m_clashes;
    if (m_toleratesClashes) {
        return;
    }

    std::string finding =
        host::Format("a clash in row %u, column %u of %s, whose sources are:", row, column, lane.name.c_str());
    if (lane.carriesControl) {
        finding += "\n  the control word (column 0)";
    }
    for (const Bus& bus : m_buses) {
        for (const Port* port : bus.m_ports) {
            if (port->IsSource() && port->RunningLayout()->lane == &lane) {
                finding += "\n  " + port->Describe();
            }
        }
    }
    host::Fail(finding);
}

void Wire::LiveTransportWrite(const Port& port, uint32_t address, uint8_t value)
{
    ++m_liveTransportWrites;
    if (!m_toleratesLiveTransportWrites) {
        host::Fail(host::Format("a write of 0x%02X to 0x%03X, the transport of %s in its live bank, where its channels "
                                "are enabled",
                                value, address, port.Name().c_str()));
    }
}

} // namespace board
