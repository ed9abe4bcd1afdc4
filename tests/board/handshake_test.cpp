// Handshakes that take time: each register reads as before until its lag is over, and with no lag as at once.
#include "rig.h"

namespace board {
namespace {

class Handshake : public testing::TestWithParam<Generation> {
protected:
    Handshake() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
RUN_ON_EVERY_GENERATION(Handshake);

// The rig's frames of 50 x 10 at 12 MHz last 20833.3 ns, and are counted from its last bank switch. A register access
// takes 1 us, so a read just before a moment starts 2 us before it.
Duration FrameStart(Rig& rig, unsigned frame)
{
    return rig.TheLink().BankSwitches().back().time + Duration((62500 * frame + 2) / 3);
}

void SleepUntil(Duration time)
{
    host::Sleep(time - host::Now());
}

TEST_P(Handshake, TheClockStopsAtTheEndOfTheFrameInProgressOrOfALaterOne)
{
    for (const unsigned frames : {0U, 1U, 2U}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        Rig rig({.generation = GetParam(), .handshakes = {.clockStopFrames = frames}});
        rig.TheLink().Add({});
        rig.Boot();
        const uint64_t firstFrame = rig.TheLink().BankSwitches().back().frame;

        // Launched in frame 10, the broadcast is answered in frame 11.
        SleepUntil(FrameStart(rig, 10) + 1us);
        ASSERT_EQ(rig.Write(15, 0x44, 0x02), 1U);
        EXPECT_EQ(rig.Get(rig.ResumeRegister()), frames == 0 ? 1U : 0U) << "as the answer is collected";

        SleepUntil(FrameStart(rig, 11 + frames) - 2us);
        EXPECT_EQ(rig.Get(rig.ResumeRegister()), frames == 0 ? 1U : 0U) << "just before the end of the frame";
        SleepUntil(FrameStart(rig, 11 + frames) + 1us);
        EXPECT_EQ(rig.Get(rig.ResumeRegister()), 1U) << "just after it";
        EXPECT_FALSE(rig.TheLink().IsClockRunning());
        EXPECT_EQ(rig.TheLink().Frames() - firstFrame, 11 + frames);
    }
}

TEST_P(Handshake, AClockResumeTakesItsFrames)
{
    for (const unsigned frames : {0U, 1U, 3U}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        Rig rig({.generation = GetParam(), .handshakes = {.clockResumeFrames = frames}});
        rig.TheLink().Add({});
        rig.Boot();
        ASSERT_EQ(rig.Write(15, 0x44, 0x02), 1U);
        ASSERT_EQ(rig.Get(rig.ResumeRegister()), 1U);

        rig.Put(rig.ResumeRegister(), 3);
        const Duration asked = host::Now();
        EXPECT_EQ(rig.Get(rig.ResumeRegister()), frames == 0 ? 6U : 3U) << "asked, and still stopped";
        SleepUntil(asked + frames * Duration(20833) - 2us);
        EXPECT_EQ(rig.Get(rig.ResumeRegister()), frames == 0 ? 6U : 3U) << "just before its frames are over";
        SleepUntil(asked + frames * Duration(20834) + 1us);
        EXPECT_EQ(rig.Get(rig.ResumeRegister()), 6U) << "running, and done";
        EXPECT_TRUE(rig.TheLink().IsClockRunning());
    }
}

TEST_P(Handshake, EnableStatusesFollowTheirEnableBitsAfterTheLag)
{
    struct Case {
        const char* name;
        uint32_t onTwoLink;
        uint32_t onOak;
        uint32_t statusOffsetOnOak;
    };
    const Case cases[] = {
        {"the link", 0x1243000, 0x1245200, 0x04},
        {"the BT channel's port", 0x1243050, 0x1245214, 0x20},
        {"the bulk port", 0x1243160, 0x12457C0, 0x04},
    };
    for (const Case& test : cases) {
        for (const Duration lag : {Duration{}, Duration{30us}}) {
            SCOPED_TRACE(testing::Message() << test.name << " after " << lag.count() << " ns");
            Rig rig({.generation = GetParam(), .handshakes = {.enableStatusLag = lag}});
            rig.TheLink().Add({});
            rig.Boot();
            const uint32_t enable = rig.At(test.onTwoLink, test.onOak);
            const uint32_t status = enable + (rig.oak ? test.statusOffsetOnOak : 0x04);

            for (const uint32_t value : {0U, 1U, 0U}) {
                const uint32_t before = rig.Get(status);
                rig.Put(enable, value);
                const Duration written = host::Now();
                EXPECT_EQ(rig.Get(status), lag == Duration{} ? value : before) << "as it is written " << value;
                SleepUntil(written + lag - 2us);
                EXPECT_EQ(rig.Get(status), lag == Duration{} ? value : before) << "just before the lag is over";
                SleepUntil(written + lag + 1us);
                EXPECT_EQ(rig.Get(status), value) << "after it";
            }
        }
    }
}

} // namespace
} // namespace board
