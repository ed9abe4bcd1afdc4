// A stream's ring, its loan and its event, alone and on a channel that two streams share.
#include <functional>
#include <set>

#include "stream_fixture.h"

namespace {

using board::LoanFault;

class StreamBuffers : public EveryBoard {
protected:
    void SetUp() override { ASSERT_OK(BootAndHold()); }

    size_t Loans() { return machine.board.Parent().LoansOutstanding(); }

    // A second stream of endpoint 0, on the first one's port.
    Stream& Sharer() { return machine.streaming.NewStream(0, DmaDirection_Transmit); }

    // A playback whose ports are started, and a sharer of its channel; one of the two enables and starts
    // the channel.
    struct SharedChannel {
        Audio& audio;
        Stream& sharer;
        Stream& enabler;
        Stream& other;
    };

    // Once with the first stream as the enabler, and once with the sharer.
    void ForEitherEnabler(const std::function<void(const SharedChannel&)>& check)
    {
        for (const bool firstEnables : {true, false}) {
            SCOPED_TRACE(firstEnables ? "the first stream enabled it" : "the sharer enabled it");
            codec.Hardware().ForgetHeard();
            Audio audio = Playback(codec);
            ASSERT_OK(callers::InTurn([&] { return audio.Allocate(); }, [&] { return audio.PreparePorts(); },
                                      [&] { return audio.StartPorts(); }));
            Stream& sharer = Sharer();
            ASSERT_OK(sharer.Allocate(audio.Entries()));
            const SharedChannel shared{audio, sharer, firstEnables ? audio.Stream() : sharer,
                                       firstEnables ? sharer : audio.Stream()};
            ASSERT_OK(shared.enabler.Enable());
            ASSERT_OK(shared.enabler.Start());
            check(shared);
        }
    }

    uint64_t NotificationsIn(host::Duration duration, const Stream& stream)
    {
        host::Settle();
        const uint64_t before = stream.Notifications();
        machine.RunFor(duration);
        return stream.Notifications() - before;
    }

    Codec& codec = machine.AddCodec(0);
    Codec& other = machine.AddCodec(0);
};
ON_EVERY_BOARD(StreamBuffers);

TEST_P(StreamBuffers, LoanBecomesTheRingAndIsDescribed)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Stream().Allocate(audio.Entries()));

    const KELT_DMA_BUFFER request{24, 1, audio.Stream().Handle(), 0, 4000};
    KELT_DMA_BUFFER_INFO info{32, 9, nullptr, 0, 0xEEEE, 0xEEEE};
    const host::Completion completion = machine.controller.DeviceControl(0x8061200E, In(request), Out(info));
    ASSERT_OK(completion.status);
    EXPECT_EQ(completion.information, 24U);
    EXPECT_EQ(info.pMdl->ByteCount, 4000U);
    EXPECT_EQ(info.BufferSize, 4000U);
    EXPECT_EQ(info.ByteOffset, info.pMdl->ByteOffset);
    EXPECT_EQ(info.Reserved, 0U);
    ASSERT_EQ(BusyChannels(Link()).size(), 1U);
    EXPECT_EQ(BusyChannels(Link())[0].ringBytes, 4000U);

    EXPECT_STATUS(audio.Stream().AllocateBuffer(), static_cast<NTSTATUS>(0xC0000708));
    EXPECT_EQ(Loans(), 1U);
    EXPECT_EQ(BusyChannels(Link())[0].ringBytes, 4000U);

    ASSERT_OK(audio.Stream().FreeBuffer());
    EXPECT_EQ(Loans(), 0U);
    EXPECT_TRUE(BusyChannels(Link()).empty());
    EXPECT_OK(audio.Stream().FreeBuffer());
}

