// Streams in the frame, judged by the samples that reach the far end of the wire.
#include "callers/ramp.h"
#include "fixture.h"

namespace {

using callers::Format;

// Throughout these tests flags = 1 goes with formats whose channels are divided among ports.
// Without it, several ports of one stream share all of its channels.
constexpr Format kSplitStereo{.flags = 1};
// A sample is 8 x 32 = 256 bits. Five columns of 50 rows hold 250, so it takes six, and two such
// streams would need twelve.
constexpr Format kSixColumns{.channels = 8, .bits = 32}; // of the nine that a 50 x 10 frame has free

// Fixture with two codecs on link 0 and the helpers that the tests share. Tests that need a third
// codec add it before they boot.
class Transport : public EveryBoard {
protected:
    // Nothing that went before counts, so a stream that has fallen silent fails as well as a broken one.
    testing::AssertionResult Flows(const Audio& audio)
    {
        // This order matters: time passes first, then both records are emptied, what the codecs
        // heard for playback and what the stream recorded for capture. At 48 kHz the 20 ms that
        // follow bring about 960 samples, so the 256 asked for leave room for a late start but
        // none for silence.
        machine.RunFor(1ms);
        for (Codec& each : machine.Codecs()) {
            each.Hardware().ForgetHeard();
        }
        audio.Stream().ForgetRecorded();
        machine.RunFor(20ms);
        return IsIntact(audio, 256);
    }

    void PlayAndCapture(const Format& format)
    {
        // Playback is closed before capture opens, so a format that nearly fills the frame never
        // has to share it with its own counterpart.
        for (const bool capture : {false, true}) {
            Audio audio = capture ? Capture(codec, format) : Playback(codec, format);
            ASSERT_OK(audio.Run());
            // Long enough for 272 samples at any rate, 16 more than are asked for: 17 ms at 16
            // kHz, about 2.8 ms at 96 kHz.
            machine.RunFor(272 * 1'000'000us / format.rate);
            EXPECT_TRUE(IsIntact(audio, 256)) << (capture ? "capture" : "playback");
            ASSERT_OK(audio.Close());
            // The codec outlives the Audio, so what it heard has to go, or the next format would
            // be judged by samples of this one.
            codec.Hardware().ForgetHeard();
        }
    }

    // At 12 MHz a frame has 450 bits for them. Only the largest needs more: two samples of 256 bits.
    void TryEveryFormat()
    {
        ASSERT_OK(BootAndHold());
        for (const uint32_t rate : {16000, 48000, 96000}) {
            for (const uint8_t bits : {16, 24, 32}) {
                for (uint8_t channels = 1; channels <= 8; ++channels) {
                    SCOPED_TRACE(testing::Message() << rate << " Hz, " << +channels << " x " << +bits);
                    const Format format{rate, channels, bits};
                    // At 96 kHz a frame carries two samples, here 2 x 256 = 512 bits against 450.
                    // One channel fewer makes 2 x 224 = 448, which just fits and so belongs to the
                    // other branch.
                    if (rate == 96000 && channels == 8 && bits == 32) {
                        EXPECT_STATUS(Playback(codec, format).Allocate(), STATUS_UNSUCCESSFUL);
                        EXPECT_STATUS(Capture(codec, format).Allocate(), STATUS_UNSUCCESSFUL);
                    } else {
                        ASSERT_NO_FATAL_FAILURE(PlayAndCapture(format));
                    }
                }
            }
        }
    }

    void LimitBlockGroups(Codec& target, uint32_t limit)
    {
        // Starts from what the codec declares for its sink port, so the group limit is the one
        // thing that changes. The Present flag makes the limit count even when it is 0.
        KELT_DATAPORTN_CAPABILITIES capabilities = target.PortCapabilities(kSinkPort);
        capabilities.MaxGroupingSupportedPresent = true;
        capabilities.MaxGroupingSupported = limit;
        ASSERT_OK(target.Driver().SetPortCapabilities(capabilities));
    }

    // Divides one stream between the two codecs: five channels with firstChannels = 2 give codec
    // two and other three. firstChannels must not exceed format.channels, since the rest is cast
    // to eight bits and would wrap to a large count.
    Audio Split(KELT_DMA_DIRECTION direction, const Format& format, uint8_t firstChannels)
    {
        // The direction is the controller's, so a transmit ends in the sink ports and a receive
        // begins in the source ports.
        const uint8_t port = direction == DmaDirection_Transmit ? kSinkPort : kSourcePort;
        const auto rest = static_cast<uint8_t>(format.channels - firstChannels);
        return {machine, direction, format, {{&codec, port, firstChannels}, {&other, port, rest}}};
    }

