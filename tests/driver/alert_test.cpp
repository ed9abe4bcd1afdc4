// A peripheral's alerts reach its class driver, whatever else is going on at the time.
#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "fixture.h"

namespace {

using testing::ElementsAre;

class Alerts : public EveryBoard {
protected:
    // Fills the link's queue of status records with one restless peripheral's alerts, each cleared by its
    // driver, while the work item is held in a slow callback.
    void FillTheQueue(Codec& restless)
    {
        for (int alert = 0; alert < 32; ++alert) {
            restless.Hardware().RaiseInterrupt();
            machine.RunFor(300us);
            ASSERT_OK(restless.Driver().WriteRegister(0x40, 0x04));
            machine.RunFor(300us);
        }
    }

    // An alert, a departure and a return that find the queue full.
    void AlertLeaveAndReturn(Codec& quiet, Codec& returning)
    {
        quiet.Hardware().RaiseInterrupt();
        machine.RunFor(300us);
        returning.Hardware().Unplug();
        machine.RunFor(2ms);
        returning.Hardware().Plug();
        machine.RunFor(2ms);
    }
};

// Oak's word of the link's own interrupts tells the parent by edge: one that still holds a bit tells nothing more.
class OakLinkWord : public MachineTest {
protected:
    OakLinkWord() : MachineTest({.generation = Generation::Oak, .parentInterrupt = board::Signalling::Edge}) {}
};

// For tests that make a machine for each schedule.
class AlertRaces : public testing::TestWithParam<Generation> {};

// For tests that make a machine for each latching of the peripheral request.
class EitherLatching : public testing::TestWithParam<Generation> {};

// For tests that make a machine for each way of signalling the interrupts.
class EitherSignalling : public testing::TestWithParam<Generation> {};

const char* NameOf(board::Latching latching)
{
    return latching == board::Latching::Edge ? "edge" : "level";
}

size_t Deliveries(const Codec& codec)
{
    return codec.Driver().Interrupts().size();
}

// Calls the action once the link has answered a PING that it carries from now on.
class AfterNextPing {
public:
    AfterNextPing(board::Link& link, std::function<void()> action)
        : m_link(link), m_action(std::move(action)), m_seen(link.Commands().size()), m_timer([this] { Check(); })
    {
        m_timer.StartAt(host::Now());
    }

private:
    void Check()
    {
        const std::vector<board::Command>& log = m_link.Commands();
        if (std::any_of(log.begin() + static_cast<ptrdiff_t>(m_seen), log.end(),
                        [](const board::Command& command) { return command.opcode == board::Opcode::Ping; })) {
            m_action();
        } else {
            m_timer.StartAt(host::Now() + 1us);
        }
    }

    board::Link& m_link;
    const std::function<void()> m_action;
    const size_t m_seen;
    host::Timer m_timer;
};

} // namespace

ON_EVERY_BOARD(Alerts);
ON_EVERY_BOARD(AlertRaces);
ON_EVERY_BOARD(EitherLatching);
ON_EVERY_BOARD(EitherSignalling);

