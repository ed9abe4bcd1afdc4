// The driver's messages.
#include "messages.h"

#include <cstdio>

#include "host/scheduler.h"

namespace sim {

namespace {

// From the driver's manifest.
constexpr uint16_t kMessageEvent = 3;
constexpr size_t kMessageTextField = 1;

} // namespace

void ConsumeMessages(host::Trace& trace, std::function<void(const std::string&)> consume)
{
    // The sink is in place before the consumer is enabled, so no message can come ahead of it.
    // Events with other ids are dropped.
    trace.SetEventSink([consume = std::move(consume)](const host::EtwEvent& event) {
        if (event.descriptor.Id == kMessageEvent) {
            consume(event.Text(kMessageTextField));
        }
    });
    trace.EnableConsumer();
}

void PrintMessage(const std::string& text)
{
    std::printf("    %10.3f ms  %s\n", std::chrono::duration<double, std::milli>(host::Now()).count(), text.c_str());
    // Flushed at each message, so that the last ones are not lost if the process ends abruptly.
    std::fflush(stdout);
}

} // namespace sim
