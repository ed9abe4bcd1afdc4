// A peripheral that leaves while it plays, and whose stream is closed before it comes back.
#include "fixture.h"

namespace {

using BoardAndShape = std::tuple<Generation, bool>;

class Return : public MachineTest, public testing::WithParamInterface<BoardAndShape> {
protected:
    Return() : MachineTest({.generation = std::get<Generation>(GetParam())}) {}

    static bool Dynamic() { return std::get<bool>(GetParam()); }

    // With no stream, a dynamic frame shrinks to the smallest shape.
    static board::FrameShape ShapeWithoutStreams()
    {
        return Dynamic() ? board::FrameShape{48, 2} : board::FrameShape{50, 10};
    }
    static uint8_t FrameControlWithoutStreams() { return Dynamic() ? 0x00 : 0x0C; }

    // The frame control that the peripheral runs by, in its live bank.
    static uint8_t LiveFrameControl(Codec& target)
    {
        return target.Hardware().Peek(0x60 + 0x10 * target.Hardware().Bank());
    }

    Codec& codec = machine.AddCodec(0);
};

std::string BoardAndShapeName(const testing::TestParamInfo<BoardAndShape>& info)
{
    return std::string(board::Name(std::get<Generation>(info.param))) +
           (std::get<bool>(info.param) ? "Dynamic" : "Fixed");
}

INSTANTIATE_TEST_SUITE_P(, Return, testing::Combine(testing::ValuesIn(sim::kGenerations), testing::Bool()),
                         BoardAndShapeName);

// The stream's stop and disable switch banks with nobody there to answer, or with only the other peripheral; the
// class driver's stop and deprepare are refused once the departure has been seen. Either way the peripheral
// comes back to the bank and the frame that the link runs now, and its port to nobody's stream.
TEST_P(Return, APeripheralThatComesBackFindsTheLinkAndItsPortAsTheyAreNow)
{
    Codec& neighbour = machine.AddCodec(0);
    neighbour.Hardware().Unplug();
    machine.LinkKey(0).Set("DynamicFrameShape", Dynamic() ? 1 : 0);
    ASSERT_OK(BootAndHold());

    const struct {
        const char* name;
        bool alone;
        bool departureSeen;
    } cases[] = {
        {"alone, closed at once", true, false},
        {"alone, closed once its departure is seen", true, true},
        {"beside another, closed at once", false, false},
        {"beside another, closed once its departure is seen", false, true},
    };
    for (const auto& [name, alone, departureSeen] : cases) {
        SCOPED_TRACE(name);
        if (!alone) {
            neighbour.Hardware().Plug();
        }
        machine.RunFor(20ms);

        Audio audio = Playback(codec);
        ASSERT_OK(audio.Run());
        machine.RunFor(2ms);
        codec.Hardware().Unplug();
        if (departureSeen) {
            machine.RunFor(5ms);
            EXPECT_STATUS(audio.StopPorts(), STATUS_UNSUCCESSFUL);
            EXPECT_STATUS(audio.DepreparePorts(), STATUS_UNSUCCESSFUL);
        }
        static_cast<void>(audio.Close()); // what its ports answer depends on whether the departure was seen
        codec.Hardware().Plug();
        machine.RunFor(20ms);

        EXPECT_EQ(Link().Shape(), ShapeWithoutStreams());
        EXPECT_EQ(codec.Hardware().Bank(), Link().Bank()) << "it is not in the link's bank";
        EXPECT_EQ(LiveFrameControl(codec), FrameControlWithoutStreams()) << "it does not run the link's frame";
        EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort)) << "it plays for a stream that is gone";

        codec.Hardware().ForgetHeard();
        Audio again = Playback(codec);
        ASSERT_OK(again.Run());
        machine.RunFor(20ms);
        EXPECT_TRUE(IsIntact(again, 256));
        ASSERT_OK(again.Close());
        EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort));

        if (!alone) {
            neighbour.Hardware().Unplug();
        }
    }
}

// Its stream stays. The peripheral comes back with the port as its class driver left it, and plays once started
// again.
TEST_P(Return, APortGivenUpWhileItsPeripheralIsGoneComesBackAsItWasLeft)
{
    machine.LinkKey(0).Set("DynamicFrameShape", Dynamic() ? 1 : 0);
    ASSERT_OK(BootAndHold());
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());

    const struct {
        const char* name;
        std::optional<uint32_t> commitId;
        bool deprepared;
    } cases[] = {
        {"stopped", {}, false},
        {"stopped in the second form", 0, false},
        {"stopped and deprepared", {}, true},
    };
    for (const auto& [name, commitId, deprepared] : cases) {
        SCOPED_TRACE(name);
        machine.RunFor(2ms);
        codec.Hardware().Unplug();
        machine.RunFor(5ms);
        ASSERT_OK(audio.Stream().Stop());
        EXPECT_STATUS(audio.StopPorts(commitId), STATUS_UNSUCCESSFUL);
        if (deprepared) {
            EXPECT_STATUS(audio.DepreparePorts(), STATUS_UNSUCCESSFUL);
        }
        ASSERT_OK(audio.Stream().Disable());
        codec.Hardware().Plug();
        machine.RunFor(20ms);
        EXPECT_FALSE(codec.Hardware().IsPortRunning(kSinkPort)) << "it plays though its stop was given";
        EXPECT_EQ(codec.Hardware().Peek(0x120), 0x0) << "of port 1's channels enabled in bank 0";
        EXPECT_EQ(codec.Hardware().Peek(0x130), 0x0) << "of port 1's channels enabled in bank 1";
        EXPECT_EQ(codec.Hardware().Peek(0x105), deprepared ? 0x0 : 0x3) << "of port 1's channels prepared";

        codec.Hardware().ForgetHeard();
        if (deprepared) {
            ASSERT_OK(audio.PreparePorts());
        }
        ASSERT_OK(audio.StartPorts());
        ASSERT_OK(audio.Stream().Enable());
        ASSERT_OK(audio.Stream().Start());
        machine.RunFor(20ms);
        EXPECT_TRUE(IsIntact(audio, 256));
    }
    ASSERT_OK(audio.Close());
}

} // namespace
