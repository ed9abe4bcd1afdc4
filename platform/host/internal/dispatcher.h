// The scheduler's inside: tasks, the clock, and the choice of who runs next.
//
// A blocked task is nothing but a condition and a deadline. Nobody wakes it: whoever gives up the
// processor asks the conditions, so a task that resumes finds its condition still true.
#pragma once

#include <pthread.h>
#include <random>
#include <semaphore.h>
#include <vector>

#include "host/scheduler.h"
#include "platform/kernel.h"

namespace host::internal {

struct Lock;

inline constexpr Duration kNever = Duration::max();

// Refers to a predicate without copying it, so that waiting allocates nothing.
class Condition {
public:
    template <class Predicate>
    Condition(const Predicate& predicate) // NOLINT(google-explicit-constructor)
        : m_predicate(&predicate), m_ask([](const void* p) -> bool { return (*static_cast<const Predicate*>(p))(); })
    {
    }

    bool operator()() const { return m_ask(m_predicate); }

private:
    const void* m_predicate;
    bool (*m_ask)(const void*);
};

enum class TaskKind {
    Caller,     // a thread of the test or of a simulated caller
    Background, // what Settle waits for
    Interrupt,  // the same, and first in line
};

struct Task {
    Task();
    ~Task();

    const char* name = "main";
    TaskKind kind = TaskKind::Caller;
    std::function<void()> body;
    pthread_t thread = pthread_self();
    int processor = -1; // the real one that the thread is bound to
    sem_t turn{};

    const char* waitsFor = nullptr;
    const Condition* condition = nullptr; // null while the task can run
    Duration deadline = kNever;

    KIRQL level = PASSIVE_LEVEL;
    std::vector<Lock*> locks;

    // What is to happen once the driver's callback at that depth of nesting has returned.
    struct Sequel {
        uint32_t depth;
        std::function<void()> action;
    };
    uint32_t callbackDepth = 0;
    std::vector<Sequel> afterCallback;
};

struct Alarm {
    std::function<void()> action;
    Duration time{};
    bool pending = false;
};

class Dispatcher {
public:
    // While one lives no other task can run, and blocking is a finding.
    class Indivisible {
    public:
        explicit Indivisible(Dispatcher& dispatcher) : m_depth(dispatcher.m_indivisible) { ++m_depth; }
        ~Indivisible() { --m_depth; }

    private:
        uint32_t& m_depth;
    };

    Dispatcher(uint64_t seed, Duration timeLimit);
    ~Dispatcher();

    Duration Now() const { return m_now; }
    Task& Current() const { return *m_current; }

    // The name must last until the body has returned.
    void Spawn(const char* name, TaskKind kind, std::function<void()> body);

    // False when the deadline came first.
    bool Wait(const char* what, Condition condition, Duration deadline = kNever);
    void SleepUntil(Duration time);

    // A point at which the seed may give the processor to another task.
    void Preempt();

    // Time that passes while the current task keeps the processor.
    void Spend(Duration duration);

    void Set(Alarm& alarm, Duration time);
    void Cancel(Alarm& alarm);

    size_t OtherTasks() const { return m_tasks.size() - 1; }
    size_t OtherBackgroundTasks(const Task& self) const;

private:
    static void* RunWorker(void* task);

    void Suspend(const char* what, const Condition* condition, Duration deadline);
    void Retire(Task& task);
    Task& PickNext();
    Task* PickReady();
    bool IsReady(const Task& task) const;
    void AdvanceTo(Duration time);
    void CountStep();
    bool OneIn(uint64_t odds) { return m_random() % odds == 0; }
    [[noreturn]] void ReportStandstill(const char* verdict);

    const bool m_seeded;
    const Duration m_timeLimit;
    std::mt19937_64 m_random;
    const uint64_t m_switchOdds;

    const int m_processor = sched_getcpu();
    cpu_set_t m_formerAffinity{};

    Duration m_now{};
    Task m_main;
    Task* m_current = &m_main;
    std::vector<Task*> m_tasks{&m_main}; // longest waiting first
    std::vector<Alarm*> m_alarms;        // next due last
    uint32_t m_indivisible = 0;
    uint32_t m_stepsInSlice = 0;
    uint32_t m_stepsAtThisTime = 0;
    Task* m_reporter = nullptr;
};

// A routine that runs on a task of its own whenever it is asked for, one call at a time.
class Job {
public:
    Job(std::string name, TaskKind kind, std::function<void()> routine);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();

    void Enqueue();
    void Withdraw() { m_queued = false; }
    void Flush();

private:
    void Run();

    const std::string m_name;
    const TaskKind m_kind;
    const std::function<void()> m_routine;
    bool m_queued = false;
    bool m_active = false;
    const Task* m_runner = nullptr;
};

} // namespace host::internal
