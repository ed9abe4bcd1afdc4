// The simulated board: a co-processor of one generation, its parent bus, its links and their peripherals.
//
// It runs in the host layer's virtual time, and brings itself up to date whenever it is looked at.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "board/command.h"
#include "board/config.h"
#include "board/link.h"
#include "board/parent.h"
#include "board/peripheral.h"

namespace board {

class Chip;

const char* Name(Generation generation);

struct RegisterWrite {
    Duration time{};
    uint32_t address = 0;
    uint32_t value = 0;
};

class Board {
public:
    explicit Board(const Config& config = {});
    ~Board();

    // With the revision and the pin configuration filled in.
    const Config& Configuration() const;

    ParentBus& Parent();

    // Two or four, whatever the pin configuration wires.
    unsigned LinkCount() const;
    Link& LinkAt(unsigned index);

    // These count the commands of all links together.
    CommandFaults& Faults();
    uint64_t CommandCount() const;

    // Registers go by their co-processor address, from 0x1240000, with the link's stride added.
    // A peek takes no time and has no side effect.
    uint32_t Peek(uint32_t address) const;
    uint64_t RegisterAccesses() const;

    // Turning the log on empties it.
    void LogRegisterWrites(bool on = true);
    const std::vector<RegisterWrite>& RegisterWrites() const;

    // A clash on the wire fails the run unless it is tolerated. They are counted by the bit slot.
    void TolerateClashes(bool tolerate = true);
    uint64_t Clashes() const;

    // A write of a peripheral port's transport registers in its live bank while its channels are enabled there
    // fails the run, as a clash does, unless it is tolerated. They are counted.
    void TolerateLiveTransportWrites(bool tolerate = true);
    uint64_t LiveTransportWrites() const;

    // Carries the wire up to the present. A stream's ring is exact at each of its interrupts, and at
    // most a millisecond behind in between, so only a test that reads one in between needs this.
    void CatchUp();

private:
    std::unique_ptr<Chip> m_chip;
};

} // namespace board
