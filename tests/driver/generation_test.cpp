// What tells the generations apart, judged by the board's registers, and hardware that is stuck.
#include <algorithm>

#include "fixture.h"

using board::Stuck;

namespace {

// Boots simulated Birch, Cedar, Maple and Oak machines and compares registers, trace messages and
// statuses with what is expected of each, then repeats the exercise with hardware that is stuck or
// reports errors. The table tests build a fresh Bench for each row, because one row's boot must
// not colour the next. The suites after them get one machine from their fixture, break one part of
// it, time or judge the call that meets the fault, and often mend the part to show that the driver
// has recovered. When a fault is set matters: the same stuck part hits a different step before the
// boot than after it.
constexpr uint32_t kClockSelect = 0x1241030;
constexpr uint32_t kCedarClockSelect = 0x1241050;
constexpr uint32_t kPmeEnable = 0x1241400;
constexpr uint32_t kDeviceState = 0x1241430;
constexpr uint32_t kSchmitt = 0x1241450;
constexpr uint32_t kKeepers = 0x1241454;
constexpr uint32_t kWakeEnable = 0x1241458;
constexpr uint32_t kLink1WakeEnable = 0x1241460;
constexpr uint32_t kOutputDisables = 0x1241468;
constexpr uint32_t kInterruptControl1 = 0x1241A08;

// A machine for one row of a table, with every link enabled in the firmware.
struct Bench {
    explicit Bench(const board::Config& config) : machine(config), messages(machine)
    {
        // Done before the test boots the machine, so that the pin configuration alone decides
        // which links come up.
        for (unsigned link = 0; link < machine.board.LinkCount(); ++link) {
            machine.EnableLink(link);
        }
    }

    uint32_t Peek(uint32_t address) const { return machine.board.Peek(address); }

