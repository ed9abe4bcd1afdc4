// The streaming driver's older requests.
#include <functional>

#include "stream_fixture.h"

namespace {

// Fixture whose members are constructed before SetUp runs, so both peripherals are on their link
// by the time the controller boots. A peripheral that a derived fixture adds as a member is there
// in time too.
class LegacyStreaming : public EveryBoard {
protected:
    void SetUp() override { ASSERT_OK(BootAndHold()); }

    // Takes a stream from its older allocation to running. There is no enable step, because the
    // older allocation already counts one. The buffer must exist before the start, which is
    // refused without it, and the ports are prepared and started before the stream that feeds or
    // drains them.
    static NTSTATUS Run(Audio& audio)
    {
        Stream& stream = audio.Stream();
        return callers::InTurn([&] { return stream.AllocateLegacy(audio.Entries()); },
                               [&] { return stream.AllocateBuffer(); }, [&] { return stream.RegisterEvent(); },
                               [&] { return audio.PreparePorts(); }, [&] { return audio.StartPorts(); },
                               [&] { return stream.Start(); });
    }

    Codec& codec = machine.AddCodec(0);
    Codec& other = machine.AddCodec(0);
};
ON_EVERY_BOARD(LegacyStreaming);

// Three peripherals in the fewest bytes that hold them.
struct Allocation {
    // Copies the first inputBytes bytes into a block of exactly that size, so that a read beyond
    // the stated length leaves the block instead of landing in the rest of the array. inputBytes
    // must not exceed 40, the size of the array. The output length is stated apart from the
    // context, so a test can claim less room than there is.
    host::Completion SendTo(host::Target& controller)
    {
        const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + inputBytes);
        return controller.DeviceControl(0x00610166, {exact.data(), exact.size()}, {&context, outputBytes});
    }

    // The peripherals start at offset 29 and take four bytes each, so three would end at 41; the
    // last one's spare byte is left off, which gives 40. The tests below spoil single fields by
    // offset: the second peripheral's link is at 29 + 4 = 33 and its device at 35, the third one's
    // link at 37.
    std::array<uint8_t, 40> bytes{
        40,   0,    0,  0,             // size
        2,    1,    3,  7, 5, 0, 0, 0, // endpoint; one port number of 3 and 7; the default 5
        1,    0,    0,  0,             // transmit
        0x80, 0xBB, 0,  0,             // 48000
        2,    2,    16, 3,             // channels twice, bits, mask
        0,    0,    0,  0,             // flags
        3,                             // peripherals, each as link, LID, device and a spare byte
        0,    0,    1,  0, 0, 0, 2, 0, 0, 0, 3,
    };
    KELT_DMA_CONTEXT context{};
    // Kept apart from the size in the first byte, so that a test can make the two disagree or
    // shorten both together.
    size_t inputBytes = 40;
    // The least that is accepted: 23 is refused as too small.
    size_t outputBytes = 24;
};

TEST_P(LegacyStreaming, StreamsPlayAndCaptureAgainAndAgain)
{
    // The channel count falls from 4 to 1 and then rises to 2, so a round that inherited the width
    // of the one before would be noticed in either direction.
    for (const uint8_t channels : {4, 1, 2}) {
        SCOPED_TRACE(int{channels});
        // What the peripherals heard in the previous round must not count for this one.
        codec.Hardware().ForgetHeard();
        other.Hardware().ForgetHeard();
        Audio playback(machine, DmaDirection_Transmit, {.channels = channels}, {{&codec, 1}, {&other, 3}});
        Audio capture = Capture(codec, {.channels = channels, .bits = 24});
        ASSERT_OK(Run(playback));
        ASSERT_OK(Run(capture));
        machine.RunFor(12ms);
        EXPECT_TRUE(IsIntact(playback, 500));
        EXPECT_TRUE(IsIntact(capture, 500));

        // Undoes Run from its end: the stream stops before its ports, and the ports are released
        // before the allocation goes. Anything that one round left behind would fail the checks
        // below, before the next round could hide it.
        for (Audio* audio : {&playback, &capture}) {
            ASSERT_OK(audio->Stream().Stop());
            ASSERT_OK(audio->StopPorts());
            ASSERT_OK(audio->DepreparePorts());
            ASSERT_OK(audio->Stream().DestroyLegacy());
        }
        EXPECT_TRUE(BusyChannels(Link()).empty());
        EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
    }
}

