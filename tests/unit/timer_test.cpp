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
