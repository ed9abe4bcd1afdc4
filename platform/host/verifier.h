// The verifier's one verdict.
#pragma once

#include <string>

namespace host {

// Prints the finding with the virtual time and the seed that replays it, and aborts. Kernel code
// cannot be unwound, so there is no going on.
[[noreturn]] void Fail(const std::string& finding);

// printf into a string, with this machine's own conversions.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);

} // namespace host
