// The switches that the tests and the fuzzers take from their environment, such as KELT_TRACE and
// KELT_SEED. A value that means nothing stops the run and names the value.
#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "environment.h"

namespace {

constexpr const char* kName = "KELT_ENVIRONMENT_TEST";

// Gives the variable a value for the length of a test, or takes it away for nullptr.
class Variable {
public:
    explicit Variable(const char* value)
    {
        if (value != nullptr) {
            setenv(kName, value, 1);
        } else {
            unsetenv(kName);
        }
    }
    ~Variable() { unsetenv(kName); }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;
};

// What the run says of the variable, as a pattern: each character that is not a letter or a digit
// stands for itself alone.
std::string Saying(const std::string& text)
{
    std::string pattern = "^";
    for (const char c : text) {
        pattern += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string{'[', c, ']'};
    }
    return pattern;
}

TEST(Environment, ASwitchIsOnOnlyForOne)
{
    const struct {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}};
    for (const auto& [value, on] : cases) {
        const Variable variable(value);
        EXPECT_EQ(sim::SwitchInEnvironment(kName), on) << "for " << (value != nullptr ? value : "no value");
    }
}

TEST(EnvironmentDeathTest, ASwitchOfAnotherValueStopsTheRun)
{
    for (const char* const value : {"yes", "true", "off", "2", "01", " 1"}) {
        const Variable variable(value);
        EXPECT_EXIT(sim::SwitchInEnvironment(kName), testing::ExitedWithCode(2),
                    Saying(std::string("KELT_ENVIRONMENT_TEST must be 1 for on, or 0 for off, not '") + value + "'."))
            << "for '" << value << "'";
    }
}

TEST(Environment, ANumberIsReadWhole)
{
    const struct {
        const char* value;
        std::optional<uint64_t> number;
    } cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt}, {"0", 0}, {"7", 7}, {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& [value, number] : cases) {
        const Variable variable(value);
        EXPECT_EQ(sim::NumberInEnvironment(kName), number) << "for " << (value != nullptr ? value : "no value");
    }
    const Variable one("1");
    EXPECT_EQ(sim::NumberInEnvironment(kName, 1), 1U);
}

TEST(EnvironmentDeathTest, WhatIsNotANumberStopsTheRun)
{
    for (const char* const value : {"seven", "-1", "+7", "7x", " 7", "0x10", "18446744073709551616"}) {
        const Variable variable(value);
        EXPECT_EXIT(sim::NumberInEnvironment(kName), testing::ExitedWithCode(2),
                    Saying(std::string("KELT_ENVIRONMENT_TEST must be a number, not '") + value + "'."))
            << "for '" << value << "'";
    }
    const Variable zero("0");
    EXPECT_EXIT(sim::NumberInEnvironment(kName, 1), testing::ExitedWithCode(2),
                Saying("KELT_ENVIRONMENT_TEST must be a number from 1, not '0'."));
}

} // namespace
