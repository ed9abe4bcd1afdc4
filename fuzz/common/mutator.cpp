// Mutates a script line by line. libFuzzer's own insertions would shift every later choice.
#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "script.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace fuzz {
namespace {

using Line = std::array<uint8_t, kLineBytes>;

class Mutator {
public:
    Mutator(std::span<const uint8_t> input, unsigned seed) : m_lines(LinesOf(input)), m_random(seed) {}

    // A run costs a boot, so each should try several new things.
    void Mutate()
    {
        for (size_t changes = size_t{1} << Below(4); changes > 0; --changes) {
            ChangeOnce();
        }
    }

    // This script's machine and first steps, then the other's last steps.
    void CrossWith(std::span<const uint8_t> input)
    {
        const std::vector<Line> other = LinesOf(input);
        m_lines.erase(AnyGap(m_lines), m_lines.end());
        m_lines.insert(m_lines.end(), AnyGap(other), other.end());
    }

    size_t WriteTo(uint8_t* output, size_t room) const
    {
        const size_t bytes =
            std::min({m_lines.size(), Script::kMachineLines + kMaxSteps, room / kLineBytes}) * kLineBytes;
        std::memcpy(output, m_lines.data(), bytes);
        return bytes;
    }

private:
    static std::vector<Line> LinesOf(std::span<const uint8_t> input)
    {
        std::vector<Line> lines(std::max(Script::kMachineLines, (input.size() + kLineBytes - 1) / kLineBytes));
        std::copy(input.begin(), input.end(), reinterpret_cast<uint8_t*>(lines.data()));
        return lines;
    }

    size_t Below(size_t limit) { return m_random() % limit; }
    uint8_t AnyByte() { return static_cast<uint8_t>(m_random()); }

    // Before, between or after the steps.
    std::vector<Line>::const_iterator AnyGap(const std::vector<Line>& lines)
    {
        return lines.end() - Below(lines.size() - Script::kMachineLines + 1);
    }

    // From nearly plain to wholly random. The first byte says what kind of step it is.
    Line NewLine()
    {
        const size_t sparseness = size_t{1} << Below(4);
        Line line{AnyByte()};
        std::generate(line.begin() + 1, line.end(), [&] { return Below(sparseness) == 0 ? AnyByte() : 0; });
        return line;
    }

    void ChangeOnce()
    {
        const size_t index = Below(m_lines.size());
        const bool isStep = index >= Script::kMachineLines;
        Line& line = m_lines[index];
        switch (Below(10)) {
        case 0:
            line = NewLine();
            break;
        case 1:
            // It knows the values that the driver has compared with.
            LLVMFuzzerMutate(line.data(), line.size(), line.size());
            break;
        case 2:
            if (isStep) {
                m_lines.erase(m_lines.begin() + index);
            }
            break;
        case 3:
            m_lines.insert(AnyGap(m_lines), isStep ? Line(line) : NewLine());
            break;
        case 4:
        case 5:
        case 6:
            m_lines.insert(AnyGap(m_lines), NewLine());
            break;
        default:
            for (size_t bytes = 1 + Below(4); bytes > 0; --bytes) {
                line[Below(kLineBytes)] = AnyByte();
            }
        }
    }

    std::vector<Line> m_lines;
    std::mt19937 m_random;
};

} // namespace
} // namespace fuzz

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
    fuzz::Mutator mutator({data, size}, seed);
    mutator.Mutate();
    return mutator.WriteTo(data, maxSize);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* first, size_t firstSize, const uint8_t* second,
                                            size_t secondSize, uint8_t* output, size_t maxSize, unsigned seed)
{
    fuzz::Mutator mutator({first, firstSize}, seed);
    mutator.CrossWith({second, secondSize});
    mutator.Mutate();
    return mutator.WriteTo(output, maxSize);
}