    // Declared before messages, which is built on this machine's trace and has to detach from it
    // before the machine is destroyed.
    sim::Machine machine;
    Messages messages;
};

board::Config Birch(uint32_t pins)
{
    return {.generation = Generation::Birch, .pinConfig = pins};
}

board::Config Cedar(uint32_t pins)
{
    return {.generation = Generation::Cedar, .pinConfig = pins};
}

board::Config Maple(uint32_t pins)
{
    return {.generation = Generation::Maple, .pinConfig = pins};
}

board::Config Oak1(uint32_t pins)
{
    // The revision is what separates this from Oak4; the generation is the same.
    return {.generation = Generation::Oak, .revision = 0x40, .pinConfig = pins};
}

board::Config Oak4(uint32_t pins)
{
    return {.generation = Generation::Oak, .revision = 0x43, .pinConfig = pins};
}

// Leaves out the revision, so rows of Oak1 and Oak4 differ in the trace by their pins alone. Pins
// that are not set print as 0.
std::string Describe(const board::Config& config)
{
    return board::Name(config.generation) + std::string(", pins ") + std::to_string(config.pinConfig.value_or(0));
}

// Looks at each machine three times: awake after the boot, idle, and held awake again. The pads
// must carry the row's values while awake and be released when idle.
TEST(Generations, ThePinConfigurationSelectsLinksLanesAndPads)
{
    // The lanes are listed by link, with 0 for a link that is not selected: {4, 1} is four lanes
    // on link 0 and one on link 1, and {1, 0, 0, 2} selects links 0 and 3 of four.
    const struct {
        board::Config config;
        std::vector<unsigned> lanes;
        uint32_t keepers;
        uint32_t drivers;
    } cases[] = {
        {Birch(2), {1, 0}, 0x01, 0x60},        {Birch(7), {4, 0}, 0x0F, 0x7A},
        {Birch(13), {4, 1}, 0x1F, 0x7F},       {Cedar(12), {1, 0}, 0x01, 0x60},
        {Cedar(3), {4, 1}, 0x1F, 0x7F},        {Maple(6), {1, 0}, 0x01, 0x60},
        {Maple(14), {4, 1}, 0x1F, 0x7F},       {Maple(19), {3, 2}, 0x1F, 0x7F},
        {Oak1(1), {3, 0, 1, 1}, 0x1F, 0xFF},   {Oak1(14), {1, 0, 0, 0}, 0x01, 0x03},
        {Oak1(21), {1, 0, 0, 2}, 0x15, 0xCB},  {Oak1(27), {0, 0, 4, 0}, 0x1B, 0xB6},
        {Oak4(9), {4, 1, 0, 0}, 0x1F, 0x7F},   {Oak4(18), {0, 0, 2, 1}, 0x13, 0x67},
        {Oak4(29), {2, 1, 1, 1}, 0x1B, 0x1FF}, {Oak4(35), {2, 0, 1, 0}, 0x0B, 0x1F0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(Describe(row.config));
        Bench bench(row.config);
        ASSERT_OK(bench.machine.Boot());

        for (unsigned link = 0; link < row.lanes.size(); ++link) {
            // The space at the end closes the number, so that 1 lane does not match a longer
            // number that starts with 1. For a link without lanes the text must be absent, and the
            // clock check below shows that the link is really off.
            const std::string selected =
                "[BIOS]SW" + std::to_string(link) + " is Enabled with " + std::to_string(row.lanes[link]) + " ";
            EXPECT_EQ(bench.messages.Contain(selected), row.lanes[link] != 0) << selected;
            EXPECT_EQ(bench.machine.board.LinkAt(link).IsClockRunning(), row.lanes[link] != 0) << "link " << link;
        }
        EXPECT_EQ(bench.Peek(kKeepers), row.keepers);
        EXPECT_EQ(bench.Peek(kSchmitt), row.drivers);

        ASSERT_TRUE(bench.machine.WaitForIdle());
        EXPECT_EQ(bench.Peek(kKeepers), 0U);
        EXPECT_EQ(bench.Peek(kSchmitt), 0U);

        // Birch has no such register, and its board would fail the run for an access.
        if (row.config.generation != Generation::Birch) {
            // Read while still idle, then compared with the value after the power-up. The
            // expression keeps the bits that were set when idle and are clear now, and these must
            // be exactly the row's drivers. With drivers of 0x60, bits 0x20 and 0x40 have to drop;
            // a bit that stays set in both readings does not count.
            const uint32_t disabled = bench.Peek(kOutputDisables);
            ASSERT_OK(bench.machine.controller.HoldInD0());
            EXPECT_EQ(disabled & ~bench.Peek(kOutputDisables), row.drivers);
        }
    }
}

TEST(Generations, AnUnlistedPinConfigurationSelectsNoLink)
{
    const std::pair<board::Config, const char*> cases[] = {
        {Birch(16), "No SoundWire Controller is Enabled"},
        {Cedar(16), "PinConfig Doesnt support SoundWire"},
        {Maple(15), "No SoundWire Controller is Enabled"},
        {Oak1(23), "[BIOS]SW3 is Disabled"},
        {Oak4(0x106), "[BIOS]SW3 is Disabled"},
    };
    for (const auto& [config, message] : cases) {
        SCOPED_TRACE(Describe(config));
        Bench bench(config);
        // The status is not judged here. What counts is the message, that no link is announced as
        // enabled, and that link 0 never saw a bus reset.
        bench.machine.Boot();

        EXPECT_TRUE(bench.messages.Contain(message));
        EXPECT_EQ(bench.messages.Count("is Enabled with"), 0U);
        EXPECT_EQ(bench.machine.board.LinkAt(0).BusResets(), 0U);
    }
}

TEST(Generations, ALaneWithoutAPadLeavesOaksPadsAloneAndTheLinkWorking)
{
    Bench bench(Oak1(12));
    Codec& codec = bench.machine.AddCodec(0);
    ASSERT_OK(bench.machine.Boot());

    EXPECT_TRUE(
        bench.messages.Contain("Invalid Keepers Pad Configuration for SdW Controller:0, PinConfig:12, Multilane:1"));
    // Read before the machine idles, so 0 means that the pads were not set up, not that an idle
    // released them as in the pin configuration test.
    EXPECT_EQ(bench.Peek(kKeepers), 0U);
    EXPECT_EQ(bench.Peek(kSchmitt), 0U);

    // The write comes after an idle, so the link has to come back from its power-down as well as
    // having started once.
    ASSERT_TRUE(bench.machine.WaitForIdle());
    EXPECT_OK(codec.Driver().WriteRegister(0x2000, 1));
}

TEST(Generations, EachSelectsItsClockFamilyInItsOwnWay)
{
    // Where running differs from configured, the driver is expected to reject the value and fall
    // back: 6,144,000 on Birch and 4,000,000 on Maple both end at 12,000,000. A selectRegister of
    // 0 means that there is none to check. Cedar's is read 0xC00 above its constant, as the test
    // sets up link 1.
    const struct {
        board::Config config;
        uint32_t configured;
        uint32_t running;
        uint32_t selectRegister;
        uint32_t select;
    } cases[] = {
        {Birch(3), 6'000'000, 6'000'000, 0, 0},
        {Birch(3), 6'144'000, 12'000'000, 0, 0},
        {Cedar(3), 24'576'000, 24'576'000, kCedarClockSelect + 0xC00, 1},
        {Cedar(3), 3'000'000, 3'000'000, kCedarClockSelect + 0xC00, 0},
        {Maple(3), 3'072'000, 3'072'000, kClockSelect, 1},
        {Maple(3), 4'000'000, 12'000'000, kClockSelect, 0},
        {Oak4(9), 6'144'000, 6'144'000, kClockSelect, 0x2},
        {Oak4(9), 24'000'000, 24'000'000, kClockSelect, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(Describe(row.config) + " at " + std::to_string(row.configured));
        Bench bench(row.config);
        bench.machine.LinkKey(1).Set("MaxClockFreq", row.configured);
        ASSERT_OK(bench.machine.Boot());

        EXPECT_EQ(bench.machine.board.LinkAt(1).BusClock(), row.running);
        // The complaint is tied to the fallback in both directions, so an accepted value that is
        // complained about fails as well.
        EXPECT_EQ(bench.messages.Contain("[SW1]Invalid Clock value"), row.running != row.configured);
        // Birch has to announce its clock, Cedar and Maple must not, and Oak is not judged on
        // this.
        if (row.config.generation != Generation::Oak) {
            EXPECT_EQ(bench.messages.Contain("[SW1]Controller BusClock is set to"),
                      row.config.generation == Generation::Birch);
        }
        if (row.selectRegister != 0) {
            EXPECT_EQ(bench.Peek(row.selectRegister), row.select);
        }
    }
}

TEST(Generations, OakStartsAtTheLowestClockThatItsScalesAllow)
{
    // With scales of 0xF, 24,576,000 comes down by 8 to 3,072,000; with 0x3, 24,000,000 comes down
    // by 2 to 12,000,000. A maximum of 3,000,000 stays where it is without complaint. The last
    // three rows are reported as invalid and run at 3,000,000, or at 3,072,000 where the maximum
    // is 12,288,000, which keeps them in the family of their maximum.
    const struct {
        uint32_t maximum;
        uint32_t scales;
        uint32_t lowest;
        bool invalid;
    } cases[] = {
        {24'576'000, 0xF, 3'072'000, false},       {24'000'000, 0x3, 12'000'000, false},
        {3'000'000, 0xF, 3'000'000, false},        {12'000'000, 0x8, 3'000'000, true},
        {12'288'000, 0x80000000, 3'072'000, true}, {24'000'000, 0xFFFFFFFF, 3'000'000, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.maximum) + " with scales " + std::to_string(row.scales));
        Bench bench(Oak4(6));
        bench.machine.LinkKey(0).Set("MaxClockFreq", row.maximum).Set("ClockScales", row.scales);
        ASSERT_OK(bench.machine.Boot());

        EXPECT_EQ(bench.machine.board.LinkAt(0).BusClock(), row.lowest);
        EXPECT_EQ(bench.messages.Contain("MinClockFreq is invalid"), row.invalid);
    }
}

TEST(Generations, DeviceStateAndWakeAreArmedWhereTheHardwareHasThem)
{
    // Link 1 alone is to wake the device.
    const struct {
        board::Config config;
        uint32_t deviceState;
        uint32_t wakeRegister;
        uint32_t wake;
        uint32_t wakeInterrupt;
    } cases[] = {
        {Birch(3), 0x0, kLink1WakeEnable, 0x1, 0},
        {Cedar(3), 0x0, kLink1WakeEnable, 0x1, 0},
        {Maple(3), 0xF, kLink1WakeEnable, 0x1, 0x800000},
        {Oak4(25), 0xFF, kWakeEnable, 0x2, 0x800000},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(Describe(row.config));
        Bench bench(row.config);
        Codec& codec = bench.machine.AddCodec(1);
        bench.machine.LinkKey(1).Set("PowerMode", 1).Set("WakeUpEnable", 1);
        // Switched on before the boot, so that the writes of the boot and of the power-down are in
        // the log.
        bench.machine.board.LogRegisterWrites();
        ASSERT_OK(bench.machine.Boot());
        ASSERT_TRUE(bench.machine.WaitForIdle());

        // Walks the whole log at each call, so a later call sees newer writes. An address that was
        // never written gives 0, so an expected 0 covers both no write and a last write of 0.
        const auto lastWrite = [&](uint32_t address) {
            uint32_t value = 0;
            for (const board::RegisterWrite& write : bench.machine.board.RegisterWrites()) {
                value = write.address == address ? write.value : value;
            }
            return value;
        };
        EXPECT_EQ(lastWrite(kDeviceState), row.deviceState);
        EXPECT_EQ(lastWrite(kPmeEnable), row.config.generation == Generation::Maple ? 1U : 0U);
        EXPECT_EQ(bench.Peek(row.wakeRegister), row.wake);
        EXPECT_EQ(bench.Peek(kInterruptControl1), row.wakeInterrupt);

        // The peripheral alerts while the device idles. The wake must then be reported, and what
        // was armed for it taken back.
        codec.Hardware().RaiseInterrupt();
        bench.machine.RunFor(5ms);
        EXPECT_TRUE(bench.messages.Contain("[SW1]Wake Interrupt received"));
        EXPECT_EQ(lastWrite(kDeviceState), 0U);
        EXPECT_EQ(bench.Peek(row.wakeRegister), 0U);
        // Masked to the wake bit, as other bits of this register may be set once the device is
        // awake.
        EXPECT_EQ(bench.Peek(kInterruptControl1) & 0x800000, 0U);
    }
}

TEST(Generations, Link1HasAsManyDmaChannelsAsItsHardware)
{
    board::Config oak = Oak4(25);
    oak.transmitChannels = 4;
    // The ids of the transmit channels that should be running on link 1. Their number is also how
    // many streams must succeed.
    const std::pair<board::Config, std::vector<unsigned>> cases[] = {
        {Birch(3), {2}},
        {Cedar(3), {2}},
        {Maple(3), {1, 2, 3}},
        {oak, {0, 1, 2, 3}},
    };
    for (const auto& [config, channels] : cases) {
        SCOPED_TRACE(Describe(config));
        Bench bench(config);
        board::PeripheralConfig peripheral;
        // Five ports, because Oak's four channels take four streams and one more has to be
        // refused.
        peripheral.sinkPorts = {1, 3, 5, 7, 9};
        Codec& codec = bench.machine.AddCodec(1, peripheral);
        ASSERT_OK(bench.machine.Boot());

        // A deque leaves its elements in place as it grows, so the running streams are not moved.
        std::deque<Audio> streams;
        // Goes one past the number of channels on purpose. With Birch's single channel, endpoint 0
        // must run and endpoint 1 must fail.
        for (uint8_t endpoint = 0; endpoint <= channels.size(); ++endpoint) {
            const sim::Route route{&codec, static_cast<uint8_t>(peripheral.sinkPorts[endpoint])};
            streams.emplace_back(bench.machine, DmaDirection_Transmit, callers::Format{}, std::vector{route}, endpoint);
            EXPECT_EQ(NT_SUCCESS(streams.back().Run()), endpoint < channels.size());
        }
        // The refused stream goes first, as the check below expects samples from each one that is
        // left.
        streams.pop_back();
        bench.machine.RunFor(5ms);

        std::vector<unsigned> running;
        for (const board::DmaChannel& channel : bench.machine.board.LinkAt(1).DmaChannels()) {
            if (channel.running) {
                running.push_back(channel.id);
            }
        }
        // Which stream got which channel does not matter, so the order is left open.
        EXPECT_THAT(running, testing::UnorderedElementsAreArray(channels));
        for (const Audio& audio : streams) {
            EXPECT_TRUE(IsIntact(audio, 200));
        }
    }
}

// A stream whose second port goes to a sub-descriptor of the first one's channel.
Audio SplitPlayback(sim::Machine& machine)
{
    // Needs two codecs on the machine, which BootForSubDescriptors adds.
    return {machine,
            DmaDirection_Transmit,
            {.flags = kStreamSplitDma},
            {{&machine.Codecs()[0], kSinkPort, 1}, {&machine.Codecs()[1], kSinkPort, 1}}};
}

void BootForSubDescriptors(sim::Machine& machine)
{
    // The name ends in a space, which is part of it: without the space this would set a different
    // value. It is set before the boot, like the codecs.
    machine.system.DriverKey().Set("EnableSplitDma ", 1);
    machine.AddCodec(0);
    machine.AddCodec(0);
    ASSERT_OK(machine.Boot());
    ASSERT_OK(machine.controller.HoldInD0());
}

// A suite of its own, since EveryBoard is already instantiated for all of sim::kGenerations and
// these tests are for Birch, Cedar and Maple.
class TwoLinkBoard : public EveryBoard {};
ON_TWO_LINK_BOARDS(TwoLinkBoard);

TEST_P(TwoLinkBoard, TheTraceNamesRingAndErrorRegistersInTheGenerationsOwnWay)
{
    // Maple's trace has to show these registers by an expression that still contains
    // GetControllerId(), the other two by a plain name. The 0x4 raised below comes back as
    // 00000004.
    const bool maple = GetParam() == Generation::Maple;
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Messages messages(machine);

    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());
    Link().RaiseError(0x4);
    machine.RunFor(1ms);

    EXPECT_TRUE(messages.Contain(maple ? "_TX_FIFOSIZE + (GetControllerId() * 0xE00) = 00000100 W:00000100"
                                       : "_TX_FIFOSIZE = 00000100 W:00000100"));
    EXPECT_TRUE(messages.Contain(maple ? "[SW0]mmORUSWI2SERRORREASON[GetControllerId()] = 00000004"
                                       : "[SW0]mmORU_SW_I2S_ERROR_REASON = 00000004"));
}

TEST_P(TwoLinkBoard, ASubDescriptorIsRefusedAndLeavesItsChannelsPortAlone)
{
    BootForSubDescriptors(machine);
    Messages messages(machine);

    EXPECT_STATUS(SplitPlayback(machine).Allocate(), STATUS_UNSUCCESSFUL);
    // The one write belongs to the first port. A second would mean that the refused sub-descriptor
    // had touched the register too.
    EXPECT_EQ(messages.Count("[SW0]mmORU_SW_Audio_TX_Hctrl_DP0 = "), 1U);
}

TEST_F(Oak, ASubDescriptorHasItsOwnPartOfThePortAndIsDisabledWithItsChannel)
{
    BootForSubDescriptors(machine);
    Messages messages(machine);
    // The parts lie 0x30 apart and the banks 0x18 apart, so part 1 in bank 1 is at 0x12452D8. The
    // bank is asked for at each call, so the reading follows a bank switch.
    const auto liveChannels = [&](uint32_t part) {
        return machine.board.Peek(0x1245290 + 0x30 * part + 0x18 * Link().Bank());
    };

    Audio audio = SplitPlayback(machine);
    ASSERT_OK(audio.Run());
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(audio, 200));
    EXPECT_EQ(liveChannels(0), 1U);
    EXPECT_EQ(liveChannels(1), 1U);
    EXPECT_TRUE(messages.Contain("[SW0]mmORU_SW0_TX_DP0_1_Hctrl_Bank1 = "));