TEST_P(Alerts, CarryTheWholeCascade)
{
    Codec& codec = machine.AddCodec(0, {.sinkPorts = {1, 3, 4, 10}, .sourcePorts = {11, 14}});
    ASSERT_OK(BootAndHold());

    codec.Hardware().RaiseInterrupt(0x04);
    codec.Hardware().RaisePortInterrupt(3, 0x20);
    machine.RunFor(2ms);
    codec.Hardware().RaisePortInterrupt(4, 0x20);
    codec.Hardware().RaisePortInterrupt(10, 0x40);
    codec.Hardware().RaisePortInterrupt(11, 0x80);
    codec.Hardware().RaisePortInterrupt(14, 0x60);
    machine.RunFor(2ms);

    const std::vector<KELT_PERIPHERAL_INTERRUPTS>& seen = codec.Driver().Interrupts();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].Size, 28U);
    EXPECT_EQ(seen[0].ScpInterrupts, 0x000044U);
    EXPECT_THAT(seen[0].DpInterrupts, ElementsAre(0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(seen[1].ScpInterrupts, 0x09C180U);
    EXPECT_THAT(seen[1].DpInterrupts, ElementsAre(0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0x40, 0x80, 0, 0, 0x60));
}

// A port's pending bit, read from the wrong place, would show another port or none.
TEST_P(Alerts, CarryEachPortAlone)
{
    Codec& codec = machine.AddCodec(0, {.sinkPorts = {1, 2, 3, 4, 5, 6, 7}, .sourcePorts = {8, 9, 10, 11, 12, 13, 14}});
    ASSERT_OK(BootAndHold());

    // The SCP_IntStat registers of each port's alert, taken as one value, with their cascade bits.
    constexpr uint32_t kScpInterrupts[15] = {0x000008, 0x000010, 0x000020, 0x000040, 0x000180,
                                             0x000280, 0x000480, 0x000880, 0x001080, 0x002080,
                                             0x004080, 0x018080, 0x028080, 0x048080, 0x088080};
    for (unsigned port = 0; port < 15; ++port) {
        SCOPED_TRACE(testing::Message() << "port " << port);
        codec.Hardware().RaisePortInterrupt(port, 0x20);
        machine.RunFor(2ms);
        ASSERT_EQ(Deliveries(codec), port + 1);
        const KELT_PERIPHERAL_INTERRUPTS& seen = codec.Driver().Interrupts().back();
        EXPECT_EQ(seen.ScpInterrupts, kScpInterrupts[port]);
        for (unsigned other = 0; other < 15; ++other) {
            EXPECT_EQ(seen.DpInterrupts[other], other == port ? 0x20 : 0) << "data port " << other;
        }
    }
}

TEST_P(Alerts, ReachEachOfElevenPeripheralsAloneAndTogether)
{
    for (int i = 0; i < 11; ++i) {
        machine.AddCodec(1);
    }
    ASSERT_OK(BootAndHold());

    for (Codec& codec : machine.Codecs()) {
        EXPECT_EQ(Deliveries(codec), 0U);
        codec.Hardware().RaiseInterrupt();
        machine.RunFor(1ms);
        EXPECT_EQ(Deliveries(codec), 1U) << +codec.Number();
    }
    for (Codec& codec : machine.Codecs()) {
        codec.Hardware().RaiseInterrupt();
    }
    machine.RunFor(10ms);
    for (Codec& codec : machine.Codecs()) {
        EXPECT_EQ(Deliveries(codec), 2U) << +codec.Number();
    }
}

// The change bit of a device that changes once more before the service clears it stays clear.
TEST_P(Alerts, ThatComeBackAsTheServiceTakesTheirEndAreKept)
{
    Codec& codec = machine.AddCodec(0);
    codec.listens = false;
    ASSERT_OK(BootAndHold());
    ASSERT_OK(codec.Driver().UnmaskInterrupts());
    codec.Hardware().RaiseInterrupt();
    machine.RunFor(1ms);

    Link().AfterNextRead(board::StatusWord::StateChanges0To7, [&] { codec.Hardware().RaiseInterrupt(); });
    codec.Hardware().WithdrawInterrupt();
    machine.RunFor(1ms);
    ASSERT_OK(codec.Driver().Listen());
    machine.RunFor(2ms);
    EXPECT_EQ(Deliveries(codec), 1U);
    EXPECT_FALSE(codec.Hardware().IsAlerting());
}

TEST_P(Alerts, OfOnePeripheralAsTheServiceReadsAnothersAreServed)
{
    Codec& first = machine.AddCodec(0);
    Codec& second = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());

    Link().AfterNextRead(board::StatusWord::StateChanges0To7, [&] { second.Hardware().RaiseInterrupt(); });
    first.Hardware().RaiseInterrupt();
    machine.RunFor(2ms);
    EXPECT_EQ(Deliveries(first), 1U);
    EXPECT_EQ(Deliveries(second), 1U);
    EXPECT_FALSE(second.Hardware().IsAlerting());
}

// By edge, a change that latches while another is still pending raises nothing of its own: the service
// that reads the first finds the second only if it looks again after its write-back.
TEST_P(EitherSignalling, AnAlertThatLatchesAsTheServiceReadsAnothersIsDelivered)
{
    using board::Signalling;
    struct Case {
        Signalling manager;
        Signalling parent;
        board::StatusWord word;
        unsigned second; // the index of the peripheral that alerts as the word is read
    };
    constexpr Case kCases[] = {
        {Signalling::Edge, Signalling::Level, board::StatusWord::StateChanges0To7, 1},
        {Signalling::Edge, Signalling::Level, board::StatusWord::StateChanges8To11, 8},
        {Signalling::Level, Signalling::Edge, board::StatusWord::StateChanges0To7, 1},
        {Signalling::Level, Signalling::Edge, board::StatusWord::StateChanges8To11, 8},
        {Signalling::Edge, Signalling::Edge, board::StatusWord::StateChanges0To7, 1},
        {Signalling::Edge, Signalling::Edge, board::StatusWord::StateChanges8To11, 8},
    };
    for (const Case& test : kCases) {
        SCOPED_TRACE(testing::Message() << "manager by " << (test.manager == Signalling::Edge ? "edge" : "level")
                                        << ", parent by " << (test.parent == Signalling::Edge ? "edge" : "level")
                                        << ", device " << test.second + 1);
        sim::Machine machine(
            {.generation = GetParam(), .managerInterrupt = test.manager, .parentInterrupt = test.parent});
        for (int i = 0; i < 9; ++i) {
            machine.AddCodec(0);
        }
        Codec& first = machine.Codecs()[0];
        Codec& second = machine.Codecs()[test.second];
        ASSERT_OK(machine.Boot());
        ASSERT_OK(machine.controller.HoldInD0());

        machine.board.LinkAt(0).AfterNextRead(test.word, [&] { second.Hardware().RaiseInterrupt(); });
        first.Hardware().RaiseInterrupt();
        machine.RunFor(5ms);
        EXPECT_EQ(Deliveries(first), 1U);
        EXPECT_EQ(Deliveries(second), 1U);
        EXPECT_FALSE(second.Hardware().IsAlerting());

        // Nothing was left pending, so a later alert still fires.
        first.Hardware().RaiseInterrupt();
        machine.RunFor(2ms);
        EXPECT_EQ(Deliveries(first), 2U) << "the link has gone deaf";
    }
}

