// Peripherals get their numbers and child devices: at the start, later on, and when things go wrong.
#include <algorithm>

#include "callers/diagnostic_tool.h"
#include "fixture.h"

namespace {

using board::Answer;
using board::Opcode;
using testing::ElementsAre;
using testing::IsEmpty;

// Version 3, unique number 1, manufacturer 0x0123, part 0x4567, class 1.
constexpr uint64_t kId = 0x31'0123'4567'01;

// Of several unnumbered peripherals the first answers on device 0, and the next one once it has left. The
// leaver goes as soon as the link has carried the first read of that register there from now on: in the
// midst of an enumeration, where no thread would get a turn.
class Departure {
public:
    Departure(board::Link& link, const Codec& leaver, uint16_t address)
        : m_link(link), m_leaver(leaver), m_address(address), m_seen(link.Commands().size()), m_timer([this] {
              Check();
          })
    {
        m_timer.StartAt(host::Now());
    }

private:
    void Check()
    {
        const auto isTheRead = [this](const board::Command& command) {
            return command.device == 0 && command.opcode == Opcode::Read && command.address == m_address &&
                   command.answer == Answer::Ok;
        };
        const std::vector<board::Command>& log = m_link.Commands();
        if (std::any_of(log.begin() + static_cast<ptrdiff_t>(m_seen), log.end(), isTheRead)) {
            m_leaver.Hardware().Unplug();
        } else {
            m_timer.StartAt(host::Now() + 1us);
        }
    }

    board::Link& m_link;
    const Codec& m_leaver;
    const uint16_t m_address;
    const size_t m_seen;
    host::Timer m_timer;
};

class Enumeration : public EveryBoard {
protected:
    std::vector<host::Child*> Children() const { return machine.controller.Children(); }

    Codec& PlugIn(unsigned link = 0)
    {
        Codec& codec = machine.AddCodec(link);
        machine.RunFor(20ms);
        return codec;
    }

    void LeaveAfterReading(const Codec& leaver, uint16_t address) { m_leaving.emplace(Link(), leaver, address); }

    // The leaver's first byte and the rest of the other's identifier make the other's part under the leaver's
    // unique number, which nobody holds: it gets no child device, no aggregator and no number.
    void ExpectNothingMadeOfTheMix(Codec& leaver, Codec& other)
    {
        leaver.Hardware().Plug();
        machine.RunFor(20ms);
        ASSERT_TRUE(other.HasDriver()) << "the one that stayed has no child device";
        ASSERT_TRUE(leaver.HasDriver()) << "the one that came back has no child device";
        EXPECT_EQ(Children().size(), 2U) << "a child device for nobody";
        EXPECT_FALSE(machine.HasAggregator()) << "an aggregator for a pair that does not exist";
        EXPECT_EQ(other.Number(), 1);
        EXPECT_EQ(other.Hardware().DeviceNumber(), 1U);
        EXPECT_EQ(leaver.Number(), 2);
        EXPECT_EQ(leaver.Hardware().DeviceNumber(), 2U);

        // Each was brought up by its first status change, and its alerts are heard.
        for (Codec* codec : {&other, &leaver}) {
            ExpectAlertIsDelivered(*codec, 0);
            EXPECT_OK(codec->Driver().WriteRegister(0x2000, 0x5A));
            EXPECT_EQ(codec->Hardware().Peek(0x2000), 0x5A);
        }

        Audio audio = Playback(leaver);
        ASSERT_OK(audio.Run());
        machine.RunFor(10ms);
        EXPECT_EQ(leaver.Hardware().BusClock(), 12'000'000U);
        EXPECT_EQ(other.Hardware().BusClock(), 12'000'000U);
        EXPECT_TRUE(IsIntact(audio, 400));
        ASSERT_OK(audio.Close());

        machine.controller.ReleaseFromD0();
        ASSERT_TRUE(machine.WaitForIdle());
        ASSERT_OK(machine.controller.HoldInD0());
        host::Settle();
        EXPECT_EQ(Children().size(), 2U) << "after an idle and a wake";
        EXPECT_FALSE(machine.HasAggregator()) << "after an idle and a wake";
        EXPECT_EQ(PlugIn().Number(), 3) << "the mixed identifier kept a number";
    }

private:
    std::optional<Departure> m_leaving;
};

// The subsystem takes part in the identifiers, so each test has a machine of its own making.
class Identifiers : public testing::TestWithParam<Generation> {
protected:
    sim::Machine& Make(uint16_t subVendor = 0x1234, uint16_t subSystem = 0x8ABC)
    {
        return m_machine.emplace(
            board::Config{.generation = GetParam(), .subVendorId = subVendor, .subSystemId = subSystem});
    }

private:
    std::optional<sim::Machine> m_machine;
};

// For tests that make a machine for each power mode.
class EveryPowerMode : public testing::TestWithParam<Generation> {};

// For tests that make a machine for each framework call that is to fail.
class FailedCalls : public testing::TestWithParam<Generation> {};

// For tests that make a machine for each schedule.
class EnumerationRaces : public testing::TestWithParam<Generation> {};

// For tests that make a machine for each latching of the peripheral request, and for each thing that keeps
// the link from being powered down and looked over again: its power mode, or a stream.
class Arrivals : public testing::TestWithParam<Generation> {};

enum class KeptUpBy { PowerMode0, Stream };

// A newcomer has its number and its child device, its class driver has started, and its first alert is served.
void ExpectNumberedAndServed(Codec& codec, unsigned number)
{
    EXPECT_EQ(codec.Hardware().DeviceNumber(), number);
    if (!codec.HasDriver()) {
        ADD_FAILURE() << "it has no child device";
        return;
    }
    EXPECT_OK(codec.StartStatus());
    ExpectAlertIsDelivered(codec, 0);
}

const char* NameOf(board::Latching latching)
{
    return latching == board::Latching::Edge ? "edge" : "level";
}

const host::DeviceDescription& DescriptionOf(const Codec& codec)
{
    return codec.Driver().Device().Description();
}

} // namespace