// A failed start gives back the enable that the allocation counted, as it does for a stream of the newer
// requests, and the newer enable brings it back. The older destroy then leaves nothing behind.
TEST_P(LegacyStreaming, AFailedStartGivesBackTheAllocationsEnable)
{
    Audio audio = Playback(codec);
    Stream& stream = audio.Stream();
    ASSERT_OK(stream.AllocateLegacy(audio.Entries()));
    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());
    // Refused because the ring has no buffer yet. The steps below add the buffer and the enable,
    // and the same start then succeeds, although no event was ever registered.
    EXPECT_STATUS(stream.Start(), STATUS_INVALID_PARAMETER);

    ASSERT_OK(stream.AllocateBuffer());
    // Needed here although Run does without it: the enable that came with the allocation went with
    // the failed start. The ports stay prepared and started throughout, so they are not set up
    // again.
    ASSERT_OK(stream.Enable());
    ASSERT_OK(stream.Start());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));

    ASSERT_OK(stream.Stop());
    ASSERT_OK(audio.StopPorts());
    ASSERT_OK(audio.DepreparePorts());
    ASSERT_OK(stream.DestroyLegacy());
    EXPECT_TRUE(BusyChannels(Link()).empty());
}

// With a peripheral on another lane. Unsplit, two sources would drive the same slots of one channel,
// and on two channels each would write the ring from its start.
class LegacyCapture : public LegacyStreaming {
protected:
    // Runs once far has been added and before SetUp boots the controller, so the preference is in
    // place for each allocation.
    LegacyCapture() { far.preferredLanes = {1}; }

    // Static, and given the machine, because it is called while far is still being initialised.
    static board::PeripheralConfig OnLane1(sim::Machine& machine)
    {
        board::PeripheralConfig config = machine.NewPeripheral();
        config.lanes = {{.lane = 1, .managerLane = 1}};
        return config;
    }

    Codec& far = machine.AddCodec(0, OnLane1(machine));
};
ON_EVERY_BOARD(LegacyCapture);

TEST_P(LegacyCapture, FromSeveralSourcesIsRefusedAndLeavesNothing)
{
    // Taken before the first refusal and compared after each one, so a few bytes kept by either
    // case would show.
    const size_t poolBytes = machine.system.Stats().poolBytes;
    const struct {
        const char* name;
        Codec& second;
        // The two refusals carry different statuses, so each case also tells which of the two
        // reasons was found.
        NTSTATUS status;
    } cases[] = {{"on one lane", other, STATUS_UNSUCCESSFUL}, {"on two lanes", far, STATUS_NOT_SUPPORTED}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Audio capture(machine, DmaDirection_Receive, {}, {{&codec, kSourcePort}, {&test.second, kSourcePort}});
        EXPECT_STATUS(capture.Stream().AllocateLegacy(capture.Entries()), test.status);
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
        EXPECT_TRUE(BusyChannels(Link()).empty());
    }

    // Playback to the two peripherals of the second case is accepted, lanes and all: several sinks
    // can take the same samples, while several sources cannot fill one ring. It also shows that
    // the refusals left the link usable.
    Audio playback(machine, DmaDirection_Transmit, {}, {{&codec, kSinkPort}, {&far, kSinkPort}});
    ASSERT_OK(Run(playback));
    machine.RunFor(12ms);
    EXPECT_TRUE(IsIntact(playback, 500));
}

TEST_P(LegacyStreaming, AllocationAnswersWithItsPortsAndChannel)
{
    Allocation request;
    const host::Completion completion = request.SendTo(machine.controller);
    ASSERT_OK(completion.status);
    // The count is the length of the request, 40, and not the 24 bytes of the answer.
    EXPECT_EQ(completion.information, 40U);
    EXPECT_EQ(request.context.Allocated, 1);
    EXPECT_EQ(request.context.DMADescId, GetParam() == Generation::Oak ? 1U : 2U);
    // The request counts one port number, so the first peripheral gets 3 and the other two fall
    // back to the default 5. The 7 in the second place lies beyond the count and is not used.
    EXPECT_THAT(request.context.PeripheralDataPorts, testing::ElementsAre(3, 5, 5));
}