// A service that finds news at every look gives up after a few: what it leaves pending then raises
// nothing further by edge, so it must still be served, and the link must still hear what comes later.
TEST_P(EitherSignalling, ChangesThatOutlastTheServicesRoundsAreServed)
{
    sim::Machine machine({.generation = GetParam(),
                          .managerInterrupt = board::Signalling::Edge,
                          .parentInterrupt = board::Signalling::Edge});
    for (int i = 0; i < 8; ++i) {
        machine.AddCodec(0);
    }
    std::deque<Codec>& codecs = machine.Codecs();
    ASSERT_OK(machine.Boot());
    ASSERT_OK(machine.controller.HoldInD0());

    // Each look at the first word finds the alert of the next peripheral.
    board::Link& link = machine.board.LinkAt(0);
    size_t next = 1;
    std::function<void()> alertNext = [&] {
        if (next < codecs.size()) {
            codecs[next++].Hardware().RaiseInterrupt();
            link.AfterNextRead(board::StatusWord::StateChanges0To7, alertNext);
        }
    };
    link.AfterNextRead(board::StatusWord::StateChanges0To7, alertNext);
    codecs[0].Hardware().RaiseInterrupt();
    machine.RunFor(10ms);
    ASSERT_EQ(next, codecs.size()) << "the service looked fewer times than there were alerts";
    for (size_t index = 0; index < codecs.size(); ++index) {
        EXPECT_EQ(Deliveries(codecs[index]), 1U) << "device " << index + 1;
        EXPECT_FALSE(codecs[index].Hardware().IsAlerting()) << "device " << index + 1;
    }

    codecs[0].Hardware().RaiseInterrupt();
    machine.RunFor(2ms);
    EXPECT_EQ(Deliveries(codecs[0]), 2U) << "the link has gone deaf";
}

// An error reason that latched while the link was down, left unmasked by the power-up, would hold the line
// up; by edge nothing that came later would then raise it again.
TEST_P(EitherSignalling, AnErrorReasonFromBeforeThePowerUpLeavesTheLinkHearing)
{
    sim::Machine machine({.generation = GetParam(), .managerInterrupt = board::Signalling::Edge});
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(machine.Boot());
    ASSERT_TRUE(machine.WaitForIdle());
    machine.board.LinkAt(0).RaiseError(0x1);

    ASSERT_OK(machine.controller.HoldInD0());
    machine.RunFor(1ms);
    codec.Hardware().RaiseInterrupt();
    machine.RunFor(2ms);
    EXPECT_EQ(Deliveries(codec), 1U) << "the link has gone deaf";
    EXPECT_FALSE(codec.Hardware().IsAlerting());
}

