// The co-processor: takes each register access to the part that it concerns.
#pragma once

#include <deque>
#include <vector>

#include "board/board.h"
#include "board/chance.h"
#include "board/manager.h"
#include "board/synchroniser.h"

namespace board {

class Chip final : public Coprocessor {
public:
    // The revision and the pin configuration must be filled in.
    explicit Chip(const Config& configuration);

    uint32_t Read(uint32_t offset) override;
    void Write(uint32_t offset, uint32_t value) override;
    std::optional<ORU_INTERRUPT_STATUS> TakeInterrupt() override;
    void InterruptServed() override;
    std::optional<std::string> UserOf(uint32_t address, uint32_t bytes) override;

private:
    friend class Board;

    RegisterMap::Entry EntryAt(uint32_t offset, const char* access) const;
    uint32_t Peek(uint32_t offset);
    void Store(Role role, Manager& manager, Field word, uint32_t value);

    const Config m_config;
    const RegisterMap& m_map;
    RegisterFile m_registers;
    Wire m_wire;
    CommandFaults m_faults;
    Chance m_chance;
    std::deque<Manager> m_managers;
    Synchroniser m_synchroniser;

    uint64_t m_accesses = 0;
    bool m_logsWrites = false;
    std::vector<RegisterWrite> m_writes;

    // Last, so that an interrupt under way has ended before anything that it uses is gone.
    ParentBus m_parent;
};

} // namespace board
