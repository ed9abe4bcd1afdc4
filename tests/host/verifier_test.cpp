// Each rule of the verifier, broken by a request handler.
#include "toy_driver.h"

namespace host {
namespace {

// The characters are stored from the lowest byte up: 0x54 is the T and 0x74 the last t.
constexpr uint32_t kTag = 0x74736554; // "Test"

// What an offence has to work with: the device, the request being handled and a spin lock of its
// own. It is made anew for each request and lives until the handler returns.
struct Scene {
    WDFDEVICE device;
    WDFREQUEST request;
    KSPIN_LOCK spinLock = 0;
    KIRQL level = PASSIVE_LEVEL;

    // Taking the spin lock raises the thread to DISPATCH_LEVEL, which is what most offences that
    // call this are after. The previous level is kept for the release.
    void Raise() { KeAcquireSpinLock(&spinLock, &level); }
    void Lower() { KeReleaseSpinLock(&spinLock, level); }
    void Complete() const { WdfRequestComplete(request, STATUS_SUCCESS); }

    WDFWAITLOCK NewLock() const
    {
        // With the device as parent the lock is deleted along with it, so an offence need not
        // clean up and does not add a leak to what it is meant to show.
        const WDF_OBJECT_ATTRIBUTES attributes{.ParentObject = device};
        WDFWAITLOCK lock = nullptr;
        WdfWaitLockCreate(&attributes, &lock);
        return lock;
    }

    // The routine may be null for an item that is deleted before it could run.
    WDFWORKITEM NewWorkItem(EVT_WDF_WORKITEM* routine) const
    {
        const WDF_OBJECT_ATTRIBUTES attributes{.ParentObject = device};
        const WDF_WORKITEM_CONFIG config{routine};
        WDFWORKITEM item = nullptr;
        WdfWorkItemCreate(&config, &attributes, &item);
        return item;
    }
};

// Nobody else knows this event and there is no timeout, so the wait cannot end. At a raised level
// the verifier has to object before the wait begins.
void WaitForEver()
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr);
}