// The wake stays unmasked while the link is down. One that is on its way as a power-up begins, and so latches
// after the power-up has looked for it, is pending before the interrupts are enabled: unless the masks expose
// it anew, nothing rises for it by edge, nor for anything that comes later. It comes late where its event
// latches some frames after the peripheral asked, or where the event rises a while after the wake's status,
// which the power-up may have found already; so the power-up is swept across the wake's coming.
TEST_P(EitherSignalling, AWakeThatLatchesDuringThePowerUpLeavesTheLinkHearing)
{
    std::vector<board::Handshakes> late;
    for (unsigned frames = 0; frames <= 8; ++frames) {
        late.push_back({.completionFrames = frames});
    }
    for (const auto apart : {3us, 10us, 40us, 100us, 400us}) {
        late.push_back({.riseApart = apart});
    }
    for (const board::Handshakes& handshakes : late) {
        SCOPED_TRACE(testing::Message() << "the wake " << handshakes.completionFrames << " frames late, its parts "
                                        << handshakes.riseApart / 1us << " us apart");
        sim::Machine machine(
            {.generation = GetParam(), .managerInterrupt = board::Signalling::Edge, .handshakes = handshakes});
        machine.LinkKey(0).Set("PowerMode", 2).Set("WakeUpEnable", 1);
        Codec& codec = machine.AddCodec(0);
        ASSERT_OK(machine.Boot());
        ASSERT_TRUE(machine.WaitForIdle());

        codec.Hardware().RaiseInterrupt();
        ASSERT_OK(machine.controller.HoldInD0());
        machine.RunFor(2ms);
        const size_t before = Deliveries(codec);
        codec.Hardware().RaiseInterrupt();
        machine.RunFor(2ms);
        EXPECT_EQ(Deliveries(codec), before + 1) << "the link has gone deaf";
        EXPECT_FALSE(codec.Hardware().IsAlerting());
    }
}

// A stream's DMA interrupt is being served when a peripheral alerts: its bit comes to the link's word after the
// service has read it, and the write-back clears only what was read. Unless the service reads the word again, the
// bit stays there unserved, and nothing that comes later reaches the parent.
TEST_F(OakLinkWord, AnAlertThatComesAsTheServiceReadsTheWordIsDelivered)
{
    Codec& playing = machine.AddCodec(0);
    Codec& alerting = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Audio audio = Playback(playing);
    ASSERT_OK(audio.Run());
    machine.RunFor(2ms);

    Link().AfterNextRead(board::StatusWord::LinkInterrupts, [&] { alerting.Hardware().RaiseInterrupt(); });
    machine.RunFor(3ms);
    EXPECT_EQ(Deliveries(alerting), 1U);
    EXPECT_FALSE(alerting.Hardware().IsAlerting());

    alerting.Hardware().RaiseInterrupt();
    machine.RunFor(2ms);
    EXPECT_EQ(Deliveries(alerting), 2U) << "the link has gone deaf";
    ASSERT_OK(audio.Close());
}

// The peripheral request of one that comes back is an event, and the service clears the events that it read.
TEST_P(EitherLatching, APeripheralThatComesAsTheServiceReadsTheEventsIsServed)
{
    for (const board::Latching latching : {board::Latching::Level, board::Latching::Edge}) {
        SCOPED_TRACE(testing::Message() << "latched by " << NameOf(latching));
        sim::Machine machine({.generation = GetParam(), .peripheralRequests = latching});
        for (int i = 0; i < 7; ++i) {
            machine.AddCodec(0);
        }
        // Device 8's change is in the word of the events, so the service clears something there.
        Codec& alerting = machine.AddCodec(0);
        Codec& returning = machine.AddCodec(0);
        ASSERT_OK(machine.Boot());
        ASSERT_OK(machine.controller.HoldInD0());
        returning.Hardware().Unplug();
        machine.RunFor(2ms);

        machine.board.LinkAt(0).AfterNextRead(board::StatusWord::StateChanges8To11,
                                              [&] { returning.Hardware().Plug(); });
        alerting.Hardware().RaiseInterrupt();
        machine.RunFor(20ms);
        EXPECT_EQ(Deliveries(alerting), 1U);
        EXPECT_EQ(returning.Hardware().DeviceNumber(), 9U);
        EXPECT_EQ(returning.Driver().Notifications().size(), 1U);
    }
}

// The peripheral raises its alert again after the PING that follows the class driver's clearing has shown it gone,
// but before the manager's own PINGs, three frames late, could see it go: to the manager it never went, and so
// comes no change.
TEST_P(AlertRaces, AnAlertRaisedAgainBeforeTheManagerSawItGoIsDelivered)
{
    sim::Machine machine({.generation = GetParam(), .handshakes = {.statusFrames = 3, .briefStatesMissed = true}});
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(machine.Boot());
    ASSERT_OK(machine.controller.HoldInD0());

    std::optional<AfterNextPing> again;
    codec.Driver().SetInterruptHandler([&](const auto& interrupts) {
        codec.Driver().ClearInterrupts(interrupts);
        if (Deliveries(codec) == 1) {
            again.emplace(machine.board.LinkAt(0), [&] { codec.Hardware().RaiseInterrupt(); });
        }
    });
    codec.Hardware().RaiseInterrupt();
    machine.RunFor(5ms);
    EXPECT_EQ(Deliveries(codec), 2U) << "the alert raised again was not delivered";
    EXPECT_FALSE(codec.Hardware().IsAlerting());
}