ON_EVERY_BOARD(Enumeration);
ON_EVERY_BOARD(Identifiers);
ON_EVERY_BOARD(EveryPowerMode);
ON_EVERY_BOARD(FailedCalls);
ON_EVERY_BOARD(EnumerationRaces);
ON_EVERY_BOARD(Arrivals);

TEST_P(Enumeration, NumbersElevenPeripheralsOnEveryLink)
{
    const unsigned links = machine.board.LinkCount();
    for (unsigned i = 0; i < 11 * links; ++i) {
        machine.AddCodec(i / 11);
    }
    ASSERT_OK(machine.Boot());
    ASSERT_EQ(Children().size(), 11 * links);

    for (unsigned i = 0; i < 11 * links; ++i) {
        SCOPED_TRACE(i);
        Codec& codec = machine.Codecs()[i];
        ASSERT_OK(codec.StartStatus());
        EXPECT_EQ(codec.Driver().Information().LinkId, i / 11);
        EXPECT_EQ(codec.Number(), i % 11 + 1);
        EXPECT_EQ(codec.Hardware().DeviceNumber(), i % 11 + 1);
        EXPECT_EQ(codec.Hardware().BusClock(), 12'000'000U);
        EXPECT_OK(codec.Driver().WriteRegister(0x2000, i + 1));
    }
    for (unsigned i = 0; i < 11 * links; ++i) {
        EXPECT_EQ(machine.Codecs()[i].Hardware().Peek(0x2000), i + 1);
    }
}

TEST_P(Enumeration, LeavesATwelfthPeripheralUnnumbered)
{
    for (int i = 0; i < 12; ++i) {
        machine.AddCodec(0);
    }
    Messages messages(machine);
    ASSERT_OK(BootAndHold());

    EXPECT_EQ(Children().size(), 11U);
    EXPECT_EQ(machine.Codecs().back().Hardware().DeviceNumber(), 0U);
    EXPECT_EQ(messages.Count("Exceeded MAX Device Limit.. Current Number of Peripherals are: 11"), 1U);
    EXPECT_OK(machine.Codecs()[10].Driver().WriteRegister(0x2000, 1));
}

TEST_P(Enumeration, StartsAnEmptyLinkAndServesThoseWhoComeLater)
{
    Messages messages(machine);
    ASSERT_OK(BootAndHold());
    EXPECT_TRUE(Link().IsClockRunning());
    EXPECT_EQ(messages.Count("[SW0]No device is discovered after multiple PING attempts"), 1U);

    // Two at once, who ask for their numbers once between them.
    Codec& first = machine.AddCodec(0);
    Codec& second = PlugIn();
    ASSERT_OK(first.StartStatus());
    ASSERT_OK(second.StartStatus());
    EXPECT_EQ(first.Number(), 1);
    EXPECT_EQ(second.Number(), 2);

    ExpectAlertIsDelivered(second, 0);

    Audio audio = Playback(first);
    ASSERT_OK(audio.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
}

TEST_P(Enumeration, GivesAPeripheralThatComesBackItsOldNumber)
{
    Codec& leaver = machine.AddCodec(0);
    Codec& stayer = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());

    leaver.Hardware().Unplug();
    machine.RunFor(2ms);
    EXPECT_FALSE(NT_SUCCESS(leaver.Driver().WriteRegister(0x2000, 1)));
    EXPECT_OK(stayer.Driver().WriteRegister(0x2000, 1));
    EXPECT_EQ(PlugIn().Number(), 3) << "an absent peripheral's number is not free";

    leaver.Hardware().Plug();
    machine.RunFor(20ms);
    EXPECT_EQ(leaver.Hardware().DeviceNumber(), 1U);
    EXPECT_EQ(Children().size(), 3U);
    ASSERT_EQ(leaver.Driver().Notifications().size(), 1U);
    EXPECT_EQ(leaver.Driver().Notifications()[0].Size, 12U);
    EXPECT_EQ(leaver.Driver().Notifications()[0].Tag, 0x5A);
    EXPECT_EQ(leaver.Driver().Notifications()[0].NotificationType, 1U);
    EXPECT_THAT(stayer.Driver().Notifications(), IsEmpty());

    ExpectAlertIsDelivered(leaver, 0);
}