    // Brings a stream up with port entries that the caller has altered, where Audio::Run takes no
    // entries. A failed ASSERT_OK leaves this function alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test too.
    static void RunAs(Audio& audio, const std::vector<KELT_DMA_DATAPORT_ENTRY>& entries)
    {
        callers::Stream& stream = audio.Stream();
        ASSERT_OK(callers::InTurn([&] { return stream.Allocate(entries); }, [&] { return stream.AllocateBuffer(); },
                                  [&] { return audio.PreparePorts(); }, [&] { return audio.StartPorts(); },
                                  [&] { return stream.Enable(); }, [&] { return stream.Start(); }));
    }

    void UnplugAndReturn(Codec& target)
    {
        // The 5 ms let the link notice the absence before the codec comes back. The 20 ms give it
        // time to be set up again before a test goes on.
        target.Hardware().Unplug();
        machine.RunFor(5ms);
        target.Hardware().Plug();
        machine.RunFor(20ms);
    }

    // Each is two bank switches.
    void LoadFirmware(Codec& target) { ASSERT_OK(target.Driver().WriteMemory(0x10000, Noise(4096))); }

    // Both references stay in use while some tests add a third codec, so AddCodec must not move
    // the codecs it has already handed out.
    Codec& codec = machine.AddCodec(0);
    Codec& other = machine.AddCodec(0);
};
ON_EVERY_BOARD(Transport);

TEST_P(Transport, FormatsArriveBitExactInAFixedShape)
{
    TryEveryFormat();
    // With no DynamicFrameShape set, the shape is the same after all those streams have come and
    // gone.
    EXPECT_EQ(Link().Shape(), (board::FrameShape{50, 10}));
}

TEST_P(Transport, FormatsArriveBitExactInADynamicShape)
{
    machine.LinkKey(0).Set("DynamicFrameShape", 1);
    TryEveryFormat();
    // The last format tried was refused and those before it were closed, so the frame has shrunk
    // to a single column beside the control column.
    EXPECT_EQ(Link().Shape(), (board::FrameShape{48, 2}));
}

TEST_P(Transport, TheLargestFormatFitsTheHighestClock)
{
    // Twice the 12 MHz clock gives 1000 bits for every 1/48000 s, so the 512 bits that
    // TryEveryFormat sees refused now have room.
    machine.LinkKey(0).Set("DynamicFrameShape", 1).Set("MaxClockFreq", 24'000'000);
    ASSERT_OK(BootAndHold());
    PlayAndCapture({96000, 8, 32});
}

TEST_P(Transport, EnableAndPortStartComeInEitherOrder)
{
    ASSERT_OK(BootAndHold());
    // The third round repeats the first order, so that each order is also tried on what the other
    // has left behind.
    for (const bool enableFirst : {true, false, true}) {
        SCOPED_TRACE(enableFirst);
        Audio audio = Split(DmaDirection_Transmit, kSplitStereo, 1);
        ASSERT_OK(audio.Allocate());
        ASSERT_OK(audio.PreparePorts());
        ASSERT_OK(enableFirst ? audio.Stream().Enable() : audio.StartPorts());
        ASSERT_OK(enableFirst ? audio.StartPorts() : audio.Stream().Enable());
        ASSERT_OK(audio.Stream().Start());
        EXPECT_TRUE(Flows(audio));

        // The way down swaps in the same manner. The ports are looked at after both requests,
        // because a port's stop waits for a bank switch and need not show after the first of them.
        ASSERT_OK(enableFirst ? audio.Stream().Disable() : audio.StopPorts());
        ASSERT_OK(enableFirst ? audio.StopPorts() : audio.Stream().Disable());
        EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort));
        EXPECT_FALSE(other.Hardware().IsPortRunning(kSinkPort));
        ASSERT_OK(audio.Close());
    }
}

TEST_P(Transport, EachPortOfASplitStreamKeepsItsOwnChannelsInBothBanks)
{
    ASSERT_OK(BootAndHold());
    for (const auto direction : {DmaDirection_Transmit, DmaDirection_Receive}) {
        Audio audio = Split(direction, {.rate = 96000, .channels = 5, .bits = 24, .flags = 1}, 2);
        ASSERT_OK(audio.Run());
        EXPECT_TRUE(Flows(audio));
        // The load switches banks twice, so the ports play from either bank in turn. The first
        // check covers the samples around the switches, the second those that come after them.
        LoadFirmware(codec);
        EXPECT_TRUE(IsIntact(audio, 256));
        EXPECT_TRUE(Flows(audio));
        ASSERT_OK(audio.Close());
    }
}

TEST_P(Transport, PortsWithSenselessOrdersAreTakenAsListed)
{
    ASSERT_OK(BootAndHold());
    // Neither pair is a usable numbering: 0 and 200 leave a gap, and 1 and 1 have no port of order
    // 0.
    for (const auto& orders : {std::pair<uint8_t, uint8_t>{0, 200}, {1, 1}}) {
        Audio audio = Split(DmaDirection_Transmit, kSplitStereo, 1);
        auto entries = audio.Entries();
        std::tie(entries[0].ChOrder, entries[1].ChOrder) = orders;
        ASSERT_NO_FATAL_FAILURE(RunAs(audio, entries));
        // Flows judges by the routes that Split made, so it passes if codec hears channel 0 and
        // other hears channel 1, as listed, whatever ChOrder says.
        EXPECT_TRUE(Flows(audio));
        callers::Stream& stream = audio.Stream();
        ASSERT_OK(callers::InTurn([&] { return audio.StopPorts(); }, [&] { return stream.Disable(); },
                                  [&] { return audio.DepreparePorts(); }, [&] { return stream.Destroy(); }));
    }
}

