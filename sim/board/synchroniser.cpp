// Holds the operations of pre-selected links, and fires them in one frame.
#include "board/synchroniser.h"

#include <algorithm>
#include <utility>

namespace board {

Synchroniser::Synchroniser(RegisterFile& registers, const RegisterMap& map, const Config& config, Chance& chance,
                           std::deque<Manager>& managers)
    : m_registers(registers),
      m_map(map),
      m_set(config.synchronisationSet),
      m_firesAtPoint(config.handshakes.fireAtSynchronisationPoint),
      m_laterBoundaries(
          config.handshakes.synchronisedSwitchAtFrameBoundary ? config.handshakes.synchronisedSwitchLaterFrames : 0),
      m_chance(chance),
      m_managers(managers),
      m_frameClock([this] { ReachPoint(); })
{
}

bool Synchroniser::Holds(unsigned link) const
{
    return m_registers.Get(m_map.syncEnable.Bit(link)) != 0 && m_registers.Get(m_map.syncPreSelect.Bit(link)) != 0;
}

void Synchroniser::Submit(unsigned link, Operation operation)
{
    // A link that already holds one still holds the next: its pre-select bit clears only at the point. One that waits
    // for the point does the next one there too.
    if (!Holds(link)) {
        m_managers[link].Perform(operation);
    } else if (const auto armed = m_armed.find(link); armed != m_armed.end()) {
        armed->second.push_back(operation);
    } else {
        m_held[link].push_back(operation);
        FireIfAllAreArmed();
    }
}

uint32_t Synchroniser::Set() const
{
    const uint32_t enabled = m_registers.Get(m_map.syncEnable);
    return m_set == SynchronisationSet::Enabled ? enabled : enabled & m_registers.Get(m_map.syncPreSelect);
}

// The links that wait for a point already count as armed, and a set that they complete fires with them.
void Synchroniser::FireIfAllAreArmed()
{
    uint32_t armed = 0;
    for (const Held* links : {&m_held, &m_armed}) {
        for (const auto& [link, operations] : *links) {
            armed |= 1U << link;
        }
    }
    if (m_held.empty() || (Set() & ~armed) != 0) {
        return;
    }
    if (!m_firesAtPoint) {
        const Held held = std::exchange(m_held, {});
        Fire(held, NextSyncPoint(held));
        return;
    }
    if (!m_point) {
        m_point = PointOf(m_held);
        m_frameClock.StartAt(RoundUp(*m_point));
    }
    m_armed.merge(m_held);
}

// What goes on the bus at the point is carried in the frame that starts there, so a bank switch takes hold at its end.
void Synchroniser::ReachPoint()
{
    m_point.reset();
    const Held armed = std::exchange(m_armed, {});
    Fire(armed, NextSyncPoint(armed));
}

// A bank switch that a held command carries takes hold at a stream synchronisation point, which need not be the first
// frame boundary after its answer: the set draws once how many more it waits, for all of its links.
void Synchroniser::Fire(const Held& held, SyncPoint syncPoint)
{
    const bool commands = std::any_of(held.begin(), held.end(), [](const auto& link) {
        return std::find(link.second.begin(), link.second.end(), Operation::Command) != link.second.end();
    });
    if (commands) {
        syncPoint.laterBoundaries = static_cast<unsigned>(m_chance.UpTo(m_laterBoundaries));
    }
    for (const auto& [link, operations] : held) {
        m_registers.Set(m_map.syncPreSelect.Bit(link), 0);
        for (const Operation operation : operations) {
            m_managers[link].Perform(operation, syncPoint);
        }
    }
}

// The held link with the longest frame sets the pace, and the others fall into step with it.
SyncPoint Synchroniser::NextSyncPoint(const Held& held) const
{
    Ticks length{};
    Ticks frameStart = host::Now();
    for (const auto& [link, operations] : held) {
        m_managers[link].CatchUp();
        if (const Bus& bus = m_managers[link].Wiring(); bus.FrameLength() > length) {
            length = bus.FrameLength();
            frameStart = bus.FrameEnd();
        }
    }
    return {.frameStart = frameStart, .answerTime = host::Now() + RoundUp(length), .frameLength = length};
}

// The end of the frame in progress. Links without a running clock still count frames of the shape they are set to.
Ticks Synchroniser::PointOf(const Held& held) const
{
    if (const SyncPoint next = NextSyncPoint(held); next.answerTime > host::Now()) {
        return next.frameStart;
    }
    Ticks length{};
    for (const auto& [link, operations] : held) {
        length = std::max(length, m_managers[link].FrameLength());
    }
    return Ticks(host::Now()) + length;
}

} // namespace board
