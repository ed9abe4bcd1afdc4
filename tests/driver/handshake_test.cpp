// Each handshake of the board at its slowest: what the driver believes after it, as the board and the
// callers see it.
#include "fixture.h"

namespace {

using callers::Format;

constexpr uint32_t kMemory = 0x40000000;
constexpr uint32_t kRegisters = 0x2000;

// A 256 x 16 frame at 12 MHz lasts 171 us, so each lag is a few of the longest frames.
struct Slowness {
    const char* name;
    board::Handshakes handshakes;
};

constexpr Slowness kSlowest[] = {
    {"EnableStatusLag", {.enableStatusLag = 700us}},
    {"BusResetTime", {.busResetTime = 700us}},
    {"StartAtFrameBoundary", {.startAtFrameBoundary = true}},
    {"BulkStartFrames", {.bulkStartFrames = 4}},
    {"LaunchAtFrameStart", {.launchAtFrameStart = true}},
    {"RingResetTime", {.ringResetTime = 700us}},
    {"StatusFrames", {.statusFrames = 4}},
    {"CompletionFrames", {.completionFrames = 4}},
    {"All",
     {.enableStatusLag = 700us,
      .busResetTime = 700us,
      .startAtFrameBoundary = true,
      .bulkStartFrames = 4,
      .launchAtFrameStart = true,
      .ringResetTime = 700us,
      .statusFrames = 4,
      .completionFrames = 4,
      .fireAtSynchronisationPoint = true}},
};

// Only synchronised links have a synchronisation point to wait for.
std::vector<Slowness> SlowestOfSynchronisedLinks()
{
    std::vector<Slowness> slowest(std::begin(kSlowest), std::end(kSlowest));
    slowest.push_back({"FireAtSynchronisationPoint", {.fireAtSynchronisationPoint = true}});
    return slowest;
}

void PrintTo(const Slowness& slowness, std::ostream* out)
{
    *out << slowness.name;
}

using BoardAndSlowness = std::tuple<Generation, Slowness>;

std::string BoardAndSlownessName(const testing::TestParamInfo<BoardAndSlowness>& info)
{
    return GenerationName({std::get<Generation>(info.param), info.index}) + "_" + std::get<Slowness>(info.param).name;
}

// Two peripherals share link 0 and come on device 0 together; link 1 runs its lists on the rings.
class SlowHandshakes : public MachineTest, public testing::WithParamInterface<BoardAndSlowness> {
protected:
    SlowHandshakes()
        : MachineTest(
              {.generation = std::get<Generation>(GetParam()), .handshakes = std::get<Slowness>(GetParam()).handshakes})
    {
        machine.LinkKey(0).Set("DynamicFrameShape", 1);
        machine.LinkKey(1).Set("BRAEnable", 0).Set("RegCommandPriority", 1);
    }

    // Both numbered, each once, and each reachable at its number with its alerts delivered.
    void ExpectEveryPeripheralServed()
    {
        for (Codec* each : {&codec, &other, &ringed}) {
            SCOPED_TRACE(testing::Message() << "the peripheral " << each - &codec << " of link " << +each->Link());
            ASSERT_TRUE(each->HasDriver());
            EXPECT_NE(each->Hardware().DeviceNumber(), 0U);
            EXPECT_EQ(each->Hardware().DeviceNumber(), each->Number());
            ExpectAlertIsDelivered(*each);
        }
        EXPECT_NE(codec.Number(), other.Number());
    }

    // Nothing that went before counts, so a stream that has fallen silent fails as well as a broken one.
    testing::AssertionResult Flows(const Audio& audio, host::Duration time = 20ms)
    {
        return FlowsThrough(
            audio, [] {}, time);
    }

    // Judged from before the change, so that what the change itself breaks counts.
    testing::AssertionResult FlowsThrough(const Audio& audio, const std::function<void()>& change,
                                          host::Duration time = 6ms)
    {
        codec.Hardware().ForgetHeard();
        other.Hardware().ForgetHeard();
        audio.Stream().ForgetRecorded();
        change();
        machine.RunFor(time);
        return IsIntact(audio, 256);
    }

    void ExpectRoundTrip(Codec& target, size_t bytes, uint32_t seed)
    {
        const std::vector<uint8_t> data = Noise(bytes, seed);
        std::vector<uint8_t> back(bytes);
        ASSERT_OK(target.Driver().WriteMemory(kMemory, data));
        EXPECT_TRUE(target.Hardware().Peek(kMemory, bytes) == data) << "the write of " << bytes << " bytes";
        ASSERT_OK(target.Driver().ReadMemory(kMemory, back));
        EXPECT_TRUE(back == data) << "the read of " << bytes << " bytes";
    }