TEST_P(LegacyStreaming, HostileAllocationsAreRefusedAndLeaveNothing)
{
    struct Case {
        const char* name;
        std::function<void(Allocation&)> spoil;
        NTSTATUS status;
    };
    // Where the input is shortened, its size field follows, so the request is refused for its
    // length and not for a disagreement between the two: 35 is too short outright, while 39 is
    // long enough to be read but one byte short of three peripherals. The "size" case is the
    // opposite, claiming 41 of the 40 bytes given. Port 15 goes into the default, which the second
    // and third peripherals use; 200 goes into the second place, which a count of 1 leaves unused.
    const Case cases[] = {
        {"short input", [](auto& r) { r.bytes[0] = r.inputBytes = 35; }, STATUS_BUFFER_TOO_SMALL},
        {"short output", [](auto& r) { r.outputBytes = 23; }, STATUS_BUFFER_TOO_SMALL},
        {"size", [](auto& r) { r.bytes[0] = 41; }, STATUS_INVALID_PARAMETER},
        {"no peripherals", [](auto& r) { r.bytes[28] = 0; }, STATUS_INVALID_PARAMETER},
        {"peripherals beyond the input", [](auto& r) { r.bytes[0] = r.inputBytes = 39; }, STATUS_INVALID_PARAMETER},
        {"second on another link", [](auto& r) { r.bytes[33] = 1; }, STATUS_INVALID_PARAMETER},
        {"endpoint 8", [](auto& r) { r.bytes[4] = 8; }, STATUS_UNSUCCESSFUL},
        {"link 4", [](auto& r) { r.bytes[37] = 4; }, STATUS_INVALID_PARAMETER_1},
        {"device 12", [](auto& r) { r.bytes[35] = 12; }, STATUS_INVALID_PARAMETER_1},
        {"port 0", [](auto& r) { r.bytes[6] = 0; }, STATUS_INVALID_PARAMETER_1},
        {"port 15", [](auto& r) { r.bytes[8] = 15; }, STATUS_INVALID_PARAMETER_1},
        {"255 port numbers", [](auto& r) { r.bytes[5] = 255, r.bytes[7] = 200; }, STATUS_INVALID_PARAMETER_1},
        {"no channels", [](auto& r) { r.bytes[20] = 0; }, STATUS_UNSUCCESSFUL},
        {"split, which leaves its ports without channels", [](auto& r) { r.bytes[24] = 1; }, STATUS_UNSUCCESSFUL},
    };

    Audio running = Capture(other);
    ASSERT_OK(running.Run());
    // Taken once the capture runs, so that the memory it holds is part of the baseline.
    const size_t poolBytes = machine.system.Stats().poolBytes;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Made anew for each case, so that one case's damage does not carry over into the next.
        Allocation request;
        test.spoil(request);
        EXPECT_STATUS(request.SendTo(machine.controller).status, test.status);
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
    }
    ExpectEveryPoolFailureUndone(machine, [&] { return Allocation().SendTo(machine.controller).status; });
}

TEST_P(LegacyStreaming, SecondAllocationIsTheSameStreamAndTheLastDestroyEndsIt)
{
    Audio audio = Playback(codec);
    ASSERT_OK(Run(audio));
    // Asks with another direction and rate but the same number and ports, and is still handed the
    // first stream: neither direction nor rate decides which stream a request means.
    Stream& again = machine.streaming.NewStream(0, DmaDirection_Receive, {.rate = 16000});
    // One allocation must be left standing after this, and the failed attempts must not count.
    // Otherwise the two destroys below would not end the stream exactly at the second.
    ExpectEveryPoolFailureUndone(machine, [&] { return again.AllocateLegacy(audio.Entries()); });
    EXPECT_EQ(again.Handle(), audio.Stream().Handle());

    // The same ports under the number 1 instead of 0 make a different stream.
    Stream& stranger = machine.streaming.NewStream(1, DmaDirection_Transmit);
    ASSERT_OK(stranger.AllocateLegacy(audio.Entries()));
    EXPECT_NE(stranger.Handle(), audio.Stream().Handle());

    // Takes back one of the two allocations, so the first stream must play on undisturbed.
    ASSERT_OK(again.DestroyLegacy());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));

    ASSERT_OK(audio.Stream().DestroyLegacy());
    EXPECT_TRUE(BusyChannels(Link()).empty());
    EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
    // The handle went with the last allocation, so another destroy is refused instead of being
    // counted below zero.
    EXPECT_STATUS(audio.Stream().DestroyLegacy(), STATUS_INVALID_PARAMETER);
}

