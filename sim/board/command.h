// Bus commands as the board sees them, and the faults that can be put in their way.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "host/scheduler.h"

namespace board {

inline constexpr unsigned kBroadcast = 15;

enum class Opcode : uint8_t { Ping = 0, Read = 2, Write = 3 };

// The first four are the acknowledge codes. With None no response comes at all.
enum class Answer : uint8_t { Ignored, Ok, Failed, Aborted, None };

struct Command {
    Opcode opcode = Opcode::Ping;
    unsigned device = 0;
    uint16_t address = 0;     // as it was sent
    uint32_t fullAddress = 0; // behind the page registers of the peripheral that it reached
    uint8_t data = 0;         // written, or read
    bool sspTag = false;
    bool fromRing = false;
    Answer answer = Answer::Ignored;
    bool struck = false;   // by a fault of the board or the link
    host::Duration time{}; // of the answer
};

inline constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

// Which of the coming occasions a fault strikes.
struct Occasions {
    uint64_t skip = 0;
    uint64_t count = 1;

    // Counts one occasion.
    bool Strikes();
};

constexpr Occasions Next(uint64_t count)
{
    return {0, count};
}

// The first occasion is number 1.
constexpr Occasions OnlyNth(uint64_t n)
{
    return {n - 1, 1};
}

constexpr Occasions FromNth(uint64_t n)
{
    return {n - 1, kForever};
}

inline constexpr Occasions kAlways = FromNth(1);

// A command that is struck gets this answer and has no effect, except that the manager itself still
// follows a broadcast that is ignored. Only the commands that match every field given are occasions.
struct CommandFault {
    Answer answer = Answer::Failed;
    std::optional<Opcode> opcode;
    std::optional<uint32_t> address; // the full one
    Occasions when = kAlways;
};

class CommandFaults {
public:
    void Add(const CommandFault& fault) { m_faults.push_back(fault); }
    void Clear() { m_faults.clear(); }

    // How many commands have been struck.
    uint64_t Struck() const { return m_struck; }

    // Counts the command as an occasion for each fault that it matches.
    std::optional<Answer> Strike(const Command& command);

private:
    std::vector<CommandFault> m_faults;
    uint64_t m_struck = 0;
};

} // namespace board