    Codec& codec = machine.AddCodec(0);
    Codec& other = machine.AddCodec(0);
    Codec& ringed = machine.AddCodec(1);
};
INSTANTIATE_TEST_SUITE_P(, SlowHandshakes,
                         testing::Combine(testing::ValuesIn(sim::kGenerations), testing::ValuesIn(kSlowest)),
                         BoardAndSlownessName);

// Links 0 and 1 each had one reset, which ran its whole time, and no other link had any. The board cannot tell what
// the driver made of a reset, so its report is judged too: a whole reset reported as failed is a wrong verdict.
TEST_P(SlowHandshakes, TheFirstStartResetsEveryLinkAndServesEveryPeripheral)
{
    const Messages messages(machine);
    ASSERT_OK(BootAndHold());
    EXPECT_FALSE(messages.Contain("Failed to reset Soundwire Controller Bus"));
    for (unsigned index = 0; index < machine.board.LinkCount(); ++index) {
        SCOPED_TRACE(testing::Message() << "link " << index);
        const board::Link& link = machine.board.LinkAt(index);
        const unsigned resets = index < 2 ? 1 : 0;
        EXPECT_EQ(link.BusResets(), resets) << "begun, also one under way";
        ASSERT_EQ(link.BusResetLog().size(), resets);
        if (resets != 0) {
            const board::BusReset& reset = link.BusResetLog()[0];
            EXPECT_EQ(reset.ending, board::ResetEnding::Whole)
                << "cut short after " << (reset.ended - reset.began) / 1us << " us";
        }
    }
    ExpectEveryPeripheralServed();
}

// Each start and stop is a bank switch, which the port that plays on must not feel, nor a bulk transfer beside it.
TEST_P(SlowHandshakes, AStreamPlaysUnbrokenWhileOthersComeAndGo)
{
    ASSERT_OK(BootAndHold());
    Audio steady = Playback(codec);
    ASSERT_OK(steady.Run());
    EXPECT_TRUE(Flows(steady));

    for (const Format& format : {Format{}, Format{.channels = 8, .bits = 32}}) {
        SCOPED_TRACE(testing::Message() << +format.channels << " x " << +format.bits);
        Audio visitor = Capture(other, format);
        ASSERT_OK(visitor.Run());
        EXPECT_TRUE(Flows(visitor, 10ms));
        ASSERT_OK(visitor.Close());
        EXPECT_TRUE(Flows(steady));
    }

    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(other, 3000, 2));
    EXPECT_TRUE(Flows(steady));
}

// Where the clock can scale, visitors of the longer words raise it and their leaving lowers it again, each time with
// a new frame shape: the bank that a switch leaves stays live until the switch takes hold, so nothing may be staged
// in it before.
TEST_P(SlowHandshakes, AStreamPlaysUnbrokenWhileTheClockAndTheFrameFollowOthers)
{
    constexpr Format kLongWords{.bits = 32};
    machine.LinkKey(0).Set("ClockScales", 0x3);
    ASSERT_OK(BootAndHold());
    Audio steady(machine, DmaDirection_Transmit, {.bits = 32, .flags = kStreamSplitDma},
                 {{&codec, 1, 1}, {&other, 1, 1}}, 0);
    ASSERT_OK(steady.Run());

    // Three more of them make the clock rise.
    std::vector<Audio> visitors;
    for (const auto& [visitor, port] : {std::pair{&codec, 2}, {&other, 2}, {&codec, 4}}) {
        visitors.push_back(Capture(*visitor, kLongWords, static_cast<uint8_t>(visitors.size() + 1), port));
        ASSERT_OK(visitors.back().Run());
    }
    EXPECT_TRUE(Flows(steady, 10ms));

    // The last leaves and comes back at every moment of a frame, so that some switch is answered well before the
    // frame boundary at which it takes hold.
    Audio& last = visitors.back();
    for (auto moment = 0us; moment < 200us; moment += 11us) {
        SCOPED_TRACE(testing::Message() << "at " << moment.count() << " us");
        machine.RunFor(moment);
        EXPECT_TRUE(FlowsThrough(steady, [&] { ASSERT_OK(last.Close()); })) << "as the clock fell";
        machine.RunFor(moment);
        EXPECT_TRUE(FlowsThrough(steady, [&] { ASSERT_OK(last.Run()); })) << "as the clock rose";
    }
}

// A transfer starts a frame or more after the switch that asks for it, and is judged once it has ended.
TEST_P(SlowHandshakes, BulkTransfersMoveEveryByteAndFollowOneAnother)
{
    ASSERT_OK(BootAndHold());
    for (const size_t bytes : {40, 1000, 5000}) {
        Link(0).ClearLogs();
        ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(codec, bytes, static_cast<uint32_t>(bytes)));
        EXPECT_EQ(Link(0).BulkTransfers().size(), 2U) << bytes << " bytes";
    }
}

