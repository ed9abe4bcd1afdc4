// Oak's bus clock following its streams, which must not notice.
#include "callers/ramp.h"
#include "fixture.h"

namespace {

using callers::Format;

// Beside stereo at 3 MHz, each of these needs one step more than the one before.
constexpr Format kNeeds6MHz{.channels = 4, .bits = 32};
// Narrower than kNeeds6MHz, 4 × 24 = 96 bits per sample against 4 × 32 = 128. It takes the clock
// to 12 MHz because the tests run it beside a kNeeds6MHz stream, so the order in which the streams
// start matters.
constexpr Format kNeeds12MHz{.channels = 4, .bits = 24};
// 8 × 32 = 256 bits per sample, more than the 128 + 96 = 224 of the two formats above together.
constexpr Format kWidest{.channels = 8, .bits = 32};

// The parameter makes the frame shape dynamic.
class ClockScaling : public Oak, public testing::WithParamInterface<bool> {
protected:
    ClockScaling()
    {
        // The codecs below are already added when this body runs, since members are initialised
        // first. The keys still come before the boot, which each test does for itself.
        machine.LinkKey(0).Set("MaxClockFreq", 24'000'000).Set("ClockScales", 0xF).Set("DynamicFrameShape", GetParam());
    }

    // The 8 ms let a change that is under way finish, and streams go on playing meanwhile, so
    // callers may count on 8 × 48 = 384 more samples at 48 kHz. Both ends are read because the
    // link and the peripheral could disagree. The peripheral is `codec`, which must therefore be
    // plugged in; tests that unplug it for good measure read the link alone.
    void ExpectClock(uint32_t megahertz)
    {
        machine.RunFor(8ms);
        EXPECT_EQ(Link().BusClock(), megahertz * 1'000'000);
        EXPECT_EQ(codec.Hardware().BusClock(), megahertz * 1'000'000);
    }

    // For streams that were allocated earlier, so that a test can put other events between the
    // admission of a stream and its start. The stream must not be enabled yet, as Enable is one of
    // the steps.
    static NTSTATUS RunAllocated(Audio& audio)
    {
        return callers::InTurn([&] { return audio.PreparePorts(); }, [&] { return audio.StartPorts(); },
                               [&] { return audio.Stream().Enable(); }, [&] { return audio.Stream().Start(); });
    }

    // A lower bound for a 48 kHz stream: counting 47 samples per millisecond leaves about two
    // percent for the start and the end. After 100 ms it gives 4700 where 4800 were played.
    static size_t SamplesSince(host::Duration start) { return (host::Now() - start) / 1ms * 47; }

