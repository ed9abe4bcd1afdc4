// The driver's life from start to removal, as steps that use only real requests and are judged by
// what the board saw.
#pragma once

#include <span>
#include <string>

#include "audio.h"

namespace sim {

class LifeCycle {
public:
    enum class Verdict {
        Held,
        Refused, // the driver reported a failure
        Wrong,   // it reported none, and yet the effect is missing
    };

    struct Outcome {
        Verdict verdict;
        std::string text; // what was checked, or what went wrong
    };

    struct Step {
        const char* name;
        std::string (LifeCycle::*run)();
    };

    // Fits out a machine that has not been booted: two identical amplifiers on link 0, and on link 1 a
    // headset that has no bulk port. Where there are four links, they are synchronised.
    explicit LifeCycle(Machine& machine);

    static std::span<const Step> Steps();

    // A step may be taken whatever became of those before it.
    Outcome Take(const Step& step);

private:
    std::string Start();
    std::string Enumerate();
    std::string Capabilities();
    std::string Registers();
    std::string Controls();
    std::string Rings();
    std::string Bulk();
    std::string Alert();
    std::string Streams();
    std::string Commit();
    std::string Diagnostics();
    std::string Idle();
    std::string Wake();
    std::string Replug();
    std::string Removal();

    void RequireController() const;
    void AwaitInterrupt(Codec& codec);

    Machine& m_machine;
    Codec& m_left;
    Codec& m_right;
    Codec& m_headset;

    // A stream that could not be ended keeps its channel, and its ports keep their link running.
    NTSTATUS m_streamsEnded = STATUS_SUCCESS;
};

} // namespace sim
