// Multi-link synchronisation: pre-selected links hold an operation until they can do it together.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "board/manager.h"

namespace board {

class Synchroniser {
public:
    Synchroniser(RegisterFile& registers, const RegisterMap& map, SynchronisationSet set,
                 std::deque<Manager>& managers);

    // The link holds the operation if it is enabled for that and pre-selected, and else does it at once.
    void Submit(unsigned link, Operation operation);

    // The synchronisation point: once every link of the set holds an operation, the held links do theirs.
    void FireIfAllAreArmed();

private:
    uint32_t Set() const;
    void Fire();
    SyncPoint NextSyncPoint();

    RegisterFile& m_registers;
    const RegisterMap& m_map;
    const SynchronisationSet m_set;
    std::deque<Manager>& m_managers;
    std::map<unsigned, std::vector<Operation>> m_held;
};

} // namespace board