TEST_P(Alerts, AreDeliveredAgainUntilTheyAreCleared)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    codec.Driver().SetInterruptHandler([&](const auto& interrupts) {
        if (Deliveries(codec) == 40) {
            codec.Driver().ClearInterrupts(interrupts);
        }
    });

    codec.Hardware().RaiseInterrupt();
    machine.RunFor(20ms);
    EXPECT_EQ(Deliveries(codec), 40U);
}

// A PING that fails tells nothing of an alert, which the manager's own PINGs still show.
TEST_P(Alerts, AreDeliveredAgainThoughThePingsFail)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    codec.Driver().SetInterruptHandler([&](const auto& interrupts) {
        if (Deliveries(codec) == 3) {
            codec.Driver().ClearInterrupts(interrupts);
        }
    });

    machine.board.Faults().Add({.answer = board::Answer::None, .opcode = board::Opcode::Ping});
    codec.Hardware().RaiseInterrupt();
    machine.RunFor(5ms);
    EXPECT_GT(machine.board.Faults().Struck(), 0U);
    EXPECT_EQ(Deliveries(codec), 3U);
    EXPECT_FALSE(codec.Hardware().IsAlerting());
}

// A class driver that sets its masks again while its alert is on its way, or from its callback, is not told
// of that alert twice.
TEST_P(Alerts, AreDeliveredOnceThoughTheMasksAreSetAgainMeanwhile)
{
    Codec& slow = machine.AddCodec(0);
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    slow.Driver().SetInterruptHandler([&](const auto& interrupts) {
        host::Sleep(3ms);
        slow.Driver().ClearInterrupts(interrupts);
    });
    bool masksFromCallback = true;
    codec.Driver().SetInterruptHandler([&](const auto& interrupts) {
        if (masksFromCallback) {
            EXPECT_OK(codec.Driver().UnmaskInterrupts());
        }
        codec.Driver().ClearInterrupts(interrupts);
    });

    codec.Hardware().RaiseInterrupt();
    machine.RunFor(5ms);
    EXPECT_EQ(Deliveries(codec), 1U) << "masks set from the callback";
    EXPECT_FALSE(codec.Hardware().IsAlerting());

    masksFromCallback = false;
    const size_t before = Deliveries(codec);
    slow.Hardware().RaiseInterrupt();
    machine.RunFor(1ms);
    codec.Hardware().RaiseInterrupt();
    machine.RunFor(1ms);
    ASSERT_EQ(Deliveries(codec), before) << "the alert has not waited behind the slow callback";
    ASSERT_OK(codec.Driver().UnmaskInterrupts());
    machine.RunFor(5ms);
    EXPECT_EQ(Deliveries(slow), 1U);
    EXPECT_EQ(Deliveries(codec), before + 1) << "masks set while the alert waits";
    EXPECT_FALSE(codec.Hardware().IsAlerting());

    for (const KELT_PERIPHERAL_INTERRUPTS& delivered : codec.Driver().Interrupts()) {
        EXPECT_NE(delivered.ScpInterrupts, 0U) << "a delivery with nothing pending";
    }
}

TEST_P(Alerts, OutlastAFailedAllocation)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());

    machine.system.PoolFault().Arm(1);
    codec.Hardware().RaiseInterrupt();
    machine.RunFor(2ms);
    EXPECT_TRUE(machine.system.PoolFault().Fired());
    EXPECT_EQ(Deliveries(codec), 1U);
}

TEST_P(Alerts, WaitForACallbackAndTheMasks)
{
    Codec& codec = machine.AddCodec(0);
    codec.listens = false;
    ASSERT_OK(BootAndHold());
    ASSERT_OK(codec.Driver().UnmaskInterrupts());

    codec.Hardware().RaiseInterrupt();
    machine.RunFor(2ms);
    ASSERT_OK(codec.Driver().Listen());
    machine.RunFor(2ms);
    EXPECT_EQ(Deliveries(codec), 1U);
}

TEST_P(Alerts, DoNotMakeAPeripheralThatLeftLookAttached)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    codec.Driver().SetInterruptHandler([&](const auto&) {
        codec.Hardware().Unplug();
        host::Sleep(1ms);
    });
    codec.Hardware().RaiseInterrupt();
    machine.RunFor(5ms);

    Link().ClearLogs();
    EXPECT_FALSE(NT_SUCCESS(codec.Driver().WriteRegister(0x2000, 1)));
    EXPECT_THAT(Link().Commands(), testing::IsEmpty());

    codec.Hardware().Plug();
    machine.RunFor(20ms);
    EXPECT_EQ(codec.Driver().Notifications().size(), 1U);
}