    // Taken down step by step, with the channel disabled last. Both parts must then read 0, though
    // nothing here disables the second one separately.
    ASSERT_OK(audio.Stream().Stop());
    ASSERT_OK(audio.StopPorts());
    ASSERT_OK(audio.Stream().Disable());
    EXPECT_EQ(liveChannels(0), 0U);
    EXPECT_EQ(liveChannels(1), 0U);
}

// Each wait ends within its bound, and not long before it.
class StuckHardware : public EveryBoard {
protected:
    // Adds the codec and starts collecting before the boot, which each test does itself, so faults
    // can be set ahead of it and its messages are caught.
    StuckHardware() : codec(machine.AddCodec(0)), messages(machine) {}

    bool IsOak() const { return GetParam() == Generation::Oak; }

    // Drops what the step returns, so a status has to be checked inside the step.
    template <typename Step>
    static host::Duration Timed(Step step)
    {
        const host::Duration start = host::Now();
        step();
        return host::Now() - start;
    }

    // Both bounds are inclusive.
    static auto Within(host::Duration least, host::Duration most)
    {
        return testing::AllOf(testing::Ge(least), testing::Le(most));
    }

    Codec& codec;
    Messages messages;
};
ON_EVERY_BOARD(StuckHardware);

TEST_P(StuckHardware, ALinkThatNeverReadsAsEnabledIsReported)
{
    Link().SetStuck(Stuck::EnableStatus);
    // The least time is two waits of 2100us, one for each report counted below. The boot still
    // succeeds: the failure is reported, not returned.
    EXPECT_THAT(Timed([&] { EXPECT_OK(machine.Boot()); }), Within(4200us, 20ms));

    // Once for the bus reset, and once for the start.
    EXPECT_EQ(messages.Count("[SW0]Failed to Enable Controller"), 2U);
}

