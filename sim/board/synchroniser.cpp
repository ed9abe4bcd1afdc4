// Holds the operations of pre-selected links, and fires them in one frame.
#include "board/synchroniser.h"

#include <utility>

namespace board {

Synchroniser::Synchroniser(RegisterFile& registers, const RegisterMap& map, SynchronisationSet set,
                           std::deque<Manager>& managers)
    : m_registers(registers), m_map(map), m_set(set), m_managers(managers)
{
}

void Synchroniser::Submit(unsigned link, Operation operation)
{
    if (m_registers.Get(m_map.syncEnable.Bit(link)) == 0 || m_registers.Get(m_map.syncPreSelect.Bit(link)) == 0) {
        m_managers[link].Perform(operation);
        return;
    }
    // A link that already holds one still holds the next: its pre-select bit clears only at the point.
    m_held[link].push_back(operation);
    FireIfAllAreArmed();
}

uint32_t Synchroniser::Set() const
{
    const uint32_t enabled = m_registers.Get(m_map.syncEnable);
    return m_set == SynchronisationSet::Enabled ? enabled : enabled & m_registers.Get(m_map.syncPreSelect);
}

void Synchroniser::FireIfAllAreArmed()
{
    uint32_t armed = 0;
    for (const auto& [link, operations] : m_held) {
        armed |= 1U << link;
    }
    if (armed != 0 && (Set() & ~armed) == 0) {
        Fire();
    }
}

void Synchroniser::Fire()
{
    const SyncPoint syncPoint = NextSyncPoint();
    for (const auto& [link, operations] : std::exchange(m_held, {})) {
        m_registers.Set(m_map.syncPreSelect.Bit(link), 0);
        for (const Operation operation : operations) {
            m_managers[link].Perform(operation, syncPoint);
        }
    }
}

// The held link with the longest frame sets the pace, and the others fall into step with it.
SyncPoint Synchroniser::NextSyncPoint()
{
    Ticks length{};
    Ticks frameStart = host::Now();
    for (const auto& [link, operations] : m_held) {
        m_managers[link].CatchUp();
        if (const Bus& bus = m_managers[link].Wiring(); bus.FrameLength() > length) {
            length = bus.FrameLength();
            frameStart = bus.FrameEnd();
        }
    }
    return {frameStart, host::Now() + RoundUp(length)};
}

} // namespace board