TEST_P(Transport, PortsOfOneOrderHearTheSameChannels)
{
    ASSERT_OK(BootAndHold());
    Audio audio(machine, DmaDirection_Transmit, {.channels = 3, .flags = 1},
                {{&codec, kSinkPort, 1}, {&other, kSinkPort, 1}, {&other, 3, 1}});
    auto entries = audio.Entries();
    // The first two entries now share order 0 and the third follows with order 1. Three channels
    // are sent, but the ports listen to channels 0 and 1 alone.
    entries[1].ChOrder = 0;
    entries[2].ChOrder = 1;
    ASSERT_NO_FATAL_FAILURE(RunAs(audio, entries));
    machine.RunFor(10ms);

    // The samples are read port by port, since the routes given to Audio still allot each port a
    // channel of its own. 10 ms bring about 480 samples, of which 400 must have arrived.
    for (const auto& [port, channel] : {std::pair{1, 0}, {3, 1}}) {
        const std::vector<uint64_t> heard = other.Hardware().Heard(port, 0);
        EXPECT_GE(heard.size(), 400U);
        EXPECT_EQ(callers::FindBreak(heard, channel, 16), std::nullopt) << "port " << port;
    }
}

// The ports of a capture drive the wire, so two of one order would clash there. Listed in an order
// that makes no sense, they are numbered as they were listed.
TEST_P(Transport, CapturePortsOfOneOrderAreRefused)
{
    ASSERT_OK(BootAndHold());
    // Taken before the attempt, so that a refusal can be shown to leak no pool memory and to send
    // nothing over the wire.
    const size_t poolBytes = machine.system.Stats().poolBytes;
    const uint64_t commands = machine.board.CommandCount();
    for (const uint8_t order : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "both of order " << +order);
        Audio audio = Split(DmaDirection_Receive, kSplitStereo, 1);
        auto entries = audio.Entries();
        entries[0].ChOrder = entries[1].ChOrder = order;
        if (order == 0) {
            // STATUS_UNSUCCESSFUL is also what a lack of room gives, so the exit status of the
            // function that refuses is checked too. It must be reached once and report
            // STATUS_NOT_FOUND.
            const std::vector<NTSTATUS> reasons = ExitsOf(machine, "Kelt_ConfigureControllerDmaDescriptor", [&] {
                EXPECT_STATUS(audio.Stream().Allocate(entries), STATUS_UNSUCCESSFUL);
            });
            ASSERT_EQ(reasons.size(), 1U);
            EXPECT_STATUS(reasons.front(), STATUS_NOT_FOUND);
            EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
            EXPECT_EQ(machine.board.CommandCount(), commands);
        } else {
            ASSERT_NO_FATAL_FAILURE(RunAs(audio, entries));
            // RunAs does not register the stream's event, so this capture does it before its
            // samples are judged.
            ASSERT_OK(audio.Stream().RegisterEvent());
            EXPECT_TRUE(Flows(audio));
            ASSERT_OK(audio.Close());
        }
    }
}

// Unsplit, every port of a capture would drive all of its channels in the same slots. Sinks may
// listen to the same slots, so playback to the same ports flows.
TEST_P(Transport, CaptureFromSeveralPortsOfOnePayloadIsRefused)
{
    ASSERT_OK(BootAndHold());
    const size_t poolBytes = machine.system.Stats().poolBytes;
    const uint64_t commands = machine.board.CommandCount();
    const struct {
        const char* name;
        std::vector<sim::Route> routes;
    } cases[] = {
        {"two peripherals", {{&codec, kSourcePort}, {&other, kSourcePort}}},
        {"two ports of one", {{&codec, kSourcePort}, {&codec, 4}}},
    };
    // One baseline serves both cases, since neither attempt may leave anything behind.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Audio audio(machine, DmaDirection_Receive, {}, test.routes);
        const std::vector<NTSTATUS> reasons = ExitsOf(machine, "Kelt_ConfigureControllerDmaDescriptor", [&] {
            EXPECT_STATUS(audio.Stream().Allocate(audio.Entries()), STATUS_UNSUCCESSFUL);
        });
        ASSERT_EQ(reasons.size(), 1U);
        EXPECT_STATUS(reasons.front(), STATUS_NOT_FOUND);
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
        EXPECT_EQ(machine.board.CommandCount(), commands);
    }

    // The refused attempts must not have cost the ports anything: both codecs play together here,
    // and then other captures alone from the port that was refused above.
    Audio playback(machine, DmaDirection_Transmit, {}, {{&codec, kSinkPort}, {&other, kSinkPort}});
    ASSERT_OK(playback.Run());
    EXPECT_TRUE(Flows(playback));
    ASSERT_OK(playback.Close());
    Audio capture = Capture(other);
    ASSERT_OK(capture.Run());
    EXPECT_TRUE(Flows(capture));
    ASSERT_OK(capture.Close());
}

