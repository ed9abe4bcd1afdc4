// Device-to-device streams: samples that go from one peripheral to another beside a stream from memory.
#include <tuple>

#include "callers/ramp.h"
#include "stream_fixture.h"

namespace {

// Where the connection runs: on the control lane, on another of the manager's, or on a wire between
// the peripherals, whose columns the shared manager keeps.
enum class Wiring { ControlLane, ManagerLane, OwnWire };

// An empty list gives a side with no ports, which serves where just the FunctionInfo is wanted.
// The list must fit into DataPorts, since the copy does not check its length.
KELT_AGG_CONNECTION_SIDE Side(const Codec& codec, std::vector<uint32_t> ports)
{
    KELT_AGG_CONNECTION_SIDE side{
        .FunctionInfo = {.ControllerId = codec.Link(), .PeripheralId = codec.Number(), .FunctionNumber = 1},
        .DataPortCount = static_cast<uint8_t>(ports.size())};
    std::ranges::copy(ports, side.DataPorts);
    return side;
}

// One port of a connection, which carries the stream's channels from `first` on.
struct End {
    Codec* codec;
    uint8_t port;
    uint8_t channels = 2;
    // Goes into the port entry and decides which channels the port gets. Sinks of equal order hear
    // the same channels; two sources of equal order are refused.
    uint8_t order = 0;
    // Is not passed to the driver. It states which channels the driver should arrive at from the
    // orders, and the ramps are fed and compared by it, so a wrong value here fails the test and
    // does not change the stream.
    uint8_t first = 0;

    // The tests use ports 2 and 4 as sources and 1 and 3 as sinks. Entries, Start and ExpectHeard
    // all rely on this parity.
    bool IsSource() const { return port % 2 == 0; }
};

class ConnectionTest : public MachineTest {
protected:
    ConnectionTest(Generation generation, Wiring wiring) : MachineTest({.generation = generation}), m_wiring(wiring)
    {
        machine.Synchronise(0b1, 0);
        machine.SetControllerProperty("qor-sdw-d2d-links-count", 2);
    }

    Codec& AddWired(unsigned link = 0)
    {
        board::PeripheralConfig config = machine.NewPeripheral();
        // The lanes are described the same way for all wirings except for the wire. The choice
        // between the control lane and lane 1 is made by preferredLanes below.
        config.lanes = {{.lane = 1, .managerLane = 1, .wire = m_wiring == Wiring::OwnWire ? "A" : ""}};
        Codec& codec = machine.AddCodec(link, config);
        codec.preferredLanes = {static_cast<uint8_t>(m_wiring == Wiring::ControlLane ? 0 : 1)};
        return codec;
    }

    NTSTATUS Map(std::vector<KELT_AGG_CONNECTION> connections)
    {
        uint32_t map = 0;
        return machine.Aggregator().AddMap(connections, map);
    }

    // The memory port comes last.
    static PortEntries Entries(const Audio& audio, const std::vector<End>& ends)
    {
        PortEntries entries;
        for (const End& end : ends) {
            entries.push_back(PortEntry(*end.codec, end.port, end.channels, end.order));
            entries.back().Flags = end.IsSource() ? 1 : 0;
            entries.back().FuncType = end.IsSource() ? 1 : 11;
        }
        entries.push_back(audio.Entries().front());
        return entries;
    }

    // Expects a stream that is already allocated with these ends. It uses ASSERT, which leaves
    // just this function on failure, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    void Start(Audio& audio, const std::vector<End>& ends)
    {
        ASSERT_OK(audio.Stream().AllocateBuffer());
        ASSERT_OK(audio.PreparePorts());
        for (const End& end : ends) {
            end.codec->Hardware().ForgetHeard();
            if (end.IsSource()) {
                // `first` is captured by value because the hardware calls the function after the
                // loop has moved on. A source with `first` 1 sends ramp 8 + 1 + 0 = 9 on its
                // channel 0.
                end.codec->Hardware().Feed(end.port, [first = end.first](unsigned channel, uint64_t index) {
                    return callers::Ramp(kFirstConnectionChannel + first + channel, index, 16);
                });
            }
            // The mask has one bit per channel from bit 0 on: 3 channels give (1 << 3) - 1 = 0x7.
            ASSERT_OK(end.codec->Driver().PreparePort(end.port, 0, (1U << end.channels) - 1));
        }
        // Where each start switches banks, a sink would hear silence from a source that came after it.
        std::vector<End> sourcesFirst = ends;
        // Stable, so that within sources and within sinks the order a test chose remains.
        // Preparation above keeps the given order entirely.
        std::stable_partition(sourcesFirst.begin(), sourcesFirst.end(), [](const End& end) { return end.IsSource(); });
        for (const End& end : sourcesFirst) {
            ASSERT_OK(end.codec->Driver().StartPort(end.port));
        }
        ASSERT_OK(audio.StartPorts());
        ASSERT_OK(audio.Stream().Enable());
        ASSERT_OK(audio.Stream().Start());
    }

