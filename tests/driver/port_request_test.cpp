// The order in which a class driver may prepare, start, stop and deprepare a port.
#include "fixture.h"

using testing::IsEmpty;

namespace {

// Sends a class driver's port requests in right and wrong orders and checks which are refused, and
// that a refusal leaves the hardware alone. Each test starts with a booted machine, one codec and
// a playback whose stream is not yet allocated. A full run goes through allocate, prepare, start
// and enable, then stop, disable and deprepare. Outcomes are read from the returned status, the
// peripheral's register at kPrepareControl and the link's log of commands.
constexpr uint32_t kEndpoint = 2;
constexpr uint32_t kPrepareControl = 0x105;

class PortRequests : public EveryBoard {
protected:
    void SetUp() override
    {
        ASSERT_OK(BootAndHold());
        audio.emplace(Playback(codec, {}, kEndpoint));
    }

    callers::ClassDriver& Driver() { return codec.Driver(); }

    NTSTATUS Trigger(uint32_t code, uint32_t purpose)
    {
        // The endpoint that counts is that of the last prepare or deprepare.
        const KELT_DATAPORT_TRIGGER_RECORD record{0, kSinkPort, 7, purpose};
        return Driver().Device().DeviceControl(code, In(record)).status;
    }

    // The log is cleared first, so that it holds just what these four requests cause. An empty log
    // then shows that they were refused before a command went out; commands of an earlier prepare
    // would otherwise spoil the check.
    void ExpectNoStartOrStop()
    {
        Link().ClearLogs();
        EXPECT_STATUS(Driver().StartPort(kSinkPort), STATUS_UNSUCCESSFUL);
        EXPECT_STATUS(Driver().StopPort(kSinkPort), STATUS_UNSUCCESSFUL);
        EXPECT_STATUS(Driver().StartPort(kSinkPort, 0), STATUS_UNSUCCESSFUL);
        EXPECT_STATUS(Driver().StopPort(kSinkPort, 0), STATUS_UNSUCCESSFUL);
        EXPECT_THAT(Link().Commands(), IsEmpty());
    }

    // The codec joins the machine while the fixture is constructed, before SetUp boots it. The
    // audio is optional because it is built after the boot.
    Codec& codec = machine.AddCodec(0);
    std::optional<Audio> audio;
};
ON_EVERY_BOARD(PortRequests);

TEST_P(PortRequests, APrepareNeedsTheStreamOfItsEndpointAndPort)
{
    EXPECT_STATUS(Driver().PreparePort(kSinkPort, kEndpoint, 3), STATUS_UNSUCCESSFUL);
    ASSERT_OK(audio->Allocate());
    EXPECT_STATUS(Driver().PreparePort(3, kEndpoint, 3), STATUS_UNSUCCESSFUL);
    // 0x102 has the same low byte as endpoint 2, so a comparison cut to eight bits would wrongly
    // find the stream.
    EXPECT_STATUS(Driver().PreparePort(kSinkPort, kEndpoint + 0x100, 3), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(codec.Hardware().Peek(kPrepareControl), 0);
    ExpectNoStartOrStop();
}

TEST_P(PortRequests, APrepareThatTimesOutLeavesThePortUnprepared)
{
    ASSERT_OK(audio->Allocate());
    codec.Hardware().SetChannelPrepareTime(board::kNever);
    EXPECT_STATUS(Driver().PreparePort(kSinkPort, kEndpoint, 3), STATUS_IO_OPERATION_TIMEOUT);
    ExpectNoStartOrStop();
}

TEST_P(PortRequests, APortThatOutlivesItsStreamCanOnlyBeDeprepared)
{
    ASSERT_OK(audio->Allocate());
    ASSERT_OK(Driver().PreparePort(kSinkPort, kEndpoint, 3));
    ASSERT_OK(audio->Stream().Destroy());
    ExpectNoStartOrStop();
    EXPECT_STATUS(Trigger(IOCTL_SOUNDWIRE_DEPREPARE_TRIGGER, 3), STATUS_UNSUCCESSFUL);

    // Neither the end of the stream nor the refused trigger has touched the register. The
    // deprepare must still work without a stream, or the channels would stay prepared.
    EXPECT_EQ(codec.Hardware().Peek(kPrepareControl), 3);
    EXPECT_OK(Driver().DepreparePort(kSinkPort, kEndpoint, 3));
    EXPECT_EQ(codec.Hardware().Peek(kPrepareControl), 0);
}

TEST_P(PortRequests, TheSecondFormsPlayAndStop)
{
    // The format names 7 channels although the port is prepared with 3, as in the other tests; the
    // sound must arrive intact all the same.
    const KELT_PREPARE_DATAPORT_RECORD_2 record{.Port = {124, kSinkPort, kEndpoint, 0, 3}, .Format = {.nChannels = 7}};
    ASSERT_OK(audio->Allocate());
    ASSERT_OK(Driver().Device().DeviceControl(IOCTL_SOUNDWIRE_PREPARE_DATAPORT_2, In(record)).status);
    ASSERT_OK(audio->StartPorts(0));
    ASSERT_OK(audio->Stream().Enable());
    ASSERT_OK(audio->Stream().Start());
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(*audio, 200));

    ASSERT_OK(audio->StopPorts(0));
    ASSERT_OK(audio->Stream().Disable());
    // Checked after the disable, not after the stop, because a stop may take effect only with a
    // later bank switch.
    EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort));
    ASSERT_OK(Driver().DepreparePort(kSinkPort, kEndpoint, 3));
    ExpectNoStartOrStop();
}

