// The streaming requests' records, handles and refusals, and what a failed allocation leaves behind.
#include <cstring>
#include <functional>

#include "stream_fixture.h"

namespace {

// The codecs are set up by member initialisers, so they are on the board before SetUp boots it.
// Two share link 0, so that one can stream while requests for the other are refused; the third is
// on link 1, for a test that needs streams on both links.
class StreamingRequests : public EveryBoard {
protected:
    void SetUp() override { ASSERT_OK(BootAndHold()); }

    Stream& NewStream(uint8_t endpoint = 0, const callers::Format& format = {})
    {
        return machine.streaming.NewStream(endpoint, DmaDirection_Transmit, format);
    }

    Codec& codec = machine.AddCodec(0);
    Codec& other = machine.AddCodec(0);
    Codec& onLink1 = machine.AddCodec(1);
};
ON_EVERY_BOARD(StreamingRequests);

// An allocation with room for two ports, as it goes out.
struct Allocation {
    // Builds a request that would be granted as it stands, so that a test which changes one field
    // knows what the answer is due to.
    explicit Allocation(const Codec& codec)
    {
        config = {.Size = 80,
                  .Version = 1,
                  .Direction = 1,
                  .StreamFormat = {48000, 2, 2, 16, 0, 0x3, 0},
                  .DataPortCount = 2,
                  .DataPorts = {PortEntry(codec, 1)}};
        second = PortEntry(codec, 3);
        // The fill makes each byte that the driver leaves alone recognisable. Size has to be set
        // after it, or the fill would overwrite it. The response's Version keeps the fill's value,
        // so it is the size alone that gets this header accepted.
        std::memset(&response, 0xEE, sizeof(response));
        response.Size = 248;
    }

    host::Completion SendTo(host::Target& controller)
    {
        // The lengths are members rather than sizeof, so that a test can claim a shorter buffer
        // than the one it really has.
        return controller.DeviceControl(0x80612006, {&config, inputBytes}, {&response, outputBytes});
    }

