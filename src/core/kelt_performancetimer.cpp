// Delays, timed waits, and durations from the performance counter.
#include "performancetimer.h"

#include <algorithm>

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

LARGE_INTEGER RelativeInterval(uint64_t microseconds)
{
    constexpr int64_t kUnitsPerMicrosecond = 10;
    return {-kUnitsPerMicrosecond * static_cast<int64_t>(microseconds)};
}

uint64_t Now()
{
    return static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
}

uint64_t Now(uint64_t& frequency)
{
    LARGE_INTEGER ticksPerSecond = {};
    const LARGE_INTEGER now = KeQueryPerformanceCounter(&ticksPerSecond);
    frequency = static_cast<uint64_t>(ticksPerSecond.QuadPart);
    return static_cast<uint64_t>(now.QuadPart);
}

constexpr bool ProductFits(uint64_t ticks, uint64_t unitsPerSecond)
{
    return ticks <= UINT64_MAX / unitsPerSecond;
}

// The whole seconds are converted apart from the rest, so that no product wraps.
constexpr uint64_t TicksTo(uint64_t unitsPerSecond, uint64_t ticks, uint64_t frequency)
{
    const uint64_t rest = ticks % frequency;
    const uint64_t restUnits =
        ProductFits(rest, unitsPerSecond) ? rest * unitsPerSecond / frequency : rest / (frequency / unitsPerSecond);
    return ticks / frequency * unitsPerSecond + restUnits;
}

// On a counter this fast even the rest is too large to be multiplied.
static_assert(TicksTo(kMicrosecondsPerSecond, 140'000'000'000'000, 40'000'000'000'000) == 3'500'000);

} // namespace

void Kelt_DelayMicroseconds(uint32_t microseconds)
{
    const LARGE_INTEGER interval = RelativeInterval(microseconds);
    KeDelayExecutionThread(KernelMode, false, &interval);
}

NTSTATUS Kelt_WaitForEvent(KEVENT& event, uint32_t timeoutMs)
{
    const LARGE_INTEGER timeout = RelativeInterval(timeoutMs * kMicrosecondsPerMillisecond);
    return KeWaitForSingleObject(&event, Executive, KernelMode, false, &timeout);
}

CStopwatch::CStopwatch()
{
    m_Start = Now(m_Frequency);
    m_Frequency = std::max<uint64_t>(m_Frequency, 1);
}

uint64_t CStopwatch::ElapsedMicroseconds() const
{
    return TicksTo(kMicrosecondsPerSecond, Now() - m_Start, m_Frequency);
}

CPerformanceTimer::CPerformanceTimer(const char* name, uint32_t level)
    : m_Name(name != nullptr ? name : "UnknownTimer"), m_Level(level)
{
    KELT_LOG(m_Level, "%s:START", m_Name);
    m_Start = Now(m_Frequency);
    if (m_Frequency == 0) {
        KELT_LOG(m_Level, "PerformanceTimer: Invalid frequency %lld, using fallback\n", m_Frequency);
        m_Frequency = 1;
    }
}

uint64_t CPerformanceTimer::GetElapsedMicroseconds() const
{
    const uint64_t ticks = Now() - m_Start;
    if (!ProductFits(ticks, kMicrosecondsPerSecond)) {
        KELT_LOG(m_Level, "PerformanceTimer: Overflow protection triggered! Duration: %llu seconds\n",
                 ticks / m_Frequency);
    }
    return TicksTo(kMicrosecondsPerSecond, ticks, m_Frequency);
}

void CPerformanceTimer::LogDuration() const
{
    const uint64_t ticks = Now() - m_Start;
    if (!ProductFits(ticks, kMicrosecondsPerSecond)) {
        KELT_LOG(m_Level, "PerformanceTimer: LogDuration overflow protection! Duration: %llu seconds\n",
                 ticks / m_Frequency);
    }

    const uint64_t microseconds = TicksTo(kMicrosecondsPerSecond, ticks, m_Frequency);
    if (microseconds != 0) {
        KELT_LOG(m_Level, "%s:END:%lluus", m_Name, microseconds);
    } else {
        KELT_LOG(m_Level, "%s:END:%lluns", m_Name, TicksTo(kNanosecondsPerSecond, ticks, m_Frequency));
    }
}
