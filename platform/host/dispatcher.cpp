// Tasks on real threads, of which one runs at a time and hands the processor straight to the next.
#include "host/internal/dispatcher.h"

#include <algorithm>
#include <cstdio>

#include "host/internal/kernel.h"

namespace host::internal {
namespace {

using namespace std::chrono_literals;

// Even without a seed, a task that polls must not starve the one that it is waiting for.
constexpr uint32_t kStepsPerSlice = 1000;
// Counted anew whenever the clock moves; passing it at one instant is reported as a hang.
constexpr uint32_t kMaxStepsAtOneTime = 10'000'000;

// Some races need a switch at every step and others a long run in between, so seeds differ in this too.
constexpr uint64_t kSwitchOdds[] = {2, 4, 16, 64};

// Code takes no virtual time. Without stalls, no timer could fall between two of its platform calls.
constexpr uint64_t kStallOdds = 128;
constexpr Duration kLongestStall = 50us;

constexpr size_t kStackBytes = size_t{2} << 20;

// Making a thread costs more than most tasks do, so threads outlive their tasks and their systems.
std::vector<Task*>& IdleWorkers()
{
    static auto* const workers = [] {
        // A forked process has only the thread that called fork, so its list of idle threads
        // starts empty.
        pthread_atfork(nullptr, nullptr, [] { IdleWorkers().clear(); });
        return new std::vector<Task*>;
    }();
    return *workers;
}

// A new thread starts in run, where it blocks on its semaphore until it is given the turn. The
// list needs no lock, because only the thread with the turn touches it.
Task& TakeWorker(void* (*run)(void*))
{
    if (!IdleWorkers().empty()) {
        Task* const task = IdleWorkers().back();
        IdleWorkers().pop_back();
        return *task;
    }
    auto* const task = new Task;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&task->thread, &attributes, run, task) != 0) {
        Fail("the host cannot create another thread");
    }
    pthread_attr_destroy(&attributes);
    return *task;
}

// A hand-off on one processor costs a quarter of waking another, and only one thread runs anyway.
void Bind(Task& task, int processor)
{
    if (processor >= 0 && task.processor != processor) {
        cpu_set_t only{};
        CPU_SET(processor, &only);
        pthread_setaffinity_np(task.thread, sizeof(only), &only);
        task.processor = processor;
    }
}

void AwaitTurn(Task& task)
{
    while (sem_wait(&task.turn) != 0) {
        // Interrupted by a signal.
    }
}

std::string Describe(const Task& task)
{
    std::string text = Format("  %s ", task.name);
    text += task.condition != nullptr ? Format("waits for %s", task.waitsFor) : "is running";
    for (const Lock* lock : task.locks) {
        text += ", holding " + lock->name;
    }
    return text;
}

} // namespace

Task::Task()
{
    sem_init(&turn, 0, 0);
}

Task::~Task()
{
    sem_destroy(&turn);
}

// Seed 0 gives a fixed round-robin order. Another seed also selects the switch odds: 6 % 4 is 2,
// so seed 6 switches with odds of one in 16.
Dispatcher::Dispatcher(uint64_t seed, Duration timeLimit)
    : m_seeded(seed != 0),
      m_timeLimit(timeLimit),
      m_random(seed),
      m_switchOdds(kSwitchOdds[seed % std::size(kSwitchOdds)])
{
    pthread_getaffinity_np(m_main.thread, sizeof(m_formerAffinity), &m_formerAffinity);
    Bind(m_main, m_processor);
}

Dispatcher::~Dispatcher()
{
    pthread_setaffinity_np(m_main.thread, sizeof(m_formerAffinity), &m_formerAffinity);
    for (Alarm* alarm : m_alarms) {
        // The alarms belong to others and may outlive this object; once unmarked, a later Cancel
        // finds nothing to erase.
        alarm->pending = false;
    }
}

// Only queues the task; it runs when a switch picks it. The name is kept as a pointer and must
// outlive the run. Interrupts go to the front, where an unseeded pick finds them first.
void Dispatcher::Spawn(const char* name, TaskKind kind, std::function<void()> body)
{
    Task& task = TakeWorker(RunWorker);
    Bind(task, m_processor);
    task.name = name;
    task.kind = kind;
    task.body = std::move(body);
    task.level = kind == TaskKind::Interrupt ? DISPATCH_LEVEL : PASSIVE_LEVEL;
    m_tasks.insert(kind == TaskKind::Interrupt ? m_tasks.begin() : m_tasks.end(), &task);
}

