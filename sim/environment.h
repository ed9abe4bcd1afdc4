// The switches that a run of the tests or the fuzzers takes from its environment. A value that means
// nothing stops the run and says so, rather than being read as something else.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

// A switch, such as KELT_TRACE: on for 1, and off for 0, for an empty value or when it is not set.
bool SwitchInEnvironment(const char* name);

// A number, such as KELT_SEED, of at least the minimum; none when it is not set or is empty.
std::optional<uint64_t> NumberInEnvironment(const char* name, uint64_t minimum = 0);

// KELT_TRACE: whether a run prints the driver's messages.
bool TraceIsWanted();

} // namespace sim
