// Durations, from less than a microsecond to more than a product of ticks can hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/system.h"
#include "performancetimer.h"

using namespace std::chrono_literals;

// The counter ticks every 100 ns.
TEST(PerformanceTimer, ReportsEveryDurationWithoutWrapping)
{
    constexpr host::Duration kLongestThatFits = 18'446'744'073'709 * 100ns;
    const struct {
        host::Duration duration;
        uint64_t microseconds;
        std::vector<std::string> messages;
    } kCases[] = {
        {700ns, 0, {"UnknownTimer:END:700ns"}},
        {2500ns, 2, {"UnknownTimer:END:2us"}},
        {kLongestThatFits, 1'844'674'407'370, {"UnknownTimer:END:1844674407370us"}},
        {kLongestThatFits + 100ns,
         1'844'674'407'371,
         {"Overflow protection triggered! Duration: 1844674 seconds",
          "LogDuration overflow protection! Duration: 1844674 seconds", "UnknownTimer:END:1844674407371us"}},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.messages.back());
        host::System system({.timeLimit = 2 * kLongestThatFits});
        gEnableDbgLogs = 1;
        {
            const CPerformanceTimer timer(nullptr, kLogAlways);
            system.Tracing().Clear();
            host::Sleep(test.duration);
            EXPECT_EQ(timer.GetElapsedMicroseconds(), test.microseconds);
        }
        gEnableDbgLogs = 0;

        const auto& lines = system.Tracing().Lines();
        ASSERT_EQ(lines.size(), test.messages.size());
        for (size_t index = 0; index < lines.size(); ++index) {
            EXPECT_THAT(lines[index].text, testing::HasSubstr(test.messages[index]));
        }
    }
}

// When a bounded poll looks, in microseconds from its start, and what it gives back.
TEST(PollUntil, LooksAfterEachDelayAndOnceMoreAtItsLimit)
{
    const struct {
        const char* name;
        PollTime limit;
        uint64_t readyAtUs; // the condition holds from then
        std::vector<uint64_t> looksUs;
        PollResult result;
    } kCases[] = {
        {"a fixed delay", {.LimitUs = 1000, .DelayUs = 300}, 5000, {0, 300, 600, 900, 1200}, {false, 1200}},
        {"a delay that grows by half the wait",
         {.LimitUs = 20000, .DelayUs = 100, .GrowthDivisor = 2},
         50000,
         {0, 100, 200, 300, 450, 675, 1012, 1518, 2277, 3415, 5122, 7683, 11524, 17286, 20001},
         {false, 20001}},
        {"one that ends early",
         {.LimitUs = 20000, .DelayUs = 100, .GrowthDivisor = 2},
         2500,
         {0, 100, 200, 300, 450, 675, 1012, 1518, 2277, 3415},
         {true, 2277}},
        {"a delay that never grows past the first",
         {.LimitUs = 400, .DelayUs = 300, .GrowthDivisor = 4},
         5000,
         {0, 300, 401},
         {false, 401}},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        host::System system({});
        const host::Duration start = host::Now();
        std::vector<uint64_t> looksUs;
        const PollResult result = PollUntil(test.limit, [&] {
            looksUs.push_back(static_cast<uint64_t>((host::Now() - start) / 1us));
            return looksUs.back() >= test.readyAtUs;
        });
        EXPECT_EQ(looksUs, test.looksUs);
        EXPECT_EQ(result.Done, test.result.Done);
        EXPECT_EQ(result.ElapsedUs, test.result.ElapsedUs);
    }
}