// The second allocation names the first one's port and ports of its own, in every order. It is a stream
// of its own, whose own ports play or fill its ring, while the shared port stays on the first stream's
// channel.
class LegacySharer : public LegacyStreaming {
protected:
    Codec& third = machine.AddCodec(0);
};
ON_EVERY_BOARD(LegacySharer);

TEST_P(LegacySharer, OwnPortsGetAStreamOfTheirOwnInEveryOrder)
{
    for (const SharerCase& sharerCase : SharerCases(other, third)) {
        codec.Hardware().ForgetHeard();
        Audio audio = sharerCase.Captures() ? Capture(codec, {}, 0) : Playback(codec);
        ASSERT_OK(Run(audio));
        ASSERT_NO_FATAL_FAILURE(
            ForEveryOrderOfASharersPorts(machine, sharerCase, codec, [&](Audio& sharer, const PortEntries& ports) {
                Stream& stream = sharer.Stream();
                // Allocates with the list for this order, which includes the shared port.
                ASSERT_OK(stream.AllocateLegacy(ports));
                EXPECT_NE(stream.Handle(), audio.Stream().Handle()) << "the sharer was handed the first stream";
                EXPECT_OK(callers::InTurn([&] { return stream.AllocateBuffer(); },
                                          [&] { return stream.RegisterEvent(); }, [&] { return sharer.PreparePorts(); },
                                          [&] { return sharer.StartPorts(); }, [&] { return stream.Start(); }));
                machine.RunFor(20ms); // a capture is recorded a half ring at a time
                EXPECT_TRUE(IsIntact(sharer, 400));
                EXPECT_TRUE(IsIntact(audio, 400));

                // The sharer's stop and destroy leave the shared channel to the first stream.
                ASSERT_OK(callers::InTurn([&] { return stream.Stop(); }, [&] { return sharer.StopPorts(); },
                                          [&] { return sharer.DepreparePorts(); },
                                          [&] { return stream.DestroyLegacy(); }));
                // The one channel left is the first stream's, which has to go on running for the
                // next order and for the check after the last.
                EXPECT_EQ(RunningChannels(Link()), 1U);
            }));

        machine.RunFor(10ms);
        EXPECT_TRUE(IsIntact(audio, 800));
        ASSERT_OK(callers::InTurn([&] { return audio.Stream().Stop(); }, [&] { return audio.StopPorts(); },
                                  [&] { return audio.DepreparePorts(); },
                                  [&] { return audio.Stream().DestroyLegacy(); }));
        EXPECT_TRUE(BusyChannels(Link()).empty());
        EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
    }
}

// The first stream ends running. The shared channel runs on with the sharer's enable, and is the
// sharer's to stop and to end, whichever place the sharer gave the shared port.
TEST_P(LegacySharer, FirstThatEndsLeavesTheSharedChannelToTheSharer)
{
    for (const bool sharedFirst : {true, false}) {
        SCOPED_TRACE(sharedFirst ? "shared port first" : "shared port second");
        codec.Hardware().ForgetHeard();
        other.Hardware().ForgetHeard();
        Audio audio = Playback(codec);
        ASSERT_OK(Run(audio));
        // Built with its own port alone. The shared port is added to the allocation's list below,
        // so the sharer's port calls leave that port to the first stream's Audio, which has
        // already prepared and started it.
        Audio sharer(machine, DmaDirection_Transmit, {.bits = 24}, {{&other, kSinkPort}});
        PortEntries ports = sharer.Entries();
        ports.insert(sharedFirst ? ports.begin() : ports.end(), PortEntry(codec));
        ASSERT_OK(sharer.Stream().AllocateLegacy(ports));
        ASSERT_OK(callers::InTurn([&] { return sharer.Stream().AllocateBuffer(); },
                                  [&] { return sharer.PreparePorts(); }, [&] { return sharer.StartPorts(); },
                                  [&] { return sharer.Stream().Start(); }));
        // One channel for the shared port and one for the sharer's own.
        ASSERT_EQ(RunningChannels(Link()), 2U);

        // Destroyed without a stop, while its port is still started. That port is stopped and
        // released further down through the same Audio, which outlives its stream.
        ASSERT_OK(audio.Stream().DestroyLegacy());
        EXPECT_EQ(RunningChannels(Link()), 2U) << "a channel stopped under the stream that keeps it";
        machine.RunFor(10ms);
        EXPECT_TRUE(IsIntact(sharer, 400));

        // One stop has to bring both channels down, from 2 to 0, since no other stream is left to
        // stop the shared one.
        ASSERT_OK(sharer.Stream().Stop());
        EXPECT_EQ(RunningChannels(Link()), 0U) << "the last stream's stop did not reach the shared channel";
        ASSERT_OK(callers::InTurn([&] { return sharer.StopPorts(); }, [&] { return audio.StopPorts(); },
                                  [&] { return sharer.DepreparePorts(); }, [&] { return audio.DepreparePorts(); },
                                  [&] { return sharer.Stream().DestroyLegacy(); }));
        EXPECT_TRUE(BusyChannels(Link()).empty());
        EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
    }
}

