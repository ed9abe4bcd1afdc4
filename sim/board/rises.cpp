// Rises that reach the parts of the chip apart.
#include "board/rises.h"

#include <algorithm>
#include <utility>

namespace board {

Rises::Rises(Chance& chance, host::Duration apart) : m_chance(chance), m_apart(apart), m_timer([this] { TakeDue(); }) {}

void Rises::Start(std::vector<Step> steps)
{
    Advance({.at = host::Now(), .steps = std::move(steps)});
}

// Steps that draw nothing are taken at once; the first that draws a while waits for it.
void Rises::Advance(Rise rise)
{
    while (rise.next < rise.steps.size()) {
        const host::Duration after = m_chance.UpTo(m_apart);
        if (after != host::Duration{}) {
            rise.at = host::Now() + after;
            m_onTheirWay.push_back(std::move(rise));
            break;
        }
        if (!rise.steps[rise.next++]()) {
            break;
        }
    }
    WaitForNext();
}

// In the order that they fall due, and those due together in the order that they were set off. A step may set off
// rises of its own.
void Rises::TakeDue()
{
    std::vector<Rise> due;
    const auto waiting = std::stable_partition(m_onTheirWay.begin(), m_onTheirWay.end(),
                                               [](const Rise& rise) { return host::Now() < rise.at; });
    std::move(waiting, m_onTheirWay.end(), std::back_inserter(due));
    m_onTheirWay.erase(waiting, m_onTheirWay.end());
    std::stable_sort(due.begin(), due.end(), [](const Rise& left, const Rise& right) { return left.at < right.at; });
    for (Rise& rise : due) {
        if (rise.steps[rise.next++]()) {
            Advance(std::move(rise));
        }
    }
    WaitForNext();
}

void Rises::WaitForNext()
{
    const auto first = std::min_element(m_onTheirWay.begin(), m_onTheirWay.end(),
                                        [](const Rise& left, const Rise& right) { return left.at < right.at; });
    if (first == m_onTheirWay.end()) {
        m_timer.Cancel();
    } else {
        m_timer.StartAt(first->at);
    }
}

} // namespace board
