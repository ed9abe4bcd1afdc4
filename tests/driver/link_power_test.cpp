// A link goes down in each of its power modes and comes back with its peripherals as they were.
#include <algorithm>
#include <span>

#include "fixture.h"

namespace {

constexpr uint32_t kSystemControl = 0x45;
constexpr uint8_t kPrepareBits = 0x05; // the prepare, and mode 1

constexpr uint32_t kPadSchmitt = 0x1241450;
constexpr uint32_t kPadKeepers = 0x1241454;

struct Mode {
    const char* name;
    uint32_t powerMode;
    bool mode1;
    bool staysEnabled;
    bool keepsClock;
    bool keepsNumbers;
};

constexpr Mode kRunning{"Running", 0, false, true, true, true};
constexpr Mode kClockStop0{"ClockStopMode0", 1, false, true, false, true};
constexpr Mode kClockStop1{"ClockStopMode1", 1, true, true, false, false};
constexpr Mode kPowerDown{"PowerDown", 2, false, false, false, false};

void Configure(sim::Machine& machine, const Mode& mode, unsigned link = 0)
{
    machine.LinkKey(link).Set("PowerMode", mode.powerMode).Set("ClockStopMode1", mode.mode1).Set("WakeUpEnable", 1);
}

// Lets the class drivers answer their notifications too.
void Wake(sim::Machine& machine)
{
    ASSERT_OK(machine.controller.HoldInD0());
    host::Settle();
}

// Those that the link has sent since it had sent so many commands.
ptrdiff_t PingsSince(const board::Link& link, size_t commandsBefore)
{
    return std::ranges::count(std::span(link.Commands()).subspan(commandsBefore), board::Opcode::Ping,
                              &board::Command::opcode);
}

void Idle(sim::Machine& machine)
{
    machine.controller.ReleaseFromD0();
    ASSERT_TRUE(machine.WaitForIdle());
}

// Each peripheral answers at its own number, prepared for no clock stop, and its alerts are delivered.
void ExpectEachIsBackAsItWas(sim::Machine& machine)
{
    for (Codec& codec : machine.Codecs()) {
        SCOPED_TRACE(testing::Message() << "device " << +codec.Number());
        EXPECT_EQ(codec.Hardware().DeviceNumber(), codec.Number());
        EXPECT_EQ(codec.Hardware().Peek(kSystemControl) & kPrepareBits, 0);
        ExpectAlertIsDelivered(codec);
    }
}

// The power callback succeeds whatever its links do, so only the trace tells how link 0's resume ended.
std::optional<NTSTATUS> WakeAndTraceLink0(sim::Machine& machine)
{
    const std::vector<NTSTATUS> statuses = ExitsOf(machine, "Kelt_InitController", [&] { Wake(machine); });
    return statuses.empty() ? std::nullopt : std::optional(statuses.front());
}

class EveryMode : public MachineTest, public testing::WithParamInterface<std::tuple<Generation, Mode>> {
protected:
    EveryMode() : MachineTest({.generation = std::get<Generation>(GetParam())})
    {
        for (unsigned link = 0; link < machine.board.LinkCount(); ++link) {
            Configure(machine, mode, link);
        }
    }

    const Mode mode = std::get<Mode>(GetParam());
};

class LinkPower : public EveryBoard {};

// A clock stop fails when the broadcast leaves the clock running. A peripheral that never finishes its
// prepare is stopped all the same, so its wake is that of a stopped clock; a power-down prepares for a
// stop too. Whichever way the preparation was left, the wake must take it back.
struct FailedStop {
    const char* name;
    Mode mode;
    bool clockLeftRunning; // else the first peripheral's prepare never ends
};

constexpr FailedStop kFailedStops[] = {
    {"ClockLeftRunning", kClockStop0, true},
    {"ClockLeftRunningInMode1", kClockStop1, true},
    {"PrepareThatNeverEnds", kClockStop0, false},
    {"PrepareThatNeverEndsInMode1", kClockStop1, false},
    {"ClockLeftRunningBeforeAPowerDown", kPowerDown, true},
};

class FailedClockStop : public MachineTest, public testing::WithParamInterface<std::tuple<Generation, FailedStop>> {
protected:
    FailedClockStop() : MachineTest({.generation = std::get<Generation>(GetParam())})
    {
        Configure(machine, failure.mode);
    }