TEST_P(Transport, TheSmallestBlockGroupLimitHolds)
{
    ASSERT_OK(BootAndHold());
    // Both ports listen to the same payload, so its block groups must suit the stricter of the
    // two. Codec's register has to show its own limit, 0 and then 1, and not the 3 that other
    // would allow.
    for (const uint32_t firstLimit : {0, 1}) {
        LimitBlockGroups(codec, firstLimit);
        LimitBlockGroups(other, 3);
        Audio audio(machine, DmaDirection_Transmit, {.rate = 96000}, {{&codec, kSinkPort}, {&other, kSinkPort}});
        ASSERT_OK(audio.Run());
        EXPECT_TRUE(Flows(audio));
        EXPECT_EQ(codec.Hardware().Peek(0x121), firstLimit);
        ASSERT_OK(audio.Close());
    }
}

TEST_P(Transport, APortsCapabilitiesDecideWhichStreamsItGets)
{
    ASSERT_OK(BootAndHold());
    KELT_DATAPORTN_CAPABILITIES capabilities = codec.PortCapabilities(kSinkPort);
    // Bits 15 and 23 are set. Below, 24-bit samples are accepted and 32-bit ones refused.
    capabilities.WordLengthsSupported = 0x808000;
    capabilities.ModesSupported = 0x8; // asynchronous flow alone
    // Each is a mask of channels: the first alone, or the first two. Three channels would be 0x7,
    // which is not listed.
    const uint32_t combinations[] = {0x1, 0x3};
    ASSERT_OK(codec.Driver().SetPortCapabilities(capabilities, combinations));

    EXPECT_STATUS(Playback(codec, {.bits = 32}).Allocate(), STATUS_UNSUCCESSFUL);
    EXPECT_STATUS(Playback(codec, {.channels = 3}).Allocate(), STATUS_UNSUCCESSFUL);
    Audio audio = Playback(codec, {.bits = 24});
    ASSERT_OK(audio.Run());
    EXPECT_TRUE(Flows(audio));
    // The low two bits of this register hold the port's flow mode, and 3 is asynchronous, in
    // keeping with bit 3 of ModesSupported.
    EXPECT_EQ(codec.Hardware().Peek(0x102), 0x3);
}

TEST_P(Transport, ChannelCombinationsAreReadOnlyAsFarAsTheRecordReaches)
{
    ASSERT_OK(BootAndHold());
    KELT_DATAPORTN_CAPABILITIES capabilities = codec.PortCapabilities(kSinkPort);
    // The size covers the struct alone while the count claims 100000 combinations. What lies past
    // the record must not be read as a combination, so 0x1 is the one that counts: stereo, 0x3, is
    // refused and a single channel passes.
    capabilities.Header.Size = sizeof(capabilities);
    capabilities.ChannelCombinationListCount = 100000;
    capabilities.ChannelCombinationList[0] = 0x1;
    ASSERT_OK(
        codec.Driver().Device().DeviceControl(IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES_2, In(capabilities)).status);

    EXPECT_STATUS(Playback(codec).Allocate(), STATUS_UNSUCCESSFUL);
    EXPECT_OK(Playback(codec, {.channels = 1}).Allocate());
}

TEST_P(Transport, ShortCapabilitiesLimitNothingAndTheirSimplifiedPrepareCounts)
{
    board::PeripheralConfig config = machine.NewPeripheral();
    config.needsChannelPrepare = false;
    Codec& simple = machine.AddCodec(0, config);
    // The test sends this codec's capabilities itself, so that its ports are known by the short
    // records alone.
    simple.declares = false;
    ASSERT_OK(BootAndHold());
    ASSERT_OK(simple.Driver().SetCapabilities(simple.capabilities));
    // Port 1 plays the stream. Port 0 is the one that carries bulk transfers, so the firmware load
    // depends on its record.
    for (const uint32_t port : {0, 1}) {
        ASSERT_OK(simple.Driver().SetPortCapabilities(
            KELT_DATAPORT_CAPABILITIES{.DataPortNumber = port,
                                       .DataPortType = DataPortType_Full,
                                       .ChannelPrepareType = ChannelPrepareType_Simplified,
                                       .Direction = DataPortDirection_Sink}));
    }

    // Created before the stream, so that it catches what is logged while the ports are prepared. A
    // simplified prepare has nothing to wait for, and the missing timeout must not be complained
    // of.
    const Messages messages(machine);
    Audio audio = Playback(simple, {.bits = 24});
    ASSERT_OK(audio.Run());
    LoadFirmware(simple);
    EXPECT_TRUE(Flows(audio));
    EXPECT_EQ(Link().BulkTransfers().size(), 1U);
    EXPECT_FALSE(messages.Contain("ChannelPrepareTimeoutInMs"));
}