    // The 80 bytes sent begin here and run on into second, which must therefore stay the next
    // member: config itself declares a single entry of the port array, and second serves as the
    // one after it.
    KELT_DMA_CONFIG config;
    KELT_DMA_DATAPORT_ENTRY second;
    KELT_DMA_RESP_PARAMS response;
    size_t inputBytes = 80;
    size_t outputBytes = 248;
};

TEST_P(StreamingRequests, AllocationAnswersWithItsChannelAndWritesNothingElse)
{
    Allocation request(codec);
    request.config.Direction = 3;
    request.config.DataPortCount = 1; // two ports of a capture would drive the same slots
    const host::Completion completion = request.SendTo(machine.controller);
    ASSERT_OK(completion.status);
    // The count is 80, not the 248 bytes of the output buffer.
    EXPECT_EQ(completion.information, 80U);

    // The first channel that cannot be split; any direction but 1 receives.
    KELT_DMA_RESP_PARAMS expected;
    // Starting from the same fill as the response, the comparison of the whole record also fails
    // on a byte that the driver wrote without being expected to.
    std::memset(&expected, 0xEE, sizeof(expected));
    expected.Size = 248;
    // The handle cannot be foretold, so it is taken over from the answer and the comparison says
    // nothing about it.
    expected.DmaContainer = request.response.DmaContainer;
    expected.GSync = 0;
    expected.SplitDma = 0;
    expected.DmaCount = 1;
    expected.DmaDescriptors[0].Controller = 0;
    expected.DmaDescriptors[0].DMADescId = GetParam() == Generation::Oak ? 1 : 2;
    expected.DmaDescriptors[0].Direction = KELT_DMA_DIRECTION{2};
    EXPECT_EQ(std::memcmp(&request.response, &expected, sizeof(expected)), 0);
}

TEST_P(StreamingRequests, HeaderPassesOnItsSizeOrItsVersion)
{
    // The first pair has a wrong size with the right version, the second the right size with a
    // wrong version. Both wrong at once, as 81 with 2, is among the refusals of the next test.
    for (const auto& [size, version] : {std::pair<uint32_t, uint8_t>{0, 1}, {80, 7}}) {
        Allocation request(codec);
        request.config.Size = size;
        request.config.Version = version;
        EXPECT_OK(request.SendTo(machine.controller).status);
    }
}

TEST_P(StreamingRequests, HostileAllocationsAreRefusedAndLeaveNothing)
{
    struct Case {
        const char* name;
        std::function<void(Allocation&)> spoil;
        NTSTATUS status;
        // Zero for a request turned down before the link is touched. The last three cases get as
        // far as the link, and answer 80 bytes along with their failure.
        size_t information = 0;
    };
    // Each case spoils one thing in a fresh, valid request. The port cases mostly change the
    // second entry, so a check that looked at the first alone would let them through. A rate of
    // 384000 is eight samples in each frame at 48000 frames a second.
    const Case cases[] = {
        {"short input", [](auto& r) { r.inputBytes = 55; }, STATUS_BUFFER_TOO_SMALL},
        {"short output", [](auto& r) { r.outputBytes = 247; }, STATUS_BUFFER_TOO_SMALL},
        {"input header", [](auto& r) { r.config.Size = 81, r.config.Version = 2; }, STATUS_INVALID_PARAMETER},
        {"output header", [](auto& r) { r.response.Size = 0; }, STATUS_INVALID_PARAMETER},
        {"no ports", [](auto& r) { r.config.DataPortCount = 0; }, STATUS_INVALID_PARAMETER},
        {"ports beyond the input", [](auto& r) { r.config.DataPortCount = 3; }, STATUS_INVALID_PARAMETER},
        {"endpoint 8", [](auto& r) { r.config.EndpointId = 8; }, STATUS_UNSUCCESSFUL},
        {"link 4", [](auto& r) { r.second.CID = 4; }, STATUS_INVALID_PARAMETER_1},
        {"device 0", [](auto& r) { r.second.PID = 0; }, STATUS_INVALID_PARAMETER_1},
        {"device 12", [](auto& r) { r.second.PID = 12; }, STATUS_INVALID_PARAMETER_1},
        {"port 0", [](auto& r) { r.second.DPNum = 0; }, STATUS_INVALID_PARAMETER_1},
        {"port 15", [](auto& r) { r.second.DPNum = 15; }, STATUS_INVALID_PARAMETER_1},
        {"two links that are not in step", [](auto& r) { r.second.CID = 1; }, STATUS_INVALID_PARAMETER},
        {"a link that is not in use", [](auto& r) { r.config.DataPorts[0].CID = r.second.CID = 3; },
         STATUS_INSUFFICIENT_RESOURCES},
        {"no memory port", [](auto& r) { r.config.DataPorts[0].Flags = 1, r.second.FuncType = 11; },
         STATUS_INVALID_PARAMETER},
        {"a source in no map", [](auto& r) { r.second.Flags = 1; }, STATUS_NOT_FOUND},
        {"a sink in no map", [](auto& r) { r.second.FuncType = 11; }, STATUS_NOT_FOUND},
        {"no channels", [](auto& r) { r.config.StreamFormat.m_nChannels = 0; }, STATUS_UNSUCCESSFUL, 80},
        {"no rate", [](auto& r) { r.config.StreamFormat.m_nSampleRate = 0; }, STATUS_UNSUCCESSFUL, 80},
        {"eight samples a frame", [](auto& r) { r.config.StreamFormat.m_nSampleRate = 384000; }, STATUS_UNSUCCESSFUL,
         80},
    };

    // A neighbour on the same link plays through all the refusals, and is examined at the end for
    // damage.
    Audio running = Playback(other, {}, 7);
    ASSERT_OK(running.Run());
    // Measured once the neighbour runs, so that anything above it was left by a refused request.
    const size_t poolBytes = machine.system.Stats().poolBytes;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Allocation request(codec);
        test.spoil(request);
        const uint64_t commands = machine.board.CommandCount();
        const host::Completion completion = request.SendTo(machine.controller);
        EXPECT_STATUS(completion.status, test.status);
        EXPECT_EQ(completion.information, test.information);
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
        // A refusal that answers no bytes must not have sent a single command. The others may
        // have, so for them the response is checked instead: it is filled in although the status
        // is a failure.
        if (test.information == 0) {
            EXPECT_EQ(machine.board.CommandCount(), commands);
        } else {
            EXPECT_EQ(request.response.DmaCount, 1U) << "the answer names the channel that the link refused";
        }
    }

