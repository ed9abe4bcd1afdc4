// Virtual time, and the threads that run in it one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace host {

using Duration = std::chrono::nanoseconds;

// The time since the system was created.
Duration Now();

// Blocks the calling thread, and lets everything else run.
void Sleep(Duration duration);

// Calls its action at a point of virtual time. The action runs on no thread's behalf: it must not
// block or enter the driver, but it may start timers and change what threads are waiting for.
// Timers that fall due together fire in the order in which they were started.
class Timer {
public:
    explicit Timer(std::function<void()> action);
    ~Timer();

    // Replaces any earlier start.
    void StartAt(Duration time);
    void Cancel();
    bool IsPending() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace host