TEST_P(Transport, StreamsTooWideForOneLaneRunOnTwo)
{
    board::PeripheralConfig config = machine.NewPeripheral();
    // The peripheral's lane 3 is wired to the manager's lane 1, which adds room beside the control
    // lane. The numbers differ on purpose, so a mix-up of the two would show.
    config.lanes = {{.lane = 3, .managerLane = 1}};
    Codec& wide = machine.AddCodec(0, config);
    wide.preferredLanes = {3};
    ASSERT_OK(BootAndHold());

    Audio onItsLane = Playback(wide, kSixColumns);
    Audio onTheControlLane = Capture(wide, kSixColumns);
    ASSERT_OK(onItsLane.Run());
    ASSERT_OK(onTheControlLane.Run());
    // Codec has no second lane, and the capture has left three of the nine columns on the control
    // lane.
    EXPECT_STATUS(Playback(codec, kSixColumns, 2).Allocate(), STATUS_UNSUCCESSFUL);

    // A record that never got columns names column 0 of its lane, which here is a running stream's.
    Audio last = Capture(wide, {}, 3, 4);
    EXPECT_STATUS(Playback(wide, {.rate = 44100}, 2, 3).Allocate(), STATUS_UNSUCCESSFUL);
    ASSERT_OK(last.Run());

    machine.RunFor(10ms);
    // 10 ms bring about 480 samples. The older streams are judged as well as the last, since a
    // clash of columns would harm either side.
    EXPECT_TRUE(IsIntact(onItsLane, 384));
    EXPECT_TRUE(IsIntact(onTheControlLane, 384));
    EXPECT_TRUE(IsIntact(last, 384));
}

TEST_P(Transport, AStreamStaysUnbrokenWhileOthersComeAreRefusedAndGo)
{
    machine.LinkKey(0).Set("DynamicFrameShape", 1);
    ASSERT_OK(BootAndHold());
    Audio steady = Playback(codec);
    ASSERT_OK(steady.Run());
    // Taken after Run, so the time counted later is no longer than the stream has played.
    const host::Duration start = host::Now();

    Audio visitor = Capture(other, kSixColumns);
    ASSERT_OK(visitor.Run());
    // The first is refused for want of room and the others for their own values. At 12 MHz a
    // second has 24,000,000 bits, and divided by 44100 they give no whole interval between
    // samples. The zeros must end in a refusal too, not in a division.
    const Format refused[] = {kSixColumns, {.rate = 44100}, {.rate = 0},    {.rate = 200},
                              {.bits = 0}, {.bits = 65},    {.channels = 9}};
    for (const Format& format : refused) {
        // The pointer difference is the index of the format in the list.
        EXPECT_STATUS(Playback(other, format, 2).Allocate(), STATUS_UNSUCCESSFUL) << "format " << &format - refused;
    }
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(visitor, 384));
    ASSERT_OK(visitor.Close());

    // The very request that was refused while the visitor held its columns. It succeeds now only
    // if Close gave them back.
    Audio successor = Playback(other, kSixColumns, 2);
    ASSERT_OK(successor.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(successor, 384));
    // 47 for each whole millisecond is just under the 48 sent, which leaves slack for the start.
    // Over 20 ms at least 940 samples must have arrived with no break, across the changes of frame
    // that the others caused.
    EXPECT_TRUE(IsIntact(steady, (host::Now() - start) / 1ms * 47));
}

TEST_P(Transport, StreamsStayUnbrokenBesideABulkTransfer)
{
    ASSERT_OK(BootAndHold());
    Audio playback = Playback(codec);
    Audio capture = Capture(other);
    ASSERT_OK(playback.Run());
    ASSERT_OK(capture.Run());
    const host::Duration start = host::Now();

    const std::vector<uint8_t> firmware = Noise(16 * 1024);
    std::vector<uint8_t> back(firmware.size());
    ASSERT_OK(codec.Driver().WriteMemory(0x10000, firmware));
    ASSERT_OK(codec.Driver().ReadMemory(0x10000, back));
    machine.RunFor(5ms);

    EXPECT_EQ(back, firmware);
    // One transfer for the write and one for the read: neither may fall back to plain register
    // commands.
    EXPECT_EQ(Link().BulkTransfers().size(), 2U);
    const size_t samples = (host::Now() - start) / 1ms * 47;
    EXPECT_TRUE(IsIntact(playback, samples));
    // Capture may lag by 128 samples, about 2.7 ms. The 5 ms above ensure at least 235 samples, so
    // the unsigned subtraction cannot wrap.
    EXPECT_TRUE(IsIntact(capture, samples - 128));
}