    // All three sit on link 0 and share its clock, so a stream of one can raise the clock under
    // the others. ExpectClock reads this one.
    Codec& codec = machine.AddCodec(0);
    Codec& other = machine.AddCodec(0);
    Codec& third = machine.AddCodec(0);
};
INSTANTIATE_TEST_SUITE_P(, ClockScaling, testing::Bool(),
                         [](const auto& test) { return test.param ? "Dynamic" : "Fixed"; });

// The link must raise its clock while a port it has scheduled belongs to a peripheral that cannot
// be told. When that peripheral returns it has to learn the new clock, which ExpectClock reads
// from it, and its stream has to go on.
TEST_P(ClockScaling, APeripheralThatIsAwayKeepsNobodyFromRaisingTheClock)
{
    ASSERT_OK(BootAndHold());
    Audio interrupted = Playback(codec);
    ASSERT_OK(interrupted.Run());
    codec.Hardware().Unplug();

    Audio second = Capture(other, kNeeds6MHz);
    ASSERT_OK(second.Run());
    // The sequence has a gap where the peripheral was away. What was heard before it is dropped,
    // so that IsIntact judges the samples after the return.
    codec.Hardware().ForgetHeard();
    codec.Hardware().Plug();
    ExpectClock(6);

    // Its numbering, its check and the restoring of its port take some milliseconds at the low clock.
    machine.RunFor(4ms);
    // 8 + 4 = 12 ms have passed since the plug. 200 samples take 4.2 ms at 48 kHz, which leaves
    // nearly 8 ms for the peripheral to come back.
    EXPECT_TRUE(IsIntact(interrupted, 200));
    EXPECT_TRUE(IsIntact(second, 200));
}

// A peripheral that leaves while the waking link numbers the others is seen to go only later. A rise
// for another stream rewrites its admitted port meanwhile, so it is tried at every moment of the numbering.
TEST_P(ClockScaling, APeripheralThatLeftUnseenKeepsNobodyFromRaisingTheClock)
{
    // Booted without a hold, because the loop needs the link to go idle and wake again in each
    // round.
    ASSERT_OK(machine.Boot());
    Audio admitted = Playback(codec);
    // Allocated and not run: the port holds its place in the schedule without keeping the link
    // awake.
    ASSERT_OK(admitted.Allocate());

    // 40 moments, from 0 to 1950 us.
    for (auto moment = 0us; moment < 2ms; moment += 50us) {
        SCOPED_TRACE(testing::Message() << "leaving " << moment.count() << " us into the wake");
        ASSERT_TRUE(machine.WaitForIdle());
        host::Timer leave([&] { codec.Hardware().Unplug(); });
        // Armed before the hold that wakes the link, so that the moment counts from the start of
        // the wake. Armed after it, the timer would miss the numbering.
        leave.StartAt(host::Now() + moment);
        ASSERT_OK(machine.controller.HoldInD0());

        Audio raiser = Capture(other, kNeeds6MHz);
        EXPECT_OK(raiser.Run());
        machine.RunFor(8ms);
        // The clock is read from the link alone because the peripheral that ExpectClock would ask
        // is unplugged.
        EXPECT_EQ(Link().BusClock(), 6'000'000U);
        EXPECT_TRUE(IsIntact(raiser, 200));
        // The next round must start from the low clock again, or its raiser would have nothing to
        // raise.
        ASSERT_OK(raiser.Close());

        codec.Hardware().Plug();
        // The peripheral gets time to rejoin before the hold is released. Otherwise the next round
        // would begin without it and its unplug would change nothing.
        machine.RunFor(20ms);
        machine.controller.ReleaseFromD0();
    }
}

// The interrupt service may take a leave only after the rise has found the port's peripheral silent, so
// the rise asks the bus who is there. The peripheral leaves at several moments of the rise.
TEST_P(ClockScaling, APeripheralThatLeavesDuringARiseKeepsNobodyFromRaisingTheClock)
{
    // Held awake, unlike in the test above, so that no numbering is under way and the leave falls
    // into the rise itself.
    ASSERT_OK(BootAndHold());
    Audio admitted = Playback(codec);
    ASSERT_OK(admitted.Allocate());

    for (auto moment = 0us; moment < 400us; moment += 100us) {
        SCOPED_TRACE(testing::Message() << "leaving " << moment.count() << " us into the rise");
        host::Timer leave([&] { codec.Hardware().Unplug(); });
        leave.StartAt(host::Now() + moment);
        Audio raiser = Capture(other, kNeeds6MHz);
        EXPECT_OK(raiser.Run());
        machine.RunFor(8ms);
        EXPECT_EQ(Link().BusClock(), 6'000'000U);
        // `other` stands in for `codec`, which is away at this point, to show that a peripheral
        // followed the link.
        EXPECT_EQ(other.Hardware().BusClock(), 6'000'000U);
        EXPECT_TRUE(IsIntact(raiser, 200));
        ASSERT_OK(raiser.Close());

        codec.Hardware().Plug();
        machine.RunFor(20ms);
    }
}

// Nobody answered, but the peripheral is still there: the rise would leave its port in the old clock.
TEST_P(ClockScaling, APeripheralThatIsThereButDoesNotAnswerTheRiseKeepsTheClock)
{
    ASSERT_OK(BootAndHold());
    Audio steady = Playback(codec);
    ASSERT_OK(steady.Run());
    // The register of the bank that is not in use, where a rise prepares the new clock: with bank
    // 0 active this is 0x122 + 0x10 = 0x132, with bank 1 active it is 0x122. It must be worked out
    // after the stream has started, since that may switch banks.
    const uint32_t sampleControl = 0x122 + 0x10 * (1 - codec.Hardware().Bank());
    codec.Hardware().Faults().Add({.answer = board::Answer::Ignored,
                                   .opcode = board::Opcode::Write,
                                   .address = sampleControl,
                                   .when = board::Next(1)});

    EXPECT_STATUS(Capture(other, kNeeds6MHz).Allocate(), STATUS_UNSUCCESSFUL);
    // Shows that the refusal came from the lost write. Without this check an allocation that
    // failed for another reason would pass too.
    EXPECT_EQ(codec.Hardware().Faults().Struck(), 1U);
    ExpectClock(3);
    // Keeps what was heard before the refusal from filling the count. The 5 ms that follow bring
    // about 240 samples, enough for the 200 below.
    codec.Hardware().ForgetHeard();
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(steady, 200));
}

