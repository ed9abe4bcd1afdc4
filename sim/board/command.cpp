// Which commands a fault strikes.
#include "board/command.h"

namespace board {

// OnlyNth(3) is {2, 1}: two calls use up skip, the third strikes, and later ones find count at 0.
bool Occasions::Strikes()
{
    if (skip > 0) {
        --skip;
        return false;
    }
    if (count == 0) {
        return false;
    }
    --count;
    return true;
}

std::optional<Answer> CommandFaults::Strike(const Command& command)
{
    std::optional<Answer> answer;
    for (CommandFault& fault : m_faults) {
        const bool matches = fault.opcode.value_or(command.opcode) == command.opcode &&
                             fault.address.value_or(command.fullAddress) == command.fullAddress;
        // Strikes stands before !answer, so a fault counts this occasion even when an earlier one
        // has answered.
        if (matches && fault.when.Strikes() && !answer) {
            answer = fault.answer;
            ++m_struck;
        }
    }
    return answer;
}

} // namespace board
