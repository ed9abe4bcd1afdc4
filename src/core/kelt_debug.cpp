// Messages on their way to the kernel debugger and to ETW.
#include "debug.h"

#include <cstring>

#include "kelt_etw.h"
#include "kelt_pool.h"

namespace {

constexpr uint32_t kDefaultLogMask = kLogAlways | kLogFatal | kLogError | kLogWarning | kLogInfo | kLogDebug;
constexpr uint32_t kPrintedLevels = kLogAlways | kLogFatal | kLogError | kLogWarning;

// The most that the debugger takes in one print.
constexpr size_t kDebuggerTextBytes = 512;

// Each message takes the next buffer, so that this many can be formatted at once without a lock.
constexpr uint32_t kTraceBuffers = 16;
constexpr size_t kTraceBufferBytes = 256;
constexpr uint32_t kTraceBufferTag = PoolTag("aCdT");

// A function without a status variable exits with this one, which must outlive its trace.
constexpr NTSTATUS kNoStatus = STATUS_SUCCESS;

constinit char* gTraceBuffers[kTraceBuffers] = {};
constinit std::atomic<uint32_t> gTraceBufferCounter = 0;

constexpr uint32_t PlainLevel(uint32_t level)
{
    return level & ~kLogAlways;
}

const char* BaseName(const char* path)
{
    const char* name = path;
    for (; *path != '\0'; ++path) {
        if (*path == '/' || *path == '\\') {
            name = path + 1;
        }
    }
    return name;
}

bool IsPrinted(uint32_t level)
{
    return (level & kPrintedLevels) != 0 && gEnableDbgLogs != 0;
}

bool HasConsumer()
{
    return EventEnabledDebugChannel() || EventEnabledSystemChannel();
}

void Print(const LogSite& site, uint32_t level, const char* text)
{
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, PlainLevel(level), "|%02d|%s::%s::%d::%s\n", PlainLevel(level), BaseName(site.File),
               site.Function, site.Line, text);
}

void WriteEvents(uint32_t level, const char* text)
{
    EventWriteFunctionMessage(PlainLevel(level), text);
    if (PlainLevel(level) == kLogFatal) {
        EventWriteSystemMessage(text);
    }
}

void FormatAndPrint(const LogSite& site, uint32_t level, const char* format, va_list arguments)
{
    char text[kDebuggerTextBytes];
    RtlStringCbVPrintfA(text, sizeof(text), format, arguments);
    Print(site, level, text);
}

void FormatAndWriteEvents(uint32_t level, const char* format, va_list arguments)
{
    char* const buffer = gTraceBuffers[++gTraceBufferCounter % kTraceBuffers];
    if (buffer == nullptr) {
        EventWriteSystemMessage("Failed to alloc mem for debug logs!!");
        return;
    }
    std::memset(buffer, 0, kTraceBufferBytes);
    RtlStringCbVPrintfA(buffer, kTraceBufferBytes, format, arguments);
    WriteEvents(level, buffer);
}

// This one message cannot go by way of the buffers.
void ReportMissingTraceBuffer(const LogSite& site = LogSite::Here())
{
    const char* const text = "Failed to allocate memory for debug message buffer.";
    if (Kelt_IsLogEnabled(kLogFatal)) {
        WriteEvents(kLogFatal, text);
        if (IsPrinted(kLogFatal)) {
            Print(site, kLogFatal, text);
        }
    }
}

struct CopyError {
    const char* Text;
    NTSTATUS Status;
};

constexpr CopyError DescribeCopyError(int error)
{
    constexpr int kBadAddress = 14;
    constexpr int kInvalidArgument = 22;
    constexpr int kOutOfRange = 34;

    switch (error) {
    case kBadAddress:
        return {"Bad memory location", STATUS_ACCESS_VIOLATION};
    case kInvalidArgument:
        return {"Invalid parameter", STATUS_INVALID_PARAMETER};
    case kOutOfRange:
        return {"Buffer too small", STATUS_BUFFER_TOO_SMALL};
    default:
        return {"Unknown error", STATUS_UNSUCCESSFUL};
    }
}

} // namespace

constinit std::atomic<uint32_t> gLogMask = kDefaultLogMask;
constinit std::atomic<uint8_t> gEnableDbgLogs = 0;

void Kelt_RegisterTraceProvider()
{
    // These hold from each load until the registry has been read.
    gLogMask = kDefaultLogMask;
    gEnableDbgLogs = 0;
    EventRegisterKelt();
}

void Kelt_UnregisterTraceProvider()
{
    EventUnregisterKelt();
}

void AllocateDebugLogBufferPool()
{
    gTraceBufferCounter = 0;
    for (char*& buffer : gTraceBuffers) {
        buffer = static_cast<char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kTraceBufferBytes, kTraceBufferTag));
        if (buffer == nullptr) {
            ReportMissingTraceBuffer();
        }
    }
}

void FreeDebugLogBufferPool()
{
    for (char*& buffer : gTraceBuffers) {
        if (buffer != nullptr) {
            ExFreePoolWithTag(std::exchange(buffer, nullptr), kTraceBufferTag);
        }
    }
}

bool Kelt_IsLogConsumed(uint32_t level)
{
    return Kelt_IsLogEnabled(level) && HasConsumer();
}

void Kelt_WriteLog(const LogSite& site, uint32_t level, const char* format, ...)
{
    va_list arguments;
    if (IsPrinted(level)) {
        va_start(arguments, format);
        FormatAndPrint(site, level, format, arguments);
        va_end(arguments);
    }
    if (HasConsumer()) {
        va_start(arguments, format);
        FormatAndWriteEvents(level, format, arguments);
        va_end(arguments);
    }
}

NTSTATUS Kelt_LogFailure(const char* step, NTSTATUS status, const LogSite& site)
{
    Kelt_Log(site, kLogError, "%s Failed with Status 0x%08X", step, status);
    return status;
}

NTSTATUS Kelt_LogResult(const char* step, NTSTATUS status, uint32_t successLevel, const LogSite& site)
{
    if (!NT_SUCCESS(status)) {
        return Kelt_LogFailure(step, status, site);
    }
    Kelt_Log(site, successLevel, "%s Returned Successfully 0x%08X", step, status);
    return status;
}

NTSTATUS Kelt_CopyMemory(void* destination, size_t destinationBytes, const void* source, size_t bytes,
                         const LogSite& site)
{
    const int error = memcpy_s(destination, destinationBytes, source, bytes);
    if (error == 0) {
        return STATUS_SUCCESS;
    }
    const CopyError described = DescribeCopyError(error);
    Kelt_Log(site, kLogError, "memcpy_s failed with error: %d (%s)", error, described.Text);
    return described.Status;
}

Kelt_FunctionTrace::Kelt_FunctionTrace(const char* function) : Kelt_FunctionTrace(function, kNoStatus) {}

Kelt_FunctionTrace::Kelt_FunctionTrace(const char* function, const NTSTATUS& status)
    : m_Function(function), m_pStatus(&status)
{
    if (Kelt_IsLogEnabled(kLogInfo)) {
        EventWriteFunctionEntry(kLogInfo, m_Function);
    }
}

Kelt_FunctionTrace::~Kelt_FunctionTrace()
{
    if (Kelt_IsLogEnabled(kLogInfo)) {
        EventWriteFunctionExit(kLogInfo, m_Function, *m_pStatus);
    }
}
