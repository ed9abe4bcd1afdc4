// The driver's messages, as a trace consumer gets them.
#pragma once

#include <functional>
#include <string>

#include "host/trace.h"

namespace sim {

// Hands each message's text to the consumer, on the thread that wrote it.
void ConsumeMessages(host::Trace& trace, std::function<void(const std::string&)> consume);

// To the standard output, behind the simulated time.
void PrintMessage(const std::string& text);

} // namespace sim
