// What one rise sets off, in the order that silicon carries it from part to part.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "board/chance.h"
#include "host/scheduler.h"

namespace board {

// Each step of a rise reaches its part up to so long after the one before it, drawn for each step from the board's
// seed; with nothing drawn, in the access that set it off. A step that is on its way arrives whatever the driver does
// meanwhile to the parts that it has left: what it carries has already gone.
class Rises {
public:
    // Says whether the rise goes on to the next step.
    using Step = std::function<bool()>;

    Rises(Chance& chance, host::Duration apart);

    // The first step comes after the one that the caller has just taken.
    void Start(std::vector<Step> steps);

private:
    struct Rise {
        host::Duration at{};
        std::vector<Step> steps;
        size_t next = 0;
    };

    void Advance(Rise rise);
    void TakeDue();
    void WaitForNext();

    Chance& m_chance;
    const host::Duration m_apart;
    std::vector<Rise> m_onTheirWay;
    host::Timer m_timer;
};

} // namespace board