// Each list resets the rings that the last one left.
TEST_P(SlowHandshakes, ListsOnTheRingsFollowOneAnother)
{
    ASSERT_OK(BootAndHold());
    for (const size_t entries : {51, 256, 300}) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        const std::vector<uint8_t> bytes = Noise(entries, static_cast<uint32_t>(entries));
        std::vector<KELT_REGISTER_ENTRY> writes = ListOf(kRegisters, bytes);
        ASSERT_OK(ringed.Driver().WriteRegisters(writes));
        EXPECT_TRUE(ringed.Hardware().Peek(kRegisters, entries) == bytes) << "the writes";

        std::vector<KELT_REGISTER_ENTRY> reads = ListOf(kRegisters, entries);
        ASSERT_OK(ringed.Driver().ReadRegisters(reads));
        EXPECT_TRUE(ValuesOf(reads) == bytes) << "the reads";
    }
}

// Each power-up after a power-down starts the links afresh: enabled, reset and enumerated again.
TEST_P(SlowHandshakes, APowerDownAndItsWakeLeaveEveryPeripheralServed)
{
    for (unsigned link = 0; link < machine.board.LinkCount(); ++link) {
        machine.LinkKey(link).Set("PowerMode", 2).Set("WakeUpEnable", 1);
    }
    Audio stream = Playback(codec);
    ASSERT_OK(machine.Boot());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_TRUE(machine.WaitForIdle());
        ASSERT_OK(machine.controller.HoldInD0());
        host::Settle();
        ExpectEveryPeripheralServed();
        machine.controller.ReleaseFromD0();
    }

    ASSERT_OK(machine.controller.HoldInD0());
    host::Settle();
    ASSERT_OK(stream.Run());
    EXPECT_TRUE(Flows(stream));
    ASSERT_OK(stream.Close());
}

// A peripheral that comes while the link runs is numbered, once, from what the manager's own PINGs tell.
TEST_P(SlowHandshakes, ALatecomerAndAReturningPeripheralAreNumberedOnce)
{
    other.Hardware().Unplug();
    ASSERT_OK(BootAndHold());
    other.Hardware().Plug();
    machine.RunFor(20ms);
    const unsigned first = codec.Number();

    codec.Hardware().Unplug();
    machine.RunFor(5ms);
    codec.Hardware().Plug();
    machine.RunFor(20ms);
    ExpectEveryPeripheralServed();
    EXPECT_EQ(codec.Number(), first);
}

// Until a transfer starts, its count still holds what the last one moved. The stream that waits here has staged a
// smaller frame than the first transfer's, which the second one's switch brings in: in its shorter frames the
// driver's last command after the switch can end, and the driver begin to look, before the transfer starts at the
// boundary after. The pause puts the switch where that happens.
class BulkFromTheNextFrameBoundary : public MachineTest, public testing::WithParamInterface<Generation> {
protected:
    BulkFromTheNextFrameBoundary()
        : MachineTest({.generation = GetParam(), .handshakes = {.startAtFrameBoundary = true}})
    {
        machine.LinkKey(0).Set("DynamicFrameShape", 1);
    }

    Codec& codec = machine.AddCodec(0);
    Codec& other = machine.AddCodec(0);
};
ON_EVERY_BOARD(BulkFromTheNextFrameBoundary);

TEST_P(BulkFromTheNextFrameBoundary, ATransferAfterOneOfAnotherSizeIsJudgedByItsOwnCount)
{
    ASSERT_OK(BootAndHold());
    ASSERT_OK(codec.Driver().WriteMemory(kMemory, Noise(527, 1)));
    Audio waiting = Playback(other);
    ASSERT_OK(waiting.Allocate());
    ASSERT_OK(waiting.PreparePorts());
    machine.RunFor(120us);

    Link(0).ClearLogs();
    const std::vector<uint8_t> data = Noise(852, 2);
    EXPECT_OK(codec.Driver().WriteMemory(kMemory, data));
    EXPECT_TRUE(codec.Hardware().Peek(kMemory, data.size()) == data);
    ASSERT_EQ(Link(0).BulkTransfers().size(), 1U);
    EXPECT_EQ(Link(0).BulkTransfers().front().bytesMoved, 852U);
    EXPECT_FALSE(Link(0).BulkTransfers().front().error);
    ASSERT_OK(waiting.Close());
}

