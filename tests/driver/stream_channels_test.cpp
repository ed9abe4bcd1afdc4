// Which channels a stream is given: split ones, and the same one on every synchronised link.
#include "stream_fixture.h"

namespace {

// Flags of exactly 1 ask for a split. The four channels are shared out differently by each test,
// for instance 1 + 3, 2 + 2 or all 4 on one port.
constexpr callers::Format kSplitQuad{.channels = 4, .flags = 1};

// Pairs each channel's link with its id, in the order of the response. Only the first DmaCount
// descriptors are read, so an ElementsAre on the result checks the number of channels as well as
// which they are.
std::vector<std::pair<unsigned, unsigned>> LinksAndIds(const Stream& stream)
{
    std::vector<std::pair<unsigned, unsigned>> channels;
    for (uint32_t index = 0; index < stream.Response().DmaCount; ++index) {
        const KELT_DMA_RESP_DESCRIPTOR& channel = stream.Response().DmaDescriptors[index];
        channels.emplace_back(channel.Controller, channel.DMADescId);
    }
    return channels;
}

using testing::ElementsAre;
using testing::Pair;

class SplitChannels : public EveryBoard {
protected:
    // Set in the constructor because the tests boot the machine in their bodies, after the fixture
    // is built.
    SplitChannels() { machine.system.DriverKey().Set("EnableSplitDma ", 1); }

    // Adds a codec to link 0 whose lane 1 is wired to the manager's lane 1 and is the lane it
    // prefers. Call it before BootAndHold, as the tests do, so that the codec is on the link when
    // the machine boots.
    Codec& AddCodecOnLane1()
    {
        board::PeripheralConfig config = machine.NewPeripheral();
        config.lanes = {{.lane = 1, .managerLane = 1}};
        Codec& codec = machine.AddCodec(0, config);
        codec.preferredLanes = {1};
        return codec;
    }

    Codec& left = machine.AddCodec(0);
    Codec& right = machine.AddCodec(0);
};

// A parameterised suite runs for the boards instantiated under its own fixture name. These empty
// classes reuse the setup above while giving some tests a narrower set of boards.
class TwoLinkSplitChannels : public SplitChannels {};
class OakSplitChannels : public SplitChannels {};
ON_EVERY_BOARD(SplitChannels);
ON_TWO_LINK_BOARDS(TwoLinkSplitChannels);
INSTANTIATE_TEST_SUITE_P(, OakSplitChannels, testing::Values(Generation::Oak), GenerationName);

// With a channel each, both ports would be given the ring's first channels.
TEST_P(SplitChannels, PortsShareAPlainChannelWhenTheSplittableOneIsTaken)
{
    ASSERT_OK(BootAndHold());
    // Asks for a split itself and so takes the splittable channel. It is only allocated, never
    // started, and it uses port 3 so that the stream under test can have kSinkPort.
    Stream& holder = machine.streaming.NewStream(7, DmaDirection_Transmit, {.flags = 1});
    ASSERT_OK(holder.Allocate(PortEntries{PortEntry(left, 3)}));

    // An uneven share, 1 + 3 = 4, so a port that was given the wrong channels of the ring would
    // not pass as intact.
    Audio audio(machine, DmaDirection_Transmit, kSplitQuad, {{&left, kSinkPort, 1}, {&right, kSinkPort, 3}});
    ASSERT_OK(audio.Run());
    // A single pair means that one channel serves both ports. Its id depends on the board: 7 on
    // Oak and 3 on the others.
    EXPECT_THAT(LinksAndIds(audio.Stream()), ElementsAre(Pair(0, GetParam() == Generation::Oak ? 7 : 3)));
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
}

TEST_P(TwoLinkSplitChannels, AreRefusedWhereThePortHasNoParts)
{
    ASSERT_OK(BootAndHold());
    // Two ports of two channels each need the ring divided between them. The helper expects the
    // allocation to answer STATUS_UNSUCCESSFUL and finds STATUS_NOT_SUPPORTED in the trace.
    ExpectRefusedByTheLink(machine, kSplitQuad, {PortEntry(left), PortEntry(right)}, STATUS_NOT_SUPPORTED);

    // The same format with all four channels on one port needs no division, so it is accepted with
    // the split still asked for.
    Audio whole(machine, DmaDirection_Transmit, kSplitQuad, {{&left, kSinkPort, 4}});
    ASSERT_OK(whole.Run());
    EXPECT_THAT(LinksAndIds(whole.Stream()), ElementsAre(Pair(0, 1)));
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(whole, 400));
}