    const FailedStop failure = std::get<FailedStop>(GetParam());
};

// The manager looks for the clock's stop for about 51 us, where a frame of 256 x 16 at 12 MHz lasts 171 us,
// and the clock may stop at the end of that frame or of a later one. A resume takes frames too.
struct ClockTiming {
    const char* name;
    Mode mode;
    unsigned stopFrames;
    unsigned resumeFrames;
};

constexpr ClockTiming kClockTimings[] = {
    {"OneFrameLate", kClockStop0, 1, 0},        {"TwoFramesLate", kClockStop0, 2, 0},
    {"OneFrameLateInMode1", kClockStop1, 1, 0}, {"TwoFramesLateInMode1", kClockStop1, 2, 0},
    {"ResumedInFourFrames", kClockStop0, 0, 4}, {"TwoFramesLateAndResumedInFour", kClockStop1, 2, 4},
    {"AtOnceInMode1", kClockStop1, 0, 0},       {"ThreeFramesLateInMode1", kClockStop1, 3, 0},
};

void PrintTo(const ClockTiming& timing, std::ostream* out)
{
    *out << timing.name;
}

class SlowClock : public MachineTest, public testing::WithParamInterface<std::tuple<Generation, ClockTiming>> {
protected:
    SlowClock()
        : MachineTest({.generation = std::get<Generation>(GetParam()),
                       .handshakes = {.clockStopFrames = std::get<ClockTiming>(GetParam()).stopFrames,
                                      .clockResumeFrames = std::get<ClockTiming>(GetParam()).resumeFrames}})
    {
        Configure(machine, timing.mode);
        machine.LinkKey(0).Set("DefRowSize", 256).Set("DefColSize", 16);
    }

    const ClockTiming timing = std::get<ClockTiming>(GetParam());
};

// Each way for a link to come up with its clock started afresh, so that every peripheral has to follow it
// before it answers again.
struct FreshClock {
    const char* name;
    Mode mode;
    bool restarts; // the controller is stopped and started, where the others idle and wake
};

constexpr FreshClock kFreshClocks[] = {
    {"WakeFromClockStopMode1", kClockStop1, false},
    {"ResumeFromPowerDown", kPowerDown, false},
    {"Restart", kRunning, true},
};

class FreshClockPowerUp : public testing::TestWithParam<std::tuple<Generation, FreshClock>> {
protected:
    const FreshClock powerUp = std::get<FreshClock>(GetParam());
};

// The ways for a link to idle and wake with its peripherals still following its clock, so that none of them has to
// synchronise again.
class KeptClockWake : public MachineTest, public testing::WithParamInterface<std::tuple<Generation, Mode>> {
protected:
    KeptClockWake() : MachineTest({.generation = std::get<Generation>(GetParam()), .synchronisationDelay = 5ms})
    {
        Configure(machine, mode);
    }

    const Mode mode = std::get<Mode>(GetParam());
};

} // namespace