TEST_P(Transport, ADynamicShapeFollowsChangesThatNoBankSwitchCameBetween)
{
    machine.LinkKey(0).Set("DynamicFrameShape", 1);
    ASSERT_OK(BootAndHold());

    LoadFirmware(codec);
    // The large frame of the bulk transfer is still in place after it, with no stream to ask for
    // another.
    EXPECT_EQ(Link().Shape(), (board::FrameShape{256, 16}));
    LoadFirmware(codec);
    // A refused stream comes between two loads, and the second must not be misled by a shape that
    // was considered but never reached the wire.
    EXPECT_STATUS(Playback(codec, {.rate = 44100}).Allocate(), STATUS_UNSUCCESSFUL);
    LoadFirmware(codec);

    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());
    EXPECT_TRUE(Flows(audio));
    // At 48 kHz a sample falls every 500 bits, which is exactly this frame. The 256 x 16 frame has
    // 4096 bits and could not keep that interval.
    EXPECT_EQ(Link().Shape(), (board::FrameShape{50, 10}));
}

TEST_P(Transport, APeripheralThatReturnsGetsItsPortsBack)
{
    ASSERT_OK(BootAndHold());
    Audio playback = Split(DmaDirection_Transmit, {.channels = 3, .bits = 24, .flags = 1}, 1);
    ASSERT_OK(playback.Run());

    // One codec leaves and returns at a time, so the other holds its share of the stream
    // meanwhile.
    for (Codec* returning : {&codec, &other}) {
        UnplugAndReturn(*returning);
        EXPECT_TRUE(Flows(playback));
        // A bank switch applies to the whole link, so loading into codec also puts the ports of
        // other through both banks. A port restored in one bank alone would fall silent here.
        LoadFirmware(codec);
        EXPECT_TRUE(IsIntact(playback, 256));
        EXPECT_TRUE(Flows(playback));
    }

    // Had a port been left marked as staged, the disable would switch banks in place of its stop.
    ASSERT_OK(playback.Stream().Disable());
    ASSERT_OK(playback.StopPorts());
    EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort));
    EXPECT_FALSE(other.Hardware().IsPortRunning(kSinkPort));
}

// A port's stop waits for the next bank switch, and a deprepare does not always end the port before
// then: its child may have taken with it the capabilities that say how, or the port needs no prepare.
// Meanwhile it plays on from its live bank, which the board fails the run for changing.
TEST_P(Transport, APortDepreparedBeforeItsStopTakesEffectPlaysOnUnchanged)
{
    board::PeripheralConfig config = machine.NewPeripheral();
    config.needsChannelPrepare = false;
    Codec& simple = machine.AddCodec(0, config);
    ASSERT_OK(BootAndHold());

    const struct {
        const char* name;
        Codec* target;
        bool removed;
    } cases[] = {
        {"a child removed as its requests wait", &codec, true},
        {"a port that needs no prepare", &simple, false},
    };
    for (const auto& [name, target, removed] : cases) {
        SCOPED_TRACE(name);
        Audio audio = Playback(*target);
        ASSERT_OK(audio.Run());
        machine.RunFor(2ms);
        {
            // The neighbour's write holds up the queue, so the removal comes before the requests.
            const host::Thread writer("writer", [&] { EXPECT_OK(other.Driver().WriteMemory(0x2000, Noise(20000))); });
            // Waits until the write has really begun, or the requests below would meet an empty
            // queue and run at once.
            ASSERT_TRUE(host::WaitUntil([&] { return machine.board.Parent().LoansOutstanding() != 0; }, 10ms));
            const host::Thread stop("stop", [&] { EXPECT_OK(audio.StopPorts()); });
            // The pauses fix the order of arrival: stop, then deprepare, then the removal.
            host::Sleep(100us);
            const host::Thread deprepare("deprepare", [&] { EXPECT_OK(audio.DepreparePorts()); });
            host::Sleep(100us);
            if (removed) {
                target->Driver().Device().SurpriseRemove();
            }
        }
        // The threads were destroyed with the block above, so the port is judged after that.
        EXPECT_TRUE(IsIntact(audio, 256));
        ASSERT_OK(audio.Stream().Destroy());
        EXPECT_FALSE(target->Hardware().IsPortRunning(kSinkPort)) << "it outlived its stream";
    }
}

