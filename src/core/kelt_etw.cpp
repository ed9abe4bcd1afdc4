// The ETW provider that kelt.man describes: its registration, and the writing of its events.
#include "kelt_etw.h"

#include <atomic>
#include <cstring>

#include "oruidentifiers.h"
#include "platform/etw.h"

namespace {

// Events that are enabled together.
struct Channel {
    uint8_t Id;
    uint8_t Level;
    uint64_t Keyword;
    // Atomic because OnConsumersChanged sets it while other threads may be in Write, with no lock
    // between them.
    std::atomic<bool> Enabled = false;
};

enum EventId : uint16_t { FunctionEntry = 1, FunctionExit = 2, FunctionMessage = 3, SystemMessage = 5 };

constexpr uint8_t kWinError = 2;
constexpr uint8_t kWinInformational = 4;

constinit Channel gDebugChannel{.Id = 16, .Level = kWinInformational, .Keyword = 0x8000000000000000};
constinit Channel gSystemChannel{.Id = 8, .Level = kWinError, .Keyword = 0x4000000000000000};
constinit REGHANDLE gProvider = 0;

void OnConsumersChanged(const GUID* /*source*/, uint32_t controlCode, uint8_t level, uint64_t matchAnyKeyword,
                        uint64_t matchAllKeyword, void* /*filter*/, void* /*context*/)
{
    const bool enable = controlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER;
    // Other control codes leave both channels as they are.
    if (!enable && controlCode != EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
        return;
    }
    const auto isWanted = [&](const Channel& channel) {
        // A level or matchAnyKeyword of 0 does not restrict. A consumer that enables with level 2
        // and both masks 0 gets the system channel, whose level is 2, but not the debug channel,
        // whose level is 4.
        return (level == 0 || channel.Level <= level) &&
               (matchAnyKeyword == 0 || (channel.Keyword & matchAnyKeyword) != 0) &&
               (channel.Keyword & matchAllKeyword) == matchAllKeyword;
    };
    gDebugChannel.Enabled = enable && isWanted(gDebugChannel);
    gSystemChannel.Enabled = enable && isWanted(gSystemChannel);
}

// Takes a reference because the descriptor stores the address and EtwWrite reads the number later;
// a by-value parameter would be gone by then.
EVENT_DATA_DESCRIPTOR Describe(const uint32_t& number)
{
    return {&number, sizeof(number)};
}

EVENT_DATA_DESCRIPTOR Describe(const char* text)
{
    const char* const written = text != nullptr ? text : "NULL";
    // The length includes the terminating zero, so the text that replaces a null pointer counts 5
    // bytes.
    return {written, static_cast<uint32_t>(std::strlen(written) + 1)};
}

template <typename... Fields>
void Write(const Channel& channel, EventId id, const Fields&... values)
{
    if (channel.Enabled) {
        const EVENT_DESCRIPTOR event{
            .Id = id, .Channel = channel.Id, .Level = channel.Level, .Keyword = channel.Keyword};
        const EVENT_DATA_DESCRIPTOR fields[] = {Describe(values)...};
        EtwWrite(gProvider, &event, nullptr, sizeof...(values), fields);
    }
}

} // namespace

void EventRegisterKelt()
{
    // The driver works as well without its provider.
    if (!NT_SUCCESS(EtwRegister(&GUID_KELT_TRACE_PROVIDER, OnConsumersChanged, nullptr, &gProvider))) {
        gProvider = 0;
    }
}

void EventUnregisterKelt()
{
    // 0 means that registration failed or was never made, so there is nothing to unregister.
    if (gProvider != 0) {
        EtwUnregister(gProvider);
        gProvider = 0;
    }
    gDebugChannel.Enabled = false;
    gSystemChannel.Enabled = false;
}

bool EventEnabledDebugChannel()
{
    return gDebugChannel.Enabled;
}

bool EventEnabledSystemChannel()
{
    return gSystemChannel.Enabled;
}

// The level is a field of the event's data. What a consumer filters by is the fixed level of the
// channel.
void EventWriteFunctionEntry(uint32_t level, const char* function)
{
    Write(gDebugChannel, FunctionEntry, level, function);
}

void EventWriteFunctionExit(uint32_t level, const char* function, NTSTATUS status)
{
    // The cast makes a temporary that lives until Write returns, so its address stays valid for
    // EtwWrite.
    Write(gDebugChannel, FunctionExit, level, function, static_cast<uint32_t>(status));
}

void EventWriteFunctionMessage(uint32_t level, const char* message)
{
    Write(gDebugChannel, FunctionMessage, level, message);
}

void EventWriteSystemMessage(const char* message)
{
    Write(gSystemChannel, SystemMessage, message);
}