    // The codec of the refused requests must still be able to play, which it could not if one of
    // them had kept its ports or a channel.
    Audio added = Playback(codec);
    ASSERT_OK(added.Run());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(running, 400));
    EXPECT_TRUE(IsIntact(added, 400));
}

TEST_P(StreamingRequests, FormatBeyondThePortsRegistersIsRefusedRatherThanCutShort)
{
    // The names give the interval as 24,000,000 divided by the rate: 200 makes 120000 and 500
    // makes 48000, or 96000 when doubled. SoundWire's interval registers hold 16 bits, so 120000
    // cut short would pass for 54464. Eight channels of 64 bits are 512 bits a sample, which no
    // longer concerns a register but the room in the frame, hence the other status.
    const struct {
        const char* name;
        callers::Format format;
        NTSTATUS reason;
    } cases[] = {
        {"no bits", {.bits = 0}, STATUS_INVALID_PARAMETER},
        {"65 bits", {.bits = 65}, STATUS_INVALID_PARAMETER},
        {"nine channels", {.channels = 9}, STATUS_INVALID_PARAMETER},
        {"an interval of 120000", {.rate = 200}, STATUS_INVALID_PARAMETER},
        {"an interval of 48000, doubled for the peripheral", {.rate = 500, .flags = 2}, STATUS_INVALID_PARAMETER},
        {"11 columns of 10", {.channels = 8, .bits = 64}, STATUS_INSUFFICIENT_RESOURCES},
        {"more columns than any frame has", {.rate = 192000, .channels = 8, .bits = 64}, STATUS_INSUFFICIENT_RESOURCES},
    };
    const size_t poolBytes = machine.system.Stats().poolBytes;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ExpectRefusedByTheLink(machine, test.format, {PortEntry(codec)}, test.reason);
        EXPECT_EQ(machine.system.Stats().poolBytes, poolBytes);
    }
    // The far side of the limits: an interval of 48000 that is not doubled still fits in 16 bits,
    // and 64 is the widest sample.
    EXPECT_OK(NewStream(0, {.rate = 500, .bits = 64}).Allocate(PortEntries{PortEntry(codec)}));
}

TEST_P(StreamingRequests, SplitPayloadHoldsEightPortsAtMost)
{
    PortEntries ports;
    // The first eight ports get a 1 and the ninth a 0, so taking the ninth away changes nothing
    // but the number of ports.
    for (uint8_t port = 1; port <= 9; ++port) {
        ports.push_back(PortEntry(codec, port, port <= 8 ? 1 : 0, 0xFF));
    }
    const callers::Format split{.channels = 8, .flags = 1};
    ExpectRefusedByTheLink(machine, split, ports, STATUS_INVALID_PARAMETER);
    ports.pop_back();
    EXPECT_OK(NewStream(0, split).Allocate(ports));
}

