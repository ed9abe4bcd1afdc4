// A status that follows what it reflects after a lag.
#pragma once

#include "board/data_port.h"

namespace board {

// Either way, the status keeps its value until the lag is over. One that is asked back before then never moved.
class LaggingStatus {
public:
    // The value to show now for what is asked.
    bool Follow(bool asked, Duration lag)
    {
        if (asked != m_asked) {
            m_asked = asked;
            m_changesAt = TimeAfter(lag);
        }
        if (m_shown != m_asked && host::Now() >= m_changesAt) {
            m_shown = m_asked;
        }
        return m_shown;
    }

    // kNever while it shows what it was last asked.
    Duration NextChange() const { return m_shown != m_asked ? m_changesAt : kNever; }

private:
    bool m_asked = false;
    bool m_shown = false;
    Duration m_changesAt{};
};

} // namespace board
