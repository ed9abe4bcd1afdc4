// Plug and Play, power, idling and the queues, judged by the callbacks that a driver gets.
#include "toy_driver.h"

namespace host {
namespace {

// Put in the place of a callback to make it fail.
NTSTATUS Refuse()
{
    return STATUS_UNSUCCESSFUL;
}

TEST(Controller, GoesThroughItsLife)
{
    Toy toy;
    Controller& controller = toy.controller;
    EXPECT_EQ(controller.DeviceControl(kToyCode).status, STATUS_INVALID_DEVICE_STATE);
    Child& child = toy.StartWithChild();
    // Just over the idle timeout, which lies between the 9ms and the 11ms that these tests use on
    // either side of it. The device is thus asleep when the request arrives, and has to be woken
    // before it is served.
    Sleep(11ms);
    EXPECT_EQ(child.DeviceControl(kToyCode).status, STATUS_SUCCESS);
    EXPECT_EQ(toy.Diary(), "down(D3) up(D3) child-up(D3) child-down(D3) request");

    EXPECT_EQ(controller.Restart(), STATUS_SUCCESS);
    // Reading the diary also empties it, so each expectation covers only what came after the last.
    // A sleeping child is first brought up, then taken down for good before its parent; on the way
    // back the parent comes first.
    EXPECT_EQ(toy.Diary(),
              "child-up(D3) child-down(final) down(final) release prepare up(final) child-up(final) child-down(D3)");

    std::unique_ptr<Target> file;
    // The file is left open on purpose: removal has to close it itself, which is the "close"
    // between release and the cleanups. The target outlives that, and must answer instead of
    // reaching for the device.
    ASSERT_EQ(controller.Open(kToyInterface, file), STATUS_SUCCESS);
    Sleep(11ms);
    EXPECT_EQ(controller.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(toy.Diary(), "down(D3) up(D3) child-up(D3) child-query query child-down(final) down(final) release "
                           "close child-cleanup cleanup");
    EXPECT_EQ(file->DeviceControl(kToyCode).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(child.DeviceControl(kToyCode).status, STATUS_NO_SUCH_DEVICE);
}

TEST(Controller, IdlesOnlyWhenNothingHoldsItAndWakesOnASignal)
{
    Toy toy;
    Child& child = toy.StartWithChild();
    child.HoldInD0();
    Sleep(50ms);
    // Taken before the child lets go, so that the two holds overlap and the device is never
    // without one. Either is enough to keep it up for 50ms, five times the timeout.
    EXPECT_EQ(WdfDeviceStopIdle(toy.device, false), STATUS_SUCCESS);
    child.ReleaseFromD0();
    Sleep(50ms);
    WdfDeviceResumeIdle(toy.device);
    // The timeout starts afresh when the last hold goes, so after 9ms there is no "down" in the
    // diary yet.
    Sleep(9ms);
    EXPECT_EQ(toy.Diary(), "child-up(D3) child-down(D3)");

    // A hold asked for while the device is already going down cannot stop it, so it is answered as
    // pending and the device comes straight back up. The 9ms before and the 2ms after together
    // cross the timeout.
    toy.hooks["down"] = [&] {
        EXPECT_EQ(WdfDeviceStopIdle(toy.device, false), STATUS_PENDING);
        WdfDeviceResumeIdle(toy.device);
        return STATUS_SUCCESS;
    };
    Sleep(2ms);
    toy.hooks.clear();
    EXPECT_EQ(toy.Diary(), "down(D3) up(D3)");

    // Sleeps, is woken by the signal, and sleeps again. As the device is then already down, the
    // surprise removal has no final "down" to make.
    Sleep(50ms);
    SignalWake();
    Sleep(50ms);
    toy.controller.SurpriseRemove();
    EXPECT_EQ(toy.Diary(), "down(D3) up(D3) down(D3) child-surprise surprise release child-cleanup cleanup");
}

TEST(Controller, IsTornDownWhenACallbackFails)
{
    // Release follows even when prepare itself failed, while a failed "up" is not matched by a
    // "down".
    for (const auto& [callback, diary] :
         {std::pair("prepare", "prepare release cleanup"), std::pair("up", "prepare up(final) release cleanup")}) {
        Toy toy;
        toy.hooks[callback] = Refuse;
        EXPECT_EQ(toy.controller.Start(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(toy.Diary(), diary);
    }
    Toy toy;
    Child& child = toy.StartWithChild();
    // Set only after the start, so that it is the waking from idle that fails. The request which
    // caused the waking is cancelled, and the device is torn down as if it had been pulled out.
    toy.hooks["up"] = Refuse;
    Sleep(11ms);
    EXPECT_EQ(child.DeviceControl(kToyCode).status, STATUS_CANCELLED);
    // The request can return before the teardown has finished.
    Settle();
    EXPECT_EQ(toy.Diary(), "down(D3) up(D3) child-surprise surprise release child-cleanup cleanup");
    EXPECT_EQ(toy.controller.State(), DeviceState::Failed);
}

TEST(Controller, HoldsRequestsWhileAsleepAndCancelsThemAtRemoval)
{
    Toy toy;
    Child& child = toy.StartWithChild();
    std::vector<NTSTATUS> results;
    // Sends from a work item, since the request does not return while the device sleeps and would
    // hold up the test itself.
    WorkItem sender("sender", [&] { results.push_back(child.DeviceControl(kToyCode).status); });
    toy.controller.SleepSystem(PowerActionHibernate, WdfPowerDevicePrepareForHibernation);
    EXPECT_EQ(WdfDeviceGetSystemPowerAction(toy.device), PowerActionHibernate);
    sender.Enqueue();
    Settle();
    // No "request" in the diary: it waits in the queue until the system resumes, and then
    // succeeds.
    EXPECT_EQ(toy.Diary(), "child-up(D3) child-down(hibernation) down(hibernation)");
    toy.controller.ResumeSystem();
    Settle();
    toy.controller.Stop();
    sender.Enqueue();
    Settle();
    toy.controller.Remove();
    // Waits for the second result before the list is read.
    sender.Flush();
    EXPECT_THAT(results, testing::ElementsAre(STATUS_SUCCESS, STATUS_CANCELLED));
}

TEST(Controller, StartsAChildAfterTheCallbackThatAddedItAndKeepsOneThatIsRefusedRemoval)
{
    Toy toy;
    toy.controller.Start();
    toy.onRequest = [&](WDFREQUEST request) {
        toy.AddChild();
        Sleep(1ms);
        // The child is not started while the callback that added it is still running, however long
        // that sleeps; it appears only after the request is done.
        EXPECT_TRUE(toy.controller.Children().empty());
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    toy.controller.DeviceControl(kToyCode);
    Settle();
    Child& child = *toy.controller.Children().at(0);
    toy.hooks["child-query"] = Refuse;
    EXPECT_EQ(child.Remove(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(child.IsPresent());
    toy.hooks.clear();
    // Empties the diary of what the start and the refused removal wrote.
    toy.Diary();
    EXPECT_EQ(child.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(toy.Diary(), "child-up(D3) child-query child-down(final)");
    EXPECT_TRUE(toy.controller.Children().empty());
}

TEST(Controller, TellsTheClassDriverBeforeTheBusDriver)
{
    using enum ChildEvent;
    using testing::Pair;

    std::vector<std::pair<ChildEvent, std::string>> told;
    Toy toy;
    toy.StartWithChild();
    // Each event is stored with the diary up to that moment, which shows what the driver had been
    // told by then. Pausing comes before the child goes down and Resumed after it is up. Removing
    // comes before the driver is even asked.
    toy.controller.SetChildListener([&](Child&, ChildEvent event) { told.emplace_back(event, toy.Diary()); });
    toy.controller.SleepSystem();
    toy.controller.ResumeSystem();
    toy.controller.Remove();
    EXPECT_THAT(told, testing::ElementsAre(Pair(Pausing, "child-up(D3)"),
                                           Pair(Resumed, "child-down(D3) down(D3) up(D3) child-up(D3)"),
                                           Pair(Removing, "child-down(D3) child-up(D3)")));
}

TEST(Controller, GivesAContextOnlyUnderItsOwnType)
{
    // Both types have the same size, so only their identity can tell them apart. They are static
    // because the attributes hold a pointer to one.
    static constexpr WDF_OBJECT_CONTEXT_TYPE_INFO kOwn{"Own", 8};
    static constexpr WDF_OBJECT_CONTEXT_TYPE_INFO kOther{"Other", 8};
    Toy toy;
    const WDF_OBJECT_ATTRIBUTES attributes{.ContextTypeInfo = &kOwn};
    void* context = nullptr;
    ASSERT_EQ(WdfObjectAllocateContext(toy.device, &attributes, &context), STATUS_SUCCESS);
    EXPECT_EQ(WdfObjectGetTypedContextWorker(toy.device, &kOwn), context);
    EXPECT_EQ(WdfObjectGetTypedContextWorker(toy.device, &kOther), nullptr);
}

TEST(Controller, GivesBuffersByMethodAndSender)
{
    Toy toy;
    toy.controller.Start();
    const uint32_t input = 7;
    uint32_t output = 0;
    std::string seen;
    toy.onRequest = [&](WDFREQUEST request) {
        void* in = nullptr;
        void* out = nullptr;
        NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 4, &in, nullptr);
        WdfRequestRetrieveOutputBuffer(request, 4, &out, nullptr);
        if (NT_SUCCESS(status)) {
            // Comparing addresses shows whether the handler got the sender's own memory or a copy
            // of it.
            seen = std::string(in == &input ? "own " : "copy ") + (out == &output ? "own" : "copy");
            *static_cast<uint32_t*>(out) = *static_cast<uint32_t*>(in) + 1;
        }
        WdfRequestCompleteWithInformation(request, status, 4);
    };
    // The method alone serves as the control code, as it occupies the two lowest bits. The handler
    // adds one to the 7 it is sent, so 8 proves that the answer reached the sender, even through a
    // copy.
    const auto send = [&](uint32_t method, KPROCESSOR_MODE mode) {
        output = 0;
        const NTSTATUS status = toy.controller.DeviceControl(method, {&input, 4}, {&output, 4}, mode).status;
        EXPECT_EQ(output, NT_SUCCESS(status) ? 8U : 0U);
        // A refused request does not change seen, which would still hold the result of the call
        // before.
        return status == STATUS_INVALID_DEVICE_REQUEST ? "refused" : seen;
    };
    EXPECT_EQ(send(METHOD_NEITHER, KernelMode), "own own");
    EXPECT_EQ(send(METHOD_NEITHER, UserMode), "refused");
    EXPECT_EQ(send(METHOD_OUT_DIRECT, KernelMode), "own own");
    EXPECT_EQ(send(METHOD_OUT_DIRECT, UserMode), "copy own");
    EXPECT_EQ(send(METHOD_BUFFERED, UserMode), "copy copy");
    EXPECT_EQ(toy.controller.DeviceControl(kToyCode, {&input, 3}).status, STATUS_BUFFER_TOO_SMALL);
}

TEST(Controller, ServesOneRequestAtATimeAndOnlyInD0UnderAnySeed)
{
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        Toy toy({.seed = seed});
        Child& child = toy.StartWithChild();
        bool powered = true;
        bool serving = false;
        for (const bool up : {false, true}) {
            toy.hooks[up ? "up" : "down"] = [&, up] {
                EXPECT_FALSE(serving);
                // An "up" must find the device down and a "down" must find it up. The flag stays
                // false for the whole 200us of either callback, so a request served in the middle
                // of one fails the check below.
                EXPECT_NE(std::exchange(powered, false), up);
                Sleep(200us);
                powered = up;
                return STATUS_SUCCESS;
            };
        }
        toy.onRequest = [&](WDFREQUEST request) {
            EXPECT_TRUE(powered);
            EXPECT_FALSE(std::exchange(serving, true));
            Sleep(100us);
            // Cleared before the completion, after which the next request may arrive at once.
            serving = false;
            WdfRequestComplete(request, STATUS_SUCCESS);
        };
        const auto keepSending = [&](Target& target) {
            while (NT_SUCCESS(target.DeviceControl(kToyCode).status)) {
                // The pause is 10ms to 10.3ms depending on the seed, right at the idle timeout, so
                // that requests meet the device as it goes to sleep. The loop ends when the target
                // is gone.
                Sleep(10ms + seed % 7 * 50us);
            }
        };
        const Thread direct("direct", [&] { keepSending(toy.controller); });
        const Thread first("first", [&] { keepSending(child); });
        const Thread second("second", [&] { keepSending(child); });
        Sleep(10ms + seed * 3us);
        EXPECT_EQ(toy.controller.Restart(), STATUS_SUCCESS);
        EXPECT_EQ(toy.controller.SleepSystem(), STATUS_SUCCESS);
        EXPECT_EQ(toy.controller.ResumeSystem(), STATUS_SUCCESS);
        // Waits as long as the test does below, so that the child is pulled out at about the
        // moment when the controller is removed. For every third seed the controller is pulled out
        // as well, and Remove must succeed after that too.
        const Thread remover("remover", [&] {
            Sleep(10ms + seed * 3us);
            child.SurpriseRemove();
        });
        Sleep(10ms + seed * 3us);
        if (seed % 3 == 0) {
            toy.controller.SurpriseRemove();
        }
        EXPECT_EQ(toy.controller.Remove(), STATUS_SUCCESS);
        EXPECT_FALSE(powered);
    }
}

} // namespace
} // namespace host
