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

// Blocks until the condition holds, and says whether it did in time. The condition is asked
// whenever anything has happened, from any thread, so it must be quick and must only look.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& condition, Duration timeout);

// Blocks until no interrupt, work item, or Plug and Play or power work is outstanding. It waits
// neither for timers, the idle timeout among them, nor for a request that is held for a stopped or
// sleeping controller.
void Settle();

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

// A thread at passive level. It begins when the scheduler first picks it, and is joined at the latest
// by its destructor.
class Thread {
public:
    Thread(std::string name, std::function<void()> body);
    Thread(Thread&&) noexcept;
    ~Thread();

    void Join();
    bool IsDone() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Runs its routine at passive level on a thread of its own. Enqueueing a queued item merges, and
// enqueueing a running one runs it again afterwards. A flush, and the destructor, wait for both.
class WorkItem {
public:
    WorkItem(std::string name, std::function<void()> routine);
    ~WorkItem();

    // May be called at any level, and from a timer.
    void Enqueue();
    void Flush();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace host
