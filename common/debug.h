// Tracing. A message goes, by its level, to the kernel debugger and to the ETW provider; a
// function's entry and exit are ETW events of their own. All of it may be used at dispatch level.
#pragma once

#include <utility>

#include "logformat.h"

// Levels, one bit each.
inline constexpr uint32_t kLogFatal = 0x01;
inline constexpr uint32_t kLogError = 0x02;
inline constexpr uint32_t kLogWarning = 0x04;
inline constexpr uint32_t kLogInfo = 0x08;
inline constexpr uint32_t kLogDebug = 0x10;
inline constexpr uint32_t kLogVerbose = 0x20;

// Added to a level: the message reaches the debugger whenever the debugger switch is on.
inline constexpr uint32_t kLogAlways = 0x10000;

extern std::atomic<uint32_t> gLogMask;
extern std::atomic<uint8_t> gEnableDbgLogs;

// Where a message comes from. As a default argument it names the caller, so that a message written
// by a helper carries the place that asked for it.
struct LogSite {
    const char* File;
    const char* Function;
    uint32_t Line;

    static constexpr LogSite Here(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                  uint32_t line = __builtin_LINE())
    {
        return {file, function, line};
    }
};

void Kelt_RegisterTraceProvider();
void Kelt_UnregisterTraceProvider();
void AllocateDebugLogBufferPool();
void FreeDebugLogBufferPool();

inline bool Kelt_IsLogEnabled(uint32_t level)
{
    return (gLogMask.load(std::memory_order_relaxed) & level) != 0;
}

// Whether the next message of this level would be formatted for an ETW consumer.
bool Kelt_IsLogConsumed(uint32_t level);

void Kelt_WriteLog(const LogSite& site, uint32_t level, const char* format, ...);

template <typename... Args>
void Kelt_Log(const LogSite& site, uint32_t level,
              std::type_identity_t<LogFormat<decltype(LogArgument(std::declval<const Args&>()))...>> format,
              const Args&... arguments)
{
    if (Kelt_IsLogEnabled(level)) {
        Kelt_WriteLog(site, level, format.Text(), LogArgument(arguments)...);
    }
}

#define KELT_LOG(level, ...) Kelt_Log(LogSite::Here(), level, __VA_ARGS__)
#define KELT_FATAL(...) KELT_LOG(kLogFatal, __VA_ARGS__)
#define KELT_ERROR(...) KELT_LOG(kLogError, __VA_ARGS__)
#define KELT_WARN(...) KELT_LOG(kLogWarning, __VA_ARGS__)
#define KELT_INFO(...) KELT_LOG(kLogInfo, __VA_ARGS__)
#define KELT_DEBUG(...) KELT_LOG(kLogDebug, __VA_ARGS__)
#define KELT_VERBOSE(...) KELT_LOG(kLogVerbose, __VA_ARGS__)

// The three standard messages. Each returns the status that it reports.
inline NTSTATUS Kelt_LogNull(const char* name, NTSTATUS status, const LogSite& site = LogSite::Here())
{
    Kelt_Log(site, kLogError, "%s is NULL; returning 0x%08X", name, status);
    return status;
}

NTSTATUS Kelt_LogFailure(const char* step, NTSTATUS status, const LogSite& site = LogSite::Here());
NTSTATUS Kelt_LogResult(const char* step, NTSTATUS status, uint32_t successLevel = kLogDebug,
                        const LogSite& site = LogSite::Here());

// A bounded copy that reports its own failure.
NTSTATUS Kelt_CopyMemory(void* destination, size_t destinationBytes, const void* source, size_t bytes,
                         const LogSite& site = LogSite::Here());

// Writes a function's entry event now, and its exit event when it goes out of scope.
class Kelt_FunctionTrace {
public:
    explicit Kelt_FunctionTrace(const char* function);
    Kelt_FunctionTrace(const char* function, const NTSTATUS& status);
    ~Kelt_FunctionTrace();

    Kelt_FunctionTrace(const Kelt_FunctionTrace&) = delete;
    Kelt_FunctionTrace& operator=(const Kelt_FunctionTrace&) = delete;

private:
    const char* m_Function;
    const NTSTATUS* m_pStatus;
};

// The exit event carries the function's status variable, if it names one. Such a function therefore
// returns through that variable: `return status = Step();`, or one of the macros below.
#define KELT_TRACE_FUNCTION(...) const Kelt_FunctionTrace functionTrace(__func__ __VA_OPT__(, ) __VA_ARGS__)

// Returns the failure of a step that reports for itself.
#define KELT_CHECK(status, call)   \
    do {                           \
        (status) = (call);         \
        if (!NT_SUCCESS(status)) { \
            return status;         \
        }                          \
    } while (false)

// Reports a step by name, and returns its failure.
#define KELT_TRY(status, step, call) KELT_CHECK(status, Kelt_LogResult(step, call))
#define KELT_TRY_VERBOSE(status, step, call) KELT_CHECK(status, Kelt_LogResult(step, call, kLogVerbose))

// Reports a null pointer by name, and returns the failure.
#define KELT_REQUIRE(status, pointer, name, failure)       \
    do {                                                   \
        if ((pointer) == nullptr) {                        \
            return (status) = Kelt_LogNull(name, failure); \
        }                                                  \
    } while (false)

// Writes an error message, and returns the failure.
#define KELT_FAIL(status, failure, ...) \
    do {                                \
        KELT_ERROR(__VA_ARGS__);        \
        return (status) = (failure);    \
    } while (false)