    // Takes the steps of Start back: ports stop before the stream is disabled, and are depreared
    // after it.
    void Finish(Audio& audio, const std::vector<End>& ends)
    {
        ASSERT_OK(audio.Stream().Stop());
        for (const End& end : ends) {
            ASSERT_OK(end.codec->Driver().StopPort(end.port));
        }
        ASSERT_OK(audio.StopPorts());
        ASSERT_OK(audio.Stream().Disable());
        for (const End& end : ends) {
            ASSERT_OK(end.codec->Driver().DepreparePort(end.port, 0, (1U << end.channels) - 1));
        }
        ASSERT_OK(audio.DepreparePorts());
        ASSERT_OK(audio.Stream().Destroy());
        // The ends forget at the next Start, but the speaker is not among them. Without this, a
        // second ExpectCarried in one test would find the old samples in front of the new.
        speaker.Hardware().ForgetHeard();
    }

    void ExpectHeard(const std::vector<End>& ends)
    {
        for (const End& end : ends) {
            // For a source the loop condition is false from the outset, so sources are passed
            // over.
            for (unsigned channel = 0; channel < end.channels && !end.IsSource(); ++channel) {
                const std::vector<uint64_t> heard = end.codec->Hardware().Heard(end.port, channel);
                SCOPED_TRACE(testing::Message() << "end " << &end - ends.data() << ", channel " << channel);
                // 400 samples are 8.3 ms at 48 kHz. The callers let at least 10 ms pass, which is
                // 480.
                EXPECT_GE(heard.size(), 400U);
                // A sink with `first` 2 must hear ramp 8 + 2 = 10 on its channel 0, the one the
                // source feeds on its channel 2.
                EXPECT_EQ(callers::FindBreak(heard, kFirstConnectionChannel + end.first + channel, 16), std::nullopt);
            }
        }
    }

    // The stream from its allocation to its end, with a bank switch of another's in the middle.
    void ExpectCarried(const std::vector<End>& ends, uint32_t flags = 0)
    {
        Audio audio = Playback(speaker, {.flags = flags});
        ASSERT_OK(audio.Stream().Allocate(Entries(audio, ends)));
        // The ports of the connection pass samples between themselves, so the memory port alone
        // takes a DMA channel. BusyChannels confirms the same on the link while it runs.
        EXPECT_EQ(audio.Stream().Response().DmaCount, 1U);
        ASSERT_NO_FATAL_FAILURE(Start(audio, ends));
        machine.RunFor(5ms);
        EXPECT_EQ(BusyChannels(Link()).size(), 1U);

        // Starting and closing another stream switches banks under the connection, so its settings
        // must be right in both banks. A setting that is missing from one of them breaks the
        // ramps.
        Audio passing = Capture(speaker);
        ASSERT_OK(passing.Run());
        machine.RunFor(5ms);
        ASSERT_OK(passing.Close());
        machine.RunFor(2ms);
        ExpectHeard(ends);
        EXPECT_TRUE(IsIntact(audio, 400));
        Finish(audio, ends);
    }

    // Far from the channels of the memory port, so that one is never taken for the other.
    static constexpr unsigned kFirstConnectionChannel = 8;

