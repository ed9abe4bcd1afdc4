// What the driver says: its lines to the kernel debugger, and its ETW events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/etw.h"

namespace host {

struct DebuggerLine {
    uint32_t component;
    uint32_t importance;
    std::string text; // as printed, with its newline
};

// An event does not carry the types of its fields; whoever knows the manifest asks for the right one.
struct EtwEvent {
    EVENT_DESCRIPTOR descriptor;
    std::vector<std::string> fields; // raw bytes

    uint32_t Number(size_t field) const;
    std::string Text(size_t field) const;
};

class Trace {
public:
    // There is one consumer, which may come before or after the provider. A level of 0 means every
    // level, and keywords of 0 every keyword.
    void EnableConsumer(uint8_t level = 0, uint64_t keywords = 0);
    void DisableConsumer();

    const std::vector<DebuggerLine>& Lines() const { return m_lines; }
    const std::vector<EtwEvent>& Events() const { return m_events; }
    void Clear();

    // A sink gets each line or event as it is written, and then they are not kept. It runs on the
    // writer's thread and at the writer's level, so blocking in it holds the writer up.
    void SetLineSink(std::function<void(const DebuggerLine&)> sink) { m_lineSink = std::move(sink); }
    void SetEventSink(std::function<void(const EtwEvent&)> sink) { m_eventSink = std::move(sink); }

private:
    friend struct TraceSource;

    struct Consumer {
        uint8_t level;
        uint64_t keywords;
    };
    struct Provider {
        GUID id;
        ETWENABLECALLBACK* callback;
        void* context;
    };

    void TellProvider() const;

    std::optional<Consumer> m_consumer;
    std::optional<Provider> m_provider;
    std::vector<DebuggerLine> m_lines;
    std::vector<EtwEvent> m_events;
    std::function<void(const DebuggerLine&)> m_lineSink;
    std::function<void(const EtwEvent&)> m_eventSink;
};

} // namespace host
