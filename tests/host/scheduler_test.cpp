// Virtual time, threads, events, interrupts and work items, and that a seed replays its run.
#include <gmock/gmock.h>
#include <set>

#include "host/hardware.h"
#include "host/system.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// A window with a single register behind it: both accessors ignore the offset, so whatever address
// is used reads and writes the same value.
struct Scratch : Registers {
    uint32_t Read(uint32_t) override { return value; }
    void Write(uint32_t, uint32_t written) override { value = written; }
    volatile uint32_t* Address() const { return static_cast<uint32_t*>(window.Base()) + 1; }

    uint32_t value = 0;
    RegisterWindow window{*this, 64};
};

// Converts to the kernel's form of a timeout, in units of 100 ns, where a negative number is
// relative to now: 10 ms becomes -100,000. A timeout of 0 tests the event without waiting.
NTSTATUS WaitFor(KEVENT& event, Duration timeout)
{
    const LARGE_INTEGER interval{-timeout.count() / 100};
    return KeWaitForSingleObject(&event, Executive, KernelMode, false, &interval);
}

TEST(Scheduler, TimersFireByTimeAndThenInTheOrderOfTheirStarts)
{
    System system;
    std::vector<std::pair<char, Duration>> fired;
    // The inner lambda copies the name, because the parameter is gone when the timer fires, but
    // refers to the shared list.
    const auto note = [&](char name) { return [&fired, name] { fired.emplace_back(name, Now()); }; };
    Timer a(note('a')), b(note('b')), c(note('c')), cancelled(note('x'));
    a.StartAt(1ms);
    b.StartAt(5ms);
    cancelled.StartAt(2ms);
    c.StartAt(3ms);
    // Starting a pending timer again replaces its earlier start, so nothing fires at 1 ms. It also
    // moves a behind b, which was started earlier for the same moment.
    a.StartAt(5ms);
    cancelled.Cancel();

    Sleep(5ms);
    EXPECT_THAT(fired, ElementsAre(std::pair('c', 3ms), std::pair('b', 5ms), std::pair('a', 5ms)));
    EXPECT_FALSE(a.IsPending());
}

TEST(Scheduler, APollWithoutDelaySeesTimersAndOtherThreads)
{
    System system;
    Scratch scratch;
    Timer timer([&] { scratch.value = 1; });
    timer.StartAt(20us);
    // The loop has no sleep, so time has to advance through the register reads themselves. Each
    // takes 1 us, and the 20th read, at 20 us, is the first to see the timer's value.
    while (READ_REGISTER_ULONG(scratch.Address()) != 1) {
    }
    EXPECT_EQ(Now(), 20us);
    EXPECT_EQ(system.Stats().registerAccesses, 20U);

    // Here the polling thread must also give way to another thread, or the loop would not end.
    const Thread writer("writer", [&] { WRITE_REGISTER_ULONG(scratch.Address(), 2); });
    while (READ_REGISTER_ULONG(scratch.Address()) != 2) {
    }
    EXPECT_LT(Now(), 2ms);
}

TEST(Scheduler, WaitUntilEndsWithItsConditionOrItsTimeout)
{
    System system;
    bool flag = false;
    Timer timer([&] { flag = true; });
    timer.StartAt(7ms);
    EXPECT_FALSE(WaitUntil([&] { return flag; }, 2ms));
    EXPECT_EQ(Now(), 2ms);
    // The second wait begins at 2 ms and ends as soon as the flag is set at 7 ms, long before its
    // own timeout.
    EXPECT_TRUE(WaitUntil([&] { return flag; }, 1s));
    EXPECT_EQ(Now(), 7ms);
}

TEST(Scheduler, AnEventReleasesOneWaiterOrAllEvenIfClearedAtOnce)
{
    for (const auto& [type, expected] : {std::pair(SynchronizationEvent, 1), std::pair(NotificationEvent, 2)}) {
        System system;
        KEVENT event;
        KeInitializeEvent(&event, type, false);
        int released = 0;
        const auto wait = [&] { released += WaitFor(event, 10ms) == STATUS_SUCCESS ? 1 : 0; };
        Thread first("first", wait), second("second", wait);
        // Gives both threads time to begin their waits. An event set before that would test a
        // different case.
        Sleep(1ms);
        KeSetEvent(&event, IO_NO_INCREMENT, false);
        // Clearing right after setting must not take back a release: the set itself picks the
        // waiters, and they count as released even though the event is clear again by the time
        // they run. With a synchronization event the other thread times out after 10 ms.
        KeClearEvent(&event);
        first.Join();
        second.Join();
        EXPECT_EQ(released, expected);

        KeSetEvent(&event, IO_NO_INCREMENT, false);
        EXPECT_EQ(WaitFor(event, 0ms), STATUS_SUCCESS);
        // With no thread waiting, the signal stays until a wait finds it. The wait above uses up a
        // synchronization event, while a notification event stays set until it is cleared.
        EXPECT_EQ(WaitFor(event, 0ms), type == NotificationEvent ? STATUS_SUCCESS : STATUS_TIMEOUT);
    }
}