TEST_P(LegacyStreaming, NewerDestroyEndsEveryAllocationOfAStream)
{
    // More rounds than the frame has columns.
    for (int round = 0; round < 16; ++round) {
        // Each round must give back its whole place in the frame: if even one column stayed taken
        // each time, the allocations would run out of room before the 16 rounds were over.
        Audio audio = Playback(codec);
        ASSERT_OK(audio.Stream().AllocateLegacy(audio.Entries()));
        ASSERT_OK(audio.Stream().AllocateLegacy(audio.Entries()));
        ASSERT_OK(audio.Stream().AllocateBuffer());
        // A single newer destroy stands for both allocations, where the older one would have to be
        // called twice.
        ASSERT_OK(audio.Stream().Destroy());
        ASSERT_TRUE(BusyChannels(Link()).empty());
    }
}

TEST_P(LegacyStreaming, OtherRequestsOnlyCheckTheirInput)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Stream().AllocateLegacy(audio.Entries()));
    // The context of a real allocation, for the requests that accept nothing less.
    const KELT_DMA_CONTEXT live = audio.Stream().LegacyContext();
    const KELT_DMA_CONTEXT none{};
    // Not null, but the address of a test object that the driver never handed out. It separates
    // the requests that look the container up from those that merely want one to be named.
    const KELT_DMA_CONTEXT unknown{.DmaContainer = &audio};
    // One byte longer than the 10 that are accepted, so that the case with a length of 11 still
    // points at real memory. The second byte is the endpoint, of which 7 is the highest accepted.
    const uint8_t endpoint7[11] = {0, 7};
    const uint8_t endpoint8[10] = {0, 8};

    const struct {
        uint32_t code;
        host::Input input;
        NTSTATUS status;
    } cases[] = {
        {0x0061016A, In(none), STATUS_UNSUCCESSFUL},
        {0x0061016A, In(unknown), STATUS_INVALID_PARAMETER},
        {0x0061016A, {&live, 23}, STATUS_BUFFER_TOO_SMALL},
        {0x0061016E, In(live), STATUS_SUCCESS},
        {0x0061016E, In(none), STATUS_UNSUCCESSFUL},
        {0x0061016E, In(unknown), STATUS_UNSUCCESSFUL},
        {0x00610172, In(unknown), STATUS_SUCCESS},
        {0x00610172, In(none), STATUS_UNSUCCESSFUL},
        {0x0061015E, {endpoint7, 10}, STATUS_SUCCESS},
        {0x0061015E, {endpoint7, 11}, STATUS_BUFFER_TOO_SMALL},
        {0x0061015E, In(endpoint8), STATUS_INVALID_PARAMETER},
        {0x00610162, {endpoint7, 10}, STATUS_SUCCESS},
        {0x00610162, {endpoint7, 9}, STATUS_BUFFER_TOO_SMALL},
    };
    // Read after the allocation, whose own accesses must not count. The comparison at the end
    // covers the accepted requests as well as the refused ones: none of them may touch the board.
    const uint64_t accesses = machine.board.RegisterAccesses();
    for (const auto& test : cases) {
        SCOPED_TRACE(&test - cases);
        const host::Completion completion = machine.controller.DeviceControl(test.code, test.input);
        EXPECT_STATUS(completion.status, test.status);
        // A request that succeeds reports the length of its input, such as 10 for the endpoint
        // requests, and one that is refused reports 0.
        EXPECT_EQ(completion.information, test.status == STATUS_SUCCESS ? test.input.bytes : 0);
    }
    EXPECT_EQ(machine.board.RegisterAccesses(), accesses);
}

} // namespace