TEST_P(StreamBuffers, BadRecordsBorrowNothing)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Stream().Allocate(audio.Entries()));
    const uint64_t loans = machine.board.Parent().LoansRequested();

    const struct {
        const char* name;
        uint32_t size, inputBytes, outputSize, outputBytes, bufferSize;
        NTSTATUS status;
    } cases[] = {
        {"short input", 23, 23, 32, 32, 1024, STATUS_BUFFER_TOO_SMALL},
        {"input header", 25, 24, 32, 32, 1024, STATUS_INVALID_PARAMETER},
        {"short output", 24, 24, 31, 31, 1024, STATUS_BUFFER_TOO_SMALL},
        {"output header", 24, 24, 33, 32, 1024, STATUS_INVALID_PARAMETER},
        {"no bytes", 24, 24, 32, 32, 0, STATUS_INVALID_PARAMETER},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const KELT_DMA_BUFFER request{test.size, 0, audio.Stream().Handle(), 0, test.bufferSize};
        KELT_DMA_BUFFER_INFO info{test.outputSize};
        const host::Completion completion =
            machine.controller.DeviceControl(0x8061200E, {&request, test.inputBytes}, {&info, test.outputBytes});
        EXPECT_STATUS(completion.status, test.status);
        EXPECT_EQ(completion.information, 0U);
    }
    EXPECT_EQ(machine.board.Parent().LoansRequested(), loans);

    const KELT_NOTIFICATION_EVENT_PARAMS event{33, 0, audio.Stream().Handle()};
    EXPECT_STATUS(machine.controller.DeviceControl(0x80612016, In(event)).status, STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(machine.controller.DeviceControl(0x80612016, {&event, 31}).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_P(StreamBuffers, UselessLoanGoesBack)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Stream().Allocate(audio.Entries()));
    const size_t poolBytes = machine.system.Stats().poolBytes;

    const std::pair<LoanFault, NTSTATUS> cases[] = {{LoanFault::Refuse, STATUS_UNSUCCESSFUL},
                                                    {LoanFault::NoVirtualAddress, STATUS_UNSUCCESSFUL},
                                                    {LoanFault::Short, STATUS_INSUFFICIENT_RESOURCES},
                                                    {LoanFault::NoMdl, STATUS_INSUFFICIENT_RESOURCES}};
    for (const auto& [fault, status] : cases) {
        machine.board.Parent().FailLoans(fault, board::Next(1));
        EXPECT_STATUS(audio.Stream().AllocateBuffer(), status);
        EXPECT_EQ(Loans(), 0U);
        EXPECT_TRUE(BusyChannels(Link()).empty());
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
    }
    EXPECT_OK(audio.Stream().AllocateBuffer());
}

// The ring holds 256 frames, so half of it lasts 8/3 ms.
TEST_P(StreamBuffers, EventComesOnceAHalfRingWhileItIsRegistered)
{
    Audio playback = Playback(codec);
    Audio capture = Capture(other);
    ASSERT_OK(playback.Run());
    ASSERT_OK(capture.Run());
    EXPECT_EQ(NotificationsIn(80ms, playback.Stream()), 30U);
    EXPECT_EQ(NotificationsIn(80ms, capture.Stream()), 30U);

    ASSERT_OK(playback.Stream().UnregisterEvent());
    Messages messages(machine);
    EXPECT_EQ(NotificationsIn(8ms, playback.Stream()), 0U);
    EXPECT_EQ(messages.Count("[SW0]Audio Buffer Interrupt is received but no DMA Descriptor found"), 3U);
    ASSERT_OK(playback.Stream().RegisterEvent());
    EXPECT_EQ(NotificationsIn(8ms, playback.Stream()), 3U);
}

// The board fails the run if a block goes back under a running ring.
TEST_P(StreamBuffers, FreeStopsARunningChannel)
{
    Audio audio = Capture(codec);
    ASSERT_OK(audio.Run());
    machine.RunFor(5ms);
    ASSERT_OK(audio.Stream().FreeBuffer());
    EXPECT_TRUE(BusyChannels(Link()).empty());
    EXPECT_EQ(Loans(), 0U);
    machine.RunFor(5ms);
}

TEST_P(StreamBuffers, DestroyOfARunningStreamLeavesItsChannelClean)
{
    Audio wide = Playback(codec, {.channels = 4});
    ASSERT_OK(wide.Run());
    machine.RunFor(5ms);
    ASSERT_OK(wide.Stream().Destroy());
    EXPECT_TRUE(BusyChannels(Link()).empty());
    EXPECT_EQ(Loans(), 0U);

    // Channel enables left in either bank would break a narrower stream, at once or after a switch.
    Audio narrow = Playback(other, {.channels = 1});
    Audio switching = Capture(other);
    ASSERT_OK(narrow.Run());
    EXPECT_EQ(narrow.Stream().Response().DmaDescriptors[0].DMADescId,
              wide.Stream().Response().DmaDescriptors[0].DMADescId);
    machine.RunFor(5ms);
    ASSERT_OK(switching.Run());
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(narrow, 400));
}