TEST_P(StuckHardware, ABusResetThatNeverEndsIsWithdrawnAndTheLinkStarts)
{
    Link().SetStuck(Stuck::BusReset);
    EXPECT_THAT(Timed([&] { EXPECT_OK(machine.Boot()); }), Within(100ms, 120ms));

    EXPECT_TRUE(messages.Contain(IsOak() ? "[SW0]BusReset Timeout happened" : "[SW0]Timeout happened"));
    EXPECT_TRUE(messages.Contain("[SW0]Failed to reset Soundwire Controller Bus"));
    // Bit 0 must be clear although the hardware never finished, which shows that the driver took
    // its request back.
    EXPECT_EQ(machine.board.Peek(IsOak() ? 0x1245800 : 0x1243188) & 1, 0U);
    EXPECT_OK(codec.StartStatus());
}

TEST_P(StuckHardware, ALinkThatNeverReadsAsDisabledIsReported)
{
    // The boot comes before the faults. Set ahead of it, a stuck EnableStatus would hit the
    // enabling of the link instead.
    ASSERT_OK(machine.Boot());
    Link().SetStuck(Stuck::ClockStop);
    Link().SetStuck(Stuck::EnableStatus);
    EXPECT_THAT(Timed([&] { EXPECT_OK(machine.controller.SleepSystem()); }), Within(2100us, 5ms));

    EXPECT_TRUE(messages.Contain("[SW0]ClockStop is Failed"));
    EXPECT_TRUE(messages.Contain("[SW0]Failed to Disable Controller!!!"));
}