// Another endpoint's stream that names the same port has a placement of its own.
TEST_P(PortRequests, APlayingPortIsNotPreparedAgainForAnotherStream)
{
    machine.board.TolerateLiveTransportWrites();
    ASSERT_OK(audio->Run());
    Audio other = Playback(codec, {}, kEndpoint + 1);
    ASSERT_OK(other.Allocate());

    // The other stream exists, so this is not the STATUS_UNSUCCESSFUL of a prepare without a
    // stream: the refusal is due to the port still playing.
    EXPECT_STATUS(Driver().PreparePort(kSinkPort, kEndpoint + 1, 3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(machine.board.LiveTransportWrites(), 0U);
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(*audio, 200));

    ASSERT_OK(audio->StopPorts());
    ASSERT_OK(audio->Stream().Disable());
    ASSERT_OK(Driver().DepreparePort(kSinkPort, kEndpoint, 3));
    EXPECT_OK(Driver().PreparePort(kSinkPort, kEndpoint + 1, 3)) << "a stopped port is free for the other stream";
}

// Where a stop waits for its bank switch, the port plays on from its live bank until then.
TEST_P(PortRequests, APortIsPreparedAgainOnlyOnceItsStopHasTakenEffect)
{
    machine.board.TolerateLiveTransportWrites();
    ASSERT_OK(audio->Run());
    ASSERT_OK(audio->StopPorts());

    // Read before the prepare, since the boards differ in when a stop takes effect, and the
    // expected status follows from it.
    const bool plays = codec.Hardware().IsPortRunning(kSinkPort);
    EXPECT_STATUS(Driver().PreparePort(kSinkPort, kEndpoint, 3), plays ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS);
    EXPECT_EQ(machine.board.LiveTransportWrites(), 0U);

    ASSERT_OK(audio->Stream().Disable());
    EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort));
    // Where the prepare above succeeded, this one repeats it on a prepared port and must succeed
    // too.
    EXPECT_OK(Driver().PreparePort(kSinkPort, kEndpoint, 3));
    EXPECT_EQ(machine.board.LiveTransportWrites(), 0U);
}

// The peripheral loses its registers, but the port is still prepared for its class driver.
TEST_P(PortRequests, APortPreparedBeforeItsPeripheralReturnsPlaysWhenStarted)
{
    ASSERT_OK(audio->Allocate());
    ASSERT_OK(audio->PreparePorts());
    codec.Hardware().Unplug();
    machine.RunFor(5ms);
    codec.Hardware().Plug();
    machine.RunFor(20ms);
    // The peripheral must have its number back before the start, or the start would fail for
    // another reason than the one tested.
    ASSERT_EQ(codec.Hardware().DeviceNumber(), 1U);

    ASSERT_OK(audio->StartPorts());
    ASSERT_OK(audio->Stream().Enable());
    ASSERT_OK(audio->Stream().Start());
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(*audio, 200));
}

TEST_P(PortRequests, ATriggerActsOnTheHardwareAlone)
{
    ASSERT_OK(audio->Allocate());
    ASSERT_OK(Driver().PreparePort(kSinkPort, kEndpoint, 3));
    ASSERT_OK(Trigger(IOCTL_SOUNDWIRE_DEPREPARE_TRIGGER, 2));
    EXPECT_EQ(codec.Hardware().Peek(kPrepareControl), 0);
    // The trigger has cleared the register, yet the port still counts as prepared, so a stop is
    // accepted.
    EXPECT_OK(Driver().StopPort(kSinkPort));

    ASSERT_OK(Driver().DepreparePort(kSinkPort, kEndpoint, 3));
    EXPECT_STATUS(Trigger(IOCTL_SOUNDWIRE_PREPARE_TRIGGER, 2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(codec.Hardware().Peek(kPrepareControl), 0);
    ASSERT_OK(Trigger(IOCTL_SOUNDWIRE_PREPARE_TRIGGER, 3));
    EXPECT_EQ(codec.Hardware().Peek(kPrepareControl), 3);
    // The reverse case: the register reads 3 again, but a trigger does not make the port prepared
    // for its driver.
    ExpectNoStartOrStop();
}

} // namespace