TEST_P(StreamBuffers, StreamsOfOneEndpointShareTheChannelOfAPort)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());
    const uint32_t id = audio.Stream().Response().DmaDescriptors[0].DMADescId;

    Stream& sharer = Sharer();
    const uint64_t commands = machine.board.CommandCount();
    ASSERT_OK(sharer.Allocate(audio.Entries()));
    EXPECT_NE(sharer.Handle(), audio.Stream().Handle());
    EXPECT_EQ(sharer.Response().DmaDescriptors[0].DMADescId, id);

    // Nothing that the second does reaches the hardware, and the first keeps its ring and its event.
    ASSERT_OK(sharer.AllocateBuffer());
    ASSERT_OK(sharer.RegisterEvent());
    ASSERT_OK(sharer.Enable());
    ASSERT_OK(sharer.Stop());
    EXPECT_EQ(NotificationsIn(8ms, audio.Stream()), 3U);
    EXPECT_EQ(sharer.Notifications(), 0U);
    ASSERT_OK(sharer.Disable());
    ASSERT_OK(sharer.UnregisterEvent());
    ASSERT_OK(sharer.FreeBuffer());
    ASSERT_OK(sharer.Destroy());
    EXPECT_EQ(machine.board.CommandCount(), commands);
    EXPECT_EQ(Loans(), 1U);
    EXPECT_EQ(NotificationsIn(8ms, audio.Stream()), 3U);
    EXPECT_TRUE(IsIntact(audio, 700));

    Stream& stranger = machine.streaming.NewStream(1, DmaDirection_Transmit);
    ASSERT_OK(stranger.Allocate(audio.Entries()));
    EXPECT_NE(stranger.Response().DmaDescriptors[0].DMADescId, id);
}

TEST_P(StreamBuffers, SharedRingKeepsItsBlockUntilTheLastStreamLetsGo)
{
    for (const bool frees : {true, false}) {
        SCOPED_TRACE(frees ? "free" : "destroy");
        codec.Hardware().ForgetHeard();
        Audio audio = Playback(codec);
        Stream& sharer = Sharer();
        ASSERT_OK(audio.Run());
        ASSERT_OK(sharer.Allocate(audio.Entries()));
        ASSERT_OK(sharer.Enable()); // so that the channel runs on for it

        if (frees) {
            ASSERT_OK(audio.Stream().FreeBuffer());
        }
        ASSERT_OK(audio.Stream().Destroy());
        EXPECT_EQ(Loans(), 1U);
        EXPECT_EQ(NotificationsIn(10ms, audio.Stream()), 0U);
        EXPECT_TRUE(IsIntact(audio, 400));

        ASSERT_OK(audio.StopPorts());
        ASSERT_OK(frees ? sharer.FreeBuffer() : sharer.Destroy());
        EXPECT_EQ(Loans(), 0U);
        EXPECT_TRUE(BusyChannels(Link()).empty());
        if (frees) {
            ASSERT_OK(sharer.Destroy());
        }
        ASSERT_OK(audio.DepreparePorts());
    }
}