// A power-down whose disable has not shown in time keeps what the link's streams hold. The power-up finds the link
// disabled all the same and starts it afresh, so that a stream allocated across the power-down and one that comes
// after it both play.
TEST_P(StuckHardware, ALinkThatReadsAsDisabledLateStartsAfreshAtThePowerUp)
{
    machine.LinkKey(0).Set("PowerMode", 2).Set("DynamicFrameShape", 1);
    Codec& other = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    // On the second codec, so that the later stream can have the first one and both can play
    // together.
    Audio early = Playback(other, {.channels = 4, .bits = 24}, 2);
    ASSERT_OK(early.Allocate());

    // With its clock left running, every generation looks for the status of the disable.
    Link().SetStuck(Stuck::ClockStop);
    Link().SetStuck(Stuck::EnableStatus);
    machine.controller.ReleaseFromD0();
    ASSERT_TRUE(machine.WaitForIdle());
    ASSERT_TRUE(messages.Contain("[SW0]Failed to Disable Controller!!!"));
    // Mended while the controller is still powered down, and given 5ms, so the disable shows after
    // the driver has stopped waiting but before the power-up.
    Link().SetStuck(Stuck::EnableStatus, false);
    Link().SetStuck(Stuck::ClockStop, false);
    machine.RunFor(5ms);

    ASSERT_OK(machine.controller.HoldInD0());
    host::Settle();
    // The remaining steps are made by hand, because the allocation dates from before the
    // power-down and has to be used as it is.
    ASSERT_OK(early.PreparePorts());
    ASSERT_OK(early.StartPorts());
    ASSERT_OK(early.Stream().Enable());
    ASSERT_OK(early.Stream().Start());
    Audio later = Playback(codec);
    ASSERT_OK(later.Run());
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(early, 200));
    EXPECT_TRUE(IsIntact(later, 200));
}

