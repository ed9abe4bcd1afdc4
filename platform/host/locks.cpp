// Spin locks, and the rules of ownership and order that they share with wait locks.
#include <algorithm>

#include "host/internal/kernel.h"

namespace host::internal {
namespace {

bool ComesBefore(const Lock& first, const Lock& second)
{
    return std::any_of(first.takenUnder.begin(), first.takenUnder.end(),
                       [&](const Lock* next) { return next == &second || ComesBefore(*next, second); });
}

// Two orders are a finding even in a run in which they never meet.
void RecordOrder(Lock& held, const Lock& taken)
{
    if (std::find(held.takenUnder.begin(), held.takenUnder.end(), &taken) != held.takenUnder.end()) {
        return;
    }
    if (ComesBefore(taken, held)) {
        Fail(Format("%s and %s are taken in two orders", held.name.c_str(), taken.name.c_str()));
    }
    held.takenUnder.push_back(&taken);
}

// The driver's word holds 0 until its first use, and then the lock's number.
Lock& SpinLock(KSPIN_LOCK* word)
{
    std::deque<Lock>& locks = TheKernel().locks;
    if (*word == 0) {
        NewLock("spin lock").raisesLevel = true;
        *word = locks.size();
    }
    if (*word > locks.size()) {
        Fail("a spin lock is used that was never initialised");
    }
    return locks[*word - 1];
}

void RequireDispatch(const char* call)
{
    if (CurrentTask().level != DISPATCH_LEVEL) {
        Fail(Format("%s at passive level", call));
    }
}

} // namespace

Lock& NewLock(const char* kind)
{
    std::deque<Lock>& locks = TheKernel().locks;
    return locks.emplace_back(Lock{Format("%s %zu", kind, locks.size() + 1)});
}

bool Acquire(Lock& lock, Duration deadline)
{
    Task& self = CurrentTask();
    if (lock.holder == &self) {
        Fail(lock.name + " is taken twice");
    }
    // A wait that gives up cannot deadlock, so it sets no order.
    if (deadline == kNever) {
        for (Lock* held : self.locks) {
            RecordOrder(*held, lock);
        }
    }
    // A release passes the lock to whoever has waited longest, so its holder cannot take it straight back.
    lock.waiters.push_back(&self);
    const auto isOurTurn = [&] { return lock.holder == nullptr && lock.waiters.front() == &self; };
    const bool acquired = Wait(lock.name.c_str(), isOurTurn, deadline);
    std::erase(lock.waiters, &self);
    if (!acquired) {
        return false;
    }
    lock.holder = &self;
    self.locks.push_back(&lock);
    return true;
}

void Release(Lock& lock)
{
    Task& self = CurrentTask();
    if (lock.holder != &self) {
        Fail(lock.name + " is released by a thread that does not hold it");
    }
    lock.holder = nullptr;
    std::erase(self.locks, &lock);
}

} // namespace host::internal

using namespace host::internal;

void KeInitializeSpinLock(KSPIN_LOCK* lock)
{
    *lock = 0;
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql)
{
    EnterCall();
    Task& self = CurrentTask();
    const KIRQL level = self.level;
    self.level = DISPATCH_LEVEL;
    Acquire(SpinLock(lock));
    *oldIrql = level;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql)
{
    EnterCall();
    Release(SpinLock(lock));
    Task& self = CurrentTask();
    const bool holdsAnother =
        std::any_of(self.locks.begin(), self.locks.end(), [](const Lock* held) { return held->raisesLevel; });
    if (newIrql == PASSIVE_LEVEL && (holdsAnother || self.kind == TaskKind::Interrupt)) {
        host::Fail("KeReleaseSpinLock drops to passive level inside another spin lock or an interrupt");
    }
    self.level = newIrql;
    EnterCall();
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock)
{
    EnterCall();
    RequireDispatch(__func__);
    Acquire(SpinLock(lock));
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock)
{
    EnterCall();
    RequireDispatch(__func__);
    Release(SpinLock(lock));
    EnterCall();
}