// Its class driver is told, and so unmasks its interrupts again: its alerts are heard.
TEST_P(EveryPowerMode, ServeAPeripheralThatLeftWhileTheLinkWasDownWhenItReturns)
{
    for (const uint32_t powerMode : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "power mode " << powerMode);
        sim::Machine machine({.generation = GetParam()});
        machine.LinkKey(0).Set("PowerMode", powerMode).Set("WakeUpEnable", 1);
        Codec& leaver = machine.AddCodec(0);
        Codec& stayer = machine.AddCodec(0);
        ASSERT_OK(machine.Boot());
        ASSERT_TRUE(machine.WaitForIdle());

        leaver.Hardware().Unplug();
        ASSERT_OK(machine.controller.HoldInD0());
        host::Settle();
        const size_t stayerNotices = stayer.Driver().Notifications().size();

        // The bus has shown it absent, so its state is no longer in doubt.
        callers::DiagnosticTool tool;
        ASSERT_OK(tool.Open(machine.controller));
        KELT_PERIPHERALS_INFO info{};
        ASSERT_OK(tool.Snapshot(0, info));
        EXPECT_EQ(info.Peripherals[1].PeripheralState, 0);
        EXPECT_EQ(info.Peripherals[2].PeripheralState, 1);

        leaver.Hardware().Plug();
        machine.RunFor(20ms);
        EXPECT_EQ(leaver.Hardware().DeviceNumber(), 1U);
        EXPECT_EQ(leaver.Driver().Notifications().size(), 1U);
        EXPECT_EQ(stayer.Driver().Notifications().size(), stayerNotices);

        ExpectAlertIsDelivered(leaver, 0);
    }
}

// Those who come together ask for their numbers once between them.
TEST_P(Arrivals, ThoseWhoComeTogetherAreAllNumberedAndServed)
{
    for (const board::Latching latching : {board::Latching::Level, board::Latching::Edge}) {
        for (const KeptUpBy keeper : {KeptUpBy::PowerMode0, KeptUpBy::Stream}) {
            for (const unsigned together : {2U, 3U}) {
                SCOPED_TRACE(testing::Message() << "latched by " << NameOf(latching) << ", kept up by "
                                                << (keeper == KeptUpBy::Stream ? "a stream" : "power mode 0") << ", "
                                                << together << " together");
                sim::Machine machine({.generation = GetParam(), .peripheralRequests = latching});
                Codec& present = machine.AddCodec(0);
                std::optional<Audio> audio;
                if (keeper == KeptUpBy::PowerMode0) {
                    machine.LinkKey(0).Set("PowerMode", 0);
                    ASSERT_OK(machine.Boot());
                    ASSERT_OK(machine.controller.HoldInD0());
                } else {
                    ASSERT_OK(machine.Boot());
                    audio.emplace(machine, DmaDirection_Transmit, callers::Format{},
                                  std::vector<sim::Route>{{&present, kSinkPort}});
                    ASSERT_OK(audio->Run());
                }

                std::vector<Codec*> newcomers;
                for (unsigned i = 0; i < together; ++i) {
                    newcomers.push_back(&machine.AddCodec(0));
                }
                machine.RunFor(20ms);
                EXPECT_EQ(machine.controller.Children().size(), together + 1);
                for (unsigned i = 0; i < together; ++i) {
                    SCOPED_TRACE(testing::Message() << "newcomer " << i);
                    ExpectNumberedAndServed(*newcomers[i], i + 2);
                }
                if (audio) {
                    EXPECT_TRUE(IsIntact(*audio, 1000));
                }
            }
        }
    }
}

// A newcomer that leaves and comes back before the manager's PINGs have shown it: the request of its first coming
// may show the link without it, and it asks again when the manager sees it back. Over where the steps fall in the
// frames that the manager's PINGs lag by.
TEST_P(Arrivals, OneThatComesBackBeforeItIsSeenIsNumberedAndServed)
{
    for (const board::Latching latching : {board::Latching::Level, board::Latching::Edge}) {
        for (unsigned away = 2; away <= 20; away += 3) {
            SCOPED_TRACE(testing::Message()
                         << "latched by " << NameOf(latching) << ", it leaves after " << away << " us");
            sim::Machine machine(
                {.generation = GetParam(), .peripheralRequests = latching, .handshakes = {.statusFrames = 2}});
            machine.AddCodec(0);
            machine.LinkKey(0).Set("PowerMode", 0);
            ASSERT_OK(machine.Boot());
            ASSERT_OK(machine.controller.HoldInD0());

            Codec& newcomer = machine.AddCodec(0);
            machine.RunFor(host::Duration{away * 1us});
            newcomer.Hardware().Unplug();
            machine.RunFor(15us);
            newcomer.Hardware().Plug();
            machine.RunFor(20ms);
            ExpectNumberedAndServed(newcomer, 2);
        }
    }
}

