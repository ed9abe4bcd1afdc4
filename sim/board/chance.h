// What the board chooses for each event where silicon may do one thing or another: drawn from the board's seed, so
// that a run replays from it.
#pragma once

#include <cstdint>
#include <random>

#include "host/scheduler.h"

namespace board {

class Chance {
public:
    explicit Chance(uint64_t seed) : m_random(seed) {}

    // From 0 to the most, each as likely.
    uint64_t UpTo(uint64_t most) { return most == 0 ? 0 : m_random() % (most + 1); }
    host::Duration UpTo(host::Duration most) { return host::Duration(UpTo(static_cast<uint64_t>(most.count()))); }

private:
    std::mt19937_64 m_random;
};

} // namespace board