TEST_P(StuckHardware, ALinkThatCannotBeDisabledAfterItsResetFailsTheStart)
{
    ASSERT_OK(BootAndHold());
    // Set while the link is enabled, so it goes on reading as enabled. The stop is expected to
    // succeed regardless, and the next start to fail. A link stuck the other way, as in the first
    // test of this suite, does not fail the boot.
    Link().SetStuck(Stuck::EnableStatus);
    ASSERT_OK(machine.Stop());
    EXPECT_STATUS(machine.controller.Start(), STATUS_UNSUCCESSFUL);
}

TEST_P(StuckHardware, AClockThatDoesNotResumeIsReported)
{
    machine.LinkKey(0).Set("PowerMode", 1);
    ASSERT_OK(machine.Boot());
    ASSERT_TRUE(machine.WaitForIdle());
    // Set once the machine is idle, so the power-up below is the first step to meet it. That call
    // is judged by its time, its message and the clock, not by its status.
    Link().SetStuck(Stuck::ClockResume);
    EXPECT_THAT(Timed([&] { machine.controller.HoldInD0(); }), Within(5100us, 7ms));

    EXPECT_TRUE(messages.Contain(IsOak() ? "[SW0]Failed to Resume Clock" : "[SW0]Failed to Resume Clk"));
    EXPECT_FALSE(Link().IsClockRunning());
}

TEST_P(StuckHardware, ACommandGivesUpAfterItsBudgetAndTheNextOneWorks)
{
    const bool countsFirstRead = GetParam() == Generation::Birch || GetParam() == Generation::Cedar;
    // A stuck ResponseValid still gives success, because the response has arrived by then and just
    // its clearing fails.
    const struct {
        Stuck part;
        NTSTATUS status;
        const char* message;
    } cases[] = {
        {Stuck::CommandBusy, STATUS_DEVICE_BUSY,
         countsFirstRead ? "Timeout Happened for ImmCmdSts busy bit.Command: 212000B10078 (2002)"
                         : "Timeout Happened for ImmCmdSts busy bit.Command: 212000B10078 (2001)"},
        {Stuck::CommandResponse, STATUS_DEVICE_BUSY, "Timeout happened for ImmCmdSts valid bit"},
        {Stuck::ResponseValid, STATUS_SUCCESS, "Timeout happened for ImmCmdSts clear valid bit"},
    };
    ASSERT_OK(BootAndHold());
    // A value other than 0, so that the read after the repair cannot pass on the 0 that value
    // starts with.
    codec.Hardware().Poke(0x2000, 0x5A);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        uint8_t value = 0;
        Link().SetStuck(row.part);
        EXPECT_THAT(Timed([&] { EXPECT_STATUS(codec.Driver().ReadRegister(0x2000, value), row.status); }),
                    Within(2000us, 2200us));
        EXPECT_EQ(messages.Count(row.message), 1U);

        Link().SetStuck(row.part, false);
        EXPECT_OK(codec.Driver().ReadRegister(0x2000, value));
        EXPECT_EQ(value, 0x5A);
    }
    EXPECT_TRUE(messages.Contain("[SW0]THIS IS NOT GOOD!!")) << "the response that could not be cleared";
}

TEST_P(StuckHardware, ARingThatDoesNotResetFailsTheBatchUnsent)
{
    const std::pair<Stuck, const char*> cases[] = {
        {Stuck::CommandRingReset, "[SW0]Failed to Reset CORB ReadPointer"},
        {Stuck::ResponseRingReset, "[SW0]Failed to Reset RIRB WritePointer"},
    };
    machine.LinkKey(0).Set("RegCommandPriority", 1);
    ASSERT_OK(BootAndHold());
    // Sixty entries that all name register 0x2000, with values of zero.
    std::vector<KELT_REGISTER_ENTRY> list(60, {0x2000});
    for (const auto& [part, message] : cases) {
        SCOPED_TRACE(message);
        // A good batch before each fault. In the second round it also shows that batches work
        // again after the first fault.
        ASSERT_OK(codec.Driver().ReadRegisters(list));
        // Taken after the good batch, so an unchanged count below proves that the failed one sent
        // no command.
        const uint64_t commands = Link().CommandCount();

        Link().SetStuck(part);
        EXPECT_THAT(Timed([&] { EXPECT_STATUS(codec.Driver().ReadRegisters(list), STATUS_UNSUCCESSFUL); }),
                    Within(2000ms, 2100ms));
        EXPECT_TRUE(messages.Contain(message));
        EXPECT_EQ(Link().CommandCount(), commands);
        Link().SetStuck(part, false);
    }
}