TEST(Scheduler, AnInterruptMergesUntilItBeginsAndRunsAtDispatchLevel)
{
    System system;
    std::vector<KIRQL> levels;
    Interrupt interrupt([&] {
        levels.push_back(KeGetCurrentIrql());
        // The first run has already begun, so these two raises are not merged into it but together
        // cause one more run. The size check stops the second run from raising again.
        if (levels.size() == 1) {
            interrupt.Raise();
            interrupt.Raise();
        }
    });
    interrupt.Raise();
    interrupt.Raise();
    // Raising only marks the interrupt as pending. The handler runs once this thread lets time
    // pass.
    EXPECT_TRUE(levels.empty());
    Settle();
    EXPECT_THAT(levels, ElementsAre(DISPATCH_LEVEL, DISPATCH_LEVEL));
}

TEST(Scheduler, AWorkItemMergesWhenQueuedAndRunsAgainWhenRunning)
{
    System system;
    int runs = 0;
    WorkItem item("item", [&] {
        Sleep(1ms);
        ++runs;
    });
    item.Enqueue();
    item.Enqueue();
    Sleep(500us);
    // At 500 us the first run is inside its sleep and no longer counts as queued, so this adds a
    // second run. Flush waits for both, from 0 to 1 ms and from 1 to 2 ms.
    item.Enqueue();
    item.Flush();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(Now(), 2ms);
}

// Three threads each add 1 to a register ten times, and leave their letter each time.
std::pair<std::string, uint32_t> Race(uint64_t seed, bool locked)
{
    System system({.seed = seed});
    Scratch scratch;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::string order;
    std::vector<Thread> threads;
    for (const char letter : {'a', 'b', 'c'}) {
        // The letter is captured by value because the loop variable changes with each thread.
        // Everything else is shared by reference and has to outlive the threads.
        threads.emplace_back("adder", [&, letter] {
            for (int i = 0; i < 10; ++i) {
                KIRQL level = PASSIVE_LEVEL;
                if (locked) {
                    KeAcquireSpinLock(&lock, &level);
                }
                // The read and the write are two separate accesses, and another thread may run
                // between them. If two threads both read 5, both write 6 and one addition is lost.
                // The spin lock keeps the pair together.
                WRITE_REGISTER_ULONG(scratch.Address(), READ_REGISTER_ULONG(scratch.Address()) + 1);
                order += letter;
                if (locked) {
                    KeReleaseSpinLock(&lock, level);
                }
            }
        });
    }
    // Destroying the threads waits for them to end, which must happen before the order and the
    // register are read.
    threads.clear();
    return {order, scratch.value};
}

TEST(Scheduler, SeedsFindARaceAndReplayItAndASpinLockEndsIt)
{
    // With seed 0 the threads run one after the other, in the order of their creation.
    EXPECT_EQ(Race(0, false).first, "aaaaaaaaaabbbbbbbbbbcccccccccc");

    std::set<std::string> orders;
    int lostUpdates = 0;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        const auto run = Race(seed, false);
        // Compares the order of the letters and the final value, so a replay has to match in both.
        EXPECT_EQ(Race(seed, false), run) << "seed " << seed;
        EXPECT_EQ(Race(seed, true).second, 30U) << "seed " << seed;
        orders.insert(run.first);
        // Counts the seeds that lost at least one addition, not the additions lost.
        lostUpdates += run.second < 30 ? 1 : 0;
    }
    // The two limits ask for variety without fixing the exact schedules: more than 25 different
    // orders and more than 10 damaged sums in 40 seeds.
    EXPECT_GT(orders.size(), 25U);
    EXPECT_GT(lostUpdates, 10);
}

TEST(Fault, StrikesTheNthOnceOrFromThenOn)
{
    System system;
    // Makes four allocations and frees each block before the next, giving one sign per attempt:
    // plus for a block, minus for a refusal.
    const auto allocateFour = [] {
        std::string outcome;
        for (int i = 0; i < 4; ++i) {
            void* const block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, 1);
            outcome += block != nullptr ? '+' : '-';
            if (block != nullptr) {
                ExFreePoolWithTag(block, 1);
            }
        }
        return outcome;
    };
    Fault& fault = system.PoolFault();
    fault.Arm(2);
    EXPECT_EQ(allocateFour(), "+-++");
    EXPECT_TRUE(fault.Fired());
    // Arming starts the count again, so the third allocation is counted from here and not from the
    // start of the test.
    fault.Arm(3, Fault::Mode::FromThenOn);
    EXPECT_EQ(allocateFour(), "++--");
    // Four attempts do not reach the fifth, so the fault stays armed without having fired. The
    // count still shows how far it got.
    fault.Arm(5);
    EXPECT_EQ(allocateFour(), "++++");
    EXPECT_FALSE(fault.Fired());
    EXPECT_EQ(fault.Count(), 4U);

    // Only successful allocations count: 3 in the first round, 2 in the second and 4 in the third.
    // The peak stays at one block because no two are held at once.
    EXPECT_EQ(system.Stats().poolAllocations, 9U);
    EXPECT_EQ(system.Stats().poolPeakBytes, 100U);
    EXPECT_EQ(system.Stats().poolBytes, 0U);
}

} // namespace
} // namespace host