// However long the peripherals take to follow the clock, at the boot and at a resume after a power-down. Those
// that attach after the full enumeration's PINGs come as newcomers, together.
TEST_P(Arrivals, ThoseWhoSynchroniseLateAreNumberedAndServed)
{
    for (const board::Latching latching : {board::Latching::Level, board::Latching::Edge}) {
        for (const host::Duration delay : {host::Duration{100us}, host::Duration{2ms}, host::Duration{50ms}}) {
            SCOPED_TRACE(testing::Message() << "latched by " << NameOf(latching) << ", synchronised after "
                                            << delay.count() / 1000 << " us");
            sim::Machine machine(
                {.generation = GetParam(), .peripheralRequests = latching, .synchronisationDelay = delay});
            machine.LinkKey(0).Set("PowerMode", 2);
            Codec* const codecs[] = {&machine.AddCodec(0), &machine.AddCodec(0)};
            ASSERT_OK(machine.Boot());
            ASSERT_OK(machine.controller.HoldInD0());
            machine.RunFor(delay + 20ms);
            for (unsigned i = 0; i < 2; ++i) {
                SCOPED_TRACE(testing::Message() << "at the boot, peripheral " << i);
                ExpectNumberedAndServed(*codecs[i], i + 1);
            }
            if (!codecs[0]->HasDriver() || !codecs[1]->HasDriver()) {
                continue;
            }

            machine.controller.ReleaseFromD0();
            ASSERT_TRUE(machine.WaitForIdle());
            ASSERT_EQ(codecs[0]->Hardware().DeviceNumber(), 0U) << "the power-down kept its number";
            const size_t notices[] = {codecs[0]->Driver().Notifications().size(),
                                      codecs[1]->Driver().Notifications().size()};
            ASSERT_OK(machine.controller.HoldInD0());
            machine.RunFor(delay + 20ms);
            for (unsigned i = 0; i < 2; ++i) {
                SCOPED_TRACE(testing::Message() << "at the resume, peripheral " << i);
                Codec& codec = *codecs[i];
                EXPECT_EQ(codec.Hardware().DeviceNumber(), i + 1);
                EXPECT_EQ(codec.Driver().Notifications().size(), notices[i] + 1);
                ExpectAlertIsDelivered(codec, 1);
            }
        }
    }
}

// Those who wait on device 0 drive its status together, so one attached and one in alert read 3: at the boot, one
// that follows the clock at once waits attached, and one that takes a moment comes in alert.
TEST_P(Arrivals, OneAttachedAndOneAlertingOnDevice0TogetherAreBothNumberedAndServed)
{
    for (const host::Duration delay : {host::Duration{2us}, host::Duration{20us}, host::Duration{200us}}) {
        SCOPED_TRACE(testing::Message() << "the second follows the clock after " << delay.count() / 1000 << " us");
        sim::Machine machine({.generation = GetParam(), .unnumberedStatus = board::UnnumberedStatus::Ored});
        Codec& attached = machine.AddCodec(0);
        board::PeripheralConfig late = machine.NewPeripheral();
        late.synchronisationDelay = delay;
        Codec& alerting = machine.AddCodec(0, late);
        Messages messages(machine);
        ASSERT_OK(machine.Boot());
        ASSERT_OK(machine.controller.HoldInD0());
        machine.RunFor(20ms);
        {
            SCOPED_TRACE("the one attached");
            ExpectNumberedAndServed(attached, 1);
        }
        {
            SCOPED_TRACE("the one in alert");
            ExpectNumberedAndServed(alerting, 2);
        }
        EXPECT_FALSE(messages.Contain("No device is discovered after multiple PING attempts"));
    }
}

// One that could not be numbered at the boot waits on device 0 attached, and asks for nothing; a latecomer then comes
// in alert, so that with their bits ORed device 0 reads 3 at the PING that its request is served by.
TEST_P(Arrivals, ALatecomerBesideOneWhoWaitsAttachedOnDevice0HasThemBothNumbered)
{
    for (const board::UnnumberedStatus shown : {board::UnnumberedStatus::Highest, board::UnnumberedStatus::Ored}) {
        SCOPED_TRACE(shown == board::UnnumberedStatus::Ored ? "device 0 ORed" : "device 0 the highest");
        sim::Machine machine({.generation = GetParam(), .unnumberedStatus = shown});
        machine.LinkKey(0).Set("PowerMode", 0);
        Codec& waiting = machine.AddCodec(0);
        // Every number that the boot's enumeration gives it is refused, and no more.
        waiting.Hardware().Faults().Add({Answer::Failed, Opcode::Write, 0x46, board::Next(500)});
        ASSERT_OK(machine.Boot());
        ASSERT_OK(machine.controller.HoldInD0());
        machine.RunFor(20ms);
        ASSERT_EQ(waiting.Hardware().DeviceNumber(), 0U) << "the boot numbered it";
        ASSERT_FALSE(waiting.HasDriver()) << "the boot numbered it";

        Codec& latecomer = machine.AddCodec(0);
        machine.RunFor(20ms);
        {
            SCOPED_TRACE("the one who waited");
            ExpectNumberedAndServed(waiting, 1);
        }
        {
            SCOPED_TRACE("the latecomer");
            ExpectNumberedAndServed(latecomer, 2);
        }
    }
}