void* Dispatcher::RunWorker(void* task)
{
    Task& self = *static_cast<Task*>(task);
    for (;;) {
        AwaitTurn(self);
        self.body();
        // Drops the captures while this thread still has the turn. The kernel is looked up anew
        // each time, because the thread may serve a later system.
        self.body = nullptr;
        TheKernel().dispatcher.Retire(self);
    }
}

void Dispatcher::Retire(Task& task)
{
    std::erase(m_tasks, &task);
    // PickNext can fire alarms on this thread, which is still m_current. One of them may even
    // spawn onto this worker; if that task is picked, the post comes before the wait and is not
    // lost.
    task.name = "a timer";
    IdleWorkers().push_back(&task);
    m_current = &PickNext();
    sem_post(&m_current->turn);
}

bool Dispatcher::Wait(const char* what, Condition condition, Duration deadline)
{
    const auto holds = [&] {
        const Indivisible indivisible(*this);
        return condition();
    };
    if (holds()) {
        return true;
    }
    if (deadline <= m_now) {
        return false;
    }
    Suspend(what, &condition, deadline);
    // The deadline may have ended the wait, so the condition is asked again and decides the
    // result, even at the deadline itself.
    return holds();
}

void Dispatcher::SleepUntil(Duration time)
{
    const auto never = [] { return false; };
    const Condition condition(never);
    Suspend("time to pass", &condition, time);
}

void Dispatcher::Preempt()
{
    if (m_indivisible != 0) {
        return;
    }
    CountStep();
    // A stall is drawn only at PASSIVE_LEVEL and is shorter than 50 microseconds of virtual time.
    // Without a seed no random number is drawn, and the switch comes at the 1000th step of a
    // slice.
    if (m_seeded && m_current->level == PASSIVE_LEVEL && OneIn(kStallOdds)) {
        SleepUntil(m_now + Duration(m_random() % kLongestStall.count()));
    } else if (++m_stepsInSlice >= kStepsPerSlice || (m_seeded && OneIn(m_switchOdds))) {
        Suspend(nullptr, nullptr, kNever);
    }
}

// Moves the clock without giving up the turn; alarms due in between run on the calling thread.
void Dispatcher::Spend(Duration duration)
{
    AdvanceTo(m_now + duration);
}

void Dispatcher::Suspend(const char* what, const Condition* condition, Duration deadline)
{
    if (m_indivisible != 0) {
        Fail(Format("a timer, a register access or a condition waits for %s", what));
    }
    Task& self = *m_current;
    self.waitsFor = what;
    self.condition = condition;
    self.deadline = deadline;
    const auto place = std::find(m_tasks.begin(), m_tasks.end(), &self);
    // The caller goes to the back: A, B, C becomes B, C, A, so unseeded picks take turns.
    std::rotate(place, place + 1, m_tasks.end());

    m_current = &PickNext();
    if (m_current != &self) {
        sem_post(&m_current->turn);
        AwaitTurn(self);
    }
    // A wake-up with m_reporter set comes from ReportStandstill and asks only for this thread's
    // stack; the turn goes straight back.
    while (m_reporter != nullptr) {
        PrintStack();
        sem_post(&m_reporter->turn);
        AwaitTurn(self);
    }
    self.condition = nullptr;
    self.deadline = kNever;
}

Task& Dispatcher::PickNext()
{
    m_stepsInSlice = 0;
    AdvanceTo(m_now);
    for (;;) {
        CountStep();
        if (Task* const task = PickReady()) {
            return *task;
        }
        // Nothing is ready, so time jumps to the nearest event: an alarm at 30 and a deadline at
        // 20 give 20.
        Duration next = m_alarms.empty() ? kNever : m_alarms.back()->time;
        for (const Task* task : m_tasks) {
            next = std::min(next, task->deadline);
        }
        if (next == kNever) {
            ReportStandstill("deadlock: every thread is blocked");
        }
        AdvanceTo(next);
    }
}