// The first port is the channel's own; the next two share a part, and the one on another lane gets its own.
TEST_P(OakSplitChannels, CarryEachPortsChannelsInBothDirections)
{
    Codec& centre = machine.AddCodec(0);
    Codec& rear = AddCodecOnLane1();
    ASSERT_OK(BootAndHold());

    for (const auto& [direction, port] :
         {std::pair{DmaDirection_Transmit, kSinkPort}, {DmaDirection_Receive, kSourcePort}}) {
        // Made afresh in each pass and before the stream runs, so the count below covers one
        // direction only.
        Messages messages(machine);
        Audio audio(machine, direction, {.channels = 6, .flags = 1},
                    {{&left, port, 2}, {&right, port, 1}, {&centre, port, 1}, {&rear, port, 2}});
        ASSERT_OK(audio.Run());
        EXPECT_THAT(LinksAndIds(audio.Stream()), ElementsAre(Pair(0, 0)));
        EXPECT_EQ(audio.Stream().Response().SplitDma, 1);
        // Left's 2 channels, the 1 + 1 of right and centre together, and rear's 2 make three
        // groups of two, which add up to the six channels of the format.
        EXPECT_EQ(messages.Count("PayloadParams:Channels=2"), 3U);
        machine.RunFor(12ms);
        EXPECT_TRUE(IsIntact(audio, 500));
        // The next pass expects channel 0 of link 0 again, so this stream has to give it up first.
        ASSERT_OK(audio.Close());
    }
}

// Eight channels fill the splittable channel, and a second channel would read the ring from its start.
TEST_P(OakSplitChannels, StreamBeyondEightChannelsIsRefused)
{
    ASSERT_OK(BootAndHold());
    // The ports below take 6 + 4 = 10 channels, two more than one channel carries.
    const callers::Format ten{.channels = 10, .flags = 1};
    EXPECT_STATUS(machine.streaming.NewStream(0, DmaDirection_Transmit, ten)
                      .Allocate(PortEntries{PortEntry(left, 1, 6), PortEntry(right, 1, 4, 1)}),
                  STATUS_NOT_SUPPORTED);

    // The limit itself is allowed: 4 + 4 = 8. Getting channel 0 also shows that the refused stream
    // did not keep it.
    Stream& eight = machine.streaming.NewStream(0, DmaDirection_Transmit, {.channels = 8, .flags = 1});
    ASSERT_OK(eight.Allocate(PortEntries{PortEntry(left, 1, 4), PortEntry(right, 1, 4, 1)}));
    EXPECT_THAT(LinksAndIds(eight), ElementsAre(Pair(0, 0)));
}

TEST_P(OakSplitChannels, SplitIsAskedForOnlyByFlagsOfExactlyOne)
{
    ASSERT_OK(BootAndHold());
    // 3 has the lowest bit set too, so a driver that tested that bit alone would split this
    // stream. It must get a plain channel, id 1, and not the splittable id 0.
    Stream& stream = machine.streaming.NewStream(0, DmaDirection_Transmit, {.flags = 3});
    ASSERT_OK(stream.Allocate(PortEntries{PortEntry(left), PortEntry(right)}));
    EXPECT_EQ(stream.Response().SplitDma, 0);
    EXPECT_THAT(LinksAndIds(stream), ElementsAre(Pair(0, 1)));
}

TEST_P(OakSplitChannels, AllocationThatRunsOutOfPoolUndoesItself)
{
    ASSERT_OK(BootAndHold());
    // Runs before the helper notes the pool bytes and loans, so whatever this stream holds is part
    // of that baseline.
    Audio keepsTheFrame = Capture(left);
    ASSERT_OK(keepsTheFrame.Run());
    Audio audio(machine, DmaDirection_Transmit, kSplitQuad, {{&left, kSinkPort, 2}, {&right, kSinkPort, 2}});
    // The same stream is allocated again after each failure, so a failed attempt must leave it fit
    // for another. The helper's last run succeeds, which is why the stream has a channel to look
    // at afterwards.
    ExpectEveryPoolFailureUndone(machine, [&] { return audio.Stream().Allocate(audio.Entries()); });
    EXPECT_THAT(LinksAndIds(audio.Stream()), ElementsAre(Pair(0, 0)));
}

// No channel is split into parts. Each that a split stream took would read the ring from its start,
// and so would carry the first channels again. Each that a capture took would write the whole ring.
class SplitStreams : public SplitChannels {
protected:
    // The base constructor has already run and set 1, so this value replaces it. The name must
    // match the base's exactly, including the space at its end, or the 1 would stay in force.
    SplitStreams() { machine.system.DriverKey().Set("EnableSplitDma ", 0); }
};
ON_EVERY_BOARD(SplitStreams);