// A switch takes hold at the frame boundary after its answer, so a peripheral that attaches in between never sees
// it. The frame keeps its shape here, so the end of a stream is the one switch, and nothing else puts the peripheral
// in the link's bank before its own stream starts.
class ABankSwitchInFlight : public MachineTest, public testing::WithParamInterface<Generation> {
protected:
    ABankSwitchInFlight() : MachineTest({.generation = GetParam(), .handshakes = {.startAtFrameBoundary = true}}) {}

    // Looked for at every microsecond, since the switch can take hold within a few of its answer.
    void PlugAtTheNextSwitch(Codec& returning)
    {
        const size_t before = Link(0).Commands().size();
        m_look = [this, before, &returning] {
            const std::vector<board::Command>& commands = Link(0).Commands();
            const bool answered =
                std::any_of(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end(),
                            [](const board::Command& command) {
                                return command.device == 15 && (command.address == 0x60 || command.address == 0x70);
                            });
            if (answered) {
                returning.Hardware().Plug();
            } else {
                m_plugger.StartAt(host::Now() + 1us);
            }
        };
        m_plugger.StartAt(host::Now());
    }

    Codec& codec = machine.AddCodec(0);
    Codec& other = machine.AddCodec(0);

private:
    std::function<void()> m_look;
    host::Timer m_plugger{[this] { m_look(); }};
};
ON_EVERY_BOARD(ABankSwitchInFlight);

TEST_P(ABankSwitchInFlight, APeripheralThatAttachesAsItIsAnsweredIsNumberedInTheLinksBankAndPlays)
{
    ASSERT_OK(BootAndHold());
    Audio leaving = Playback(codec);
    ASSERT_OK(leaving.Run());
    other.Hardware().Unplug();
    machine.RunFor(5ms);

    PlugAtTheNextSwitch(other);
    ASSERT_OK(leaving.Close());
    ASSERT_TRUE(other.Hardware().IsPlugged()) << "no bank switch was answered";
    ASSERT_TRUE(host::WaitUntil([&] { return other.HasDriver() && other.Hardware().DeviceNumber() != 0; }, 50ms));
    host::Settle();
    EXPECT_EQ(other.Hardware().Bank(), Link(0).Bank()) << "the returning peripheral's bank, once numbered";

    Audio visitor = Capture(other);
    ASSERT_OK(visitor.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(visitor, 256));
    ASSERT_OK(visitor.Close());
}

// Oak's links 0 and 2 synchronised, with the master's completion event and with each link's own.
class SlowSynchronisedLinks : public MachineTest, public testing::WithParamInterface<std::tuple<Slowness, bool>> {
protected:
    SlowSynchronisedLinks()
        : MachineTest({.generation = Generation::Oak, .handshakes = std::get<Slowness>(GetParam()).handshakes}),
          messages(machine)
    {
        machine.system.DriverKey().Set("GSyncMasterIntrEnable", std::get<bool>(GetParam()));
        machine.Synchronise(0x5, 2);
    }

    Codec& first = machine.AddCodec(0);
    Codec& second = machine.AddCodec(2);
    Messages messages;
};
INSTANTIATE_TEST_SUITE_P(, SlowSynchronisedLinks,
                         testing::Combine(testing::ValuesIn(SlowestOfSynchronisedLinks()), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<Slowness>(info.param).name) +
                                    (std::get<bool>(info.param) ? "_MasterEvent" : "_LinkEvents");
                         });

// Each start, bank switch and power-down of the pair is synchronised, and waits for its completion.
TEST_P(SlowSynchronisedLinks, AStreamOverBothPlaysAfterEachPowerDownWithoutAWaitRunningOut)
{
    ASSERT_OK(machine.Boot());
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        ASSERT_OK(machine.controller.HoldInD0());
        host::Settle();
        ExpectAlertIsDelivered(first);
        ExpectAlertIsDelivered(second);

        first.Hardware().ForgetHeard();
        second.Hardware().ForgetHeard();
        Audio audio{machine, DmaDirection_Transmit, {}, {{&first, kSinkPort}, {&second, kSinkPort}}};
        ASSERT_OK(audio.Run());
        machine.RunFor(20ms);
        EXPECT_TRUE(IsIntact(audio, 800));
        ASSERT_OK(audio.Close());

        machine.controller.ReleaseFromD0();
        ASSERT_TRUE(machine.WaitForIdle());
        EXPECT_FALSE(Link(0).IsEnabled());
        EXPECT_FALSE(Link(2).IsEnabled());
    }
    EXPECT_EQ(messages.Count("KeWaitForSingleObject is failed"), 0U);
    EXPECT_FALSE(messages.Contain("THIS IS NOT GOOD"));
    EXPECT_FALSE(messages.Contain("has not taken hold"));
}

} // namespace