    // Must stay above the codecs: AddWired reads it while they are initialised, and members are
    // initialised in the order of their declaration.
    const Wiring m_wiring;
    Codec& speaker = machine.AddCodec(0);
    Codec& source = AddWired();
    Codec& sink = AddWired();
    Codec& another = AddWired();
};

class Connections : public testing::WithParamInterface<std::tuple<Generation, Wiring>>, public ConnectionTest {
protected:
    Connections() : ConnectionTest(std::get<0>(GetParam()), std::get<1>(GetParam())) {}
    void SetUp() override { ASSERT_OK(BootAndHold()); }
};

std::string BoardAndWiring(const testing::TestParamInfo<std::tuple<Generation, Wiring>>& info)
{
    // In the order of Wiring, whose value is the index. A new wiring needs a name at the same
    // place.
    const char* const wirings[] = {"ControlLane", "ManagerLane", "OwnWire"};
    return std::string(board::Name(std::get<0>(info.param))) + "_" + wirings[static_cast<int>(std::get<1>(info.param))];
}
INSTANTIATE_TEST_SUITE_P(, Connections,
                         testing::Combine(testing::ValuesIn(sim::kGenerations),
                                          testing::Values(Wiring::ControlLane, Wiring::ManagerLane, Wiring::OwnWire)),
                         BoardAndWiring);

TEST_P(Connections, OneSourceFeedsTwoSinks)
{
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}, {0, Side(source, {2}), Side(another, {3})}}));
    ExpectCarried({{&source, 2}, {&sink, 1}, {&another, 3}});
    // The same ports listed the other way round, sinks before their source: the result must not
    // depend on the order of the entries.
    ExpectCarried({{&another, 3}, {&sink, 1}, {&source, 2}});
}

TEST_P(Connections, SplitSourceGivesEachSinkItsOwnChannels)
{
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}, {0, Side(source, {2}), Side(another, {1, 3})}}));
    // The lower order comes first although it is listed last: `another` has order 0 and hears
    // channels 0 and 1, `sink` has order 1 and hears channel 2.
    ExpectCarried({{&source, 2, 3}, {&sink, 1, 1, 1, 2}, {&another, 1, 2, 0, 0}}, 1);

    // Sinks of one order hear the same channels, and the next order follows those.
    ExpectCarried({{&source, 2}, {&sink, 1, 1, 0, 0}, {&another, 1, 1, 0, 0}, {&another, 3, 1, 1, 1}}, 1);
}

TEST_P(Connections, TwoSourcePortsFeedOneSink)
{
    ASSERT_OK(Map({{0, Side(source, {2, 4}), Side(sink, {1})}}));
    // The higher port number has the lower order, so sorting by port would show. It sends channel
    // 0 and port 2 sends channels 1 and 2; the sink hears ramps 8, 9 and 10.
    const End low{&source, 4, 1, 0, 0};
    const End high{&source, 2, 2, 1, 1};
    const End both{&sink, 1, 3};
    ExpectCarried({low, high, both});
    ExpectCarried({both, low, high});
    ExpectCarried({high, both, low});

    // Two sources of one order would drive the same slots.
    const Audio refused = Playback(speaker);
    EXPECT_STATUS(refused.Stream().Allocate(Entries(refused, {low, {&source, 2, 2, 0}, both})), STATUS_UNSUCCESSFUL);
}

TEST_P(Connections, TwoSourcePortsFeedTwoSinks)
{
    ASSERT_OK(Map({{0, Side(source, {2, 4}), Side(sink, {1, 3})}}));
    // The channels are cut differently on the two sides, 1 + 2 at the sources and 2 + 1 at the
    // sinks. Sink port 1 hears channel 0 from port 2 and channel 1 from port 4, and sink port 3
    // hears the second channel of port 4.
    ExpectCarried({{&source, 2, 1, 0, 0}, {&source, 4, 2, 1, 1}, {&sink, 1, 2, 0, 0}, {&sink, 3, 1, 1, 2}});
}

class ConnectionRules : public testing::WithParamInterface<Generation>, public ConnectionTest {
protected:
    // Does not boot in a SetUp as Connections does, because some tests add codecs first and one
    // boots without a hold.
    ConnectionRules() : ConnectionTest(GetParam(), Wiring::OwnWire) {}
};
ON_EVERY_BOARD(ConnectionRules);