TEST_P(StuckHardware, APortThatDoesNotFollowItsEnableFailsStartAndStop)
{
    ASSERT_OK(BootAndHold());
    Audio audio = Playback(codec);
    // Brought up by hand rather than by Run, so that the fault can be set between the enable and
    // the start.
    ASSERT_OK(audio.Allocate());
    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());
    ASSERT_OK(audio.Stream().Enable());

    Link().SetStuck(Stuck::PortEnableStatus);
    EXPECT_THAT(Timed([&] { EXPECT_STATUS(audio.Stream().Start(), STATUS_UNSUCCESSFUL); }), Within(2100us, 2500us));
    EXPECT_TRUE(messages.Contain("[SW0]Failed to Start Buffer. DescID "));

    // The failed start gave its enable back, and left the port stopped: enabled again, it waits for a start.
    Link().SetStuck(Stuck::PortEnableStatus, false);
    ASSERT_OK(audio.Stream().Enable());
    // Time for a start left over from the failed attempt to show itself. No channel may be running
    // until Start is called again.
    machine.RunFor(2ms);
    EXPECT_TRUE(std::ranges::none_of(Link().DmaChannels(), &board::DmaChannel::running));
    ASSERT_OK(audio.Stream().Start());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
    Link().SetStuck(Stuck::PortEnableStatus);
    EXPECT_THAT(Timed([&] { EXPECT_STATUS(audio.Stream().Stop(), STATUS_UNSUCCESSFUL); }), Within(2100us, 2500us));
    EXPECT_TRUE(messages.Contain("[SW0]Failed to Stop Buffer"));
    Link().SetStuck(Stuck::PortEnableStatus, false);
}

TEST_P(StuckHardware, ABulkTransferThatNeverEndsTimesOutAndIsUndone)
{
    ASSERT_OK(BootAndHold());
    // Noise, so that a missing, repeated or shifted part would show when the memory is compared at
    // the end.
    const std::vector<uint8_t> bytes = Noise(16384);
    const unsigned bank = Link().Bank();

    Link().SetStuck(Stuck::BulkBusy);
    const host::Duration took =
        Timed([&] { EXPECT_STATUS(codec.Driver().WriteMemory(0x40000000, bytes), STATUS_IO_TIMEOUT); });
    // An assertion, as the next line reads element 0.
    ASSERT_EQ(Link().BulkTransfers().size(), 1U);
    // The time that the frames take at 48,000 a second. At 8 bytes a frame, 16,384 bytes would be
    // 2048 frames, or about 42.7ms, and the wait would have to end between about 185.3ms and
    // 189.3ms.
    const host::Duration needed = host::Duration(1s) / 48000 * (bytes.size() / Link().BulkTransfers()[0].bytesPerFrame);
    EXPECT_THAT(took, Within(100ms + 2 * needed, 104ms + 2 * needed));
    EXPECT_EQ(Link().Bank(), bank);
    // Joined with OR, so the result is 0 just when both registers are.
    EXPECT_EQ(codec.Hardware().Peek(0x20) | codec.Hardware().Peek(0x30), 0);

    Link().SetStuck(Stuck::BulkBusy, false);
    EXPECT_OK(codec.Driver().WriteMemory(0x40000000, bytes));
    EXPECT_EQ(codec.Hardware().Peek(0x40000000, bytes.size()), bytes);
}

// Errors, under both of the rules by which an error reason may clear.
class ErrorReasons : public EveryBoardAndClearing {
protected:
    ErrorReasons() : codec(machine.AddCodec(0)), messages(machine) {}

    Codec& codec;
    Messages messages;
};
ON_EVERY_BOARD_AND_CLEARING(ErrorReasons);

TEST_P(ErrorReasons, EachBulkErrorIsNamedAndFailsOnlyItsOwnTransfer)
{
    const std::pair<board::BulkError, const char*> cases[] = {
        {board::BulkError::HeaderResponse, "[SW0]SoundWire BRA Header Response Error"},
        {board::BulkError::FooterResponse, "[SW0]SoundWire BRA Footer Response Error"},
        {board::BulkError::Crc, "[SW0]SoundWire BRA CRC Error"},
        {board::BulkError::Dma, "[SW0]SoundWire BRA DMA Error"},
    };
    ASSERT_OK(BootAndHold());
    const std::vector<uint8_t> bytes = Noise(4096);

    // The busy bit may clear before the error reason can be read: at once, within a frame, or frames later.
    for (const host::Duration lag : {0us, 15us, 600us}) {
        for (const auto& [error, message] : cases) {
            SCOPED_TRACE(testing::Message() << message << " after " << lag.count() << "ns");
            // The same messages are expected again at the next lag, so the old ones must not
            // count.
            messages.Clear();
            Link().FailBulk(error, board::Next(1), lag);
            EXPECT_STATUS(codec.Driver().WriteMemory(0x40000000, bytes), STATUS_UNSUCCESSFUL);
            // The fault was set for the next transfer alone, so this one must succeed and not
            // inherit the error.
            EXPECT_OK(codec.Driver().WriteMemory(0x40000000, bytes));
            EXPECT_TRUE(messages.Contain(message));
            // The text \" Error\" is also found in \"No Errors\", so those messages are added on
            // the other side. One real error and one \"No Errors\" give 2 on both sides.
            EXPECT_EQ(messages.Count(" Error"), 1U + messages.Count("No Errors"));
        }
    }
}