TEST_P(Alerts, AreServedAgainAfterTheQueueWasDiscarded)
{
    machine.LinkKey(0).Set("PowerMode", 1);
    machine.AddCodec(0);
    machine.AddCodec(0);
    ASSERT_OK(BootAndHold());

    // Of two alerts that last, one is always in the queue when the system goes to sleep.
    bool clears = false;
    for (Codec& codec : machine.Codecs()) {
        codec.Driver().SetInterruptHandler([&](const auto& interrupts) {
            if (clears) {
                codec.Driver().ClearInterrupts(interrupts);
            }
        });
        codec.Hardware().RaiseInterrupt();
        machine.RunFor(1ms);
    }
    Messages messages(machine);
    ASSERT_OK(machine.controller.SleepSystem());
    machine.RunFor(10ms);
    ASSERT_TRUE(messages.Contain("Discarding all pending interrupts in the queue"));
    EXPECT_FALSE(messages.Contain("Timeout happened")) << "no command is tried without a clock";

    clears = true;
    ASSERT_OK(machine.controller.ResumeSystem());
    machine.RunFor(5ms);
    for (Codec& codec : machine.Codecs()) {
        EXPECT_FALSE(codec.Hardware().IsAlerting());
    }
}

// While a callback is slow and another peripheral keeps alerting, a third leaves and comes back and a fourth
// alerts. What the dropped records carried is served once the queue has drained, with a stream holding the
// controller up.
TEST_P(Alerts, ThatFindTheQueueFullAreServedOnceItHasDrained)
{
    Codec& slow = machine.AddCodec(0);
    Codec& restless = machine.AddCodec(0);
    Codec& returning = machine.AddCodec(0);
    Codec& quiet = machine.AddCodec(0);
    ASSERT_OK(machine.Boot());
    Audio audio = Playback(restless);
    ASSERT_OK(audio.Run());
    Messages messages(machine);
    const auto drops = [&] { return messages.Count("[SW0]No Intr buffers available for processing!!"); };

    // The work item stays in this callback, and leaves it with the alert still there.
    slow.Driver().SetInterruptHandler([&](const auto& interrupts) {
        if (Deliveries(slow) == 1) {
            host::Sleep(50ms);
        } else {
            slow.Driver().ClearInterrupts(interrupts);
        }
    });
    slow.Hardware().RaiseInterrupt();
    machine.RunFor(1ms);

    ASSERT_NO_FATAL_FAILURE(FillTheQueue(restless));
    const size_t alertsDropped = drops();
    ASSERT_GT(alertsDropped, 0U);
    AlertLeaveAndReturn(quiet, returning);
    ASSERT_GE(drops(), alertsDropped + 3) << "the alert, the leave and the return found room";
    ASSERT_EQ(Deliveries(slow), 1U) << "the callback has returned too soon";

    machine.RunFor(50ms);
    EXPECT_EQ(Deliveries(slow), 2U) << "the alert that lasted";
    EXPECT_EQ(Deliveries(quiet), 1U) << "the alert that was dropped";
    EXPECT_FALSE(quiet.Hardware().IsAlerting());
    EXPECT_EQ(returning.Hardware().DeviceNumber(), 3U);
    EXPECT_EQ(returning.Driver().Notifications().size(), 1U);
    returning.Hardware().RaiseInterrupt();
    machine.RunFor(2ms);
    EXPECT_EQ(Deliveries(returning), 1U);
    EXPECT_FALSE(returning.Hardware().IsAlerting());
    EXPECT_TRUE(IsIntact(audio, 2000));
}

// Here the slow callback clears its alert, so that only the interrupt service finds the queue full, and
// nothing that the work item does meets a full queue of its own.
TEST_P(Alerts, ThatTheServiceDropsAtAFullQueueAreServedOnceItHasDrained)
{
    Codec& slow = machine.AddCodec(0);
    Codec& restless = machine.AddCodec(0);
    Codec& returning = machine.AddCodec(0);
    Codec& quiet = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Messages messages(machine);

    slow.Driver().SetInterruptHandler([&](const auto& interrupts) {
        host::Sleep(50ms);
        slow.Driver().ClearInterrupts(interrupts);
    });
    slow.Hardware().RaiseInterrupt();
    machine.RunFor(1ms);
    ASSERT_NO_FATAL_FAILURE(FillTheQueue(restless));
    AlertLeaveAndReturn(quiet, returning);
    ASSERT_GE(messages.Count("[SW0]No Intr buffers available for processing!!"), 3U);
    ASSERT_EQ(Deliveries(quiet), 0U) << "the callback has returned too soon";

    machine.RunFor(50ms);
    EXPECT_EQ(Deliveries(slow), 1U);
    EXPECT_EQ(Deliveries(quiet), 1U) << "the alert that was dropped";
    EXPECT_FALSE(quiet.Hardware().IsAlerting());
    EXPECT_EQ(returning.Hardware().DeviceNumber(), 3U);
    EXPECT_EQ(returning.Driver().Notifications().size(), 1U) << "the return that was dropped";
}