void Delay()
{
    // Negative means relative, in units of 100 ns: 100,000 of them are 10 ms.
    const LARGE_INTEGER tenMilliseconds{-100'000};
    KeDelayExecutionThread(KernelMode, false, &tenMilliseconds);
}

// Shows the verifier one order of two locks and gives both back, so a later call with another
// order cannot block. What remains is the order itself.
void Nest(WDFWAITLOCK outer, WDFWAITLOCK inner)
{
    WdfWaitLockAcquire(outer, nullptr);
    WdfWaitLockAcquire(inner, nullptr);
    WdfWaitLockRelease(inner);
    WdfWaitLockRelease(outer);
}

// One row per rule. The name becomes part of the test's name, and the finding is a regular
// expression, searched for in what the dying process prints. Since commit is a plain function
// pointer, the lambdas can capture nothing and get all they need from the scene.
struct Offence {
    const char* name;
    const char* finding;
    void (*commit)(Scene&);
};

// clang-format off
const Offence kOffences[] = {
    {"WaitAtDispatch", "KeWaitForSingleObject at dispatch", [](Scene& s) { s.Raise(); WaitForEver(); }},
    {"DelayAtDispatch", "KeDelayExecutionThread at dispatch", [](Scene& s) { s.Raise(); Delay(); }},
    {"PassiveCallAtDispatch", "WdfPdoInitAllocate at dispatch", [](Scene& s) { s.Raise(); WdfPdoInitAllocate(s.device); }},
    {"WideStringAtDispatch", "wide string at dispatch", [](Scene& s) { s.Raise(); DbgPrintEx(0, 0, "%ws", u"x"); }},
    {"WaitLockUnderSpinLock", "WdfWaitLockAcquire at dispatch",
     [](Scene& s) { s.Raise(); WdfWaitLockAcquire(s.NewLock(), nullptr); }},
    {"LockTakenTwice", "spin lock 1 is taken twice", [](Scene& s) { s.Raise(); s.Raise(); }},
    {"LockReleasedByAStranger", "does not hold it",
     [](Scene& s) {
         WDFWAITLOCK lock = s.NewLock();
         WdfWaitLockAcquire(lock, nullptr);
         // The lock belongs to the thread that took it, so releasing it from a second thread
         // breaks the rule although the lock is held. Join keeps this handler waiting until that
         // has happened.
         Thread("stranger", [&] { WdfWaitLockRelease(lock); }).Join();
     }},
    {"LocksInACircle", "two orders",
     [](Scene& s) {
         WDFWAITLOCK a = s.NewLock(), b = s.NewLock(), c = s.NewLock();
         // No two of these calls contradict each other directly. Only the chain from a to b to c
         // and back to a closes the circle, so the verifier has to follow orders across several
         // locks.
         Nest(a, b); Nest(b, c); Nest(c, a);
     }},
    {"LockKept", "EvtIoDeviceControl returned holding spin lock", [](Scene& s) { s.Complete(); s.Raise(); }},
    {"LevelKept", "returned at level 2", [](Scene& s) { s.Raise(); KeReleaseSpinLockFromDpcLevel(&s.spinLock); }},
    {"WrongTag", "tagged 'Test' is freed",
     [](Scene&) { ExFreePoolWithTag(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag), 1); }},
    {"PoolLeak", "24 bytes tagged 'Test'", [](Scene& s) { s.Complete(); ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, kTag); }},
    {"ObjectLeak", "a registry key is left",
     [](Scene& s) {
         // Completing the request first leaves the key, which is not closed, as the one thing to
         // be found. The other leaks do the same.
         s.Complete();
         WDFKEY key = nullptr;
         WdfDeviceOpenRegistryKey(s.device, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL, nullptr, &key);
     }},
    {"ProviderLeak", "still registered",
     [](Scene& s) { s.Complete(); REGHANDLE handle = 0; EtwRegister(&kToyInterface, nullptr, nullptr, &handle); }},
    {"BrokenLink", "list link is broken",
     [](Scene&) {
         LIST_ENTRY head, entry;
         // After the first removal the head points to itself while the entry still points to the
         // head. The second removal finds that its neighbours no longer point back.
         InitializeListHead(&head); InsertTailList(&head, &entry); RemoveEntryList(&entry); RemoveEntryList(&entry);
     }},
    {"CompletedTwice", "already completed", [](Scene& s) { s.Complete(); s.Complete(); }},
    {"NeverCompleted", "main waits for the driver to complete a request", [](Scene&) {}},
    {"CompletedAsPending", "STATUS_PENDING", [](Scene& s) { WdfRequestComplete(s.request, STATUS_PENDING); }},
    {"StaleHandle", "stale handle of a work item",
     [](Scene& s) { WDFWORKITEM item = s.NewWorkItem(nullptr); WdfObjectDelete(item); WdfWorkItemEnqueue(item); }},
    {"WrongKindOfHandle", "a device for a work item",
     [](Scene& s) { WdfWorkItemFlush(reinterpret_cast<WDFWORKITEM>(s.device)); }},
    {"StopIdleKept", "never balanced", [](Scene& s) { s.Complete(); WdfDeviceStopIdle(s.device, false); }},
    {"ResumeIdleAlone", "no WdfDeviceStopIdle", [](Scene& s) { WdfDeviceResumeIdle(s.device); }},
    {"SecondController", "a second controller", [](Scene&) { NothingBelow below; Controller(below, below).Add(); }},
    {"Deadlock", "deadlock.*a work item of the driver waits for an event",
     [](Scene& s) {
         // The routine waits without a timeout, so no passing of time can free it. That sets it
         // apart from the hang below, where time goes on but the request gets no further.
         WDFWORKITEM item = s.NewWorkItem([](WDFWORKITEM) { WaitForEver(); });
         WdfWorkItemEnqueue(item); WdfObjectDelete(item);
     }},
    {"Hang", "hang.*with seed 5", [](Scene&) { while (Now() < 1000s) { Delay(); } }},
};
// clang-format on

void Handle(void (*handler)(Scene&))
{
    // The seed appears in the message that the hang expects, so the two must be changed together.
    Toy toy({.seed = 5});
    toy.controller.Start();
    toy.onRequest = [&](WDFREQUEST request) {
        Scene scene{toy.device, request};
        handler(scene);
    };
    // Runs the handler on a request. Whatever it leaves behind is looked for afterwards, at the
    // latest when the toy is destroyed on return.
    toy.controller.DeviceControl(kToyCode);
}

using Verifier = testing::TestWithParam<Offence>;

TEST_P(Verifier, Catches)
{
    // This style starts the test program afresh for the dying part instead of only forking it,
    // which suits a process that has used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same scene without an offence has to pass, which shows that a death below is due to the
    // offence and not to the setting.
    Handle([](Scene& scene) { scene.Complete(); });
    EXPECT_DEATH(Handle(GetParam().commit), std::string("verifier: .*") + GetParam().finding);
}

// The names come from the table, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(, Verifier, testing::ValuesIn(kOffences), [](const auto& test) { return test.param.name; });

} // namespace
} // namespace host
