// Kernel events, delays and the performance counter.
#include <new>

#include "host/internal/kernel.h"

namespace host::internal {
namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

constexpr uint64_t kEventSignature = 0x544E455645; // "EVENT"

// Lives on the waiting thread's stack, inside KeWaitForSingleObject, so it must be out of the line
// before that call returns.
struct Waiter {
    Waiter* next = nullptr;
    bool released = false;
};

struct Event {
    uint64_t signature;
    Waiter* waiters; // longest waiting first
    bool resetsItself;
    bool signalled;

    // The link that points at this waiter; for null, the end of the line.
    Waiter*& LinkTo(const Waiter* waiter)
    {
        // Walking the links instead of the waiters lets one assignment append or remove, even at
        // the head. The waiter must be in the line, or the walk runs past its end.
        Waiter** link = &waiters;
        while (*link != waiter) {
            link = &(*link)->next;
        }
        return *link;
    }

    // Takes the signal if there is one. A synchronization event is then unsignalled; a
    // notification event stays signalled for the next caller.
    bool Consume()
    {
        const bool was = signalled;
        signalled = was && !resetsItself;
        return was;
    }
};
static_assert(sizeof(Event) <= sizeof(KEVENT));

Event& EventOf(KEVENT* opaque)
{
    Event* const event = std::launder(reinterpret_cast<Event*>(opaque));
    if (event == nullptr || event->signature != kEventSignature) {
        Fail("an event is used that was never initialised");
    }
    return *event;
}

} // namespace

Duration DeadlineOf(const int64_t* timeout)
{
    if (timeout == nullptr) {
        return kNever;
    }
    if (*timeout > 0) {
        Fail("a timeout is an absolute time; an interval is negative");
    }
    // Subtracting a negative interval gives a later time: -10,000 ticks of 100 ns mean 1 ms from
    // now. Zero gives the present moment.
    return Now() - Ticks(*timeout);
}

} // namespace host::internal

using namespace host::internal;

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool signalled)
{
    new (event) Event{kEventSignature, nullptr, type == SynchronizationEvent, signalled};
}

// Waiters are released here and now, so a clear that follows cannot take the signal from them.
int32_t KeSetEvent(KEVENT* event, int32_t /*increment*/, bool /*wait*/)
{
    EnterCall();
    Event& state = EventOf(event);
    const bool was = state.signalled;
    state.signalled = true;
    // With two waiters, a synchronization event releases the first, and the second Consume finds
    // the signal gone; a notification event releases both. With nobody waiting, Consume is not
    // reached and the signal stays.
    while (state.waiters != nullptr && state.Consume()) {
        state.waiters->released = true;
        state.waiters = state.waiters->next;
    }
    // Another thread may run here and a released waiter may end the event's life, so the event is
    // not touched afterwards.
    EnterCall();
    return was ? 1 : 0;
}

void KeClearEvent(KEVENT* event)
{
    EnterCall();
    EventOf(event).signalled = false;
}

NTSTATUS KeWaitForSingleObject(KEVENT* event, KWAIT_REASON /*reason*/, KPROCESSOR_MODE /*mode*/, bool /*alertable*/,
                               const LARGE_INTEGER* timeout)
{
    if (timeout == nullptr || timeout->QuadPart != 0) {
        RequirePassive(__func__);
    }
    EnterCall();
    Event& state = EventOf(event);
    if (state.Consume()) {
        return STATUS_SUCCESS;
    }
    Waiter self;
    state.LinkTo(nullptr) = &self;
    const auto released = [&] { return self.released; };
    if (Wait("an event", released, DeadlineOf(timeout != nullptr ? &timeout->QuadPart : nullptr))) {
        return STATUS_SUCCESS;
    }
    // After a timeout the waiter is still in the line, which must not keep a pointer into this
    // stack frame. A release has already unlinked it.
    state.LinkTo(&self) = self.next;
    return STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE /*mode*/, bool /*alertable*/, const LARGE_INTEGER* interval)
{
    RequirePassive(__func__);
    TheKernel().dispatcher.SleepUntil(DeadlineOf(&interval->QuadPart));
    return STATUS_SUCCESS;
}

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency)
{
    EnterCall();
    if (frequency != nullptr) {
        frequency->QuadPart = Ticks::period::den;
    }
    return {std::chrono::duration_cast<Ticks>(host::Now()).count()};
}