Task* Dispatcher::PickReady()
{
    const Indivisible indivisible(*this);
    Task* pick = nullptr;
    uint64_t ready = 0;
    for (Task* task : m_tasks) {
        if (!IsReady(*task)) {
            continue;
        }
        if (!m_seeded) {
            return task;
        }
        // Picks evenly in one pass: of three ready tasks the third wins with 1/3, and the second
        // with 1/2 times 2/3, also 1/3.
        if (++ready == 1 || OneIn(ready)) {
            pick = task;
        }
    }
    return pick;
}

bool Dispatcher::IsReady(const Task& task) const
{
    return task.condition == nullptr || task.deadline <= m_now || (*task.condition)();
}

void Dispatcher::AdvanceTo(Duration time)
{
    if (time > m_timeLimit) {
        ReportStandstill("hang: the run has passed its limit of virtual time");
    }
    const auto moveClock = [this](Duration to) {
        if (to > m_now) {
            m_now = to;
            m_stepsAtThisTime = 0;
        }
    };
    const Indivisible indivisible(*this);
    while (!m_alarms.empty() && m_alarms.back()->time <= time) {
        Alarm& alarm = *m_alarms.back();
        // Taken off the list before it acts, so the action can set the same alarm again. The clock
        // first moves to the alarm's own time, not to the target.
        m_alarms.pop_back();
        alarm.pending = false;
        moveClock(alarm.time);
        CountStep();
        alarm.action();
    }
    moveClock(time);
}

void Dispatcher::CountStep()
{
    if (++m_stepsAtThisTime > kMaxStepsAtOneTime) {
        ReportStandstill("hang: the system keeps running while no time passes");
    }
}

void Dispatcher::Set(Alarm& alarm, Duration time)
{
    Cancel(alarm);
    alarm.time = std::max(time, m_now);
    alarm.pending = true;
    const auto firesLater = [&](const Alarm* other) { return other->time > alarm.time; };
    // Sorted latest first, so the next alarm is at the back. Adding 60 to 90, 60, 30 puts it
    // before the old 60, and equal times fire in the order in which they were set.
    m_alarms.insert(std::partition_point(m_alarms.begin(), m_alarms.end(), firesLater), &alarm);
}

void Dispatcher::Cancel(Alarm& alarm)
{
    if (alarm.pending) {
        std::erase(m_alarms, &alarm);
        alarm.pending = false;
    }
}

size_t Dispatcher::OtherBackgroundTasks(const Task& self) const
{
    return std::count_if(m_tasks.begin(), m_tasks.end(),
                         [&](const Task* task) { return task != &self && task->kind != TaskKind::Caller; });
}

// Only a thread can print its own stack, so each blocked one is given the processor once more for that.
void Dispatcher::ReportStandstill(const char* verdict)
{
    Task reporter;
    m_reporter = &reporter;
    std::string finding = verdict;
    for (Task* task : m_tasks) {
        finding += "\n" + Describe(*task);
        if (task != m_current && task->condition != nullptr) {
            std::fprintf(stderr, "%s is blocked at:\n", task->name);
            sem_post(&task->turn);
            AwaitTurn(reporter);
        }
    }
    Fail(finding);
}

Job::Job(std::string name, TaskKind kind, std::function<void()> routine)
    : m_name(std::move(name)), m_kind(kind), m_routine(std::move(routine))
{
}

Job::~Job()
{
    // The spawned task uses this object and its name, so it has to end first.
    Flush();
}

// Requests merge: three calls before the routine starts give one run, and a call during it gives
// another round of the loop in Run.
void Job::Enqueue()
{
    m_queued = true;
    if (!m_active) {
        m_active = true;
        TheKernel().dispatcher.Spawn(m_name.c_str(), m_kind, [this] { Run(); });
    }
}

void Job::Flush()
{
    if (!m_active) {
        return;
    }
    if (m_runner == &CurrentTask()) {
        Fail(m_name + " waits for itself to end");
    }
    Wait(m_name.c_str(), [this] { return !m_active; });
}

void Job::Run()
{
    m_runner = &CurrentTask();
    while (m_queued) {
        m_queued = false;
        const CallbackScope scope(m_name.c_str());
        m_routine();
    }
    m_runner = nullptr;
    // Cleared last, because a waiting Flush may then return and the Job be destroyed.
    m_active = false;
}

} // namespace host::internal
