// Multi-link synchronisation: pre-selected links hold an operation until they can do it together.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "board/manager.h"
#include "host/scheduler.h"

namespace board {

class Synchroniser {
public:
    Synchroniser(RegisterFile& registers, const RegisterMap& map, const Config& config, Chance& chance,
                 std::deque<Manager>& managers);

    // The link holds the operation if it is enabled for that and pre-selected, and else does it at once.
    void Submit(unsigned link, Operation operation);

    // Once every link of the set holds an operation, the held links do theirs: at once, or at the synchronisation
    // point that follows.
    void FireIfAllAreArmed();

private:
    using Held = std::map<unsigned, std::vector<Operation>>;

    uint32_t Set() const;
    bool Holds(unsigned link) const;
    void Fire(const Held& held, SyncPoint syncPoint);
    void ReachPoint();
    SyncPoint NextSyncPoint(const Held& held) const;
    Ticks PointOf(const Held& held) const;

    RegisterFile& m_registers;
    const RegisterMap& m_map;
    const SynchronisationSet m_set;
    const bool m_firesAtPoint;
    const unsigned m_laterBoundaries; // the most that a bank switch may wait
    Chance& m_chance;
    std::deque<Manager>& m_managers;

    Held m_held;  // links whose set is not yet armed
    Held m_armed; // links whose set is armed, which fire at m_point
    std::optional<Ticks> m_point;
    host::Timer m_frameClock;
};

} // namespace board
