// The machine that a script's first lines describe: any generation, sensibly configured.
#pragma once

#include "machine.h"
#include "script.h"

namespace fuzz {

// Every codec has these, and each of them plus 2 and 4.
inline constexpr uint8_t kFirstSinkPort = 1;
inline constexpr uint8_t kFirstSourcePort = 2;

// It has at least one codec, and is not booted yet.
class Rig : public sim::Machine {
public:
    explicit Rig(Script& script);

    // Null unless a class driver has been told that this is its place.
    sim::Codec* CodecAt(unsigned link, unsigned device);

private:
    void ConfigureController(Choices& choices);
    void ConfigureLink(unsigned link, Choices choices);
    void PlugCodec(Choices choices);
    void ConfigureTracing(Choices& choices);
};

// With KELT_TRACE=1 in the environment, a run tells what it does, between the driver's messages.
bool IsNarrating();
void Narrate(const std::string& text);

} // namespace fuzz
