// Commands, enumeration, alerts, clock stop, the rings and multi-link synchronisation.
#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "rig.h"

namespace board {
namespace {

using testing::ElementsAre;

using Control = OnEveryGeneration;
RUN_ON_EVERY_GENERATION(Control);

TEST_P(Control, UnnumberedPeripheralsAnswerOneAtATime)
{
    link = 1;
    TheLink().Add({.id = 0x31'0A5C'1001'01});
    TheLink().Add({.id = 0x32'0A5C'1002'01});
    EXPECT_EQ(Ping(), UINT64_MAX) << "a disabled link has no frames";

    Put(EnableRegister(), 1);
    EXPECT_EQ(Ping(), 0x80U);
    EXPECT_EQ(Send(Word(2, 0, 0x50, 0)), 0x2000'5000'1881U);
    EXPECT_EQ(Write(0, 0x46, 9), 1U);
    EXPECT_EQ(Read(0, 0x50), 0x32U);
    EXPECT_EQ(Write(0, 0x46, 4), 1U);
    EXPECT_EQ(Ping(), 0x4'0100'0000U);
    EXPECT_EQ(Write(5, 0x2000, 1), 0U) << "nobody has that number";
    EXPECT_EQ(Write(4, 0x0701, 1), 0U) << "it has no such port";

    Put(At(0x1243188, 0x1245800), 1);
    EXPECT_EQ(Get(At(0x1243188, 0x1245800)), 3U);
    EXPECT_EQ(Ping(), 0x80U);
}

TEST_P(Control, TheNextUnnumberedPeripheralStandsInForAWinnerThatHasLeft)
{
    Peripheral& winner = TheLink().Add({.id = 0x31'0A5C'1001'01});
    Peripheral& loser = TheLink().Add({.id = 0x32'0A5C'1002'01});
    Put(EnableRegister(), 1);
    EXPECT_EQ(Read(0, 0x50), 0x31U);

    winner.Unplug();
    EXPECT_EQ(Read(0, 0x51), 0x0AU) << "it answers in the middle of the winner's identity";
    EXPECT_EQ(Write(0, 0x46, 9), 1U);
    EXPECT_EQ(loser.DeviceNumber(), 9U);
}

TEST_P(Control, PagesReachMemoryAndMultiByteControls)
{
    Peripheral& peripheral = TheLink().Add({.controls = {{0x40800008, 3}}});
    Boot();
    Write(1, 0x48, 0x00);
    Write(1, 0x49, 0x81);

    Write(1, 0x8010, 0x5A);
    EXPECT_EQ(peripheral.Peek(0x40800010), 0x5A);

    Write(1, 0xA008, 0x12);
    Write(1, 0xA008, 0x34);
    EXPECT_EQ(peripheral.ControlValue(0x40800008), 0U);
    Write(1, 0x8008, 0x56);
    EXPECT_EQ(peripheral.ControlValue(0x40800008), 0x123456U);
    EXPECT_THAT((std::array{Read(1, 0x8008), Read(1, 0xA008), Read(1, 0xA008)}), ElementsAre(0x56, 0x34, 0x12));
}

TEST_P(Control, AStruckCommandHasNoEffect)
{
    Peripheral& peripheral = TheLink().Add({});
    Boot();
    peripheral.Faults().Add({.answer = Answer::Aborted, .address = 0x2001});
    board.Faults().Add({.answer = Answer::Failed, .when = OnlyNth(3)});

    EXPECT_THAT((std::array{Write(1, 0x2000, 7), Write(1, 0x2001, 7), Write(1, 0x2002, 7), Write(1, 0x2003, 7)}),
                ElementsAre(1, 3, 2, 1));
    EXPECT_THAT(peripheral.Peek(0x2000, 4), ElementsAre(7, 0, 0, 7));

    peripheral.Faults().Add({.answer = Answer::Failed, .address = 0x60});
    SwitchBank();
    EXPECT_EQ(TheLink().Bank(), 1U);
    EXPECT_EQ(peripheral.Bank(), 1U);
}

TEST_P(Control, ChangesLatchAtTheirOwnTime)
{
    Peripheral& peripheral = TheLink().Add({.sinkPorts = {12}});
    Boot();
    EnableInterrupts();

    peripheral.RaisePortInterrupt(12, 0x20);
    EXPECT_FALSE(peripheral.IsAlerting()) << "it is masked";
    Write(1, 0xC01, 0x20);
    EXPECT_THAT((std::array{Read(1, 0x40), Read(1, 0x42), Read(1, 0x43), Read(1, 0xC00)}),
                ElementsAre(0x80, 0x80, 0x02, 0x20));
    host::Settle();
    Write(1, 0xC00, 0x20);
    host::Settle();

    // No time passes between these two, so one interrupt tells of both.
    peripheral.Unplug();
    peripheral.Plug();
    host::Settle();
    EXPECT_EQ(peripheral.Bank(), 1U);
    Write(0, 0x46, 1);
    host::Settle();
    EXPECT_THAT(changes, ElementsAre(0x50, 0x30, 0x80000'00000015, 0x31));
    EXPECT_EQ(peripheral.Peek(0xC01), 0) << "the masks went with the number";
}

// The service of the rig reads and writes the second word, then the first.
TEST_P(Control, AChangeInTheMiddleOfAServiceIsServedNext)
{
    Peripheral& first = TheLink().Add({});
    Peripheral& second = TheLink().Add({});
    Peripheral& latecomer = TheLink().Add({});
    latecomer.Unplug();
    Boot();
    Write(1, 0x41, 0x04);
    Write(2, 0x41, 0x04);
    EnableInterrupts();
    host::Settle();
    changes.clear();

    uint32_t latched = 0;
    TheLink().AfterNextRead(StatusWord::StateChanges0To7, [&] {
        second.RaiseInterrupt();
        latched = board.Peek(InCommandBlock(0x5C));
    });
    first.RaiseInterrupt();
    host::Settle();
    EXPECT_EQ(latched, 0x550U) << "a change latches at once, whatever the service is doing";
    EXPECT_THAT(changes, ElementsAre(0x250, 0x540)) << "the second alert came after the first word was read";

    changes.clear();
    TheLink().AfterNextRead(StatusWord::StateChanges8To11, [&] { latecomer.Plug(); });
    first.WithdrawInterrupt();
    host::Settle();
    EXPECT_THAT(changes, ElementsAre(0x435, 0x80000'00000424)) << "its request came after the second word was read";

    changes.clear();
    servicesThatClearNothing = 1;
    second.WithdrawInterrupt();
    host::Settle();
    EXPECT_THAT(changes, ElementsAre(0x324, 0x324)) << "a change that a service leaves raises another";
}

// Oak's service reads the link's own interrupt word and writes back what it read. A second alert latches in between:
// its rise reaches a bit that the write-back then clears, so that only the state changes tell of it. By level the
// parent is raised again, but finds the link's word empty and calls nobody; by edge the word held a bit, and nothing
// rises.
TEST(OakLinkWord, AChangeCanLatchBetweenItsReadAndItsWriteBack)
{
    for (const Signalling signalling : {Signalling::Level, Signalling::Edge}) {
        SCOPED_TRACE(signalling == Signalling::Level ? "by level" : "by edge");
        Rig rig({.generation = Generation::Oak, .parentInterrupt = signalling});
        Peripheral& first = rig.TheLink().Add({});
        Peripheral& second = rig.TheLink().Add({});
        rig.Boot();
        rig.Write(1, 0x41, 0x04);
        rig.Write(2, 0x41, 0x04);
        rig.EnableInterrupts();
        host::Settle();
        rig.changes.clear();
        rig.interrupts.clear();

        std::optional<uint32_t> inBetween;
        rig.TheLink().AfterNextRead(StatusWord::LinkInterrupts, [&] {
            second.RaiseInterrupt();
            inBetween = rig.board.Peek(0x1241A24);
        });
        first.RaiseInterrupt();
        host::Settle();
        EXPECT_EQ(inBetween, 0x10000U) << "the write-back is still to come";
        EXPECT_THAT(rig.changes, ElementsAre(0x550)) << "both alerts, the second latched after the word was read";
        EXPECT_EQ(rig.interrupts.size(), 1U) << "no other service";
        EXPECT_EQ(rig.board.Peek(0x1241A24), 0U) << "the write-back cleared what the second alert raised";
    }
}

// Only Oak's links have a word of their own between their sources and the parent's.
TEST(OakLinkWord, IsAbsentElsewhere)
{
    Rig rig(Generation::Maple);
    EXPECT_DEATH(rig.TheLink().AfterNextRead(StatusWord::LinkInterrupts, [] {}), "interrupt word of their own");
}

class EitherRule : public testing::TestWithParam<Generation> {
protected:
    EitherRule() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
RUN_ON_EVERY_GENERATION(EitherRule);

TEST_P(EitherRule, AnErrorReasonClearsOnlyWhereItsRuleSays)
{
    struct Case {
        Clearing rule;
        uint32_t written;
        uint32_t left;
    };
    const Case cases[] = {
        {Clearing::ByWritingZero, 0x6, 0x6}, {Clearing::ByWritingZero, 0x2, 0x2}, {Clearing::ByWritingZero, 0, 0},
        {Clearing::ByWritingOnes, 0, 0x6},   {Clearing::ByWritingOnes, 0x2, 0x4}, {Clearing::ByWritingOnes, 0x6, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(&test - cases);
        Rig rig({.generation = GetParam(), .errorReasonClearing = test.rule});
        const uint32_t reason = rig.oak ? 0x12450CC : 0x12418B4;
        rig.TheLink().RaiseError(0x6);
        rig.Put(reason, test.written);
        EXPECT_EQ(rig.Get(reason), test.left);

        rig.TheLink().RaiseError(0x6);
        rig.Put(reason, rig.Get(reason));
        rig.Put(reason, 0);
        EXPECT_EQ(rig.Get(reason), 0U) << "the value read and then 0 clear under either rule";
    }
}

TEST_P(EitherRule, AnAlertUnderTheMasksAsksAgainOnlyWhileRequestsAreLatchedByLevel)
{
    for (const Latching latching : {Latching::Level, Latching::Edge}) {
        SCOPED_TRACE(latching == Latching::Level ? "by level" : "by edge");
        Rig rig({.generation = GetParam(), .peripheralRequests = latching});
        Peripheral& peripheral = rig.TheLink().Add({});
        rig.Boot();
        rig.Write(1, 0x41, 0x04);
        peripheral.RaiseInterrupt();
        rig.EnableInterrupts();
        EXPECT_EQ(rig.Get(rig.InCommandBlock(0x60)), latching == Latching::Level ? 0x80000U : 0U);

        rig.Put(rig.InCommandBlock(0x68), 0);
        rig.Put(rig.InCommandBlock(0x60), 0);
        rig.Ping();
        rig.EnableInterrupts();
        EXPECT_EQ(rig.Get(rig.InCommandBlock(0x60)), 0U) << "a PING has shown the alert";

        rig.Put(rig.InCommandBlock(0x68), 0);
        rig.TheLink().Add({});
        EXPECT_EQ(rig.Get(rig.InCommandBlock(0x60)), 0x80000U) << "a latecomer asks as it comes, masked or not";
    }
}

// What the services told after each step, on the link of the rig's service.
using Told = std::vector<std::vector<uint64_t>>;

std::vector<uint64_t> TakeChanges(Rig& rig)
{
    return std::exchange(rig.changes, {});
}

TEST_P(EitherRule, TheManagersInterruptByEdgeFiresOnlyAsItsLineRises)
{
    struct Case {
        Signalling signalling;
        Told told;
    };
    const Case cases[] = {
        {Signalling::Level, {{0x250, 0x540}, {0x430}, {0x320, 0x320}, {0x250}}},
        {Signalling::Edge, {{0x250}, {}, {0x320}, {}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.signalling == Signalling::Level ? "by level" : "by edge");
        Rig rig({.generation = GetParam(), .managerInterrupt = test.signalling});
        Peripheral& first = rig.TheLink().Add({});
        Peripheral& second = rig.TheLink().Add({});
        rig.Boot();
        rig.Write(1, 0x41, 0x04);
        rig.Write(2, 0x41, 0x04);
        rig.EnableInterrupts();
        host::Settle();
        rig.changes.clear();
        const uint32_t changes = rig.InCommandBlock(0x5C);
        Told told;

        // The second alert latches between the service's read of the word and its write-back.
        rig.TheLink().AfterNextRead(StatusWord::StateChanges0To7, [&] { second.RaiseInterrupt(); });
        first.RaiseInterrupt();
        host::Settle();
        told.push_back(TakeChanges(rig));

        // By edge the second is still pending, so that the line never fell.
        first.WithdrawInterrupt();
        host::Settle();
        told.push_back(TakeChanges(rig));
        rig.Put(changes, rig.Get(changes));

        rig.servicesThatClearNothing = 1;
        second.WithdrawInterrupt();
        host::Settle();
        told.push_back(TakeChanges(rig));
        rig.Put(changes, rig.Get(changes));

        // An enable that finds a change pending.
        const uint32_t enables = rig.Get(0x1241A04);
        rig.Put(0x1241A04, 0);
        first.RaiseInterrupt();
        rig.Put(0x1241A04, enables);
        host::Settle();
        told.push_back(TakeChanges(rig));
        EXPECT_EQ(told, test.told);
        EXPECT_EQ(rig.Get(changes) & 0x111, test.signalling == Signalling::Level ? 0U : 0x10U)
            << "by edge the change waits in the word";
    }
}

// On Oak the link's own word stands between its sources and the parent's; elsewhere the parent takes its words as it
// reads them.
TEST_P(EitherRule, AWordThatHoldsABitRaisesNothingFurtherByEdge)
{
    for (const Signalling signalling : {Signalling::Level, Signalling::Edge}) {
        SCOPED_TRACE(signalling == Signalling::Level ? "by level" : "by edge");
        Rig rig({.generation = GetParam(), .parentInterrupt = signalling});
        Peripheral& peripheral = rig.TheLink().Add({});
        rig.Boot();
        rig.Write(1, 0x41, 0x04);
        rig.EnableInterrupts();
        host::Settle();
        rig.changes.clear();
        const bool held = rig.oak && signalling == Signalling::Edge;
        Told told;

        rig.servicesThatClearNothing = 1;
        peripheral.RaiseInterrupt();
        host::Settle();
        told.push_back(TakeChanges(rig));
        peripheral.WithdrawInterrupt();
        host::Settle();
        told.push_back(TakeChanges(rig));

        if (rig.oak) {
            rig.Put(0x1241A24, rig.Get(0x1241A24));
        }
        peripheral.RaiseInterrupt();
        host::Settle();
        told.push_back(TakeChanges(rig));
        EXPECT_EQ(told, (held ? Told{{0x50}, {}, {0x50}} : Told{{0x50, 0x50}, {0x30}, {0x50}}));
    }
}

TEST_P(EitherRule, Device0ShowsTheHighestOfThoseThatWaitThereOrTheOrOfTheirBits)
{
    for (const UnnumberedStatus rule : {UnnumberedStatus::Highest, UnnumberedStatus::Ored}) {
        SCOPED_TRACE(rule == UnnumberedStatus::Highest ? "the highest" : "ORed");
        Rig rig({.generation = GetParam(), .unnumberedStatus = rule});
        rig.TheLink().Add({.id = 0x31'0A5C'1001'01});
        rig.Put(rig.EnableRegister(), 1);
        rig.EnableInterrupts();
        EXPECT_EQ(rig.Ping(), 0x80U) << "one that was there as the link came up waits attached";

        rig.TheLink().Add({.id = 0x32'0A5C'1002'01});
        host::Settle();
        const uint64_t together = rule == UnnumberedStatus::Highest ? 2 : 3;
        EXPECT_EQ(rig.Ping(), together << 7) << "a latecomer waits in alert";
        ASSERT_FALSE(rig.changes.empty());
        EXPECT_EQ(rig.changes.back() & 0xF, together << 1 | 1);
        if (rig.oak) {
            EXPECT_EQ(rig.Get(rig.At(0, 0x1245810)), together << 7) << "and so do the PING registers";
        }

        EXPECT_EQ(rig.Write(0, 0x46, 1), 1U);
        EXPECT_EQ(rig.Read(1, 0x50), 0x31U);
        EXPECT_EQ(rig.Ping(), 0x300U) << "the latecomer alone on device 0, and device 1 attached";
    }
}

// The state changes of link 0's service that carried PREQ.
size_t Requests(const std::vector<uint64_t>& changes)
{
    return std::ranges::count_if(changes, [](uint64_t change) { return (change & 0x80000'00000000) != 0; });
}

TEST_P(EitherRule, NewcomersAskOnceAsTheyComeAndAPingShowsThemAllOnDevice0)
{
    for (const Latching latching : {Latching::Level, Latching::Edge}) {
        SCOPED_TRACE(latching == Latching::Level ? "by level" : "by edge");
        Rig rig({.generation = GetParam(), .peripheralRequests = latching});
        rig.Boot();
        rig.EnableInterrupts();
        rig.TheLink().Add({.id = 0x31'0A5C'1001'01});
        rig.TheLink().Add({.id = 0x32'0A5C'1002'01});
        host::Settle();
        EXPECT_EQ(Requests(rig.changes), 1U) << "two that come together ask once";
        EXPECT_EQ(rig.changes.at(0) & 0xF, 0x5U) << "device 0 in alert";

        EXPECT_EQ(rig.Write(0, 0x46, 1), 1U);
        host::Settle();
        EXPECT_EQ(Requests(rig.changes), 1U) << "the second does not ask again when the first is numbered";
        EXPECT_EQ(rig.Ping(), 0x300U) << "device 0 still in alert, and device 1 attached";

        // One more that comes while device 0 shows alert already: its request stands until a PING.
        rig.Put(rig.InCommandBlock(0x68), 0);
        rig.TheLink().Add({.id = 0x33'0A5C'1003'01});
        EXPECT_EQ(rig.Get(rig.InCommandBlock(0x60)) & 0x80000, 0x80000U) << "it asks as it comes, masked or not";
        rig.Put(rig.InCommandBlock(0x60), 0);
        rig.EnableInterrupts();
        host::Settle();
        EXPECT_EQ(Requests(rig.changes), latching == Latching::Level ? 2U : 1U);

        rig.Put(rig.InCommandBlock(0x68), 0);
        EXPECT_EQ(rig.Ping(), 0x300U);
        rig.EnableInterrupts();
        EXPECT_EQ(rig.Write(0, 0x46, 2), 1U);
        EXPECT_EQ(rig.Write(0, 0x46, 3), 1U);
        host::Settle();
        EXPECT_EQ(Requests(rig.changes), latching == Latching::Level ? 2U : 1U) << "a PING has shown them";
        EXPECT_EQ(rig.Ping(), 0x2A00U) << "all three numbered, and nobody on device 0";
    }
}

class Arrivals : public testing::TestWithParam<Generation> {};
RUN_ON_EVERY_GENERATION(Arrivals);

// A PING and the PREQ bit, just before a peripheral is due to have synchronised and just after.
std::vector<uint64_t> AroundSynchronisation(Rig& rig, Duration due)
{
    host::Sleep(due - 30us - host::Now());
    std::vector<uint64_t> seen{rig.Ping(), rig.Get(rig.InCommandBlock(0x60)) & 0x80000};
    host::Sleep(due + 10us - host::Now());
    seen.insert(seen.end(), {rig.Ping(), rig.Get(rig.InCommandBlock(0x60)) & 0x80000});
    return seen;
}

TEST_P(Arrivals, APeripheralAttachesOnceItHasSynchronisedAndThenAsksToBeNumbered)
{
    for (const Duration delay : {Duration{100us}, Duration{2ms}, Duration{50ms}}) {
        SCOPED_TRACE(testing::Message() << delay.count() << " ns");
        Rig rig({.generation = GetParam(), .synchronisationDelay = delay});
        Peripheral& slow = rig.TheLink().Add({.id = 0x31'0A5C'1001'01});
        Peripheral& prompt = rig.TheLink().Add({.id = 0x32'0A5C'1002'01, .synchronisationDelay = Duration::zero()});
        rig.Put(rig.EnableRegister(), 1);
        EXPECT_THAT(AroundSynchronisation(rig, host::Now() + delay), ElementsAre(0x80, 0, 0x100, 0x80000))
            << "device 0 attached for the prompt one, then in alert for both";

        EXPECT_EQ(rig.Write(0, 0x46, 1), 1U);
        EXPECT_EQ(prompt.DeviceNumber(), 1U) << "the first to attach answers first";
        EXPECT_EQ(rig.Ping(), 0x300U);
        EXPECT_EQ(rig.Write(0, 0x46, 2), 1U);
        EXPECT_EQ(slow.DeviceNumber(), 2U);
        EXPECT_EQ(rig.Ping(), 0xA00U) << "numbered, it is plainly attached";
    }
}

// Two peripherals with the same delay, by their unique numbers 1 and 2, each in the turn that device 0 showed it,
// with the PINGs that had shown device 0 empty before it.
struct Arrival {
    unsigned unique;
    unsigned emptyPings;
    Duration seen; // since the enable

    bool operator==(const Arrival& other) const = default;
};

// Enables the link with frames of 48 x 2 at 12 MHz, 4 us, and numbers each peripheral as soon as device 0 shows it.
std::vector<Arrival> NumberAsTheyCome(Generation generation, uint64_t seed, unsigned spread)
{
    Rig rig({.generation = generation, .seed = seed, .handshakes = {.attachSpreadFrames = spread}});
    rig.TheLink().Add({.id = 0x31'0A5C'1001'01});
    rig.TheLink().Add({.id = 0x32'0A5C'1002'01});
    rig.Put(rig.At(0x124326C, 0x124516C), 1);
    rig.Put(rig.EnableRegister(), 1);
    const Duration enabled = host::Now();
    std::vector<Arrival> arrivals;
    unsigned emptyPings = 0;
    while (arrivals.size() < 2 && host::Now() < enabled + 1ms) {
        if ((rig.Ping() >> 7 & 0x3) == 0) {
            ++emptyPings;
            continue;
        }
        arrivals.push_back({rig.Read(0, 0x50) & 0xF, std::exchange(emptyPings, 0), host::Now() - enabled});
        rig.Write(0, 0x46, static_cast<unsigned>(arrivals.size()));
    }
    return arrivals;
}

// With no spread both attach with the enable and the first added answers first. Spread over 30 frames, each draws its
// own frame from the seed: either may come first, one may come after the other has been numbered, and a seed gives
// the same again.
TEST_P(Arrivals, PeripheralsWithTheSameDelayAttachUpToTheSpreadApartInEitherOrder)
{
    constexpr unsigned kSpread = 30;
    std::set<unsigned> firsts;
    unsigned apart = 0;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const std::vector<Arrival> together = NumberAsTheyCome(GetParam(), seed, 0);
        ASSERT_EQ(together.size(), 2U);
        EXPECT_EQ(together[0].unique, 1U);
        EXPECT_EQ(together[0].emptyPings, 0U);
        EXPECT_EQ(together[1].unique, 2U);
        EXPECT_EQ(together[1].emptyPings, 0U) << "the second was waiting as the first was numbered";

        const std::vector<Arrival> spread = NumberAsTheyCome(GetParam(), seed, kSpread);
        ASSERT_EQ(spread.size(), 2U);
        EXPECT_NE(spread[0].unique, spread[1].unique);
        EXPECT_LE(spread[1].seen, kSpread * 4us + 40us) << "within the spread, and the commands that number the first";
        firsts.insert(spread[0].unique);
        apart += spread[1].emptyPings != 0 ? 1 : 0;
        EXPECT_EQ(NumberAsTheyCome(GetParam(), seed, kSpread), spread) << "replayed from its seed";
    }
    EXPECT_THAT(firsts, testing::UnorderedElementsAre(1U, 2U)) << "either may come first";
    EXPECT_GT(apart, 0U) << "the second may come after the first has been numbered";
}

TEST_P(Arrivals, APeripheralSynchronisesAgainWheneverTheClockStartsAgain)
{
    struct Case {
        const char* name;
        bool synchronisedFirst;
        std::function<void(Rig&)> restart;
    };
    const Case cases[] = {
        {"a bus reset", true, [](Rig& rig) { rig.Put(rig.At(0x1243188, 0x1245800), 1); }},
        {"a disable", true,
         [](Rig& rig) {
             rig.Put(rig.EnableRegister(), 0);
             rig.Put(rig.EnableRegister(), 1);
         }},
        {"a clock stop in mode 1", true,
         [](Rig& rig) {
             rig.Write(1, 0x45, 0x05);
             host::Sleep(100us);
             rig.Write(15, 0x44, 0x02);
             host::Sleep(1ms);
             rig.Put(rig.ResumeRegister(), 3);
         }},
        {"a disable while it synchronises", false,
         [](Rig& rig) {
             rig.Put(rig.EnableRegister(), 0);
             rig.Put(rig.EnableRegister(), 1);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Rig rig({.generation = GetParam(), .synchronisationDelay = 2ms});
        rig.TheLink().Add({});
        rig.Put(rig.EnableRegister(), 1);
        host::Sleep(test.synchronisedFirst ? 3ms : 1ms);
        if (test.synchronisedFirst) {
            EXPECT_EQ(rig.Write(0, 0x46, 1), 1U);
            EXPECT_EQ(rig.Ping(), 0x200U);
        }
        rig.Put(rig.InCommandBlock(0x60), 0);
        test.restart(rig);
        EXPECT_THAT(AroundSynchronisation(rig, host::Now() + 2ms), ElementsAre(0, 0, 0x100, 0x80000));
    }
}

TEST_P(Control, ACommandOnTopOfAnotherFailsTheRun)
{
    Boot();
    Launch(Word(0, 0, 0, 0));
    EXPECT_DEATH(Launch(Word(0, 0, 0, 0)), "busy with another");
}

TEST_P(Control, ClockStopUnnumbersOnlyThoseThatAskedAndAnArmedPeripheralWakes)
{
    Peripheral& keeper = TheLink().Add({});
    Peripheral& sleeper = TheLink().Add({});
    Boot();
    Write(1, 0x41, 0x04);
    Write(1, 0x45, 0x09);
    EXPECT_EQ(Read(1, 0x44), 0x41U) << "bank 1, and not finished";
    Write(2, 0x45, 0x05);
    host::Sleep(100us);
    Write(15, 0x44, 0x02);
    EXPECT_EQ(Get(ResumeRegister()), 1U);

    const uint64_t frames = TheLink().Frames();
    sleeper.RaiseInterrupt();
    keeper.RaiseInterrupt();
    host::Sleep(1s);
    EXPECT_EQ(TheLink().Frames(), frames);
    EXPECT_EQ(system.Stats().wakeSignals, 0U) << "the manager is not armed yet";

    Put(InCommandBlock(0x68), 0x10000);
    Put(0x1241A08, 0x400000);
    if (GetParam() == Generation::Maple) {
        Put(0x1241400, 1);
    }
    Put(0x1241458, 1);
    EXPECT_EQ(system.Stats().wakeSignals, 1U);
    EXPECT_EQ(Get(InCommandBlock(0x60)), 0x10000U);

    Put(ResumeRegister(), 3);
    EXPECT_EQ(Get(ResumeRegister()), 6U);
    EXPECT_EQ(Ping(), 0x480U) << "device 1 in alert, and device 0 attached";
    EXPECT_EQ(keeper.UnpreparedClockStops() + sleeper.UnpreparedClockStops(), 0U);
}

TEST_P(Control, ADisableForgetsNumbersBanksAndPorts)
{
    Peripheral& peripheral = TheLink().Add({});
    Boot();
    ProgramManagerPort(Direction::Transmit, {});
    EXPECT_EQ(TheLink().Shape(), (FrameShape{50, 10}));

    Put(EnableRegister(), 0);
    Put(EnableRegister(), 1);
    EXPECT_EQ(TheLink().Shape(), (FrameShape{48, 2}));
    EXPECT_EQ(TheLink().Bank() + peripheral.Bank() + peripheral.DeviceNumber(), 0U);
    EXPECT_EQ(Get(At(0x124305C, 0x1245280)), 0U);
}

TEST_P(Control, TheRingSendsOneCommandAFrameFromIndexOne)
{
    const std::array<uint8_t, 6> bytes{10, 11, 12, 13, 14, 15};
    TheLink().Add({}).Poke(0x2000, bytes);
    Boot();
    const OruSystemAddress commands = Borrow(64);
    const OruSystemAddress responses = Borrow(32);
    for (unsigned index = 0; index < bytes.size(); ++index) {
        static_cast<uint64_t*>(commands.VirtualAddress)[index + 1] = Word(2, 1, 0x2000 + index, 0);
    }
    Put(InCommandBlock(0x00), commands.BaseAddress);
    Put(InCommandBlock(0x14), 2);
    Put(InCommandBlock(0x0C), 3);
    Put(InCommandBlock(0x18), responses.BaseAddress);
    Put(InCommandBlock(0x28), 1);
    Put(InCommandBlock(0x24), 3);
    TheLink().ClearLogs();
    TheLink().StallRingAfter(5);
    Put(InCommandBlock(0x04), 6);
    host::Sleep(1ms);

    // Four entries, and the fifth response has lapped the first.
    const auto* words = static_cast<const uint64_t*>(responses.VirtualAddress);
    EXPECT_THAT((std::array{words[0] >> 7 & 0xFF, words[1] >> 7 & 0xFF, words[2] >> 7 & 0xFF}),
                ElementsAre(13, 14, 11));
    EXPECT_EQ(Get(InCommandBlock(0x08)), 5U);
    EXPECT_EQ(Get(InCommandBlock(0x1C)), 1U);
    ASSERT_EQ(TheLink().Commands().size(), 5U);
    EXPECT_EQ(TheLink().Commands()[4].time - TheLink().Commands()[3].time, 20834ns);

    EXPECT_DEATH(GiveBack(responses), "while the response ring of link 0 still uses it");
    Put(InCommandBlock(0x14), 3);
    EXPECT_DEATH(TheLink().StallRingAfter(kForever), "DMA outside a block on loan: the command ring");
}

TEST_P(Control, GarbageInAPeripheralsRegistersHarmsNothing)
{
    board.TolerateClashes();
    board.TolerateLiveTransportWrites();
    TheLink().Add({.lanes = {{1, 1}, {2, 0, "side"}}, .needsChannelPrepare = false});
    TheLink().Add({.needsChannelPrepare = false});
    Boot();

    std::mt19937 random(1);
    for (int round = 0; round < 3000; ++round) {
        const unsigned address = random() % 5 << 8 | random() % (round < 2500 ? 0x39 : 0x80);
        const unsigned device = random() % 2 == 0 ? 1 + random() % 2 : 15;
        Write(device, address, random() % 2 == 0 ? random() % 4 : random() % 256);
        if (round % 16 == 0) {
            Put(ResumeRegister(), 2);
            SwitchBank();
        }
    }
    EXPECT_GT(board.Clashes(), 0U) << "the garbage never reached the wire";
}

TEST(Registers, OneThatTheGenerationLacksFailsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Rig(Generation::Birch).Get(0x1241468), "a read of 0x1241468, where Birch has no register");
    EXPECT_DEATH(Rig(Generation::Cedar).Put(0x1243C10, 1), "a write of 0x1243C10, where Cedar has no register");
    EXPECT_DEATH(Rig(Generation::Maple).Get(0x1245200), "where Maple has no register");
    EXPECT_DEATH(Rig(Generation::Oak).Put(0x1245204, 1), "can only be read");
}

TEST(Loans, AreExactUnlessStruckAndMustComeBack)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Rig rig(Generation::Maple);
    ParentBus& parent = rig.board.Parent();
    const auto borrowWith = [&](LoanFault fault) {
        parent.FailLoans(fault, Next(1));
        return rig.Borrow(100);
    };
    EXPECT_EQ(borrowWith(LoanFault::Refuse).BaseAddress, 0U);
    EXPECT_EQ(borrowWith(LoanFault::NoVirtualAddress).VirtualAddress, nullptr);
    parent.VerifyNothingLeft();
    EXPECT_EQ(borrowWith(LoanFault::Short).GrantedSize, 50U);
    EXPECT_EQ(borrowWith(LoanFault::Misalign).BaseAddress % 8, 4U);
    EXPECT_EQ(borrowWith(LoanFault::NoMdl).pMdl, nullptr);

    const OruSystemAddress loan = rig.Borrow(100);
    EXPECT_EQ(loan.BaseAddress % 8, 0U);
    EXPECT_EQ(loan.pMdl->ByteCount, 100U);
    rig.GiveBack(loan);
    EXPECT_DEATH(rig.GiveBack(loan), "is not on loan");
    EXPECT_DEATH(parent.VerifyNothingLeft(), "3 blocks are still on loan");
}

// Oak's links 0 to 2, booted one after the other so that their frames are out of step, under each set and each
// moment of firing.
class Synchronisation : public testing::TestWithParam<std::tuple<SynchronisationSet, bool>>, public Rig {
protected:
    static constexpr uint32_t kEnables = 0x1244D04;
    static constexpr uint32_t kPreSelects = 0x1244D08;
    static constexpr uint32_t kBankSwitched = 0x400000;
    static constexpr uint32_t kBusWasReset = 0x1000000;

    Synchronisation()
        : Rig({.generation = Generation::Oak,
               .synchronisationSet = std::get<0>(GetParam()),
               .handshakes = {.fireAtSynchronisationPoint = AtPoint()}})
    {
        for (link = 0; link < 3; ++link) {
            Boot();
        }
    }

    static bool PreSelected() { return std::get<0>(GetParam()) == SynchronisationSet::PreSelected; }
    static bool AtPoint() { return std::get<1>(GetParam()); }

    // Past the end of the frame in progress, where the point lies, and the frame of a command launched there.
    static void PassPoint() { host::Sleep(50us); }

    // Launches a bank switch on the link, which a pre-selected one holds.
    void Arm(unsigned armed)
    {
        link = armed;
        Launch(StageBankSwitch());
    }

    // The link's events, which hold its completion bits.
    uint32_t Events(unsigned of) { return Get(0x1245160 + of * 0x2000); }

    // Reads every status that somebody waiting for the link could poll, then waits past any timer.
    void WaitOn(unsigned waited)
    {
        for (const uint32_t status : {0x1245204U, 0x1245800U, 0x1245140U}) {
            Get(status + waited * 0x2000);
        }
        host::Sleep(20ms);
        host::Sleep(80ms);
    }

    void ExpectHeld(unsigned held)
    {
        EXPECT_EQ(board.LinkAt(held).Bank(), 1U) << "link " << held;
        EXPECT_EQ(Events(held) & kBankSwitched, 0U) << "link " << held;
    }

    // The links switched in one frame, their pre-selections have cleared and each says so.
    void ExpectFired(std::initializer_list<unsigned> fired)
    {
        if (AtPoint()) {
            for (const unsigned each : fired) {
                ExpectHeld(each);
                EXPECT_NE(Get(kPreSelects) & (1U << each), 0U) << "link " << each << " before the point";
            }
            PassPoint();
        } else {
            host::Sleep(25us);
        }
        const Duration time = board.LinkAt(*fired.begin()).BankSwitches().back().time;
        for (const unsigned each : fired) {
            const BankSwitch& bankSwitch = board.LinkAt(each).BankSwitches().back();
            EXPECT_EQ(bankSwitch.bank, 0U) << "link " << each;
            EXPECT_TRUE(bankSwitch.synchronised) << "link " << each;
            EXPECT_EQ(bankSwitch.time, time) << "link " << each;
            // Frames of 50 x 10 at 12 MHz since the switch before: no frame that was carried is carried again.
            const BankSwitch& before = *(board.LinkAt(each).BankSwitches().end() - 2);
            EXPECT_EQ(bankSwitch.frame - before.frame, (time - before.time + 1ns) * 3 / 62500ns) << "link " << each;
            EXPECT_EQ(Events(each) & kBankSwitched, kBankSwitched) << "link " << each;
        }
        EXPECT_EQ(Get(kPreSelects), 0U);
    }
};
INSTANTIATE_TEST_SUITE_P(, Synchronisation,
                         testing::Combine(testing::Values(SynchronisationSet::PreSelected, SynchronisationSet::Enabled),
                                          testing::Bool()),
                         [](const auto& test) {
                             const std::string set =
                                 std::get<0>(test.param) == SynchronisationSet::PreSelected ? "PreSelected" : "Enabled";
                             return set + (std::get<1>(test.param) ? "AtThePoint" : "AsArmed");
                         });

TEST_P(Synchronisation, HeldLinksFireOnlyWhenTheWholeSetIsArmed)
{
    ASSERT_NE(board.LinkAt(0).BankSwitches().back().time, board.LinkAt(2).BankSwitches().back().time);
    Put(kEnables, 0x7);
    Put(kPreSelects, 0x5);
    Arm(2);
    WaitOn(2);
    ExpectHeld(2);

    Arm(0);
    if (!PreSelected()) {
        WaitOn(0);
        ExpectHeld(0);
        ExpectHeld(2);
        EXPECT_EQ(Get(kPreSelects), 0x5U);
        Put(kPreSelects, 0x7);
        Arm(1);
        ExpectFired({0, 1, 2});
        return;
    }
    ExpectHeld(1);
    ExpectFired({0, 2});
}

TEST_P(Synchronisation, ASetThatShrinksToTheArmedLinksFires)
{
    Put(kEnables, 0x7);
    Put(kPreSelects, 0x5);
    Arm(2);
    Put(kPreSelects, 0x4);
    if (!PreSelected()) {
        WaitOn(2);
        ExpectHeld(2);
        Put(kEnables, 0x4);
    }
    ExpectFired({2});
}

TEST_P(Synchronisation, FiringNeedsNoClock)
{
    for (link = 0; link < 3; link += 2) {
        Write(15, 0x44, 0x02);
        ASSERT_FALSE(TheLink().IsClockRunning());
    }
    Put(kEnables, 0x5);
    Put(kPreSelects, 0x5);
    Put(0x1249800, 1);
    WaitOn(2);
    EXPECT_EQ(board.LinkAt(2).BusResets(), 0U);

    Put(0x1245800, 1);
    if (AtPoint()) {
        EXPECT_EQ(board.LinkAt(0).BusResets(), 0U) << "before the point";
        EXPECT_EQ(Get(kPreSelects), 0x5U) << "before the point";
        PassPoint();
    }
    for (const unsigned each : {0, 2}) {
        EXPECT_EQ(board.LinkAt(each).BusResets(), 1U) << "link " << each;
        EXPECT_EQ(Events(each) & kBusWasReset, kBusWasReset) << "link " << each;
        EXPECT_FALSE(board.LinkAt(each).IsClockRunning()) << "link " << each;
    }
    EXPECT_EQ(Get(kPreSelects), 0U);
}

} // namespace
} // namespace board