// The first stream ends without a stop or a disable. What it counted goes with it, so that the last
// stream's own stop and disable reach the channel.
TEST_P(StreamBuffers, StreamThatEndsRunningLeavesTheSharedChannelToTheOther)
{
    for (const bool sharerEnables : {true, false}) {
        SCOPED_TRACE(sharerEnables ? "the sharer has enabled it too" : "the sharer has not enabled it");
        codec.Hardware().ForgetHeard();
        Audio audio = Playback(codec);
        Stream& sharer = Sharer();
        ASSERT_OK(audio.Run());
        ASSERT_OK(sharer.Allocate(audio.Entries()));
        if (sharerEnables) {
            ASSERT_OK(sharer.Enable());
        }

        ASSERT_OK(audio.Stream().Destroy());
        if (sharerEnables) {
            EXPECT_EQ(RunningChannels(Link()), 1U) << "the channel stopped under the stream that keeps it";
            machine.RunFor(10ms);
            EXPECT_TRUE(IsIntact(audio, 400));
        } else {
            EXPECT_EQ(RunningChannels(Link()), 0U) << "the channel runs on for no stream";
            ASSERT_OK(sharer.Enable());
            ASSERT_OK(sharer.Start());
            EXPECT_EQ(RunningChannels(Link()), 1U);
        }

        ASSERT_OK(sharer.Stop());
        EXPECT_EQ(RunningChannels(Link()), 0U) << "the last stream's stop did not reach the channel";
        ASSERT_OK(audio.StopPorts());
        ASSERT_OK(sharer.Disable());
        EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort)) << "the last stream's disable switched no bank";
        ASSERT_OK(audio.DepreparePorts());
        ASSERT_OK(sharer.Destroy());
        EXPECT_TRUE(BusyChannels(Link()).empty());
        EXPECT_EQ(Loans(), 0U);
    }
}

// A stream that ends running takes with it the one enable counted on a channel that another stream
// keeps. The channel is switched off as well as stopped: its disable is the bank switch for which the
// class driver's stop of the port waits.
TEST_P(StreamBuffers, StreamThatEndsRunningSwitchesOffTheChannelThatItAloneEnabled)
{
    ForEitherEnabler([&](const SharedChannel& shared) {
        machine.RunFor(5ms);
        EXPECT_TRUE(IsIntact(shared.audio, 200));

        ASSERT_OK(shared.audio.StopPorts());
        ASSERT_OK(shared.enabler.Destroy());
        EXPECT_EQ(RunningChannels(Link()), 0U);
        EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort)) << "the stopped port plays on";

        ASSERT_OK(shared.audio.DepreparePorts());
        ASSERT_OK(shared.other.Destroy());
        EXPECT_TRUE(BusyChannels(Link()).empty());
        EXPECT_EQ(Loans(), 0U);
    });
}

// Counted down for the sharer, the first stream's enable would no longer let that stream stop its channel.
TEST_P(StreamBuffers, SharerCannotDisableWhatItDidNotEnable)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());
    Stream& sharer = Sharer();
    ASSERT_OK(sharer.Allocate(audio.Entries()));
    ASSERT_OK(sharer.Disable());
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(audio, 200));
    ASSERT_OK(audio.Stream().Stop());
    EXPECT_EQ(RunningChannels(Link()), 0U);
}

// A shared channel is started and stopped only by the stream whose enable is the one counted on it,
// whichever of the two that is.
TEST_P(StreamBuffers, SharerCannotStartOrStopWhatItDidNotEnable)
{
    ForEitherEnabler([&](const SharedChannel& shared) {
        ASSERT_OK(shared.other.Stop());
        EXPECT_EQ(RunningChannels(Link()), 1U) << "the stream that did not enable the channel stopped it";
        machine.RunFor(10ms);
        EXPECT_TRUE(IsIntact(shared.audio, 400));

        ASSERT_OK(shared.enabler.Stop());
        ASSERT_OK(shared.other.Start());
        EXPECT_EQ(RunningChannels(Link()), 0U) << "the stream that did not enable the channel started it";
        ASSERT_OK(shared.enabler.Start());
        EXPECT_EQ(RunningChannels(Link()), 1U) << "the stream that enabled the channel could not start it";

        ASSERT_OK(shared.sharer.Destroy());
        ASSERT_OK(shared.audio.Close());
        EXPECT_TRUE(BusyChannels(Link()).empty());
    });
}

// The second stream names the first one's port, whose channel it shares, and ports of its own, in
// every order. Those are set only with a channel of their own, which plays or fills the second stream's
// ring, as the shared one does the first stream's.
class SharerPorts : public StreamBuffers {
protected:
    Codec& third = machine.AddCodec(0);
};
ON_EVERY_BOARD(SharerPorts);