// On Oak the interrupt service reads the statuses that the manager keeps, which may not show yet the newcomer whose
// request it serves. Each request draws its lead.
TEST_P(Arrivals, ANewcomerWhoseRequestComesBeforeItsStatusIsNumberedAndServed)
{
    for (const board::Latching latching : {board::Latching::Level, board::Latching::Edge}) {
        for (const uint64_t seed : {1U, 2U, 3U, 4U}) {
            SCOPED_TRACE(testing::Message() << "latched by " << NameOf(latching) << ", board seed " << seed);
            sim::Machine machine({.generation = GetParam(),
                                  .peripheralRequests = latching,
                                  .seed = seed,
                                  .handshakes = {.requestLeadFrames = 2}});
            machine.AddCodec(0);
            machine.LinkKey(0).Set("PowerMode", 0);
            ASSERT_OK(machine.Boot());
            ASSERT_OK(machine.controller.HoldInD0());
            for (unsigned number = 2; number <= 4; ++number) {
                SCOPED_TRACE(testing::Message() << "newcomer " << number);
                Codec& newcomer = machine.AddCodec(0);
                machine.RunFor(20ms);
                ExpectNumberedAndServed(newcomer, number);
            }
        }
    }
}

// The PING that the request is served by fails, and so does the look that it leaves for later, which then reads what
// the manager keeps: that may not show the newcomer yet. Its status change, which no request explains, is what is
// left to start its enumeration.
TEST_P(Arrivals, ANewcomerWhoseRequestFindsNobodyIsNumberedAtItsStatusChange)
{
    for (const uint64_t seed : {1U, 2U, 3U, 4U}) {
        SCOPED_TRACE(testing::Message() << "board seed " << seed);
        sim::Machine machine({.generation = GetParam(), .seed = seed, .handshakes = {.requestLeadFrames = 8}});
        machine.AddCodec(0);
        machine.LinkKey(0).Set("PowerMode", 0);
        ASSERT_OK(machine.Boot());
        ASSERT_OK(machine.controller.HoldInD0());

        machine.board.LinkAt(0).Faults().Add(
            {.answer = board::Answer::Failed, .opcode = Opcode::Ping, .when = board::Next(2)});
        Codec& newcomer = machine.AddCodec(0);
        machine.RunFor(20ms);
        ExpectNumberedAndServed(newcomer, 2);
    }
}

