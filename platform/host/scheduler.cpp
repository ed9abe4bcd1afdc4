// Time, timers, threads and work items, for the board, the callers and the tests.
#include "host/scheduler.h"

#include "host/internal/kernel.h"

namespace host {

using namespace internal;

namespace {

// Gives callers sleeping, waiting, timers, threads and work items on top of the kernel's one
// dispatcher and its virtual time. Relative durations become absolute deadlines here, capped at
// kNever so that the sum cannot overflow. Each class keeps its state on the heap, because the
// scheduling code refers to it by address. Calls that may block first require passive level,
// except where a thread has already ended.
Duration After(Duration duration)
{
    return duration < kNever - Now() ? Now() + duration : kNever;
}

} // namespace

Duration Now()
{
    return TheKernel().dispatcher.Now();
}

void Sleep(Duration duration)
{
    RequirePassive("Sleep");
    TheKernel().dispatcher.SleepUntil(After(duration));
}

bool WaitUntil(const std::function<bool()>& condition, Duration timeout)
{
    RequirePassive("WaitUntil");
    return Wait("a condition", condition, After(timeout));
}

void Settle()
{
    RequirePassive("Settle");
    const Kernel& kernel = TheKernel();
    const Task& self = CurrentTask();
    // Tasks that the power policy holds would never finish by themselves, so they do not count as
    // unrest. With two held, two busy tasks are settled, but three are not.
    Wait("the system to settle", [&] {
        const size_t busy = kernel.dispatcher.OtherBackgroundTasks(self);
        return busy == 0 || (kernel.powerPolicy != nullptr && busy == kernel.powerPolicy->HeldBackgroundTasks());
    });
}

struct Timer::State : Alarm {};

Timer::Timer(std::function<void()> action) : m_state(std::make_unique<State>())
{
    m_state->action = std::move(action);
}

Timer::~Timer()
{
    // The dispatcher works on the state itself, so a pending alarm has to be withdrawn before the
    // state is freed.
    Cancel();
}

void Timer::StartAt(Duration time)
{
    TheKernel().dispatcher.Set(*m_state, time);
}

void Timer::Cancel()
{
    if (IsPending()) {
        TheKernel().dispatcher.Cancel(*m_state);
    }
}

bool Timer::IsPending() const
{
    return m_state->pending;
}

struct Thread::State {
    std::string name;
    std::function<void()> body;
    bool done = false;

    void Run()
    {
        const CallbackScope scope(name.c_str());
        body();
        // Set only after the body has returned, since Join waits for it before the state may go.
        done = true;
    }
};

Thread::Thread(std::string name, std::function<void()> body)
    : m_state(std::make_unique<State>(State{std::move(name), std::move(body)}))
{
    // The task captures the state's address and not the Thread's, so moving the Thread while it
    // runs is fine.
    TheKernel().dispatcher.Spawn(m_state->name.c_str(), TaskKind::Caller, [state = m_state.get()] { state->Run(); });
}

Thread::Thread(Thread&&) noexcept = default;

Thread::~Thread()
{
    Join();
}

void Thread::Join()
{
    // A finished thread can be joined at any level, as nothing has to block.
    if (!IsDone()) {
        RequirePassive("Join");
        Wait(m_state->name.c_str(), [this] { return IsDone(); });
    }
}

bool Thread::IsDone() const
{
    // A moved-from Thread has no state and counts as done, so its destructor does not wait.
    return m_state == nullptr || m_state->done;
}

struct WorkItem::State : Job {
    using Job::Job;
};

WorkItem::WorkItem(std::string name, std::function<void()> routine)
    : m_state(std::make_unique<State>(std::move(name), TaskKind::Background, std::move(routine)))
{
}

// The routine may still enqueue the item, so it has to end while the item is whole.
WorkItem::~WorkItem()
{
    m_state->Flush();
}

void WorkItem::Enqueue()
{
    m_state->Enqueue();
}

void WorkItem::Flush()
{
    RequirePassive("a work item's flush");
    m_state->Flush();
}

} // namespace host
