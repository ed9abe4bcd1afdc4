// Holds the operations of pre-selected links, and fires them in one frame.
#include "board/synchroniser.h"

#include <utility>

namespace board {

namespace {

constexpr Duration kWaitForTheRest = std::chrono::milliseconds(20);

} // namespace

Synchroniser::Synchroniser(RegisterFile& registers, const RegisterMap& map, std::deque<Manager>& managers)
    : m_registers(registers), m_map(map), m_managers(managers), m_timer([this] { Fire(); })
{
}

void Synchroniser::Submit(unsigned link, Operation operation)
{
    FireIfHolding(link);
    if (m_registers.Get(m_map.syncEnable.Bit(link)) == 0 || m_registers.Get(m_map.syncPreSelect.Bit(link)) == 0) {
        m_managers[link].Perform(operation);
        return;
    }
    m_held[link] = operation;
    m_timer.StartAt(host::Now() + kWaitForTheRest);
    FireIfAllAreArmed();
}

void Synchroniser::FireIfHolding(unsigned link)
{
    if (m_held.contains(link)) {
        Fire();
    }
}

void Synchroniser::FireIfAllAreArmed()
{
    uint32_t armed = 0;
    for (const auto& [link, operation] : m_held) {
        armed |= 1U << link;
    }
    const uint32_t set = m_registers.Get(m_map.syncEnable);
    if (set != 0 && (set & ~armed) == 0) {
        Fire();
    }
}

void Synchroniser::Fire()
{
    m_timer.Cancel();
    const SyncPoint syncPoint = NextSyncPoint();
    for (const auto& [link, operation] : std::exchange(m_held, {})) {
        m_registers.Set(m_map.syncPreSelect.Bit(link), 0);
        m_managers[link].Perform(operation, syncPoint);
    }
}

// The held link with the longest frame sets the pace, and the others fall into step with it.
SyncPoint Synchroniser::NextSyncPoint()
{
    Ticks length{};
    Ticks frameStart = host::Now();
    for (const auto& [link, operation] : m_held) {
        m_managers[link].CatchUp();
        if (const Bus& bus = m_managers[link].Wiring(); bus.FrameLength() > length) {
            length = bus.FrameLength();
            frameStart = bus.FrameEnd();
        }
    }
    return {frameStart, host::Now() + RoundUp(length)};
}

} // namespace board