TEST_P(Alerts, KeepTheControllerAwakeForALongCallback)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(machine.Boot());
    codec.Driver().SetInterruptHandler([&](const auto& interrupts) {
        host::Sleep(30ms);
        EXPECT_OK(codec.Driver().ClearInterrupts(interrupts));
    });

    codec.Hardware().RaiseInterrupt();
    machine.RunFor(35ms);
    EXPECT_EQ(machine.controller.Power().powerDowns, 0U);
    EXPECT_EQ(Deliveries(codec), 1U);
    EXPECT_TRUE(machine.WaitForIdle());
}

// Link 0's prepare keeps the power-down going for 3 ms while link 1's interrupts are still on. The
// record that an alert leaves meanwhile is discarded, and the alert wakes nobody; but the work item that
// held the record brings the controller back, and its resume finds the alert.
TEST_P(Alerts, ThatMeetAPowerDownUnderWayBringTheControllerBack)
{
    machine.LinkKey(0).Set("PowerMode", 1);
    machine.LinkKey(1).Set("PowerMode", 1);
    Codec& slow = machine.AddCodec(0);
    Codec& codec = machine.AddCodec(1);
    slow.capabilities.ClockStopPrepareTimeout = 3;
    ASSERT_OK(BootAndHold());
    slow.Hardware().SetClockStopPrepareTime(board::kNever);
    Messages messages(machine);

    machine.controller.ReleaseFromD0();
    machine.RunFor(11ms);
    ASSERT_TRUE(machine.controller.Power().changing);
    codec.Hardware().RaiseInterrupt();
    machine.RunFor(20ms);
    ASSERT_TRUE(messages.Contain("[SW1]Interrupt is disabled.Discarding all pending interrupts in the queue"));
    EXPECT_EQ(Deliveries(codec), 1U);
    EXPECT_FALSE(codec.Hardware().IsAlerting());
}

TEST_P(Alerts, EndWithTheChildsRemoval)
{
    Codec& orderly = machine.AddCodec(0);
    Codec& sudden = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());

    for (Codec* codec : {&orderly, &sudden}) {
        bool inCallback = false;
        codec->Driver().SetInterruptHandler([&](const auto&) {
            inCallback = true;
            host::Sleep(3ms);
            inCallback = false;
        });
        codec->Hardware().RaiseInterrupt();
        machine.RunFor(1ms);
        ASSERT_TRUE(inCallback);

        if (codec == &orderly) {
            EXPECT_OK(codec->Driver().Device().Remove());
        } else {
            codec->Driver().Device().SurpriseRemove();
        }
        EXPECT_FALSE(inCallback) << "removal waits for the call under way";
        machine.RunFor(10ms);
        EXPECT_EQ(Deliveries(*codec), 1U) << "although the alert was never cleared";
    }
}

// The callback sends a request. Made once the power-down has begun, that request would wait for
// power while the power-down waits for the callback. An alert that meets the power-down is either
// kept from its callback or dropped with the others, and found again as the controller comes back.
TEST_P(AlertRaces, AlertAsTheControllerGoesIdle)
{
    size_t metPowerDown = 0;
    for (const uint32_t powerMode : {1, 2}) {
        for (uint64_t step = 0; step < 30; ++step) {
            SCOPED_TRACE(testing::Message() << "power mode " << powerMode << ", step " << step);
            sim::Machine machine({.generation = GetParam()}, {.seed = step});
            machine.LinkKey(0).Set("PowerMode", powerMode).Set("WakeUpEnable", 1);
            Codec& codec = machine.AddCodec(0);
            ASSERT_OK(machine.Boot());
            ASSERT_OK(machine.controller.HoldInD0());
            Messages messages(machine);

            machine.controller.ReleaseFromD0();
            machine.RunFor(10ms - 150us + step * 6us);
            codec.Hardware().RaiseInterrupt();
            machine.RunFor(5ms);
            metPowerDown += messages.Count("skip MFD Intr Handler to avoid power deadlock") +
                            messages.Count("Discarding all pending interrupts in the queue");

            ASSERT_OK(machine.controller.HoldInD0());
            host::Settle();
            EXPECT_FALSE(codec.Hardware().IsAlerting());
            if (powerMode == 1) {
                EXPECT_GE(Deliveries(codec), 1U);
            }
        }
    }
    EXPECT_GT(metPowerDown, 0U) << "the sweep no longer meets the window";
}