// The identifier read is then half the one's and half the other's, and the number goes to the other.
TEST_P(Enumeration, NumbersNoPeripheralByAnIdentifierThatMixesTwo)
{
    ASSERT_OK(BootAndHold());
    LeaveAfterReading(machine.AddCodec(0, {.id = 0x30'0123'4567'01}), 0x53);
    Codec& other = machine.AddCodec(0, {.id = 0x30'0123'89AB'01});
    machine.RunFor(20ms);
    Codec& first = machine.Codecs()[0];
    first.Hardware().Plug();
    machine.RunFor(20ms);

    ASSERT_TRUE(other.HasDriver()) << "the one that stayed has no child device";
    ASSERT_TRUE(first.HasDriver()) << "the one that came back has no child device";
    EXPECT_EQ(other.Hardware().DeviceNumber(), other.Number());
    EXPECT_EQ(first.Hardware().DeviceNumber(), first.Number());
    EXPECT_NE(other.Number(), first.Number());
    EXPECT_OK(other.Driver().WriteRegister(0x2000, 0x5A));
    EXPECT_EQ(other.Hardware().Peek(0x2000), 0x5A);
}

TEST_P(Enumeration, MakesNothingForAnIdentifierThatMixesTwoAtTheStart)
{
    Codec& leaver = machine.AddCodec(0, {.id = 0x30'0123'4567'01});
    Codec& other = machine.AddCodec(0, {.id = 0x31'0123'89AB'01});
    LeaveAfterReading(leaver, 0x50);
    ASSERT_OK(BootAndHold());
    ExpectNothingMadeOfTheMix(leaver, other);
}

TEST_P(Enumeration, MakesNothingForAnIdentifierThatMixesTwoLater)
{
    ASSERT_OK(BootAndHold());
    LeaveAfterReading(machine.AddCodec(0, {.id = 0x30'0123'4567'01}), 0x50);
    Codec& other = machine.AddCodec(0, {.id = 0x31'0123'89AB'01});
    machine.RunFor(20ms);
    ExpectNothingMadeOfTheMix(machine.Codecs()[0], other);
}

// A known peripheral comes back with a newcomer, and leaves again once its identifier has been read.
TEST_P(Enumeration, GivesAKnownPeripheralsNumberToNoOther)
{
    Codec& returning = machine.AddCodec(0, {.id = 0x30'0123'4567'01});
    ASSERT_OK(BootAndHold());
    returning.Hardware().Unplug();
    ASSERT_OK(machine.Stop());

    returning.Hardware().Plug();
    Codec& newcomer = machine.AddCodec(0, {.id = 0x30'0123'89AB'01});
    LeaveAfterReading(returning, 0x55);
    ASSERT_OK(machine.controller.Start());
    machine.RunFor(20ms);
    returning.Hardware().Plug();
    machine.RunFor(20ms);

    EXPECT_EQ(Children().size(), 2U);
    ASSERT_TRUE(newcomer.HasDriver()) << "the newcomer has no child device";
    EXPECT_EQ(newcomer.Number(), 2);
    EXPECT_EQ(newcomer.Hardware().DeviceNumber(), 2U) << "it has the known one's number";
    EXPECT_EQ(returning.Number(), 1);
    EXPECT_EQ(returning.Hardware().DeviceNumber(), 1U);
    EXPECT_OK(newcomer.Driver().WriteRegister(0x2000, 0x5A));
    EXPECT_EQ(newcomer.Hardware().Peek(0x2000), 0x5A);
    EXPECT_EQ(returning.Hardware().Peek(0x2000), 0U);
}

// The same, later. The newcomer holds the known one's number until it is taken back, and the schedule
// decides whether the interrupt service hears of that first: only the known one's own return is told.
TEST_P(EnumerationRaces, TellsAKnownPeripheralOnlyOfItsOwnReturn)
{
    for (uint64_t seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE(seed);
        sim::Machine machine({.generation = GetParam()}, {.seed = seed});
        Codec& returning = machine.AddCodec(0, {.id = 0x30'0123'4567'01});
        ASSERT_OK(machine.Boot());
        ASSERT_OK(machine.controller.HoldInD0());
        returning.Hardware().Unplug();
        machine.RunFor(2ms);

        const Departure departure(machine.board.LinkAt(0), returning, 0x55);
        returning.Hardware().Plug();
        Codec& newcomer = machine.AddCodec(0, {.id = 0x30'0123'89AB'01});
        machine.RunFor(20ms);
        returning.Hardware().Plug();
        machine.RunFor(20ms);

        ASSERT_TRUE(newcomer.HasDriver()) << "the newcomer has no child device";
        EXPECT_EQ(newcomer.Number(), 2);
        EXPECT_EQ(newcomer.Hardware().DeviceNumber(), 2U);
        EXPECT_EQ(returning.Hardware().DeviceNumber(), 1U);
        EXPECT_EQ(returning.Driver().Notifications().size(), 1U) << "told of the newcomer's attachment as its own";
    }
}

TEST_P(Enumeration, RetriesFailedCommands)
{
    Codec& codec = machine.AddCodec(0, {.id = kId});
    board::CommandFaults& faults = codec.Hardware().Faults();
    faults.Add({Answer::Ignored, Opcode::Read, 0x50, board::Next(50)});
    faults.Add({Answer::Failed, Opcode::Read, 0x53, board::Next(2)});
    faults.Add({Answer::Aborted, Opcode::Write, 0x46, board::Next(13)});
    Messages messages(machine);
    ASSERT_OK(machine.Boot());

    EXPECT_OK(codec.StartStatus());
    EXPECT_EQ(Children().size(), 1U);
    EXPECT_EQ(DescriptionOf(codec).instanceId, "310123456701");
    EXPECT_EQ(messages.Count("Enum #"), 50U);
    EXPECT_EQ(messages.Count("Iter #"), 2U);
    EXPECT_EQ(messages.Count("Retrying Enumeration.."), 1U);
}

TEST_P(Enumeration, GivesUpOnPeripheralsThatNeverCooperate)
{
    Codec& mute = machine.AddCodec(0);
    Codec& deaf = machine.AddCodec(1);
    mute.Hardware().Faults().Add({Answer::Ignored, Opcode::Read, 0x50});
    deaf.Hardware().Faults().Add({Answer::Failed, Opcode::Write, 0x46});
    ASSERT_OK(BootAndHold());

    EXPECT_EQ(mute.Hardware().Faults().Struck(), 51U);
    EXPECT_EQ(deaf.Hardware().Faults().Struck(), 50U * 10U);
    EXPECT_FALSE(mute.HasDriver());
    EXPECT_EQ(deaf.Hardware().DeviceNumber(), 0U);
}

TEST_P(Enumeration, DoesNotNumberAPeripheralWithoutItsChildDevice)
{
    ASSERT_OK(BootAndHold());

    machine.system.FrameworkFault().Arm(1, host::Fault::Mode::FromThenOn);
    Codec& unlucky = PlugIn();
    machine.RunFor(20ms);
    machine.system.FrameworkFault().Disarm();
    EXPECT_EQ(unlucky.Hardware().DeviceNumber(), 0U);
    EXPECT_THAT(Children(), IsEmpty());

    // The next enumeration finds it, and the peripheral after it.
    Codec& next = machine.AddCodec(0);
    machine.controller.ReleaseFromD0();
    ASSERT_TRUE(machine.WaitForIdle());
    ASSERT_OK(machine.controller.HoldInD0());
    host::Settle();
    EXPECT_EQ(unlucky.Hardware().DeviceNumber(), 1U);
    EXPECT_EQ(next.Hardware().DeviceNumber(), 2U);
}

TEST_P(Enumeration, UndoesAChildDeviceWhicheverStepOfItFails)
{
    ASSERT_OK(BootAndHold());

    // The calls from the allocation to the adding of the child. Without the ninth, its interface, it goes on.
    for (unsigned call = 1; call <= 10; ++call) {
        machine.system.FrameworkFault().Arm(call);
        board::Peripheral& peripheral = Link().Add(machine.NewPeripheral());
        machine.RunFor(20ms);
        SCOPED_TRACE(machine.system.FrameworkFault().Victim());
        EXPECT_TRUE(machine.system.FrameworkFault().Fired());
        EXPECT_EQ(peripheral.DeviceNumber(), call);
        EXPECT_EQ(Children().size(), call);
    }
}

TEST_P(Enumeration, CreatesOneAggregatorForIdenticalPeripherals)
{
    machine.AddCodec(0, {.id = 0x30'0123'4567'01});
    machine.AddCodec(1, {.id = 0x31'0123'4567'01});
    ASSERT_OK(BootAndHold());
    EXPECT_FALSE(machine.HasAggregator()) << "they are on different links";

    machine.AddCodec(0, {.id = 0x32'0123'4567'01});
    machine.AddCodec(0, {.id = 0x33'0123'4567'01});
    machine.RunFor(20ms);
    EXPECT_TRUE(machine.HasAggregator());
    EXPECT_EQ(Children().size(), 5U);
}

// Its creation fails at each of its calls in turn, in the enumeration at the start or in the one for the second of a
// pair. Their numbers would keep anyone from asking for it again, so it must come before the enumeration ends.
TEST_P(FailedCalls, LeaveNoPairWithoutItsAggregator)
{
    constexpr unsigned kAggregatorCalls = 9;
    for (const bool atTheStart : {true, false}) {
        SCOPED_TRACE(atTheStart ? "at the start" : "for a pair that is made later");
        unsigned failures = 0;
        for (uint64_t call = 1; failures < kAggregatorCalls && call <= 200; ++call) {
            sim::Machine machine({.generation = GetParam()});
            Codec& first = machine.AddCodec(0, {.id = 0x30'0123'4567'01});
            const auto pairUp = [&] { return &machine.AddCodec(0, {.id = 0x31'0123'4567'01}); };
            Codec* second = atTheStart ? pairUp() : nullptr;
            if (!atTheStart) {
                ASSERT_OK(machine.Boot());
                ASSERT_OK(machine.controller.HoldInD0());
            }

            // Calls before the aggregator's may fail the start, which is not of interest here.
            machine.system.FrameworkFault().Arm(call);
            NTSTATUS start = STATUS_SUCCESS;
            const std::vector<NTSTATUS> creations = ExitsOf(machine, "Kelt_CreateAggregatorPdo", [&] {
                if (atTheStart) {
                    start = machine.Boot();
                } else {
                    second = pairUp();
                    machine.RunFor(20ms);
                }
            });
            if (creations.empty() || NT_SUCCESS(creations.front())) {
                continue;
            }
            ++failures;
            SCOPED_TRACE(machine.system.FrameworkFault().Victim());
            EXPECT_OK(start);
            EXPECT_EQ(creations.size(), 2U);
            EXPECT_TRUE(machine.HasAggregator());
            ASSERT_TRUE(first.HasDriver() && second->HasDriver());
            EXPECT_EQ(first.Hardware().DeviceNumber(), 1U);
            EXPECT_EQ(second->Hardware().DeviceNumber(), 2U);
        }
        EXPECT_EQ(failures, kAggregatorCalls);
    }
}

TEST_P(Enumeration, CreatesTheAggregatorOnTheMastersLink)
{
    machine.SetControllerProperty("qor-sdw-aggregation-master-id", 1);
    machine.EnableLink(1);
    machine.AddCodec(0, {.id = 0x30'0123'4567'01});
    machine.AddCodec(0, {.id = 0x31'0123'4567'01});
    ASSERT_OK(BootAndHold());
    EXPECT_FALSE(machine.HasAggregator());

    PlugIn(1);
    ASSERT_TRUE(machine.HasAggregator());
    const host::DeviceDescription& aggregator = Children().back()->Description();
    EXPECT_THAT(aggregator.hardwareIds, ElementsAre("SOUNDWIRE\\AGGREGATOR"));
    EXPECT_THAT(aggregator.compatibleIds, ElementsAre("SOUNDWIRE\\AGGREGATOR"));
    EXPECT_EQ(aggregator.instanceId, "01");
    EXPECT_EQ(aggregator.text, "SDCA Aggregator Device");
    EXPECT_EQ(aggregator.pnpCapabilities->SurpriseRemovalOK, WdfTrue);
    EXPECT_EQ(aggregator.pnpCapabilities->Removable, WdfFalse);
}

TEST_P(Identifiers, HaveThePlainFormByDefault)
{
    sim::Machine& machine = Make();
    Codec& codec = machine.AddCodec(1, {.id = kId});
    Codec& classless = machine.AddCodec(0, {.id = 0x0A'00FE'0009'00});
    ASSERT_OK(machine.Boot());

    const std::string id = "SOUNDWIRE\\SDCA&MAN_0123&PART_4567&VER_03&CID_01&LID_00&UID_01&SUBSYS_8ABC1234";
    const host::DeviceDescription& child = DescriptionOf(codec);
    EXPECT_THAT(child.hardwareIds, ElementsAre(id));
    EXPECT_EQ(child.deviceId, id);
    EXPECT_THAT(child.compatibleIds, ElementsAre("SOUNDWIRE\\SDCA"));
    EXPECT_EQ(child.instanceId, "310123456701");
    EXPECT_EQ(child.text, "SDCA Peripheral Device");
    EXPECT_EQ(child.location, "Qor Soundwire Controller");
    EXPECT_EQ(child.textLocale, 0x409U);
    EXPECT_EQ(child.defaultLocale, 0x409U);
    EXPECT_TRUE(child.powerCapabilities);
    EXPECT_EQ(child.deviceType, 0x2AU);
    EXPECT_EQ(child.pnpCapabilities->Address, 0x23456701U);

    EXPECT_THAT(DescriptionOf(classless).hardwareIds,
                ElementsAre("SOUNDWIRE\\MAN_00FE&PART_0009&VER_00&CID_00&LID_00&UID_0A&SUBSYS_8ABC1234"));
    EXPECT_THAT(DescriptionOf(classless).compatibleIds, ElementsAre("SOUNDWIRE"));
    EXPECT_EQ(DescriptionOf(classless).instanceId, "A00FE000900");
}

TEST_P(Identifiers, HaveTheLegacyFormOnAListedSubsystem)
{
    sim::Machine& machine = Make(0x5A17, 0x0C42);
    Codec& codec = machine.AddCodec(1, {.id = kId});
    ASSERT_OK(machine.Boot());

    EXPECT_THAT(DescriptionOf(codec).hardwareIds, ElementsAre("SOUNDWIRE\\SDCA_10&PART_4567"));
    EXPECT_THAT(DescriptionOf(codec).compatibleIds, ElementsAre("SOUNDWIRE\\SDCA_10"));
    EXPECT_EQ(DescriptionOf(codec).deviceId, "");
}

TEST_P(Identifiers, HaveTheInboxFormWhenTheFirmwareAsks)
{
    sim::Machine& machine = Make(0x5A17, 0x0C42);
    machine.SetControllerProperty("qor-sdw-pdo-hwid-revision", 0x10000);
    Codec& early = machine.AddCodec(1, {.id = kId});
    Codec& recent = machine.AddCodec(1, {.id = 0x32'0123'4567'01});
    early.sdcaRevision = 0x0080;
    recent.sdcaRevision = 0x1100;
    ASSERT_OK(machine.Boot());

    const std::string id = "SOUNDWIRE\\SDCA_PERIPHERAL_10&MAN_0123&PART_4567&VER_03";
    const std::string fullId = id + "&CID_01&LID_00&UID_01&SUBSYS_0C425A17";
    EXPECT_THAT(DescriptionOf(early).hardwareIds, ElementsAre(id, fullId));
    EXPECT_EQ(DescriptionOf(early).deviceId, fullId);
    EXPECT_THAT(DescriptionOf(early).compatibleIds, ElementsAre("SOUNDWIRE\\SDCA_PERIPHERAL"));
    EXPECT_EQ(DescriptionOf(recent).hardwareIds.at(0), "SOUNDWIRE\\SDCA_PERIPHERAL_11&MAN_0123&PART_4567&VER_03");
    EXPECT_EQ(machine.controller.Children().back()->Description().deviceId, "SOUNDWIRE\\SDCA_AGGREGATOR");
}