TEST_P(SharerPorts, GetAChannelOfTheirOwnInEveryOrder)
{
    for (const SharerCase& sharerCase : SharerCases(other, third)) {
        codec.Hardware().ForgetHeard();
        Audio audio = sharerCase.Captures() ? Capture(codec, {}, 0) : Playback(codec);
        ASSERT_OK(audio.Run());
        const uint32_t shared = audio.Stream().Response().DmaDescriptors[0].DMADescId;
        ASSERT_NO_FATAL_FAILURE(
            ForEveryOrderOfASharersPorts(machine, sharerCase, codec, [&](Audio& sharer, const PortEntries& ports) {
                Stream& stream = sharer.Stream();
                ASSERT_OK(callers::InTurn([&] { return stream.Allocate(ports); },
                                          [&] { return stream.AllocateBuffer(); },
                                          [&] { return stream.RegisterEvent(); }, [&] { return sharer.PreparePorts(); },
                                          [&] { return sharer.StartPorts(); }, [&] { return stream.Enable(); },
                                          [&] { return stream.Start(); }));
                machine.RunFor(20ms); // a capture is recorded a half ring at a time
                EXPECT_TRUE(IsIntact(sharer, 400));
                EXPECT_TRUE(IsIntact(audio, 400));
                ASSERT_EQ(stream.Response().DmaCount, 2U);
                const uint32_t ids[] = {stream.Response().DmaDescriptors[0].DMADescId,
                                        stream.Response().DmaDescriptors[1].DMADescId};
                EXPECT_EQ(std::ranges::count(ids, shared), 1) << "the shared port is not on the shared channel";
                // Closed by hand, as it was allocated by hand.
                ASSERT_OK(callers::InTurn([&] { return stream.Stop(); }, [&] { return sharer.StopPorts(); },
                                          [&] { return stream.Disable(); }, [&] { return sharer.DepreparePorts(); },
                                          [&] { return stream.Destroy(); }));
            }));

        // A split stream cannot have them.
        const size_t poolBytes = machine.system.Stats().poolBytes;
        PortEntries ports = Audio(machine, sharerCase.direction, {}, sharerCase.own).Entries();
        ports.push_back(PortEntry(codec, sharerCase.port));
        EXPECT_STATUS(machine.streaming.NewStream(0, sharerCase.direction, {.flags = 1}).Allocate(ports),
                      STATUS_NOT_SUPPORTED);
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
        machine.RunFor(10ms);
        EXPECT_TRUE(IsIntact(audio, 800));
        ASSERT_OK(audio.Close());
    }
}

TEST_P(StreamBuffers, EventLeavesAChannelThatHasComeToBeShared)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());
    for (const auto takeAway : {&Stream::UnregisterEvent, &Stream::RegisterEvent}) {
        Stream& sharer = Sharer();
        ASSERT_OK(sharer.Allocate(audio.Entries()));
        EXPECT_EQ(NotificationsIn(8ms, audio.Stream()), 3U);
        ASSERT_OK((audio.Stream().*takeAway)());
        EXPECT_EQ(NotificationsIn(8ms, audio.Stream()), 0U);
        ASSERT_OK(sharer.Destroy());
        ASSERT_OK(audio.Stream().RegisterEvent());
    }
}

TEST_P(StreamBuffers, FailedSharerTakesBackWhatItAddedToTheChannel)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());

    // The second port takes a channel of its own before the third, which no map names, fails the build.
    PortEntries ports{PortEntry(codec), PortEntry(other), PortEntry(other, kSourcePort)};
    ports[2].Flags = 1;
    const size_t poolBytes = machine.system.Stats().poolBytes;
    EXPECT_STATUS(Sharer().Allocate(ports), STATUS_NOT_FOUND);
    EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
    EXPECT_STATUS(other.Driver().PreparePort(kSinkPort, 0, 0x3), STATUS_UNSUCCESSFUL);

    Stream& sharer = Sharer();
    ExpectEveryPoolFailureUndone(machine, [&] { return sharer.Allocate(audio.Entries()); });
    ASSERT_OK(sharer.Destroy());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));

    // Only a channel's one stream can clear its ring.
    ASSERT_OK(audio.Stream().FreeBuffer());
    EXPECT_EQ(Loans(), 0U);
}