TEST_P(ConnectionRules, SinkHearsTheSourceOfItsOwnConnection)
{
    // Both sources are function 1 of their peripherals.
    ASSERT_OK(BootAndHold());
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}, {0, Side(another, {2}), Side(sink, {3})}}));
    // All orders are 0 here, and `first` serves to tell the connections apart: `source` sends
    // ramps 8 and 9, `another` sends 10 and 11. A sink port joined to the wrong source would hear
    // the other pair.
    ExpectCarried({{&sink, 3, 2, 0, 2}, {&source, 2}, {&another, 2, 2, 0, 2}, {&sink, 1}});
}

TEST_P(ConnectionRules, PortsThatAreAbsentOrListedTwiceDoNotCount)
{
    ASSERT_OK(BootAndHold());
    // The map may list more ports than the stream brings: 0x102 and 4 are absent from its entries.
    // The low byte of 0x102 is 2, so a comparison of eight bits would take it for port 2.
    ASSERT_OK(Map({{0, Side(source, {0x102, 4, 2}), Side(sink, {1})}}));
    const std::vector<End> ends{{&sink, 1}, {&source, 2}};
    Audio audio = Playback(speaker);
    ASSERT_OK(audio.Stream().Allocate(Entries(audio, {ends[0], ends[1], ends[1], ends[0]})));
    // Port 4 is in the map but not in the stream, so nothing was set aside for it and it cannot be
    // prepared.
    EXPECT_STATUS(source.Driver().PreparePort(4, 0, 0x3), STATUS_UNSUCCESSFUL);
    ASSERT_NO_FATAL_FAILURE(Start(audio, ends));
    machine.RunFor(10ms);
    ExpectHeard(ends);
}

TEST_P(ConnectionRules, SourceMayBringAFormatOfItsOwn)
{
    ASSERT_OK(BootAndHold());
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}}));
    const std::vector<End> ends{{&source, 2}, {&sink, 1}};
    Audio audio = Playback(speaker, {.rate = 16000, .bits = 24});
    PortEntries entries = Entries(audio, ends);
    // Entry 0 is the source, because Entries keeps the order of `ends`. With these flags the
    // entry's own rate and word length count in place of the stream's; the sink's entry is left as
    // it was.
    entries[0].Flags = 3;
    entries[0].SR = 48000;
    entries[0].BPS = 16;
    ASSERT_OK(audio.Stream().Allocate(entries));
    ASSERT_NO_FATAL_FAILURE(Start(audio, ends));
    machine.RunFor(10ms);
    // In 10 ms 16 kHz would bring 160 samples, so the 400 asked for here show that the connection
    // runs at 48 kHz. The memory stream below has its 160 and needs 130.
    ExpectHeard(ends);
    EXPECT_TRUE(IsIntact(audio, 130));
}

TEST_P(ConnectionRules, AMemoryPortThatPrefersTheWireRunsOnTheControlLane)
{
    ASSERT_OK(BootAndHold());
    // This peripheral prefers lane 1, which here is the wire to the other peripherals. A stream
    // from memory cannot come over it, so the preference has to give way.
    Audio audio = Playback(sink);
    ASSERT_OK(audio.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
}

TEST_P(ConnectionRules, ASinkThatReturnsHearsItsOwnChannelsAgainInBothBanks)
{
    ASSERT_OK(BootAndHold());
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}, {0, Side(source, {2}), Side(another, {1})}}));
    const std::vector<End> ends{{&source, 2, 3}, {&sink, 1, 1, 1, 2}, {&another, 1, 2, 0, 0}};
    Audio audio = Playback(speaker, {.flags = 1});
    ASSERT_OK(audio.Stream().Allocate(Entries(audio, ends)));
    ASSERT_NO_FATAL_FAILURE(Start(audio, ends));

    sink.Hardware().Unplug();
    machine.RunFor(5ms);
    // The sequence breaks where the sink was away, so it starts afresh. `another` forgets nothing
    // and must show no break at all.
    sink.Hardware().ForgetHeard();
    sink.Hardware().Plug();
    machine.RunFor(20ms);
    // The write switches banks, so the returned sink is heard with the settings of both.
    ASSERT_OK(speaker.Driver().WriteMemory(0x10000, Noise(4096)));
    machine.RunFor(5ms);
    ExpectHeard(ends);
}

