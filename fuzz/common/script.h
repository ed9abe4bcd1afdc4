// A fuzzer's input, read as a script: lines of one length, each a series of choices.
//
// A mutation of one line leaves the meaning of the others alone. A byte of 0 always makes the plain
// choice, so a line of mostly zeros says something sensible with a few things changed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kLineBytes = 64;
inline constexpr size_t kMaxSteps = 48;

// Past its end every byte is 0.
class Choices {
public:
    explicit Choices(std::span<const uint8_t> bytes = {}) : m_bytes(bytes) {}

    // Splits off the next bytes, so that how many of them are used does not shift what follows.
    Choices Take(size_t bytes);

    uint8_t Byte();
    uint8_t Below(size_t limit) { return static_cast<uint8_t>(Byte() % limit); }
    bool OneIn(size_t odds) { return Below(odds) == odds - 1; }
    uint32_t Word();

    // Small, at the edge of some width, or anything.
    uint32_t Number();

    template <typename T>
    T Among(std::initializer_list<T> values)
    {
        return values.begin()[Below(values.size())];
    }

    template <typename Range>
    auto& From(Range& range)
    {
        return range[Below(std::size(range))];
    }

private:
    std::span<const uint8_t> m_bytes;
};

// The first lines describe the machine, and the rest are the target's own.
struct Script {
    static constexpr size_t kMachineLines = 3;

    explicit Script(std::span<const uint8_t> input);

    Choices board;
    Choices links;
    Choices codecs;
    std::vector<Choices> steps;
};

// Overwrites 1, 2 or 4 bytes somewhere with a number, or moves what is there a little up or down.
void Patch(Bytes& bytes, Choices& choices);

// Cuts the bytes short or pads them with zeros, most often by a few.
void Resize(Bytes& bytes, Choices& choices);

} // namespace fuzz