// The half ring ends every 2667 microseconds, and each round tears down a little later than the last.
TEST_P(StreamBuffers, TeardownMeetsTheInterruptAtEveryPoint)
{
    Audio keepsTheFrame = Capture(other);
    ASSERT_OK(keepsTheFrame.Run());
    std::set<uint64_t> outcomes;
    for (auto delay = 2620us; delay < 2720us; delay += 3us) {
        Audio audio = Playback(codec);
        ASSERT_OK(audio.Run());
        machine.RunFor(delay);
        ASSERT_OK(audio.Stream().Destroy());
        ASSERT_EQ(NotificationsIn(3ms, audio.Stream()), 0U);
        ASSERT_EQ(Loans(), 1U);
        outcomes.insert(audio.Stream().Notifications());
        ASSERT_OK(audio.DepreparePorts());
    }
    EXPECT_THAT(outcomes, testing::ElementsAre(0, 1)) << "the rounds must lie on both sides of the interrupt";
    EXPECT_TRUE(IsIntact(keepsTheFrame, 4000));
}

// Ports without a lane in common, so that a stream of one link has two channels.
class TwoChannels : public EveryBoard {
protected:
    TwoChannels()
    {
        board::PeripheralConfig config = machine.NewPeripheral();
        config.lanes = {{.lane = 1, .managerLane = 1}};
        far = &machine.AddCodec(0, config);
        far->preferredLanes = {1};
    }

    void SetUp() override { ASSERT_OK(BootAndHold()); }

    Audio Both() { return {machine, DmaDirection_Transmit, {}, {{&near, kSinkPort}, {far, kSinkPort}}}; }

    Codec& near = machine.AddCodec(0);
    Codec* far;
};
ON_EVERY_BOARD(TwoChannels);

TEST_P(TwoChannels, PlayFromOneRingAndNotifyOnce)
{
    Audio audio = Both();
    ASSERT_OK(audio.Run());
    EXPECT_EQ(audio.Stream().Response().DmaCount, 2U);
    const std::vector<board::DmaChannel> channels = BusyChannels(Link());
    ASSERT_EQ(channels.size(), 2U);
    EXPECT_EQ(channels[0].ringAddress, channels[1].ringAddress);

    machine.RunFor(81ms);
    EXPECT_TRUE(IsIntact(audio, 3800));
    EXPECT_EQ(audio.Stream().Notifications(), 30U);
    EXPECT_OK(audio.Close());
}

TEST_P(TwoChannels, FailureOnTheSecondUndoesTheFirst)
{
    Audio audio = Both();
    Audio keepsTheFrame = Capture(near);
    ASSERT_OK(keepsTheFrame.Run());

    // More refusals than the frame has columns.
    KELT_DATAPORTN_CAPABILITIES narrow = far->PortCapabilities(kSinkPort);
    narrow.WordLengthsSupported = 0x80;
    ASSERT_OK(far->Driver().SetPortCapabilities(narrow));
    for (int attempt = 0; attempt < 16; ++attempt) {
        ASSERT_STATUS(audio.Stream().Allocate(audio.Entries()), STATUS_UNSUCCESSFUL);
    }
    ASSERT_OK(far->Driver().SetPortCapabilities(far->PortCapabilities(kSinkPort)));

    ExpectEveryPoolFailureUndone(machine, [&] { return audio.Stream().Allocate(audio.Entries()); });
    ExpectEveryPoolFailureUndone(machine, [&] {
        EXPECT_EQ(BusyChannels(Link()).size(), 1U);
        return audio.Stream().AllocateBuffer();
    });
    EXPECT_EQ(BusyChannels(Link()).size(), 3U);
}

TEST_P(TwoChannels, FirstFailureIsReportedThoughTheNextChannelSucceeds)
{
    // Only the second channel gets a ring, from a stream that shares it.
    Audio audio = Both();
    Audio second = Playback(*far);
    ASSERT_OK(audio.Stream().Allocate(audio.Entries()));
    ASSERT_OK(second.Allocate());
    ASSERT_OK(audio.Stream().Enable());

    EXPECT_STATUS(audio.Stream().Start(), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BusyChannels(Link()).size(), 1U);
    EXPECT_TRUE(BusyChannels(Link())[0].enabled);
    // The channel that failed gave its enable back, so the stop reaches only the one that runs.
    EXPECT_OK(audio.Stream().Stop());
    EXPECT_FALSE(BusyChannels(Link())[0].enabled);
}

} // namespace