TEST_P(SplitStreams, ThatNeedSeveralChannelsAreRefusedAndTakeNothing)
{
    Codec& far = AddCodecOnLane1();
    ASSERT_OK(BootAndHold());
    // Three cases need a second channel because their ports are on two lanes. The other needs it
    // because 6 + 4 = 10 channels are more than one channel carries.
    const struct {
        const char* name;
        KELT_DMA_DIRECTION direction;
        callers::Format format;
        PortEntries ports;
    } cases[] = {
        {"a pair on two lanes",
         DmaDirection_Transmit,
         {.flags = 1},
         {PortEntry(left, kSinkPort, 1), PortEntry(far, kSinkPort, 1, 1)}},
        {"a captured pair on two lanes",
         DmaDirection_Receive,
         {.flags = 1},
         {PortEntry(left, kSourcePort, 1), PortEntry(far, kSourcePort, 1, 1)}},
        {"ten channels of two peripherals",
         DmaDirection_Transmit,
         {.channels = 10, .flags = 1},
         {PortEntry(left, kSinkPort, 6), PortEntry(right, kSinkPort, 4, 1)}},
        {"an unsplit capture on two lanes",
         DmaDirection_Receive,
         {},
         {PortEntry(left, kSourcePort), PortEntry(far, kSourcePort)}},
    };
    // Both baselines are taken once, after the boot. Since no case may move either figure, a
    // refusal must give back its memory and be decided before the board's registers are touched.
    const size_t poolBytes = machine.system.Stats().poolBytes;
    const uint64_t accesses = machine.board.RegisterAccesses();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_STATUS(machine.streaming.NewStream(0, test.direction, test.format).Allocate(test.ports),
                      STATUS_NOT_SUPPORTED);
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
        EXPECT_EQ(machine.board.RegisterAccesses(), accesses);
    }

    // What one channel carries plays as before.
    Audio pair(machine, DmaDirection_Transmit, {.flags = 1}, {{&left, kSinkPort, 1}, {&right, kSinkPort, 1}});
    ASSERT_OK(pair.Run());
    // Neither codec is on the extra lane and the two channels fit together, so one channel is
    // enough even though the format asks for a split.
    EXPECT_EQ(pair.Stream().Response().DmaCount, 1U);
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(pair, 400));
}

// Links 0 and 1 are synchronised, and link 2 is not.
class SynchronisedStreams : public MachineTest {
protected:
    // Three transmit channels a link are few enough for a test to use up a link with three small
    // streams.
    SynchronisedStreams() : MachineTest({.generation = Generation::Oak, .transmitChannels = 3})
    {
        machine.Synchronise(0b011, 0);
    }

    // The order of the codecs is the order of the port entries. Endpoint 0 by default keeps clear
    // of the 5, 6 and 7 that the tests pass to Occupy.
    Audio Across(Codec& one, Codec& another, uint8_t endpoint = 0)
    {
        return {machine, DmaDirection_Transmit, {}, {{&one, kSinkPort}, {&another, kSinkPort}}, endpoint};
    }

    // Takes one channel of the codec's link without starting it. The check is EXPECT_OK because
    // GoogleTest's ASSERT macros cannot be used in a function that returns a value. The reference
    // lets a test destroy the stream later.
    Stream& Occupy(Codec& codec, uint8_t endpoint)
    {
        Stream& stream = machine.streaming.NewStream(endpoint, DmaDirection_Transmit);
        EXPECT_OK(stream.Allocate(PortEntries{PortEntry(codec, 3)}));
        return stream;
    }

    // One codec on each link, so naming a codec also picks the link.
    Codec& first = machine.AddCodec(0);
    Codec& second = machine.AddCodec(1);
    Codec& outside = machine.AddCodec(2);
};

TEST_F(SynchronisedStreams, TakeAnIdThatIsFreeOnEveryLink)
{
    ASSERT_OK(BootAndHold());
    // Takes id 1 on link 1. Id 1 is still free on link 0, so 2 is the first id that both links can
    // give.
    Occupy(second, 7);
    Audio audio = Across(second, first);
    ASSERT_OK(audio.Run());
    EXPECT_EQ(audio.Stream().Response().GSync, 1);
    // The response lists link 0 first although the ports named link 1's codec first.
    EXPECT_THAT(LinksAndIds(audio.Stream()), ElementsAre(Pair(0, 2), Pair(1, 2)));
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));

    // The channel of the attempt that came to nothing is free again.
    EXPECT_THAT(LinksAndIds(Occupy(first, 6)), ElementsAre(Pair(0, 1)));
}