// A read that fails says nothing of the channels that a bank has enabled, so the deprepare leaves that
// bank's transport alone: the port may play on from it until its stop's bank switch.
TEST_P(Transport, ADeprepareThatCannotReadALiveBankLeavesItAlone)
{
    board::PeripheralConfig config = machine.NewPeripheral();
    config.needsChannelPrepare = false;
    Codec& simple = machine.AddCodec(0, config);
    ASSERT_OK(BootAndHold());
    // By default the board fails the run for such a write. Here they are tolerated and counted,
    // and the test itself demands that there were none.
    machine.board.TolerateLiveTransportWrites();

    Audio audio = Playback(simple);
    ASSERT_OK(audio.Run());
    machine.RunFor(2ms);
    ASSERT_OK(audio.StopPorts());
    // The stop may have taken effect at once or may still wait for a bank switch. Either will do,
    // as long as the deprepare does not change it.
    const bool playsOn = simple.Hardware().IsPortRunning(kSinkPort);
    const uint32_t liveChannelEnables = 0x120 + 0x10 * Link().Bank(); // of port 1
    // Strikes one read of the enables in the live bank: 0x120 in bank 0, 0x130 in bank 1. The
    // count below proves that it was met, without which the test would show nothing.
    simple.Hardware().Faults().Add(
        {.opcode = board::Opcode::Read, .address = liveChannelEnables, .when = board::Next(1)});
    static_cast<void>(audio.DepreparePorts()); // the port counts as deprepared whatever it answers
    EXPECT_EQ(simple.Hardware().Faults().Struck(), 1U);
    EXPECT_EQ(simple.Hardware().IsPortRunning(kSinkPort), playsOn);

    // With the 2 ms before the stop this makes 7 ms, about 336 samples, if the port plays on. A
    // stop at once leaves about 96, hence the lower demand of 64.
    machine.RunFor(5ms);
    EXPECT_EQ(machine.board.LiveTransportWrites(), 0U);
    EXPECT_TRUE(IsIntact(audio, playsOn ? 256 : 64)); // where the stop took effect at once, 2 ms of it
    ASSERT_OK(audio.Stream().Destroy());
    EXPECT_FALSE(simple.Hardware().IsPortRunning(kSinkPort));
}

TEST_P(Transport, TheBankIsAskedOfAPeripheralThatIsThere)
{
    ASSERT_OK(BootAndHold());
    // The live bank must be 1 here, so that a driver which fell back to 0 when the absent codec
    // did not answer would switch to the wrong bank.
    ASSERT_EQ(Link().Bank(), 1U);
    codec.Hardware().Unplug();
    machine.RunFor(5ms);

    Audio audio = Playback(other);
    // Clears the switches made at boot, so that the front of the log is the first one that Run
    // causes.
    Link().ClearLogs();
    ASSERT_OK(audio.Run());
    EXPECT_TRUE(Flows(audio));
    EXPECT_EQ(Link().BankSwitches().front().bank, 0U);
}

TEST_P(Transport, TheBankIsRememberedFromASwitchThatNobodyAcknowledged)
{
    // With both codecs gone before the boot, no peripheral is there to acknowledge its bank
    // switches.
    codec.Hardware().Unplug();
    other.Hardware().Unplug();
    ASSERT_OK(BootAndHold());
    codec.Hardware().Plug();
    machine.RunFor(20ms);
    ASSERT_EQ(Link().Bank(), 1U);

    // 0x44 is the status register in which a peripheral reports its current bank. It cannot be
    // read from here on, so the driver has to rely on what it remembers.
    codec.Hardware().Faults().Add({.opcode = board::Opcode::Read, .address = 0x44});
    Audio audio = Playback(codec);
    Link().ClearLogs();
    ASSERT_OK(audio.Run());
    EXPECT_TRUE(Flows(audio));
    EXPECT_EQ(Link().BankSwitches().front().bank, 0U);
}

TEST_P(Transport, AFailedReadOfTheChannelEnableLeavesThePortRunning)
{
    ASSERT_OK(BootAndHold());
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());
    // These are the channel enables of port 1 in bank 0 and bank 1.
    for (const uint32_t address : {0x120, 0x130}) {
        codec.Hardware().Faults().Add({.opcode = board::Opcode::Read, .address = address});
    }

    // A second start has the port's other bank rewritten after the next bank switch.
    ASSERT_OK(codec.Driver().StartPort(kSinkPort));
    LoadFirmware(other);
    ASSERT_GT(codec.Hardware().Faults().Struck(), 0U);
    // Both channels stay enabled in both banks. Had the failed read been taken for zero, the
    // rewrite would have switched them off.
    EXPECT_EQ(codec.Hardware().Peek(0x120), 0x3);
    EXPECT_EQ(codec.Hardware().Peek(0x130), 0x3);
}

TEST_P(Transport, AStreamEnabledBeforeAPowerDownPlaysAfterIt)
{
    machine.LinkKey(0).Set("DynamicFrameShape", 1);
    // Boot without the hold lets the link go idle and power down, which this test needs.
    ASSERT_OK(machine.Boot());
    Audio audio = Playback(codec, kSixColumns);
    ASSERT_OK(audio.Allocate());
    ASSERT_OK(audio.Stream().Enable());

    // The second time round its port has run and been stopped.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(machine.WaitForIdle());
        ASSERT_FALSE(Link().IsEnabled());
        ASSERT_OK(audio.PreparePorts());
        ASSERT_OK(audio.StartPorts());
        ASSERT_OK(audio.Stream().Start());
        EXPECT_TRUE(Flows(audio));
        // The columns of the stream must still count as taken after the power-down, though the
        // link itself was off.
        EXPECT_STATUS(Capture(other, kSixColumns).Allocate(), STATUS_UNSUCCESSFUL);

        // The stream is stopped but not disabled, so the second round again meets an enabled
        // stream across a power-down.
        ASSERT_OK(audio.Stream().Stop());
        ASSERT_OK(audio.StopPorts());
        ASSERT_OK(audio.DepreparePorts());
    }
}

