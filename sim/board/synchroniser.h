// Multi-link synchronisation: pre-selected links hold an operation until they can do it together.
#pragma once

#include <deque>
#include <map>

#include "board/manager.h"

namespace board {

class Synchroniser {
public:
    Synchroniser(RegisterFile& registers, const RegisterMap& map, std::deque<Manager>& managers);

    // The link holds the operation if it is enabled for that and pre-selected, and else does it at once.
    void Submit(unsigned link, Operation operation);

    // Somebody waits for this link, so the rest of the set is not coming.
    void FireIfHolding(unsigned link);
    void FireIfAllAreArmed();

private:
    void Fire();
    SyncPoint NextSyncPoint();

    RegisterFile& m_registers;
    const RegisterMap& m_map;
    std::deque<Manager>& m_managers;
    std::map<unsigned, Operation> m_held;
    host::Timer m_timer;
};

} // namespace board