// Each link reads the ring as its own, so a split stream over two would give both the first channels,
// and a capture over two would have both write the whole ring.
TEST_F(SynchronisedStreams, SplitOrCaptureOverTwoLinksIsRefused)
{
    ASSERT_OK(BootAndHold());
    const size_t poolBytes = machine.system.Stats().poolBytes;
    Stream& split = machine.streaming.NewStream(0, DmaDirection_Transmit, {.flags = 1});
    EXPECT_STATUS(split.Allocate(PortEntries{PortEntry(first, kSinkPort, 1), PortEntry(second, kSinkPort, 1, 1)}),
                  STATUS_NOT_SUPPORTED);
    Stream& capture = machine.streaming.NewStream(1, DmaDirection_Receive);
    EXPECT_STATUS(capture.Allocate(PortEntries{PortEntry(first, kSourcePort), PortEntry(second, kSourcePort)}),
                  STATUS_NOT_SUPPORTED);
    EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
    // Id 1 is the first that a plain stream gets on link 0, so neither refused stream has kept it.
    EXPECT_THAT(LinksAndIds(Occupy(first, 6)), ElementsAre(Pair(0, 1)));
}

TEST_F(SynchronisedStreams, FailWhenNoIdIsFreeOnBoth)
{
    ASSERT_OK(BootAndHold());
    Occupy(first, 7);
    Stream& freed = Occupy(second, 7);
    Occupy(second, 6);
    Occupy(second, 5);
    // Destroyed only now, because an earlier release would let the next Occupy take id 1 again.
    // Link 1 is left with id 1 alone, the one id that is taken on link 0, so the links have none
    // in common.
    ASSERT_OK(freed.Destroy());

    const size_t poolBytes = machine.system.Stats().poolBytes;
    EXPECT_STATUS(Across(first, second).Allocate(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
    // Id 2 was free on link 0 before the failed attempt and must be free after it.
    EXPECT_THAT(LinksAndIds(Occupy(first, 6)), ElementsAre(Pair(0, 2)));
}

TEST_F(SynchronisedStreams, TakeAnyIdsWhenSymmetryIsSwitchedOff)
{
    machine.system.DriverKey().Set("GSyncSymmetricDma", 0);
    ASSERT_OK(BootAndHold());
    Occupy(second, 7);
    // The same channel is occupied as in the test of an id free on every link, but here each link
    // gives its own first free id: 1 on link 0 and 2 on link 1.
    Audio audio = Across(first, second);
    ASSERT_OK(audio.Allocate());
    EXPECT_THAT(LinksAndIds(audio.Stream()), ElementsAre(Pair(0, 1), Pair(1, 2)));
}

TEST_F(SynchronisedStreams, CommitALinkOutsideTheSetToo)
{
    ASSERT_OK(BootAndHold());
    // Link 0 belongs to the synchronised set and link 2 does not, so a commit that covered only
    // the set would leave one port behind.
    Audio audio = Across(first, outside);
    ASSERT_OK(audio.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
    EXPECT_OK(audio.Close());
}

TEST_F(SynchronisedStreams, OfOneLinkSwitchTheWholeSet)
{
    ASSERT_OK(BootAndHold());
    Audio audio = Playback(second);
    ASSERT_OK(audio.Allocate());
    // Cleared after the allocation, so that the logs hold only the switches that Enable makes.
    for (unsigned link = 0; link < 3; ++link) {
        Link(link).ClearLogs();
    }
    ASSERT_OK(audio.Stream().Enable());
    ASSERT_EQ(Link(0).BankSwitches().size(), 1U);
    ASSERT_EQ(Link(1).BankSwitches().size(), 1U);
    // Equal times show one common switch, made on link 0 too although the stream has no port
    // there. The size checks above must be fatal because this line indexes the lists.
    EXPECT_EQ(Link(0).BankSwitches()[0].time, Link(1).BankSwitches()[0].time);
    EXPECT_TRUE(Link(2).BankSwitches().empty());
}

TEST_F(SynchronisedStreams, OfOneLinkSwitchItAloneOnRequest)
{
    machine.system.DriverKey().Set("GSyncBSForAll", 0);
    ASSERT_OK(BootAndHold());
    // Cleared after the boot but before the stream exists, so link 0 must stay still through
    // allocation, start and playing.
    Link(0).ClearLogs();
    Audio audio = Playback(second);
    ASSERT_OK(audio.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
    EXPECT_TRUE(Link(0).BankSwitches().empty());
}

TEST_F(SynchronisedStreams, ReportTheFirstLinksFailedSwitch)
{
    ASSERT_OK(BootAndHold());
    Audio audio = Across(first, second);
    ASSERT_OK(audio.Allocate());
    // The address follows the bank in use, 0x70 from bank 0 and 0x60 otherwise, so the fault meets
    // the write that changes banks. Read the bank after the allocation and before Enable, or the
    // fault could wait at the wrong address. Link 1 has no fault, yet the request must report the
    // failure.
    Link(0).Faults().Add({.opcode = board::Opcode::Write, .address = Link(0).Bank() == 0 ? 0x70U : 0x60U});
    EXPECT_STATUS(audio.Stream().Enable(), STATUS_SOUNDWIRE_COMMAND_FAILED);
}

TEST_F(SynchronisedStreams, WithoutRoomForTheCommitGroupChangeNothing)
{
    ASSERT_OK(BootAndHold());
    Audio audio = Across(first, second);
    ASSERT_OK(audio.Run());
    for (const auto request : {&Stream::Enable, &Stream::Disable, &Stream::Destroy}) {
        // Armed anew for each request, so that the first block each one takes from the pool is
        // refused. The stream is running throughout and must still play intact after all three
        // failures.
        machine.system.PoolFault().Arm(1);
        EXPECT_STATUS((audio.Stream().*request)(), STATUS_INSUFFICIENT_RESOURCES);
    }
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
    ASSERT_OK(audio.Stream().Stop());
    EXPECT_EQ(RunningChannels(Link(0)) + RunningChannels(Link(1)), 0U);
}

// The second block that either request takes from the pool queues the first link's change.
TEST_F(SynchronisedStreams, ReportAChannelThatFailsAndServeTheOther)
{
    ASSERT_OK(BootAndHold());
    Audio audio = Across(first, second);
    Stream& stream = audio.Stream();
    ASSERT_OK(audio.Allocate());
    // The first link's change is lost and the second link's goes through, so Enable reports the
    // failure while link 1 alone can run.
    machine.system.PoolFault().Arm(2);
    EXPECT_STATUS(stream.Enable(), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_OK(stream.Start());
    EXPECT_EQ(RunningChannels(Link(0)), 0U);
    EXPECT_EQ(RunningChannels(Link(1)), 1U);

    // One disable puts the two counts level again.
    ASSERT_OK(stream.Stop());
    // Link 0 has no enable to undo and link 1 has one, so this brings both to none and the next
    // Enable starts them level.
    ASSERT_OK(stream.Disable());
    ASSERT_OK(stream.Enable());
    ASSERT_OK(stream.Start());
    machine.system.PoolFault().Arm(2);
    EXPECT_STATUS(stream.Disable(), STATUS_INSUFFICIENT_RESOURCES);
    // The mirror of the first half: link 0 missed its disable and still runs, while link 1 has
    // stopped.
    EXPECT_EQ(RunningChannels(Link(0)), 1U);
    EXPECT_EQ(RunningChannels(Link(1)), 0U);
}

TEST_F(SynchronisedStreams, CanBeDestroyedWhileTheyRun)
{
    ASSERT_OK(BootAndHold());
    Audio audio = Across(first, second);
    ASSERT_OK(audio.Run());
    // Listens only from here on, so the message searched for below can come only from the destroy.
    Messages messages(machine);
    ASSERT_OK(audio.Stream().Destroy());
    EXPECT_FALSE(messages.Contain("KeWaitForSingleObject is failed"));
    EXPECT_TRUE(BusyChannels(Link(0)).empty());
    EXPECT_TRUE(BusyChannels(Link(1)).empty());
    EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
}

TEST_F(Oak, StreamOfNineChannelsIsRefusedBeforeAnyIsConfigured)
{
    // Each port fills a channel of its own.
    machine.Synchronise(0b11, 0);
    Codec& first = machine.AddCodec(0);
    Codec& second = machine.AddCodec(1);
    ASSERT_OK(BootAndHold());
    // One port on link 1 and eight on link 0 make 1 + 8 = 9 channels, as each port carries eight.
    PortEntries ports{PortEntry(second, 1, 8)};
    for (uint8_t port = 1; port <= 8; ++port) {
        ports.push_back(PortEntry(first, port, 8));
    }

    const size_t poolBytes = machine.system.Stats().poolBytes;
    const uint64_t accesses = machine.board.RegisterAccesses();
    // A split over two links is otherwise refused with STATUS_NOT_SUPPORTED, so this status shows
    // that the number of channels was the reason.
    EXPECT_STATUS(machine.streaming.NewStream(0, DmaDirection_Transmit, kSplitQuad).Allocate(ports),
                  STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
    EXPECT_EQ(machine.board.RegisterAccesses(), accesses);
}

} // namespace