TEST_P(AlertRaces, PeripheralComesBackAsTheControllerGoesIdle)
{
    for (uint32_t step = 0; step < 24; ++step) {
        SCOPED_TRACE(step);
        sim::Machine machine({.generation = GetParam()}, {.seed = step});
        machine.LinkKey(0).Set("PowerMode", step % 3);
        Codec& codec = machine.AddCodec(0);
        ASSERT_OK(machine.Boot());
        ASSERT_OK(machine.controller.HoldInD0());
        codec.Hardware().Unplug();

        machine.controller.ReleaseFromD0();
        machine.RunFor(10ms - step * 20us);
        codec.Hardware().Plug();
        machine.RunFor(5ms);
        ASSERT_OK(machine.controller.HoldInD0());
        host::Settle();

        // Without the notification its class driver would not unmask its interrupts again.
        codec.Hardware().RaiseInterrupt();
        machine.RunFor(2ms);
        EXPECT_EQ(Deliveries(codec), 1U);
    }
}

TEST_P(AlertRaces, NoAlertIsLostHoweverCloseTheyCome)
{
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        sim::Machine machine({.generation = GetParam()}, {.seed = seed});
        Codec* const codecs[] = {&machine.AddCodec(0), &machine.AddCodec(0)};
        ASSERT_OK(machine.Boot());
        ASSERT_OK(machine.controller.HoldInD0());

        std::mt19937 random(seed);
        for (int burst = 0; burst < 20; ++burst) {
            for (int alert = 0; alert < 4; ++alert) {
                codecs[random() % 2]->Hardware().RaiseInterrupt();
                host::Sleep(random() % 150 * 1us);
            }
            machine.RunFor(2ms);
            ASSERT_FALSE(codecs[0]->Hardware().IsAlerting() || codecs[1]->Hardware().IsAlerting()) << burst;
        }
    }
}

// A resume looks at the bus, and then unmasks the status changes. Nothing would raise an alert that came
// in between if the peripheral request were latched by its edge.
TEST_P(AlertRaces, AlertAtAnyMomentOfAResume)
{
    for (const board::Latching latching : {board::Latching::Level, board::Latching::Edge}) {
        for (uint64_t seed = 1; seed <= 100; ++seed) {
            SCOPED_TRACE(testing::Message() << "latched by " << NameOf(latching) << ", seed " << seed);
            sim::Machine machine({.generation = GetParam(), .peripheralRequests = latching}, {.seed = seed});
            machine.LinkKey(0).Set("PowerMode", 0);
            Codec& codec = machine.AddCodec(0);
            ASSERT_OK(machine.Boot());
            ASSERT_TRUE(machine.WaitForIdle());

            // The schedule decides how far the resume has come.
            host::Thread wake("wake", [&] { EXPECT_OK(machine.controller.HoldInD0()); });
            host::Sleep(1us);
            codec.Hardware().RaiseInterrupt();
            wake.Join();
            machine.RunFor(2ms);
            EXPECT_GE(Deliveries(codec), 1U) << "a look at the bus and the change may both report it";
            EXPECT_FALSE(codec.Hardware().IsAlerting());
        }
    }
}

// A power-up notifies link 1's class drivers when link 0's bank switch is already waiting for it.
TEST_F(Oak, APeripheralThatComesDuringADeferredBankSwitchWaitsForIt)
{
    machine.Synchronise(0x3, 0);
    machine.AddCodec(0);
    Codec& notified = machine.AddCodec(1);
    ASSERT_OK(machine.Boot());

    const KELT_CALLBACK_REGISTRATION<KELT_NOTIFICATION_CALLBACK> plugIn{
        sizeof(plugIn), &machine, [](void* context, KELT_PERIPHERAL_NOTIFICATION*, uint32_t, void*) {
            static_cast<sim::Machine*>(context)->AddCodec(0);
            host::Sleep(2ms);
            return STATUS_SUCCESS;
        }};
    host::Child& device = notified.Driver().Device();
    ASSERT_OK(device.DeviceControl(IOCTL_SOUNDWIRE_REGISTER_NOTIFICATION_CALLBACK, In(plugIn), {}).status);
    ASSERT_TRUE(machine.WaitForIdle());

    Messages messages(machine);
    ASSERT_OK(machine.controller.HoldInD0());
    machine.RunFor(5ms);
    EXPECT_FALSE(messages.Contain("THIS IS NOT GOOD!!"));
    EXPECT_EQ(Link(0).BankSwitches().back().time, Link(1).BankSwitches().back().time);
    EXPECT_EQ(machine.Codecs().back().Hardware().DeviceNumber(), 2U);
}
