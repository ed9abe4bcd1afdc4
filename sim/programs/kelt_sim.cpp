// kelt-sim: takes the driver through its life on simulated boards, and says how each step went.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>

#include "lifecycle.h"
#include "messages.h"

namespace {

// The exit code is 0 when every step held or help was asked for, 1 when a step failed and 2 when
// the arguments were refused.
constexpr int kStepFailed = 1;
constexpr int kBadArgument = 2;
constexpr const char* kUsage = "usage: scripts/run [birch|cedar|maple|oak]... [--trace] [--seed N]\n";

// Boards run in the order they were named, and one that is named twice runs twice.
struct Options {
    std::vector<board::Generation> boards;
    bool trace = false;
    uint64_t seed = 0;
    bool help = false;
};

// The whole text must be decimal digits. For "12x", from_chars stops at the x, so the end check
// refuses it, though number already holds 12. Empty text, a sign and a value beyond 64 bits are
// refused by the error code.
bool ParseNumber(std::string_view text, uint64_t& number)
{
    const auto [end, error] = std::from_chars(text.begin(), text.end(), number);
    return error == std::errc() && end == text.end();
}

// The options, or why an argument was not understood.
std::optional<Options> Parse(int count, char** arguments, std::string& refusal)
{
    Options options;
    for (int i = 1; i < count; ++i) {
        const std::string_view argument = arguments[i];
        // Board names match in any case. The search gives the end of the array when the argument
        // names no board.
        const auto* const named = std::ranges::find_if(sim::kGenerations, [&](board::Generation generation) {
            return strcasecmp(arguments[i], board::Name(generation)) == 0;
        });
        if (named != std::end(sim::kGenerations)) {
            options.boards.push_back(*named);
        } else if (argument == "--trace") {
            options.trace = true;
        } else if (argument == "--help" || argument == "-h") {
            // Parsing goes on after this, so a bad argument later in the line is still refused.
            options.help = true;
        } else if (argument != "--seed") {
            refusal = "'" + std::string(argument) + "' is neither a board nor an option.";
            return std::nullopt;
        } else if (++i == count) {
            // Only --seed gets this far. The increment has moved i to its value, which the loop
            // then skips.
            refusal = "--seed needs a number after it.";
            return std::nullopt;
        } else if (!ParseNumber(arguments[i], options.seed)) {
            refusal = "--seed takes a number, not '" + std::string(arguments[i]) + "'.";
            return std::nullopt;
        }
    }
    if (options.boards.empty()) {
        options.boards.assign(std::begin(sim::kGenerations), std::end(sim::kGenerations));
    }
    return options;
}

// Each board gets a machine of its own, so nothing carries over from one to the next.
bool Run(board::Generation generation, const Options& options)
{
    sim::Machine machine({.generation = generation}, {.seed = options.seed});
    sim::LifeCycle life(machine);
    if (options.trace) {
        sim::ConsumeMessages(machine.system.Tracing(), sim::PrintMessage);
    }

    std::printf("%-80s %8s %10s\n", board::Name(generation), "commands", "time");
    bool allHeld = true;
    for (const sim::LifeCycle::Step& step : sim::LifeCycle::Steps()) {
        const uint64_t commands = machine.board.CommandCount();
        const host::Duration start = host::Now();
        // All steps share one life, so each starts from the state that the steps before it left,
        // even after a failure.
        const sim::LifeCycle::Outcome outcome = life.Take(step);
        const bool held = outcome.verdict == sim::LifeCycle::Verdict::Held;

        // A step may have more to show than its one line.
        const size_t lineEnd = std::min(outcome.text.find('\n'), outcome.text.size());
        // With "up\nlink 0", lineEnd is 2: the column shows "up", and the rest follows the time on
        // a new line. Without a line break, find gives npos, min turns that into the size and
        // nothing follows.
        std::printf("  %-4s %-13s %-59s %8lu %7.2f ms%s\n", held ? "ok" : "FAIL", step.name,
                    outcome.text.substr(0, lineEnd).c_str(), machine.board.CommandCount() - commands,
                    std::chrono::duration<double, std::milli>(host::Now() - start).count(),
                    outcome.text.c_str() + lineEnd);
        allHeld = allHeld && held;
    }
    std::printf("\n");
    return allHeld;
}

} // namespace

int main(int count, char** arguments)
{
    std::string refusal;
    const std::optional<Options> options = Parse(count, arguments, refusal);
    if (!options) {
        std::fprintf(stderr, "%s\n%s", refusal.c_str(), kUsage);
        return kBadArgument;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    bool allHeld = true;
    for (const board::Generation generation : options->boards) {
        // Run stands on the left of the && so that the remaining boards still run after one has
        // failed.
        allHeld = Run(generation, *options) && allHeld;
    }
    std::puts(allHeld ? "Every step held." : "Some steps failed.");
    return allHeld ? 0 : kStepFailed;
}