TEST_P(ConnectionRules, RefusalsLeaveNothing)
{
    ASSERT_OK(BootAndHold());
    KELT_DATAPORTN_CAPABILITIES unwired = source.PortCapabilities(4);
    // Port 4 is left without the wire. Two cases below use this: a sink that shares no lane with
    // its source, and two sources that share none with each other.
    unwired.LaneList[0] = 0;
    ASSERT_OK(source.Driver().SetPortCapabilities(unwired));
    // The second connection has an empty source, for the case of a sink port whose map names
    // nobody to hear. The map of `another` is added separately, so that ports of two maps can be
    // mixed.
    ASSERT_OK(Map({{0, Side(source, {2, 4}), Side(sink, {1})}, {0, {}, Side(sink, {3})}}));
    ASSERT_OK(Map({{0, Side(another, {2}), Side(another, {1})}}));

    const struct {
        const char* name;
        std::vector<End> ends;
        NTSTATUS status;
    } cases[] = {
        {"a source that its map does not list", {{&another, 4}}, STATUS_NOT_FOUND},
        {"a sink that its map does not list", {{&another, 3}}, STATUS_NOT_FOUND},
        {"a connection without a source", {{&sink, 3}}, STATUS_NOT_FOUND},
        {"ports of two maps", {{&another, 1}, {&source, 2}}, STATUS_NOT_FOUND},
        {"a sink without its source", {{&sink, 1}}, STATUS_UNSUCCESSFUL},
        {"a sink without a lane of its source", {{&source, 4}, {&sink, 1}}, STATUS_NO_MATCH},
        {"sources without a lane in common", {{&source, 2}, {&source, 4}}, STATUS_INVALID_PARAMETER},
    };
    // Runs before the pool is measured, so what it holds is part of the baseline.
    Audio keepsTheFrame = Capture(speaker);
    ASSERT_OK(keepsTheFrame.Run());
    Audio audio = Playback(speaker);
    const size_t poolBytes = machine.system.Stats().poolBytes;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // One stream object serves all cases, so each refusal must also leave it fit for the next
        // attempt.
        EXPECT_STATUS(audio.Stream().Allocate(Entries(audio, test.ends)), test.status);
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
    }
}

TEST_P(ConnectionRules, FailedAllocationGivesBackTheColumnsOfItsConnections)
{
    ASSERT_OK(BootAndHold());
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}, {0, Side(another, {2}), Side(sink, {3})}}));
    Audio keepsTheFrame = Capture(speaker);
    ASSERT_OK(keepsTheFrame.Run());

    // The second connection lacks its source. There are more attempts than the wire has columns.
    Audio audio = Playback(speaker);
    // The first connection is complete and the second has a sink without its source. The
    // allocation fails as a whole, and the columns of the first must be returned.
    std::vector<End> ends{{&source, 2}, {&sink, 1}, {&sink, 3, 2, 0, 2}};
    for (int attempt = 0; attempt < 17; ++attempt) {
        ASSERT_STATUS(audio.Stream().Allocate(Entries(audio, ends)), STATUS_UNSUCCESSFUL);
    }
    // Supplies the missing source. The allocation can succeed now if the attempts before have left
    // the columns of the wire free.
    ends.push_back({&another, 2, 2, 0, 2});
    ExpectEveryPoolFailureUndone(machine, [&] { return audio.Stream().Allocate(Entries(audio, ends)); });
    ASSERT_NO_FATAL_FAILURE(Start(audio, ends));
    machine.RunFor(10ms);
    ExpectHeard(ends);
}