INSTANTIATE_TEST_SUITE_P(, FailedClockStop,
                         testing::Combine(testing::ValuesIn(sim::kGenerations), testing::ValuesIn(kFailedStops)),
                         [](const auto& test) {
                             return std::string(board::Name(std::get<Generation>(test.param))) +
                                    std::get<FailedStop>(test.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(, SlowClock,
                         testing::Combine(testing::ValuesIn(sim::kGenerations), testing::ValuesIn(kClockTimings)),
                         [](const auto& test) {
                             return std::string(board::Name(std::get<Generation>(test.param))) +
                                    std::get<ClockTiming>(test.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(, EveryMode,
                         testing::Combine(testing::ValuesIn(sim::kGenerations),
                                          testing::Values(kRunning, kClockStop0, kClockStop1, kPowerDown)),
                         [](const auto& test) {
                             return std::string(board::Name(std::get<Generation>(test.param))) +
                                    std::get<Mode>(test.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(, FreshClockPowerUp,
                         testing::Combine(testing::ValuesIn(sim::kGenerations), testing::ValuesIn(kFreshClocks)),
                         [](const auto& test) {
                             return std::string(board::Name(std::get<Generation>(test.param))) +
                                    std::get<FreshClock>(test.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(, KeptClockWake,
                         testing::Combine(testing::ValuesIn(sim::kGenerations), testing::Values(kRunning, kClockStop0)),
                         [](const auto& test) {
                             return std::string(board::Name(std::get<Generation>(test.param))) +
                                    std::get<Mode>(test.param).name;
                         });
ON_EVERY_BOARD(LinkPower);

TEST_P(EveryMode, ComesBackWithTheSameNumbersAndDeliversAlerts)
{
    for (unsigned link = 0; link < machine.board.LinkCount(); ++link) {
        board::PeripheralConfig simplified = machine.NewPeripheral();
        simplified.clockStopPrepareTime = 0us;
        machine.AddCodec(link);
        machine.AddCodec(link, simplified);
    }
    ASSERT_OK(BootAndHold());

    for (size_t cycle = 1; cycle <= 2; ++cycle) {
        Idle(machine);
        for (Codec& codec : machine.Codecs()) {
            EXPECT_EQ(Link(codec.Link()).IsEnabled(), mode.staysEnabled);
            EXPECT_EQ(Link(codec.Link()).IsClockRunning(), mode.keepsClock);
            EXPECT_EQ(codec.Hardware().DeviceNumber(), mode.keepsNumbers ? codec.Number() : 0U);
            EXPECT_EQ(codec.Hardware().UnpreparedClockStops(), 0U);
        }

        Wake(machine);
        for (Codec& codec : machine.Codecs()) {
            SCOPED_TRACE(testing::Message() << "link " << +codec.Link() << ", device " << +codec.Number());
            EXPECT_TRUE(Link(codec.Link()).IsClockRunning());
            EXPECT_EQ(Link(codec.Link()).Shape(), (board::FrameShape{50, 10}));
            EXPECT_EQ(codec.Hardware().DeviceNumber(), codec.Number());
            EXPECT_EQ(codec.Hardware().Peek(kSystemControl) & kPrepareBits, 0);
            EXPECT_EQ(codec.Driver().Notifications().size(), mode.keepsNumbers ? 0 : cycle);
            ExpectAlertIsDelivered(codec);
        }
    }
    EXPECT_EQ(machine.controller.Children().size(), machine.Codecs().size());
}

// A PING that fails tells nothing of the bus: the manager's own PINGs still show who is there, and no
// peripheral is taken for gone or left unnumbered for it.
TEST_P(EveryMode, ComesBackThoughItsPingsFail)
{
    Codec& codec = machine.AddCodec(0);
    machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Idle(machine);

    machine.board.Faults().Add({.answer = board::Answer::Failed, .opcode = board::Opcode::Ping});
    Wake(machine);
    ASSERT_GT(machine.board.Faults().Struck(), 0U);
    machine.board.Faults().Clear();

    for (Codec& each : machine.Codecs()) {
        SCOPED_TRACE(testing::Message() << "device " << +each.Number());
        EXPECT_EQ(each.Hardware().DeviceNumber(), each.Number());
        EXPECT_OK(each.Driver().WriteRegister(0x2000, 1));
    }
    ExpectAlertIsDelivered(codec);
}

// Some modes take the peripherals' registers, but the port is still prepared for its class driver, and waits
// for its start.
TEST_P(EveryMode, APortPreparedBeforeASleepPlaysWhenStartedAfterIt)
{
    Codec& codec = machine.AddCodec(0);
    machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Allocate());
    ASSERT_OK(audio.PreparePorts());

    ASSERT_OK(machine.controller.SleepSystem());
    EXPECT_EQ(codec.Hardware().DeviceNumber(), mode.keepsNumbers ? 1U : 0U);
    ASSERT_OK(machine.controller.ResumeSystem());
    host::Settle();
    EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort)) << "the wake started it";
    EXPECT_EQ(codec.Hardware().Peek(0x120), 0x0) << "of port 1's channels enabled in bank 0";
    EXPECT_EQ(codec.Hardware().Peek(0x130), 0x0) << "of port 1's channels enabled in bank 1";

    ASSERT_OK(audio.StartPorts());
    ASSERT_OK(audio.Stream().Enable());
    ASSERT_OK(audio.Stream().Start());
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(audio, 200));
}

TEST_P(EveryMode, FindsWhoCameAndWentWhileItWasDown)
{
    Codec& leaver = machine.AddCodec(0);
    Codec& stayer = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Idle(machine);

    leaver.Hardware().Unplug();
    Codec& newcomer = machine.AddCodec(0);
    Wake(machine);

    EXPECT_FALSE(NT_SUCCESS(leaver.Driver().WriteRegister(0x2000, 1)));
    EXPECT_EQ(stayer.Hardware().DeviceNumber(), 2U);
    ASSERT_OK(newcomer.StartStatus());
    EXPECT_EQ(newcomer.Number(), 3);
    ExpectAlertIsDelivered(stayer);
    ExpectAlertIsDelivered(newcomer);
}

TEST_P(EveryMode, SurvivesAStopAndASystemSleep)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    const size_t objects = machine.system.Stats().objects;

    ASSERT_OK(machine.Stop());
    EXPECT_FALSE(Link().IsEnabled());
    ASSERT_OK(machine.controller.Start());
    host::Settle();
    EXPECT_EQ(machine.system.Stats().objects, objects) << "the work items end with their manager";
    ExpectAlertIsDelivered(codec);

    ASSERT_OK(machine.controller.SleepSystem());
    ASSERT_OK(machine.controller.ResumeSystem());
    host::Settle();
    ExpectAlertIsDelivered(codec);
}

TEST_P(EveryMode, LeavesThePadsInputsOnWhileWakeIsArmed)
{
    const auto inputs = [&] { return std::pair(machine.board.Peek(kPadKeepers), machine.board.Peek(kPadSchmitt)); };
    machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    const auto whileUp = inputs();
    ASSERT_NE(whileUp, std::pair(0U, 0U));

    Idle(machine);
    EXPECT_EQ(inputs(), whileUp);

    Wake(machine);
    ASSERT_OK(machine.Stop());
    EXPECT_EQ(inputs(), std::pair(0U, 0U));
}

TEST_P(EveryMode, KeepsRunningForAClockReference)
{
    Codec& codec = machine.AddCodec(0);
    machine.AddCodec(1);
    ASSERT_OK(BootAndHold());
    int32_t references = 0;
    ASSERT_OK(codec.Driver().AcquireClock(references));

    Idle(machine);
    EXPECT_TRUE(Link(0).IsClockRunning());
    EXPECT_EQ(Link(1).IsClockRunning(), mode.keepsClock);

    // The link's interrupts are off meanwhile, so the alert waits for the resume.
    codec.Hardware().RaiseInterrupt();
    Wake(machine);
    EXPECT_EQ(codec.Driver().Interrupts().size(), 1U);
    ExpectAlertIsDelivered(codec);
}

TEST_P(LinkPower, IsWokenByAPeripheral)
{
    Configure(machine, kClockStop0, 0);
    Configure(machine, kClockStop0, 1);
    machine.AddCodec(0);
    machine.AddCodec(1);
    Messages messages(machine);
    ASSERT_OK(machine.Boot());

    for (Codec& codec : machine.Codecs()) {
        ASSERT_TRUE(machine.WaitForIdle());
        EXPECT_TRUE(Link(codec.Link()).IsWakeArmed());
        messages.Clear();

        codec.Hardware().RaiseInterrupt();
        machine.RunFor(5ms);
        EXPECT_TRUE(machine.controller.Power().IsInD0());
        EXPECT_FALSE(Link(codec.Link()).IsWakeArmed());
        EXPECT_EQ(codec.Driver().Interrupts().size(), 1U);
        EXPECT_FALSE(codec.Hardware().IsAlerting());
        EXPECT_TRUE(messages.Contain("[SW" + std::to_string(codec.Link()) + "]Alert occurred during ClockStop"));
    }
}

TEST_P(LinkPower, IsNotWokenUnlessBothEndsAllowIt)
{
    Configure(machine, kClockStop0, 0);
    machine.LinkKey(1).Set("PowerMode", 1);
    machine.AddCodec(0).capabilities.WakeUpUnavilable = true;
    machine.AddCodec(1);
    ASSERT_OK(machine.Boot());
    ASSERT_TRUE(machine.WaitForIdle());

    for (Codec& codec : machine.Codecs()) {
        codec.Hardware().RaiseInterrupt();
    }
    machine.RunFor(5ms);
    EXPECT_TRUE(machine.controller.Power().IsDown());

    Wake(machine);
    for (Codec& codec : machine.Codecs()) {
        EXPECT_EQ(codec.Driver().Interrupts().size(), 1U);
    }
}

TEST_P(LinkPower, UsesMode1OnlyForPeripheralsThatHaveIt)
{
    Configure(machine, kClockStop1);
    Codec& without = machine.AddCodec(0);
    Codec& with = machine.AddCodec(0);
    without.capabilities.ClockStopMode1Supported = false;
    ASSERT_OK(BootAndHold());

    Idle(machine);
    EXPECT_EQ(without.Hardware().DeviceNumber(), 1U);
    EXPECT_EQ(with.Hardware().DeviceNumber(), 0U);

    Wake(machine);
    EXPECT_EQ(with.Hardware().DeviceNumber(), 2U);
    EXPECT_EQ(without.Hardware().Peek(kSystemControl) & kPrepareBits, 0);
    ExpectAlertIsDelivered(without);
    ExpectAlertIsDelivered(with);
}

TEST_P(LinkPower, DoesNotPrepareAPeripheralThatNeedsNoPreparing)
{
    Configure(machine, kClockStop0);
    Codec& full = machine.AddCodec(0);
    Codec& simplified = machine.AddCodec(0);
    simplified.capabilities.SimplifiedClockStopPrepare = true;
    ASSERT_OK(BootAndHold());

    Idle(machine);
    EXPECT_EQ(full.Hardware().Peek(kSystemControl) & kPrepareBits, 0x01);
    EXPECT_EQ(simplified.Hardware().Peek(kSystemControl) & kPrepareBits, 0);
}

TEST_P(LinkPower, StopsTheClockWhenAPeripheralsPrepareRunsOut)
{
    Configure(machine, kClockStop0);
    Codec& slow = machine.AddCodec(0);
    Codec& quick = machine.AddCodec(0);
    slow.capabilities.ClockStopPrepareTimeout = 3;
    ASSERT_OK(BootAndHold());
    slow.Hardware().SetClockStopPrepareTime(board::kNever);

    Messages messages(machine);
    const host::Duration start = host::Now();
    Idle(machine);
    EXPECT_THAT(host::Now() - start, testing::AllOf(testing::Gt(13ms), testing::Lt(15ms))); // with 10 ms to idle
    EXPECT_TRUE(messages.Contain("[SW0][Dev01]Prepare ClockStop is Failed"));
    EXPECT_FALSE(Link().IsClockRunning());
    EXPECT_EQ(quick.Hardware().UnpreparedClockStops(), 0U);
}

TEST_P(FailedClockStop, LeavesNoPeripheralPreparedAfterTheWake)
{
    Codec& troubled = machine.AddCodec(0);
    machine.AddCodec(0);
    troubled.capabilities.ClockStopPrepareTimeout = 3;
    ASSERT_OK(BootAndHold());
    if (failure.clockLeftRunning) {
        Link().SetStuck(board::Stuck::ClockStop);
    } else {
        troubled.Hardware().SetClockStopPrepareTime(board::kNever);
    }

    Idle(machine);
    const uint8_t prepared = failure.mode.mode1 ? 0x05 : 0x01;
    for (Codec& codec : machine.Codecs()) {
        ASSERT_EQ(codec.Hardware().Peek(kSystemControl) & kPrepareBits, prepared);
    }
    EXPECT_EQ(Link().IsClockRunning(), failure.clockLeftRunning && failure.mode.staysEnabled);

    Wake(machine);
    ExpectEachIsBackAsItWas(machine);
}

TEST_P(SlowClock, IsWokenByAPeripheralAndRunsTheClockAgain)
{
    Codec& waker = machine.AddCodec(0);
    machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    ASSERT_EQ(Link().Shape(), (board::FrameShape{256, 16}));

    Idle(machine);
    machine.RunFor(1ms);
    ASSERT_FALSE(Link().IsClockRunning());
    EXPECT_TRUE(Link().IsWakeArmed());

    waker.Hardware().RaiseInterrupt();
    machine.RunFor(2ms);
    ASSERT_FALSE(machine.controller.Power().IsDown()) << "the peripheral's wake is lost";
    Wake(machine);
    EXPECT_TRUE(Link().IsClockRunning());
    EXPECT_FALSE(waker.Hardware().IsAlerting());
    EXPECT_EQ(waker.Driver().Interrupts().size(), 1U) << "one alert, delivered once";

    for (Codec& codec : machine.Codecs()) {
        EXPECT_EQ(codec.Driver().Notifications().size(), timing.mode.keepsNumbers ? 0U : 1U);
    }
    ExpectEachIsBackAsItWas(machine);
}

// The controller is wanted again as soon as it is down, before a late stop of the clock has come.
TEST_P(SlowClock, WakesAtOnceWithTheClockRunning)
{
    machine.AddCodec(0);
    machine.AddCodec(0);
    ASSERT_OK(BootAndHold());

    Idle(machine);
    Wake(machine);
    EXPECT_TRUE(Link().IsClockRunning());
    ExpectEachIsBackAsItWas(machine);
}

// A late stop that the wake found made is over. A later power-down that keeps the link running wakes as a
// running link: with no look for a stop, and no preparation for one to take back.
TEST_P(SlowClock, AStopThatTheWakeFoundMadeIsNotLookedForAgain)
{
    Codec& codec = machine.AddCodec(0);
    machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Idle(machine);
    machine.RunFor(5ms);
    ASSERT_FALSE(Link().IsClockRunning());
    Wake(machine);
    ASSERT_TRUE(Link().IsClockRunning());

    int32_t references = 0;
    ASSERT_OK(codec.Driver().AcquireClock(references));
    Idle(machine);
    ASSERT_TRUE(Link().IsClockRunning());

    Messages messages(machine);
    const size_t commandsBefore = Link().Commands().size();
    Wake(machine);
    EXPECT_FALSE(messages.Contain("ClockStop is Failed"));
    const auto systemControlWrites =
        std::ranges::count_if(std::span(Link().Commands()).subspan(commandsBefore), [](const board::Command& command) {
            return command.opcode == board::Opcode::Write && command.address == kSystemControl;
        });
    EXPECT_EQ(systemControlWrites, 0) << "a preparation for a clock stop was taken back";
    ASSERT_OK(codec.Driver().ReleaseClock(references));
}

// A clock stop in mode 1 that left the clock running took nobody's number away, so that the next stop,
// in mode 0, wakes without an enumeration.
TEST_P(LinkPower, AFailedStopInMode1LeavesNoEnumerationOwed)
{
    Configure(machine, kClockStop1);
    machine.AddCodec(0);
    machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Link().SetStuck(board::Stuck::ClockStop);
    Idle(machine);
    Wake(machine);

    Link().SetStuck(board::Stuck::ClockStop, false);
    for (Codec& codec : machine.Codecs()) {
        KELT_PERIPHERAL_CAPABILITIES mode0Only = codec.capabilities;
        mode0Only.ClockStopMode1Supported = false;
        ASSERT_OK(codec.Driver().SetCapabilities(mode0Only));
    }
    Idle(machine);
    ASSERT_FALSE(Link().IsClockRunning());
    for (Codec& codec : machine.Codecs()) {
        ASSERT_EQ(codec.Hardware().DeviceNumber(), codec.Number());
    }

    Messages messages(machine);
    Wake(machine);
    EXPECT_FALSE(messages.Contain("Re-enumeration will be triggered"));
    for (Codec& codec : machine.Codecs()) {
        EXPECT_EQ(codec.Driver().Notifications().size(), 0U);
        ExpectAlertIsDelivered(codec);
    }
}

TEST_F(Oak, GivesAPrepareFourSecondsWhenThePeripheralStatesNoLimit)
{
    Configure(machine, kClockStop0);
    Codec& codec = machine.AddCodec(0);
    codec.capabilities.ClockStopPrepareTimeout = 0xFFFFFFFF;
    ASSERT_OK(BootAndHold());
    codec.Hardware().SetClockStopPrepareTime(board::kNever);

    const host::Duration start = host::Now();
    ASSERT_OK(machine.controller.SleepSystem());
    EXPECT_THAT(host::Now() - start, testing::AllOf(testing::Gt(4000ms), testing::Lt(4002ms)));
    EXPECT_FALSE(Link().IsClockRunning());
}

TEST_P(LinkPower, AClockThatDoesNotResumeFailsThatResumeOnly)
{
    Configure(machine, kClockStop0);
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Idle(machine);

    Link().SetStuck(board::Stuck::ClockResume);
    EXPECT_EQ(WakeAndTraceLink0(machine), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Link().IsClockRunning());

    ASSERT_OK(machine.controller.SleepSystem());
    Link().SetStuck(board::Stuck::ClockResume, false);
    ASSERT_OK(machine.controller.ResumeSystem());
    host::Settle();
    EXPECT_EQ(codec.Hardware().Peek(kSystemControl) & kPrepareBits, 0);
    ExpectAlertIsDelivered(codec);

    // The request that the failed resume left standing was served late, and does not stand for the next.
    Idle(machine);
    ASSERT_FALSE(Link().IsClockRunning());
    Wake(machine);
    EXPECT_TRUE(Link().IsClockRunning());
    ExpectAlertIsDelivered(codec);
}

TEST_P(LinkPower, AResumeEndsWithTheStatusOfItsEnumeration)
{
    Configure(machine, kRunning);
    for (int i = 0; i < 11; ++i) {
        machine.AddCodec(0);
    }
    ASSERT_OK(BootAndHold());
    Idle(machine);
    EXPECT_EQ(WakeAndTraceLink0(machine), STATUS_SUCCESS);

    Idle(machine);
    machine.Codecs().front().Hardware().Unplug();
    EXPECT_EQ(WakeAndTraceLink0(machine), STATUS_DEVICE_DOES_NOT_EXIST);

    // The one that left keeps its number, so there is none for a twelfth.
    Idle(machine);
    machine.AddCodec(0);
    EXPECT_EQ(WakeAndTraceLink0(machine), STATUS_DEVICE_ENUMERATION_ERROR);
}

TEST_P(LinkPower, LeavesAnEmptyLinkRunningInPlaceOfAClockStop)
{
    Configure(machine, kClockStop0);
    ASSERT_OK(BootAndHold());
    Idle(machine);
    EXPECT_TRUE(Link().IsClockRunning());

    Wake(machine);
    Codec& codec = machine.AddCodec(0);
    machine.RunFor(20ms);
    EXPECT_OK(codec.StartStatus());
}

TEST_P(LinkPower, FallsBackFromAFrameThatCannotBe)
{
    machine.LinkKey(0).Set("DefRowSize", 51);
    machine.LinkKey(1).Set("DefFrameRate", 0);
    Codec& narrow = machine.AddCodec(0);
    Codec& rateless = machine.AddCodec(1);
    ASSERT_OK(BootAndHold());

    Audio audio = Playback(rateless);
    ASSERT_OK(audio.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));

    // One sample in every five frames of 48 x 2.
    EXPECT_EQ(Link(0).Shape(), (board::FrameShape{48, 2}));
    Audio slim = Playback(narrow, {.rate = 50000, .channels = 1}, 2);
    ASSERT_OK(slim.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(slim, 400));
}

TEST(HalfBuiltManager, FailsTheStart)
{
    unsigned workItemsRefused = 0;
    for (uint64_t call = 1;; ++call) {
        sim::Machine machine({});
        machine.system.FrameworkFault().Arm(call);
        const NTSTATUS status = machine.Boot();
        if (!machine.system.FrameworkFault().Fired()) {
            break;
        }
        if (machine.system.FrameworkFault().Victim() == std::string_view("WdfWorkItemCreate")) {
            ++workItemsRefused;
            EXPECT_STATUS(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_FALSE(machine.board.LinkAt(0).IsEnabled());
        }
    }
    EXPECT_EQ(workItemsRefused, 2U);
}

// The class drivers were told of no departure, so the power-up is over only once the peripherals that the link
// held have followed its clock again, and their requests right after it reach them. One that left meanwhile
// holds the power-up up for a while only, and at the cost of a few PINGs.
TEST_P(FreshClockPowerUp, EndsWhenThePeripheralsThatStayedHaveFollowedTheClock)
{
    constexpr uint32_t kRegister = 0x2000;
    for (const host::Duration delay : {host::Duration{100us}, host::Duration{2ms}}) {
        for (const bool oneLeaves : {false, true}) {
            SCOPED_TRACE(testing::Message() << "synchronised after " << delay / 1us << " us"
                                            << (oneLeaves ? ", one left while the link was down" : ""));
            sim::Machine machine({.generation = std::get<Generation>(GetParam()), .synchronisationDelay = delay});
            Configure(machine, powerUp.mode);
            std::vector<Codec*> stayers = {&machine.AddCodec(0), &machine.AddCodec(0)};
            Codec& leaver = machine.AddCodec(0);
            ASSERT_OK(machine.Boot());
            ASSERT_OK(machine.controller.HoldInD0());
            machine.RunFor(20ms);
            ASSERT_EQ(machine.controller.Children().size(), 3U);

            if (powerUp.restarts) {
                ASSERT_OK(machine.Stop());
            } else {
                Idle(machine);
            }
            if (oneLeaves) {
                leaver.Hardware().Unplug();
            } else {
                stayers.push_back(&leaver);
            }
            const size_t commandsBefore = machine.board.LinkAt(0).Commands().size();
            const host::Duration start = host::Now();
            if (powerUp.restarts) {
                ASSERT_OK(machine.controller.Start());
            }
            for (Codec* const codec : stayers) {
                ASSERT_OK(codec->Driver().Device().HoldInD0());
            }
            const host::Duration took = host::Now() - start;

            // Those that the bus numbers last ask first.
            uint8_t value = 0x50;
            for (auto codec = stayers.rbegin(); codec != stayers.rend(); ++codec) {
                SCOPED_TRACE(testing::Message() << "device " << +(*codec)->Number());
                EXPECT_OK((*codec)->Driver().WriteRegister(kRegister, ++value));
                EXPECT_EQ((*codec)->Hardware().Peek(kRegister), value);
            }
            EXPECT_LT(took, oneLeaves ? 30ms : delay + 3ms);
            // Each attempt's presence PINGs, and a look each time the wait has grown by half, where one every
            // 100 us would have made some 200.
            EXPECT_LE(PingsSince(machine.board.LinkAt(0), commandsBefore), 50) << "the wait looked too often";
        }
    }
}

// Nobody lost the clock, so the wake learns at once who stayed and who left, and the class driver that stayed waits
// only for the enumeration's presence PINGs and a few looks at the bus.
TEST_P(KeptClockWake, FindsADepartureWithoutWaitingForIt)
{
    constexpr uint32_t kRegister = 0x2000;
    Codec& stayer = machine.AddCodec(0);
    Codec& leaver = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Idle(machine);
    ASSERT_EQ(Link().IsClockRunning(), mode.keepsClock);
    leaver.Hardware().Unplug();

    const size_t commandsBefore = Link().Commands().size();
    const host::Duration start = host::Now();
    ASSERT_OK(stayer.Driver().Device().HoldInD0());
    const host::Duration took = host::Now() - start;
    EXPECT_LT(took, 2ms) << "the wake waited for the one that left";
    EXPECT_LE(PingsSince(Link(), commandsBefore), 15) << "the wake looked for the one that left";
    EXPECT_OK(stayer.Driver().WriteRegister(kRegister, 0x5A));
    EXPECT_EQ(stayer.Hardware().Peek(kRegister), 0x5A);
    EXPECT_FALSE(NT_SUCCESS(leaver.Driver().WriteRegister(kRegister, 0x5A)));
}

// A clock stop in mode 1 unnumbers only the peripherals that have it, so the wake waits for those alone to follow the
// clock again, and not for one that kept its number and left.
TEST_P(LinkPower, WaitsOnlyForThePeripheralsThatMode1Unnumbered)
{
    constexpr uint32_t kRegister = 0x2000;
    Configure(machine, kClockStop1);
    board::PeripheralConfig slow = machine.NewPeripheral();
    slow.synchronisationDelay = 2ms;
    Codec& follower = machine.AddCodec(0, slow);
    Codec& leaver = machine.AddCodec(0);
    leaver.capabilities.ClockStopMode1Supported = false;
    ASSERT_OK(BootAndHold());
    machine.RunFor(20ms);
    ASSERT_EQ(machine.controller.Children().size(), 2U);

    Idle(machine);
    ASSERT_EQ(follower.Hardware().DeviceNumber(), 0U);
    ASSERT_EQ(leaver.Hardware().DeviceNumber(), leaver.Number());
    leaver.Hardware().Unplug();
    const host::Duration start = host::Now();
    ASSERT_OK(follower.Driver().Device().HoldInD0());
    const host::Duration took = host::Now() - start;

    EXPECT_OK(follower.Driver().WriteRegister(kRegister, 0x5A));
    EXPECT_EQ(follower.Hardware().Peek(kRegister), 0x5A);
    EXPECT_LT(took, 5ms) << "the wake waited for the one that kept its number";
}
