// A countdown that makes the Nth of some operation fail.
#pragma once

#include <cstdint>

namespace host {

class Fault {
public:
    enum class Mode { Once, FromThenOn };

    // Counts anew from here: 1 is the next operation.
    void Arm(uint64_t nth, Mode mode = Mode::Once)
    {
        *this = {};
        m_nth = nth;
        m_mode = mode;
    }

    // Nothing more fails. What has been counted, and whether the fault fired, stay as they are.
    void Disarm() { m_nth = 0; }

    // Counts one operation, and says whether it is to fail. The name must outlive the fault.
    [[nodiscard]] bool Strikes(const char* operation = "an operation")
    {
        ++m_count;
        const bool strikes = m_nth != 0 && (m_mode == Mode::Once ? m_count == m_nth : m_count >= m_nth);
        if (strikes && !Fired()) {
            m_victim = operation;
        }
        return strikes;
    }

    // The operations since the last Arm, or since the beginning.
    uint64_t Count() const { return m_count; }
    bool Fired() const { return m_victim != nullptr; }

    // The name of the first operation that failed.
    const char* Victim() const { return Fired() ? m_victim : "nothing"; }

private:
    uint64_t m_nth = 0;
    Mode m_mode = Mode::Once;
    uint64_t m_count = 0;
    const char* m_victim = nullptr;
};

} // namespace host