TEST_P(ConnectionRules, LeaveAnotherLinksPeripheralsOfTheSameNumbersAlone)
{
    // Comes first on link 1 as the speaker does on link 0, which gives the next codec the same
    // number as `source`. The ASSERT_EQ guards this.
    Codec& stranger = machine.AddCodec(1);
    Codec& namesake = machine.AddCodec(1);
    ASSERT_OK(BootAndHold());
    ASSERT_EQ(namesake.Number(), source.Number());
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}}));
    const std::vector<End> ends{{&source, 2}, {&sink, 1}};
    Audio audio = Playback(speaker);
    ASSERT_OK(audio.Stream().Allocate(Entries(audio, ends)));
    // The port of the same number on the other link belongs to no stream, and the allocation for
    // `source` must not have made it usable.
    EXPECT_STATUS(namesake.Driver().PreparePort(2, 0, 0x3), STATUS_UNSUCCESSFUL);

    // The namesake then runs a stream of its own, in another word length, and `switching` starts
    // one beside it. Settings meant for `source` that reached the namesake would spoil this
    // capture.
    Audio capture = Capture(namesake, {.bits = 24});
    ASSERT_OK(capture.Run());
    ASSERT_NO_FATAL_FAILURE(Start(audio, ends));
    Audio switching = Playback(stranger, {}, 2);
    ASSERT_OK(switching.Run());
    machine.RunFor(12ms);
    ExpectHeard(ends);
    EXPECT_TRUE(IsIntact(capture, 400));
}

TEST_P(ConnectionRules, KeepTheirColumnsOverAnIdlePowerDown)
{
    ASSERT_OK(machine.Boot());
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}, {0, Side(another, {2}), Side(sink, {3})}}));
    const std::vector<End> early{{&source, 2}, {&sink, 1}};
    Audio audio = Playback(speaker);
    ASSERT_OK(audio.Stream().Allocate(Entries(audio, early)));
    // The first connection is allocated but not started, so the link may power down while the
    // stream still owns its columns.
    ASSERT_TRUE(machine.WaitForIdle());

    // Given the same columns of the wire, the second source would clash with the first.
    ASSERT_OK(machine.controller.HoldInD0());
    const std::vector<End> late{{&another, 2, 2, 0, 2}, {&sink, 3, 2, 0, 2}};
    Audio second = Playback(speaker, {}, 0, 3);
    ASSERT_OK(second.Stream().Allocate(Entries(second, late)));
    ASSERT_NO_FATAL_FAILURE(Start(audio, early));
    ASSERT_NO_FATAL_FAILURE(Start(second, late));
    machine.RunFor(10ms);
    // The two connections carry ramps 8 and 9 and ramps 10 and 11, so columns given out twice
    // would be heard as a break.
    ExpectHeard(early);
    ExpectHeard(late);
}

TEST_P(ConnectionRules, QueuedStartOutlivesItsStream)
{
    ASSERT_OK(BootAndHold());
    ASSERT_OK(Map({{0, Side(source, {2}), Side(sink, {1})}}));
    Audio audio = Playback(speaker);
    ASSERT_OK(audio.Stream().Allocate(Entries(audio, {{&source, 2}, {&sink, 1}})));
    ASSERT_OK(sink.Driver().PreparePort(1, 0, 0x3));

    // A group member is a function, not a port, so the side is built without ports.
    const KELT_AGG_FUNCTION_INFO member = Side(sink, {}).FunctionInfo;
    uint32_t group = 0;
    ASSERT_OK(machine.Aggregator().CreateGroup({&member, 1}, group));
    ASSERT_OK(machine.Aggregator().BeginGroup(group));
    // With a group the start is queued until EndGroup. The stream is destroyed in between, while
    // the queued start still refers to its port.
    ASSERT_OK(sink.Driver().StartPort(1, group));
    ASSERT_OK(audio.Stream().Destroy());

    // The sanitizer would see the deleted descriptor being marked.
    EXPECT_OK(machine.Aggregator().EndGroup(group));
}

class ConnectionsAcrossLinks : public ConnectionTest {
protected:
    // The base constructor has synchronised link 0 alone. This call comes later and still before
    // the boot, and takes in link 1.
    ConnectionsAcrossLinks() : ConnectionTest(Generation::Oak, Wiring::OwnWire) { machine.Synchronise(0b11, 0); }
};

TEST_F(ConnectionsAcrossLinks, RunOnAWireBetweenSynchronisedLinks)
{
    // Added before the boot, and on link 1 while `source` is on link 0, so the wire joins
    // peripherals of two links.
    Codec& far = AddWired(1);
    ASSERT_OK(BootAndHold());
    ASSERT_OK(Map({{0, Side(source, {2}), Side(far, {1})}}));
    ExpectCarried({{&source, 2}, {&far, 1}});
}

} // namespace