TEST_P(Transport, PortRequestsReportWhatFailed)
{
    ASSERT_OK(BootAndHold());
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Allocate());
    ASSERT_OK(audio.Stream().Enable());

    codec.Hardware().SetChannelPrepareTime(board::kNever);
    const host::Duration start = host::Now();
    EXPECT_STATUS(audio.PreparePorts(), STATUS_IO_OPERATION_TIMEOUT);
    // The wait must last the full 10 ms and end soon after. The prepare that follows shows that a
    // timeout does not spoil the port for good.
    EXPECT_THAT(host::Now() - start, testing::AllOf(testing::Ge(10ms), testing::Lt(12ms)));
    codec.Hardware().SetChannelPrepareTime(100us);
    ASSERT_OK(audio.PreparePorts());

    // 0x120 holds the port's channel enables and 0x60 the frame control, whose write switches
    // banks. The copy of the other bank lies 0x10 higher, so faults on both strike whichever bank
    // is next.
    for (const uint32_t address : {0x120, 0x60}) {
        Link().Faults().Add({.opcode = board::Opcode::Write, .address = address});
        Link().Faults().Add({.opcode = board::Opcode::Write, .address = address + 0x10});
        EXPECT_STATUS(audio.StartPorts(), STATUS_SOUNDWIRE_COMMAND_FAILED);
        EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort));
        // Here the port itself was set up and just the bank switch failed, so its stop needs a
        // switch as well and fails in the same way.
        if (address == 0x60) {
            EXPECT_STATUS(audio.StopPorts(), STATUS_SOUNDWIRE_COMMAND_FAILED);
        }
        Link().Faults().Clear();
    }

    ASSERT_OK(audio.StartPorts());
    ASSERT_OK(audio.Stream().Start());
    EXPECT_TRUE(Flows(audio));
}

TEST_P(Transport, APrepareWhosePortStatesNoLimitEndsAfterFourSeconds)
{
    ASSERT_OK(BootAndHold());
    KELT_DATAPORTN_CAPABILITIES capabilities = codec.PortCapabilities(kSinkPort);
    capabilities.ChannelPrepareTimeoutPresent = true;
    // The largest value is a timeout that sets no limit, about 49 days if taken literally. The
    // driver must end the wait by itself after four seconds.
    capabilities.ChannelPrepareTimeoutInMS = 0xFFFFFFFF;
    ASSERT_OK(codec.Driver().SetPortCapabilities(capabilities));
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Allocate());

    codec.Hardware().SetChannelPrepareTime(board::kNever);
    const host::Duration start = host::Now();
    EXPECT_STATUS(audio.PreparePorts(), STATUS_IO_OPERATION_TIMEOUT);
    EXPECT_THAT(host::Now() - start, testing::AllOf(testing::Ge(4000ms), testing::Lt(4002ms)));
}

// Only Oak has controller ports for the parts of a channel.
TEST_P(Transport, SubDescriptorsCarryTheirShareAcrossAPowerDownOrAreRefused)
{
    machine.system.DriverKey().Set("EnableSplitDma ", 1);
    ASSERT_OK(machine.Boot());
    Audio audio = Split(DmaDirection_Transmit, {.channels = 5, .bits = 32, .flags = 1}, 2);
    if (GetParam() != Generation::Oak) {
        EXPECT_STATUS(audio.Allocate(), STATUS_UNSUCCESSFUL);
        // 448 of the 450 bits, which fit only if the refused stream has left no columns reserved.
        EXPECT_OK(Playback(codec, {96000, 7, 32}).Allocate());
        return;
    }

    ASSERT_OK(audio.Allocate());
    // Enabled before the link goes idle, so the parts of the split stream have to be set up again
    // once it wakes.
    ASSERT_OK(audio.Stream().Enable());
    ASSERT_TRUE(machine.WaitForIdle());
    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());
    ASSERT_OK(audio.Stream().Start());
    EXPECT_TRUE(Flows(audio));
    // Five channels of 32 bits are 160 bits, at least four columns of 50. With six more they would
    // exceed the nine that are free.
    EXPECT_STATUS(Capture(other, kSixColumns).Allocate(), STATUS_UNSUCCESSFUL);

    UnplugAndReturn(other);
    EXPECT_TRUE(Flows(audio));
}

} // namespace
