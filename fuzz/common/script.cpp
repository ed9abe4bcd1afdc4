// Reading a script.
#include "script.h"

#include <algorithm>
#include <cstring>

namespace fuzz {

namespace {

// Half of all first bytes give a number from 0 to 17, the 96 from 0x80 to 0xDF give an edge, and
// the last 32 a whole word.
constexpr uint8_t kSmallNumbers = 0x80;
constexpr uint8_t kAnyNumber = 0xE0;
constexpr uint32_t kLargestSmallNumber = 17;

// Sizes and counts stand this near the start of a record, and get more than their share of patches.
constexpr size_t kHeaderBytes = 32;

constexpr uint32_t kEdges[] = {31,         32,         33,         63,         64,         65,         0x7F,
                               0x80,       0xFF,       0x100,      0x101,      0x7FFF,     0x8000,     0xFFFF,
                               0x1'0000,   0x1'0001,   0x8'0000,   0x8'0001,   0x15555556, 0x40000001, 0x7FFFFFFF,
                               0x80000000, 0x80000001, 0xFFFFFFED, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};

int SmallStep(Choices& choices)
{
    return choices.Among({1, -1, 2, -2, 3, -3, 4, -4, 8, -8, 12, -12, 24, -24, 40, -40});
}

} // namespace

Choices Choices::Take(size_t bytes)
{
    // Clamped, so past the end this yields an empty slice, which Byte turns into 0.
    const Choices taken(m_bytes.first(std::min(bytes, m_bytes.size())));
    m_bytes = m_bytes.subspan(taken.m_bytes.size());
    return taken;
}

uint8_t Choices::Byte()
{
    const Choices next = Take(1);
    return next.m_bytes.empty() ? 0 : next.m_bytes.front();
}

uint32_t Choices::Word()
{
    uint32_t word = 0;
    for (size_t i = 0; i < sizeof(word); ++i) {
        word |= uint32_t{Byte()} << 8 * i;
    }
    return word;
}

uint32_t Choices::Number()
{
    const uint8_t kind = Byte();
    if (kind < kSmallNumbers) {
        return kind % (kLargestSmallNumber + 1);
    }
    // For example 0x80 is 128, and 128 % 27 picks entry 20, which is 0x7FFFFFFF.
    return kind < kAnyNumber ? kEdges[kind % std::size(kEdges)] : Word();
}

Script::Script(std::span<const uint8_t> input)
{
    Choices rest(input);
    board = rest.Take(kLineBytes);
    links = rest.Take(kLineBytes);
    codecs = rest.Take(kLineBytes);
    // A last line that is cut short still counts: 200 bytes make one step, with 8 bytes of its own
    // and zeros after them.
    for (size_t line = kMachineLines; line * kLineBytes < input.size() && steps.size() < kMaxSteps; ++line) {
        steps.push_back(rest.Take(kLineBytes));
    }
}

void Patch(Bytes& bytes, Choices& choices)
{
    const size_t width = choices.Among({4, 1, 1, 2});
    const size_t fields = bytes.size() / width;
    // The bytes are too few for even one field, and the remainder taken below would divide by
    // zero.
    if (fields == 0) {
        return;
    }
    size_t field = choices.Byte();
    const uint8_t reach = choices.Below(4);
    if (reach == 2) {
        field %= kHeaderBytes / width;
    } else if (reach == 3) {
        field = field << 8 | choices.Byte();
    }
    // With 10 bytes and a width of 4 there are 2 fields, so field 5 lands on offset 4.
    uint8_t* const place = &bytes[field % fields * width];

    uint32_t value = 0;
    std::memcpy(&value, place, width);
    // A step may wrap, and only the field's width is written back: a single byte of 0 less 1
    // becomes 0xFF.
    value = choices.OneIn(4) ? value + SmallStep(choices) : choices.Number();
    std::memcpy(place, &value, width);
}

void Resize(Bytes& bytes, Choices& choices)
{
    // Signed, since 3 bytes less 4 is -1, which then becomes an empty buffer.
    const ptrdiff_t size = choices.OneIn(3) ? choices.Byte() : std::ssize(bytes) + SmallStep(choices);
    bytes.resize(std::max<ptrdiff_t>(size, 0));
}

} // namespace fuzz
