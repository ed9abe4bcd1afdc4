// The switches in the environment.
#include "environment.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace sim {

namespace {

constexpr int kBadEnvironment = 2;

// Says what is wrong and ends the process at once: the test in progress holds the machine, whose
// verifier would only add findings of its own at exit.
[[noreturn]] void Refuse(const char* name, const std::string& wanted, std::string_view value)
{
    std::fprintf(stderr, "%s must be %s, not '%.*s'.\n", name, wanted.c_str(), static_cast<int>(value.size()),
                 value.data());
    std::fflush(nullptr);
    std::_Exit(kBadEnvironment);
}

} // namespace

bool SwitchInEnvironment(const char* name)
{
    const char* const text = std::getenv(name);
    const std::string_view value = text != nullptr ? text : "";
    if (value != "0" && value != "1" && !value.empty()) {
        Refuse(name, "1 for on, or 0 for off", value);
    }
    return value == "1";
}

std::optional<uint64_t> NumberInEnvironment(const char* name, uint64_t minimum)
{
    const char* const text = std::getenv(name);
    const std::string_view value = text != nullptr ? text : "";
    if (value.empty()) {
        return std::nullopt;
    }
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < minimum) {
        Refuse(name, minimum == 0 ? "a number" : "a number from " + std::to_string(minimum), value);
    }
    return number;
}

bool TraceIsWanted()
{
    return SwitchInEnvironment("KELT_TRACE");
}

} // namespace sim