TEST_P(ErrorReasons, ABulkErrorThatTheInterruptServiceClearsStillFailsTheTransfer)
{
    ASSERT_OK(BootAndHold());

    // The bulk errors are masked meanwhile, so another error brings the interrupt.
    const uint32_t crcError = IsOak() ? 0x8000 : 0x10000000;
    // The CRC bit comes with 0x1, the error that brings the interrupt: 0x8001 on Oak, 0x10000001
    // elsewhere.
    host::Timer fault([&] { Link().RaiseError(crcError | 0x1); });
    // Looks in the middle of the transfer, 15ms after the error, when the interrupt service must
    // already have cleared the reason.
    host::Timer look([&] { EXPECT_EQ(machine.board.Peek(IsOak() ? 0x12450CC : 0x12418B4), 0U); });
    fault.StartAt(host::Now() + 5ms);
    look.StartAt(host::Now() + 20ms);

    EXPECT_STATUS(codec.Driver().WriteMemory(0x40000000, Noise(65536)), STATUS_UNSUCCESSFUL);
    // Shows that the look took place before the write returned. The write therefore failed
    // although the register no longer held the error.
    EXPECT_FALSE(look.IsPending());
    EXPECT_TRUE(messages.Contain("[SW0]SoundWire BRA CRC Error"));
}

TEST_P(StuckHardware, AFailedOpeningBankSwitchFailsTheBulkTransferAndLeavesItsPortOff)
{
    ASSERT_OK(BootAndHold());
    const std::vector<uint8_t> bytes = Noise(4096);
    const uint32_t errorMask = IsOak() ? 0x12450D0 : 0x1243270;

    // Fails the next write to 0x60 on the link, so the transfer is given up before any bulk data
    // moves.
    Link().Faults().Add({.opcode = board::Opcode::Write, .address = 0x60, .when = board::Next(1)});
    EXPECT_STATUS(codec.Driver().WriteMemory(0x40000000, bytes), STATUS_SOUNDWIRE_COMMAND_FAILED);
    EXPECT_TRUE(Link().BulkTransfers().empty());
    EXPECT_EQ(codec.Hardware().Peek(0x20) | codec.Hardware().Peek(0x30), 0);
    EXPECT_EQ(machine.board.Peek(IsOak() ? 0x12457C0 : 0x1243160), 0U);
    // A transfer masks the bulk errors while it lasts, so one that fails this early must also
    // leave the mask as it is outside a transfer.
    EXPECT_EQ(machine.board.Peek(errorMask), IsOak() ? 0x3FFFFU : 0xFFU);

    EXPECT_OK(codec.Driver().WriteMemory(0x40000000, bytes));
}

TEST_P(ErrorReasons, AnErrorReasonIsReportedAndCleared)
{
    ASSERT_OK(BootAndHold());
    Link().RaiseError(0x4);
    machine.RunFor(1ms);

    // The wording differs between generations, so the three counts are added. A sum of 1 means
    // that one of the wordings appeared, and once.
    EXPECT_EQ(messages.Count("REASON:00000004") + messages.Count("REASON1:00000004") +
                  messages.Count("ErrStat=00000004"),
              1U);
    EXPECT_EQ(machine.board.Peek(IsOak() ? 0x12450CC : 0x12418B4), 0U);
}

// A separate suite, so that it can be instantiated for Oak alone, still under both clearing rules.
class OakErrorReasons : public ErrorReasons {};
INSTANTIATE_TEST_SUITE_P(, OakErrorReasons,
                         testing::Combine(testing::Values(Generation::Oak), testing::ValuesIn(kClearings)),
                         BoardAndClearingName);

// What the error reasons kept while the interrupts were off is cleared when they come on, unreported.
TEST_P(OakErrorReasons, AReasonFromBeforeThePowerUpIsClearedUnreported)
{
    ASSERT_OK(machine.Boot());
    ASSERT_TRUE(machine.WaitForIdle());
    // Raised while the machine idles. The messages are then cleared, so whatever is found at the
    // end comes from the power-up or later.
    Link().RaiseError(0x1);
    messages.Clear();

    ASSERT_OK(machine.controller.HoldInD0());
    machine.RunFor(1ms);
    EXPECT_EQ(machine.board.Peek(0x12450CC), 0U);
    EXPECT_FALSE(messages.Contain("REASON1:"));
}

} // namespace
