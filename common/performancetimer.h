// Time: measuring it, letting it pass, and waiting for something for a bounded amount of it.
#pragma once

#include <algorithm>

#include "debug.h"

inline constexpr uint64_t kMicrosecondsPerMillisecond = 1000;
inline constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;

// Both block, and so need passive level. The wait gives STATUS_SUCCESS or STATUS_TIMEOUT.
void Kelt_DelayMicroseconds(uint32_t microseconds);
NTSTATUS Kelt_WaitForEvent(KEVENT& event, uint32_t timeoutMs);

// The time since its construction.
class CStopwatch {
public:
    CStopwatch();

    uint64_t ElapsedMicroseconds() const;

private:
    uint64_t m_Start;
    uint64_t m_Frequency;
};

// Logs the start of a named operation, and its duration when it goes out of scope.
class CPerformanceTimer {
public:
    CPerformanceTimer(const char* name, uint32_t level);
    ~CPerformanceTimer() { LogDuration(); }

    CPerformanceTimer(const CPerformanceTimer&) = delete;
    CPerformanceTimer& operator=(const CPerformanceTimer&) = delete;

    uint64_t GetElapsedMicroseconds() const;

private:
    void LogDuration() const;

    const char* m_Name;
    uint32_t m_Level;
    uint64_t m_Start;
    uint64_t m_Frequency;
};

// A poll is bounded by a number of tries, with a delay after each miss, or by time.
struct PollTries {
    uint32_t Tries;
    uint32_t DelayUs; // 0 polls back to back, and may be used at dispatch level
};

struct PollTime {
    uint64_t LimitUs;
    uint32_t DelayUs;
    // Not 0: a delay is also at least the time waited so far divided by this, so that what comes early is seen
    // soon and a long wait costs few tries. The last delay ends just past the limit, for a last look.
    uint32_t GrowthDivisor = 0;
};

// The delay after a miss at elapsedUs, which is within the limit.
constexpr uint64_t DelayAfterMiss(const PollTime& limit, uint64_t elapsedUs)
{
    if (limit.GrowthDivisor == 0) {
        return limit.DelayUs;
    }
    const uint64_t grown = std::max(uint64_t{limit.DelayUs}, elapsedUs / limit.GrowthDivisor);
    return std::min(grown, limit.LimitUs + 1 - elapsedUs);
}

struct PollResult {
    bool Done;
    uint64_t ElapsedUs; // at the last miss

    explicit operator bool() const { return Done; }
};

template <typename Condition>
bool PollUntil(PollTries limit, Condition isDone)
{
    for (uint32_t tries = 0; tries < limit.Tries; ++tries) {
        if (isDone()) {
            return true;
        }
        if (limit.DelayUs != 0) {
            Kelt_DelayMicroseconds(limit.DelayUs);
        }
    }
    return false;
}

template <typename Condition, typename Notice = void (*)()>
PollResult PollUntil(
    PollTime limit, Condition isDone, Notice beforeDelay = [] {})
{
    const CStopwatch stopwatch;
    uint64_t elapsedUs = 0;
    while (!isDone()) {
        elapsedUs = stopwatch.ElapsedMicroseconds();
        if (elapsedUs > limit.LimitUs) {
            return {false, elapsedUs};
        }
        beforeDelay();
        if (const uint64_t delayUs = DelayAfterMiss(limit, elapsedUs); delayUs != 0) {
            Kelt_DelayMicroseconds(static_cast<uint32_t>(delayUs));
        }
    }
    return {true, elapsedUs};
}