TEST_P(StreamingRequests, HandleMustBeThatOfALiveStream)
{
    Stream& stream = NewStream();
    ASSERT_OK(stream.Allocate(PortEntries{PortEntry(codec)}));
    void* const handle = stream.Handle();

    // Free, unregister, enable, disable, start and stop; then destroy, which answers otherwise.
    const uint32_t codes[] = {0x80612012, 0x8061201A, 0x8061201E, 0x80612022, 0x80612026, 0x8061202A};
    // The handle travels as the address of the input buffer, not as its contents. Seven bytes are
    // too short, and a longer buffer of 12 is accepted and its length answered back. None of the
    // six requests ends the stream, since the same handle serves them all in turn, free included.
    for (const uint32_t code : codes) {
        SCOPED_TRACE(code);
        EXPECT_STATUS(machine.controller.DeviceControl(code, {handle, 7}).status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_STATUS(machine.controller.DeviceControl(code, In(handle)).status, STATUS_INVALID_PARAMETER);
        const host::Completion completion = machine.controller.DeviceControl(code, {handle, 12});
        EXPECT_OK(completion.status);
        EXPECT_EQ(completion.information, 12U);
    }
    ASSERT_OK(stream.Destroy());

    // The sanitizer would see a stale handle being followed.
    for (const uint32_t code : codes) {
        // Eight bytes pass the check of the length, so this refusal is about the handle itself.
        const host::Completion completion = machine.controller.DeviceControl(code, {handle, 8});
        EXPECT_STATUS(completion.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(completion.information, 0U);
    }
    // A stream that was destroyed and one that was never allocated are told apart: the first
    // answers an invalid parameter, the second plain failure. Only a second destroy answers
    // failure for the destroyed one too.
    EXPECT_STATUS(stream.AllocateBuffer(), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(stream.RegisterEvent(), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(stream.Destroy(), STATUS_UNSUCCESSFUL);
    EXPECT_STATUS(NewStream().AllocateBuffer(), STATUS_UNSUCCESSFUL);
    EXPECT_STATUS(NewStream().RegisterEvent(), STATUS_UNSUCCESSFUL);
}

TEST_P(StreamingRequests, ChannelsGoOutInOrderWithTheSplittableOneLast)
{
    const bool oak = GetParam() == Generation::Oak;
    // The channels of one link in the order of being handed out, one to each endpoint: eight on
    // Oak, where channel 0 can be split, and three elsewhere, where it is channel 1.
    const auto expected = oak ? std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 0} : std::vector<uint32_t>{2, 3, 1};
    std::vector<Stream*> streams;
    std::vector<uint32_t> ids;
    for (uint8_t endpoint = 0; endpoint < expected.size(); ++endpoint) {
        streams.push_back(&NewStream(endpoint));
        ASSERT_OK(streams.back()->Allocate(PortEntries{PortEntry(codec)}));
        ids.push_back(streams.back()->Response().DmaDescriptors[0].DMADescId);
    }
    EXPECT_EQ(ids, expected);

    Stream& late = NewStream();
    // All channels are taken now. Once the second stream is destroyed, the same late stream can be
    // allocated, and gets exactly the channel given back: 2 on Oak, 3 elsewhere.
    EXPECT_STATUS(late.Allocate(PortEntries{PortEntry(other)}), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_OK(streams[1]->Destroy());
    ASSERT_OK(late.Allocate(PortEntries{PortEntry(other)}));
    EXPECT_EQ(late.Response().DmaDescriptors[0].DMADescId, expected[1]);
}

TEST_P(StreamingRequests, AllocationThatRunsOutOfPoolUndoesItself)
{
    Audio running = Playback(other, {}, 7);
    ASSERT_OK(running.Run());
    Stream& stream = NewStream();
    // Two ports, so that an allocation can also fail with the first port already dealt with.
    ExpectEveryPoolFailureUndone(machine, [&] {
        return stream.Allocate(PortEntries{PortEntry(codec), PortEntry(codec, 3)});
    });
    ExpectEveryPoolFailureUndone(machine, [&] { return stream.AllocateBuffer(); });
    // The running stream holds the first channel, 1 on Oak and 2 elsewhere. This one gets the next
    // in order only if no failed attempt kept a channel.
    EXPECT_EQ(stream.Response().DmaDescriptors[0].DMADescId, GetParam() == Generation::Oak ? 2U : 3U);
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(running, 400));
}

TEST_P(StreamingRequests, EnablesAreCountedFromZeroUp)
{
    Audio audio = Playback(codec);
    Stream& stream = audio.Stream();
    ASSERT_OK(audio.Allocate());
    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());

    // A disable too many is not held against the next enable, and a second enable keeps a start from acting.
    ASSERT_OK(stream.Disable());
    ASSERT_OK(stream.Enable());
    // From here the count goes from one to two and back to one. Neither step may switch banks, as
    // only the way from zero to one and back changes what the link does.
    const size_t switches = Link().BankSwitches().size();
    ASSERT_OK(stream.Enable());
    ASSERT_OK(stream.Start());
    EXPECT_EQ(RunningChannels(Link()), 0U);
    ASSERT_OK(stream.Disable());
    EXPECT_EQ(Link().BankSwitches().size(), switches);

    // The count is one again, so the same request that was answered with success but did nothing
    // before now starts the channel.
    ASSERT_OK(stream.Start());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
}

// A channel that fails to start gives back the stream's enable, and is switched off with it: on Oak in the
// start's own bank switch, elsewhere in the one that the ports' stop brings. A start then has nothing to
// start, and a disable nothing to switch off, until the stream is enabled again.
TEST_P(StreamingRequests, AFailedStartGivesBackItsEnable)
{
    Audio audio = Playback(codec);
    Stream& stream = audio.Stream();
    // The stream is allocated directly and without a buffer, which is what makes the start below
    // fail.
    ASSERT_OK(stream.Allocate(audio.Entries()));
    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());
    ASSERT_OK(stream.Enable());
    size_t switches = Link().BankSwitches().size();
    EXPECT_STATUS(stream.Start(), STATUS_INVALID_PARAMETER);
    if (GetParam() == Generation::Oak) {
        // The increment also moves the baseline for the later check, which must see no switch
        // beyond this one.
        EXPECT_EQ(Link().BankSwitches().size(), ++switches);
    }

    ASSERT_OK(stream.AllocateBuffer());
    // The buffer is there now, but the failed start took the enable with it. So this succeeds
    // without starting a channel, and the disable after it finds the count at zero.
    ASSERT_OK(stream.Start());
    machine.RunFor(2ms);
    EXPECT_EQ(RunningChannels(Link()), 0U);
    ASSERT_OK(stream.Disable());
    EXPECT_EQ(Link().BankSwitches().size(), switches);

    ASSERT_OK(stream.Enable());
    ASSERT_OK(stream.Start());
    machine.RunFor(10ms);
    EXPECT_TRUE(IsIntact(audio, 400));
}

TEST_P(StreamingRequests, EnableReportsAFailedBankSwitch)
{
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Allocate());
    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());
    // A bank switch is a write to the frame control register of the bank not in use: 0x70 while
    // bank 0 is current, 0x60 while bank 1 is. The bank is read only here because starting the
    // ports may have changed it.
    Link().Faults().Add({.opcode = board::Opcode::Write, .address = Link().Bank() == 0 ? 0x70U : 0x60U});
    EXPECT_STATUS(audio.Stream().Enable(), STATUS_SOUNDWIRE_COMMAND_FAILED);
}

// The first link to go ends the streams of all. The board fails the run if another's ring still runs then.
TEST_P(StreamingRequests, StopOfTheDeviceEndsRunningStreams)
{
    Audio playback = Playback(codec);
    Audio capture = Capture(onLink1);
    ASSERT_OK(playback.Run());
    ASSERT_OK(capture.Run());
    machine.RunFor(5ms);

    ASSERT_OK(machine.Stop());
    EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
    ASSERT_OK(machine.controller.Start());
    // Starting the device again does not bring the old streams back: the handle from before the
    // stop is refused like that of a destroyed stream.
    EXPECT_STATUS(playback.Stream().Start(), STATUS_INVALID_PARAMETER);
}

} // namespace