// Streams are opened from the lowest clock up and closed in the opposite order, so each step moves
// the clock once. The steady stream plays through all of it and is judged at the end over the
// whole time.
TEST_P(ClockScaling, AStreamStaysBitExactWhileOthersRaiseAndLowerTheClock)
{
    ASSERT_OK(BootAndHold());
    Audio steady(machine, DmaDirection_Transmit, {}, {{&codec, kSinkPort}});
    ASSERT_OK(steady.Run());
    const host::Duration start = host::Now();
    ExpectClock(3);

    Audio second = Capture(other, kNeeds6MHz);
    ASSERT_OK(second.Run());
    ExpectClock(6);
    Audio last = Playback(other, kNeeds12MHz, 2);
    ASSERT_OK(last.Run());
    ExpectClock(12);

    // Only a dynamic frame gains rows at the highest clock, and only with them does this one fit.
    Audio widest = Playback(third, kWidest, 3);
    EXPECT_STATUS(widest.Run(), GetParam() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    ExpectClock(GetParam() ? 24 : 12);
    // Closed in both variants, also after a failed Run, so that the fixed frame continues from the
    // same state as the dynamic one.
    ASSERT_OK(widest.Close());
    ExpectClock(12);

    EXPECT_TRUE(IsIntact(last, 1000));
    ASSERT_OK(last.Close());
    ExpectClock(6);
    EXPECT_TRUE(IsIntact(second, 1500));
    ASSERT_OK(second.Close());
    ExpectClock(3);

    // Samples that came too fast would still be in sequence.
    EXPECT_TRUE(IsIntact(steady, SamplesSince(start)));
    // The seven calls of ExpectClock take at least 56 ms. For 56 ms the bound is 2632 × 110 / 100
    // = 2895 samples, where 48 kHz gives 2688; a stream that ran at double speed after a rise
    // would soon pass it.
    EXPECT_LT(codec.Hardware().Heard(kSinkPort, 0).size(), SamplesSince(start) * 110 / 100);
}

// An admitted stream stages its rise, and the clock stays low until a bank switch brings it into
// force. Refusing other streams meanwhile, or destroying one that was admitted later, must not
// drop what is staged for the first.
TEST_P(ClockScaling, ARiseThatAStreamWaitsForOutlastsRefusalsAndDestroys)
{
    ASSERT_OK(BootAndHold());
    Audio steady = Playback(codec);
    ASSERT_OK(steady.Run());
    const host::Duration start = host::Now();
    Audio waiting = Playback(other, kNeeds6MHz, 1);
    ASSERT_OK(waiting.Allocate());

    EXPECT_STATUS(Playback(third, {.rate = 44100}, 2).Allocate(), STATUS_UNSUCCESSFUL);
    EXPECT_STATUS(Playback(third, kWidest, 2).Allocate(), STATUS_UNSUCCESSFUL);
    ExpectClock(3);

    // Admitted after the rise was staged and destroyed before it was prepared, so giving back its
    // place must leave the staged clock standing.
    Audio passing = Capture(third, {.channels = 1}, 3);
    ASSERT_OK(passing.Allocate());
    ASSERT_OK(passing.Stream().Destroy());

    ASSERT_OK(RunAllocated(waiting));
    ExpectClock(6);
    EXPECT_TRUE(IsIntact(waiting, 300));
    EXPECT_TRUE(IsIntact(steady, SamplesSince(start)));
}

TEST_P(ClockScaling, APeripheralThatJoinsWhileARiseIsStagedIsToldOfIt)
{
    ASSERT_OK(BootAndHold());
    ASSERT_OK(Playback(codec).Run());
    Audio waiting = Playback(other, kNeeds6MHz, 1);
    ASSERT_OK(waiting.Allocate());
    // The peripheral goes and returns between the staging of 6 MHz and its switch. On its return
    // the bus still runs at 3 MHz, so it must get the staged clock as well as the current one.
    third.Hardware().Unplug();
    machine.RunFor(5ms);
    third.Hardware().Plug();
    machine.RunFor(20ms);
    ExpectClock(3);

    // One bank switch; the work after it would mend a wrong clock in the other bank.
    ASSERT_OK(waiting.Stream().Enable());
    ExpectClock(6);
    // ExpectClock asks `codec`, which was there all along, so the one that rejoined is asked here.
    EXPECT_EQ(third.Hardware().BusClock(), 6'000'000U);
}

// The 16 kHz stream is started last, when the others have already brought the clock to 12 MHz.
// Closing them would free the frame for a lower clock, but the clock must stay for this stream.
TEST_P(ClockScaling, ARateThatALowerClockCannotCarryHoldsTheClockUp)
{
    ASSERT_OK(BootAndHold());
    Audio first = Playback(codec);
    Audio second = Playback(other, kNeeds6MHz, 1);
    Audio raiser = Capture(other, kNeeds12MHz, 2);
    Audio slow = Playback(third, {.rate = 16000}, 3);
    for (Audio* audio : {&first, &second, &raiser, &slow}) {
        ASSERT_OK(audio->Run());
    }

    for (Audio* audio : {&raiser, &second, &first}) {
        ASSERT_OK(audio->Close());
        ExpectClock(12);
    }
    // The three calls of ExpectClock in the loop take 24 ms, and 24 × 16 = 384 samples at 16 kHz.
    EXPECT_TRUE(IsIntact(slow, 384));
}

TEST_P(ClockScaling, ASharedChannelAndTheSubDescriptorsOfASplitOneTakeTheirColumnsOnce)
{
    machine.system.DriverKey().Set("EnableSplitDma ", 1);
    ASSERT_OK(BootAndHold());
    Audio steady = Playback(codec);
    ASSERT_OK(steady.Run());
    // A second stream with the entries of the first shares its channel. If its columns were
    // counted again, the frame below would be too full for 6 MHz.
    ASSERT_OK(Playback(codec).Stream().Allocate(steady.Entries()));

    // Its second part raises the clock, at which two, three and four columns fill the frame.
    Audio split(machine, DmaDirection_Receive, {.channels = 6, .bits = 24, .flags = 1},
                {{&other, kSourcePort, 2}, {&third, kSourcePort, 4}}, 1);
    // 2 + 4 = 6 channels: each sub-descriptor serves one peripheral, and both belong to one
    // stream.
    ASSERT_OK(split.Run());
    ExpectClock(6);
    EXPECT_TRUE(IsIntact(split, 256));
    EXPECT_TRUE(IsIntact(steady, 384));
}

TEST_P(ClockScaling, ARiseForAChannelGoesWithItWhenItsSubDescriptorIsRefused)
{
    machine.system.DriverKey().Set("EnableSplitDma ", 1);
    ASSERT_OK(BootAndHold());
    KELT_DATAPORTN_CAPABILITIES only16Bits = third.PortCapabilities(kSinkPort);
    // Takes 32-bit samples away from this port, so that the second part of the split stream below
    // is refused after the first part has been admitted.
    only16Bits.WordLengthsSupported = 0x8000;
    ASSERT_OK(third.Driver().SetPortCapabilities(only16Bits));
    Audio steady = Playback(codec);
    ASSERT_OK(steady.Run());
    const host::Duration start = host::Now();

    // The first part is as wide as kNeeds6MHz, 4 channels of 32 bits, and so needs a rise. The
    // second part adds the fifth channel and fails, and the rise must go with it.
    Audio split(machine, DmaDirection_Transmit, {.channels = 5, .bits = 32, .flags = 1},
                {{&other, kSinkPort, 4}, {&third, kSinkPort, 1}}, 1);
    EXPECT_STATUS(split.Allocate(), STATUS_UNSUCCESSFUL);

    // Its bank switches bring whatever is staged into force.
    ASSERT_OK(codec.Driver().WriteMemory(0x10000, Noise(100)));
    ExpectClock(3);
    EXPECT_TRUE(IsIntact(steady, SamplesSince(start)));
}

TEST_P(ClockScaling, StreamsComeBackFromAPowerDownAtTheLowestClockThatFits)
{
    ASSERT_OK(machine.Boot());
    Audio first = Playback(codec);
    Audio second = Playback(other, kNeeds6MHz, 1);
    Audio last = Capture(other, kNeeds12MHz, 2);
    for (Audio* audio : {&first, &second, &last}) {
        ASSERT_OK(audio->Allocate());
    }
    // One stream is enabled before the power down and the others are not, so the wake has to deal
    // with both kinds.
    ASSERT_OK(second.Stream().Enable());
    ASSERT_TRUE(machine.WaitForIdle());
    ASSERT_FALSE(Link().IsEnabled());

    ASSERT_OK(RunAllocated(first));
    // The steps of RunAllocated without Enable, which this stream has behind it since before the
    // power down.
    ASSERT_OK(second.PreparePorts());
    ASSERT_OK(second.StartPorts());
    ASSERT_OK(second.Stream().Start());
    ASSERT_OK(RunAllocated(last));
    ExpectClock(12);
    for (const Audio* audio : {&first, &second, &last}) {
        EXPECT_TRUE(IsIntact(*audio, 256));
    }
}

// Two peripherals joined by the wire that all links share, and a stream that connects them.
struct WiredPair {
    // `source` is declared before `sink` and is therefore added first, which decides their places
    // on the link.
    WiredPair(sim::Machine& machine, unsigned link) : source(Add(machine, link)), sink(Add(machine, link)) {}

    static Codec& Add(sim::Machine& machine, unsigned link)
    {
        board::PeripheralConfig config = machine.NewPeripheral();
        // Each pair names the same wire, so pairs on different links compete for its columns.
        config.lanes = {{.lane = 1, .wire = "A"}};
        Codec& codec = machine.AddCodec(link, config);
        codec.preferredLanes = {1};
        return codec;
    }

    KELT_AGG_CONNECTION Connection() const
    {
        const auto side = [](const Codec& codec, uint32_t port) {
            return KELT_AGG_CONNECTION_SIDE{{.ControllerId = codec.Link(), .PeripheralId = codec.Number()}, 1, {port}};
        };
        return {.Source = side(source, kSourcePort), .Destination = side(sink, kSinkPort)};
    }

    // Adds the two wired ports to a copy of the memory stream's entries, so one allocation admits
    // the memory port and the connection together. `audio` keeps its own list.
    NTSTATUS Allocate(const Audio& audio) const
    {
        auto entries = audio.Entries();
        entries.push_back({.CID = source.Link(),
                           .PID = source.Number(),
                           .DPNum = kSourcePort,
                           .ChCount = 2,
                           .ChMask = 0x3,
                           .Flags = 1});
        entries.push_back({.CID = sink.Link(),
                           .PID = sink.Number(),
                           .FuncType = 11,
                           .DPNum = kSinkPort,
                           .ChCount = 2,
                           .ChMask = 0x3});
        return audio.Stream().Allocate(entries);
    }

    // Reads the bank in use, where sampleControl above takes the other one. The column is the
    // upper four bits: a register of 0x12 gives 1.
    uint8_t FirstColumn() const { return source.Hardware().Peek(0x226 + 0x10 * source.Hardware().Bank()) >> 4; }

    Codec& source;
    Codec& sink;
};

TEST_P(ClockScaling, AConnectionOnASharedWireFollowsItsOwnLinkAndLeavesAnothersColumns)
{
    // The shared manager's owner comes up after the link that scales.
    machine.Synchronise(0b10, 1);
    machine.SetControllerProperty("qor-sdw-d2d-links-count", 2);
    const WiredPair scaled(machine, 0);
    const WiredPair fixed(machine, 1);
    ASSERT_OK(machine.Boot());
    uint32_t map = 0;
    ASSERT_OK(machine.Aggregator().AddMap(std::array{scaled.Connection(), fixed.Connection()}, map));

    const Audio elsewhere = Playback(fixed.source, {}, 4);
    const Audio audio = Playback(codec);
    Audio raiser = Capture(other, kNeeds6MHz);
    // Allocated first, so this pair gets column 0 of the wire and the scaled pair column 1. The
    // last two checks rely on this order.
    ASSERT_OK(fixed.Allocate(elsewhere));
    ASSERT_OK(scaled.Allocate(audio));
    // Stages the rise before the link goes idle; the wake that follows must come up with it.
    ASSERT_OK(raiser.Allocate());
    ASSERT_TRUE(machine.WaitForIdle());
    ASSERT_OK(machine.controller.HoldInD0());

    scaled.source.Hardware().Feed(kSourcePort,
                                  [](unsigned channel, uint64_t index) { return callers::Ramp(channel, index, 16); });
    ASSERT_OK(fixed.source.Driver().PreparePort(kSourcePort, 4, 0x3));
    ASSERT_OK(scaled.source.Driver().PreparePort(kSourcePort, 0, 0x3));
    ASSERT_OK(scaled.sink.Driver().PreparePort(kSinkPort, 0, 0x3));
    ASSERT_OK(scaled.sink.Driver().StartPort(kSinkPort));
    ASSERT_OK(scaled.source.Driver().StartPort(kSourcePort));
    const host::Duration start = host::Now();
    ExpectClock(6);
    ASSERT_OK(raiser.Close());
    ExpectClock(3);

    const std::vector<uint64_t> heard = scaled.sink.Hardware().Heard(kSinkPort, 1);
    EXPECT_GE(heard.size(), SamplesSince(start));
    // Channel 1 is compared with the ramp of channel 1, so a swap of the two channels would show
    // as well as a lost sample.
    EXPECT_EQ(callers::FindBreak(heard, 1, 16), std::nullopt);
    // The clock of link 0 has gone up and down again by now. Had that moved a column of either
    // pair, the two could meet on the wire.
    EXPECT_EQ(fixed.FirstColumn(), 0);
    EXPECT_EQ(scaled.FirstColumn(), 1);
}

} // namespace
