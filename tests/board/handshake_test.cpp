// Handshakes that take time: each register reads as before until its lag is over, and with no lag as at once.
#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

#include "rig.h"

namespace board {

void PrintTo(const BusReset& reset, std::ostream* out)
{
    constexpr const char* kEndings[] = {"whole", "withdrawn", "disabled", "asked again"};
    *out << "{" << reset.began.count() << " ns to " << reset.ended.count() << " ns, "
         << kEndings[static_cast<size_t>(reset.ending)] << "}";
}

namespace {

class Handshake : public testing::TestWithParam<Generation> {
protected:
    Handshake() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
RUN_ON_EVERY_GENERATION(Handshake);

// The rig's frames of 50 x 10 at 12 MHz last 20833.3 ns, and are counted from its last bank switch. A register access
// takes 1 us, so a read just before a moment starts 2 us before it.
Duration FrameAfter(Duration start, unsigned frame)
{
    return start + Duration((62500 * frame + 2) / 3);
}

Duration FrameStart(Rig& rig, unsigned frame)
{
    return FrameAfter(rig.TheLink().BankSwitches().back().time, frame);
}

void SleepUntil(Duration time)
{
    host::Sleep(time - host::Now());
}

// With those handshakes, booted with one peripheral.
struct BootedRig : Rig {
    BootedRig(Generation generation, const Handshakes& handshakes, BulkRunEnd bulkRunEnd = BulkRunEnd::AtEnableBit,
              uint64_t seed = 1)
        : Rig(Config{.generation = generation, .bulkRunEnd = bulkRunEnd, .seed = seed, .handshakes = handshakes})
    {
        Boot();
    }

    Peripheral& peripheral = TheLink().Add({});
};

TEST_P(Handshake, TheClockStopsAtTheEndOfTheFrameInProgressOrOfALaterOne)
{
    for (const unsigned frames : {0U, 1U, 2U}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        BootedRig rig(GetParam(), {.clockStopFrames = frames});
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
        BootedRig rig(GetParam(), {.clockResumeFrames = frames});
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

// A disable leaves bank 0, which it gives the rig's frames of 50 x 10 at 12 MHz.
void Disable(Rig& rig)
{
    rig.Put(rig.EnableRegister(), 0);
    rig.Put(rig.At(0x1243008, 0x1245208), k50x10);
    rig.Put(rig.At(0x124326C, 0x124516C), 1);
}

// Stops the clock of a booted link, and disables the link after it if asked.
void StopTheClock(Rig& rig, bool disable)
{
    ASSERT_EQ(rig.Write(15, 0x44, 0x02), 1U);
    ASSERT_EQ(rig.Get(rig.ResumeRegister()), 1U);
    if (disable) {
        Disable(rig);
    }
}

// On Oak an enable starts a stopped clock, in the frames of a resume and with no done bit; elsewhere it leaves it.
TEST_P(Handshake, AnEnableStartsAStoppedClockOnOakInTheFramesOfAResume)
{
    for (const bool disabled : {true, false}) {
        for (const unsigned frames : {0U, 1U, 3U}) {
            SCOPED_TRACE(testing::Message()
                         << (disabled ? "disabled" : "still enabled") << ", " << frames << " frames");
            BootedRig rig(GetParam(), {.clockResumeFrames = frames});
            StopTheClock(rig, disabled);
            const uint64_t framesBefore = rig.TheLink().Frames();

            rig.Put(rig.EnableRegister(), 1);
            const Duration enabled = host::Now();
            const bool atOnce = rig.oak && frames == 0;
            EXPECT_EQ(rig.Get(rig.ResumeRegister()), atOnce ? 0U : 1U) << "as it is enabled";
            SleepUntil(enabled + frames * Duration(20833) - 2us);
            EXPECT_EQ(rig.Get(rig.ResumeRegister()), atOnce ? 0U : 1U) << "just before the frames are over";
            EXPECT_EQ(rig.TheLink().IsClockRunning(), atOnce) << "just before the frames are over";
            if (!atOnce) {
                EXPECT_EQ(rig.TheLink().Frames(), framesBefore) << "the bus carries no frame meanwhile";
            }

            SleepUntil(enabled + frames * Duration(20834) + 1us);
            EXPECT_EQ(rig.Get(rig.ResumeRegister()), rig.oak ? 0U : 1U) << "after them, with no done bit";
            EXPECT_EQ(rig.TheLink().IsClockRunning(), rig.oak) << "after them";
            if (rig.oak) {
                EXPECT_EQ(rig.Ping(), disabled ? 0x80U : 0x200U) << "the peripheral follows the clock";
            }
        }
    }
}

// What ends an enable's resume on Oak before its three frames are over.
TEST(Handshakes, AnEnablesResumeIsCalledOffByADisableAndEndedByARequest)
{
    constexpr Duration kFrame{20833};
    struct Case {
        const char* name;
        std::function<void(BootedRig&)> meanwhile;
    };
    const Case cases[] = {
        {"a disable leaves the clock stopped until the next enable's frames are over",
         [&](BootedRig& rig) {
             rig.Put(rig.EnableRegister(), 1);
             const Duration enabled = host::Now();
             SleepUntil(enabled + kFrame);
             Disable(rig);
             SleepUntil(enabled + 4 * kFrame);
             EXPECT_EQ(rig.Get(rig.ResumeRegister()), 1U) << "after the first enable's frames";

             rig.Put(rig.EnableRegister(), 1);
             const Duration again = host::Now();
             SleepUntil(again + 3 * kFrame - 2us);
             EXPECT_EQ(rig.Get(rig.ResumeRegister()), 1U) << "just before the second enable's frames are over";
             SleepUntil(again + 3 * kFrame + 2us);
             EXPECT_EQ(rig.Get(rig.ResumeRegister()), 0U) << "after them";
             EXPECT_TRUE(rig.TheLink().IsClockRunning());
         }},
        {"a request that starts the clock first leaves the enable nothing to start later",
         [&](BootedRig& rig) {
             // The request, on the disabled link, is served 1.5 frames before the enable's frames are over.
             rig.Put(rig.ResumeRegister(), 2);
             const Duration asked = host::Now();
             SleepUntil(asked + kFrame + kFrame / 2);
             rig.Put(rig.EnableRegister(), 1);
             SleepUntil(asked + 3 * kFrame + 2us);
             EXPECT_EQ(rig.Get(rig.ResumeRegister()), 6U) << "running, and the request done";

             rig.Put(rig.ResumeRegister(), 0);
             ASSERT_EQ(rig.Write(15, 0x44, 0x02), 1U);
             ASSERT_EQ(rig.Get(rig.ResumeRegister()), 1U) << "stopped again before the enable's frames are over";
             SleepUntil(asked + 7 * kFrame);
             EXPECT_EQ(rig.Get(rig.ResumeRegister()), 1U) << "after them";
             EXPECT_FALSE(rig.TheLink().IsClockRunning());
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BootedRig rig(Generation::Oak, {.clockResumeFrames = 3});
        StopTheClock(rig, true);
        test.meanwhile(rig);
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
            BootedRig rig(GetParam(), {.enableStatusLag = lag});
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

TEST_P(Handshake, ABusResetLastsAndNobodySynchronisesBeforeItsEnd)
{
    for (const Duration time : {Duration{}, Duration{50us}}) {
        SCOPED_TRACE(testing::Message() << time.count() << " ns");
        BootedRig rig(GetParam(), {.busResetTime = time});
        ASSERT_EQ(rig.peripheral.DeviceNumber(), 1U);

        const uint32_t reset = rig.At(0x1243188, 0x1245800);
        rig.Put(reset, 1);
        const Duration asked = host::Now();
        if (time != Duration{}) {
            EXPECT_EQ(rig.Get(reset), 1U) << "asked, and not done";
            EXPECT_EQ(rig.Ping(), 0U) << "nobody is in step during the reset";
            SleepUntil(asked + time - 2us);
            EXPECT_EQ(rig.Get(reset), 1U) << "just before its end";
        }
        SleepUntil(asked + time + 1us);
        EXPECT_EQ(rig.Get(reset), 3U) << "done";
        EXPECT_EQ(rig.Ping(), 0x80U) << "the peripheral is back, on device 0";
    }
}

// A reset is logged once it is over: whole at the end of its time, or cut short by what came first, 20 us into it.
TEST_P(Handshake, ABusResetIsLoggedWholeAtItsEndOrCutShort)
{
    constexpr Duration kTime = 50us;
    constexpr Duration kCutAfter = 20us;
    struct Case {
        const char* name;
        Duration time;
        bool onADisabledLink;
        std::function<void(Rig&)> cut;
        ResetEnding ending;
    };
    const auto reset = [](uint32_t value) {
        return [value](Rig& rig) { rig.Put(rig.At(0x1243188, 0x1245800), value); };
    };
    const auto disable = [](Rig& rig) { rig.Put(rig.EnableRegister(), 0); };
    const Case cases[] = {
        {"it runs its time", kTime, false, nullptr, ResetEnding::Whole},
        {"its request is withdrawn", kTime, false, reset(0), ResetEnding::Withdrawn},
        {"the link is disabled", kTime, false, disable, ResetEnding::Disabled},
        {"another reset is asked", kTime, false, reset(1), ResetEnding::AskedAgain},
        {"on a disabled link", kTime, true, nullptr, ResetEnding::Disabled},
        {"with no time, withdrawn later", Duration{}, false, reset(0), ResetEnding::Whole},
        {"with no time, the link disabled later", Duration{}, false, disable, ResetEnding::Whole},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BootedRig rig(GetParam(), {.busResetTime = test.time});
        const std::vector<BusReset>& log = rig.TheLink().BusResetLog();
        if (test.onADisabledLink) {
            disable(rig);
        }
        reset(1)(rig);
        const Duration asked = host::Now();
        const bool overAtOnce = test.time == Duration{} || test.onADisabledLink;
        ASSERT_EQ(log.size(), overAtOnce ? 1U : 0U) << "as it is asked";
        if (!overAtOnce) {
            rig.TheLink().ClearLogs(); // which does not lose the reset under way
        }

        SleepUntil(asked + kCutAfter);
        Duration cut = asked;
        if (test.cut) {
            test.cut(rig);
            cut = host::Now();
        }
        if (test.ending == ResetEnding::Whole && !overAtOnce) {
            SleepUntil(asked + test.time - 2us);
            EXPECT_TRUE(log.empty()) << "just before its end";
        }
        SleepUntil(cut + test.time + 1us);
        reset(0)(rig); // as a driver does once it is done, which changes nothing of what is logged

        std::vector<BusReset> expected{{asked, asked + test.time, ResetEnding::Whole}};
        if (test.ending != ResetEnding::Whole) {
            expected[0] = {asked, test.onADisabledLink ? asked : cut, test.ending};
        }
        if (test.ending == ResetEnding::AskedAgain) {
            expected.push_back({cut, cut + test.time, ResetEnding::Whole});
        }
        EXPECT_EQ(log, expected);
    }
}

TEST_P(Handshake, RingPointerResetsTakeTheirTime)
{
    for (const Duration time : {Duration{}, Duration{40us}}) {
        SCOPED_TRACE(testing::Message() << time.count() << " ns");
        BootedRig rig(GetParam(), {.ringResetTime = time});
        const OruSystemAddress commands = rig.Borrow(64);
        const OruSystemAddress responses = rig.Borrow(64);
        for (const unsigned index : {1, 2}) {
            static_cast<uint64_t*>(commands.VirtualAddress)[index] = Rig::Word(0, 0, 0, 0);
        }
        rig.Put(rig.InCommandBlock(0x00), commands.BaseAddress);
        rig.Put(rig.InCommandBlock(0x14), 2);
        rig.Put(rig.InCommandBlock(0x18), responses.BaseAddress);
        rig.Put(rig.InCommandBlock(0x28), 2);
        rig.Put(rig.InCommandBlock(0x24), 3);
        rig.Put(rig.InCommandBlock(0x0C), 3);
        rig.Put(rig.InCommandBlock(0x04), 2);
        host::Sleep(1ms);
        ASSERT_EQ(rig.Get(rig.InCommandBlock(0x08)), 2U);
        ASSERT_EQ(rig.Get(rig.InCommandBlock(0x1C)), 2U);
        rig.Put(rig.InCommandBlock(0x0C), 0);
        rig.Put(rig.InCommandBlock(0x24), 0);

        struct Reset {
            const char* name;
            uint32_t offset;
            uint32_t during;
            uint32_t after;
        };
        for (const Reset& reset :
             {Reset{"the command ring's", 0x08, 0x8002, 0x808000}, Reset{"the response ring's", 0x1C, 0x8002, 0}}) {
            SCOPED_TRACE(reset.name);
            rig.Put(rig.InCommandBlock(reset.offset), 0x8000);
            const Duration asked = host::Now();
            EXPECT_EQ(rig.Get(rig.InCommandBlock(reset.offset)), time == Duration{} ? reset.after : reset.during);
            SleepUntil(asked + time - 2us);
            EXPECT_EQ(rig.Get(rig.InCommandBlock(reset.offset)), time == Duration{} ? reset.after : reset.during)
                << "just before the reset is over";
            SleepUntil(asked + time + 1us);
            EXPECT_EQ(rig.Get(rig.InCommandBlock(reset.offset)), reset.after) << "once it is over";
        }
        rig.Put(rig.InCommandBlock(0x08), 0);
        EXPECT_EQ(rig.Get(rig.InCommandBlock(0x08)), 0U) << "the acknowledge falls with the reset bit";
    }
}

TEST_P(Handshake, AWakeIsSignalledItsFramesAfterItIsAskedFor)
{
    for (const unsigned frames : {0U, 2U}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        BootedRig rig(GetParam(), {.completionFrames = frames});
        rig.Write(1, 0x41, 0x04);
        rig.Write(1, 0x45, 0x09);
        host::Sleep(100us);
        ASSERT_EQ(rig.Write(15, 0x44, 0x02), 1U);
        rig.peripheral.RaiseInterrupt();

        // Arms the manager, and the wake is asked for then.
        rig.Put(rig.InCommandBlock(0x68), 0x10000);
        rig.Put(0x1241A08, 0x400000);
        if (GetParam() == Generation::Maple) {
            rig.Put(0x1241400, 1);
        }
        rig.Put(0x1241458, 1);
        const Duration asked = host::Now();
        EXPECT_EQ(rig.system.Stats().wakeSignals, frames == 0 ? 1U : 0U);
        SleepUntil(asked + frames * Duration(20833) - 2us);
        EXPECT_EQ(rig.system.Stats().wakeSignals, frames == 0 ? 1U : 0U) << "just before its frames are over";
        EXPECT_EQ(rig.Get(rig.InCommandBlock(0x60)) & 0x10000, frames == 0 ? 0x10000U : 0U);
        SleepUntil(asked + frames * Duration(20834) + 1us);
        EXPECT_EQ(rig.system.Stats().wakeSignals, 1U) << "after them";
        EXPECT_EQ(rig.Get(rig.InCommandBlock(0x60)) & 0x10000, 0x10000U);
    }
}

TEST(Handshakes, ASynchronisedOperationsCompletionBitRisesItsFramesAfterItFires)
{
    for (const unsigned frames : {0U, 5U}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        BootedRig rig(Generation::Oak, {.completionFrames = frames});
        rig.Put(0x1244D04, 1);
        rig.Put(0x1244D08, 1);

        // A bus reset leaves bank 0, with 48 x 2 at 24 MHz, whose frames last 2 us.
        rig.Put(0x1245800, 1);
        const Duration fired = host::Now();
        ASSERT_EQ(rig.TheLink().BusResets(), 1U);
        const uint32_t expectedBefore = frames == 0 ? 0x1000000U : 0U;
        EXPECT_EQ(rig.Get(0x1245160) & 0x1000000, expectedBefore);
        SleepUntil(fired + frames * 2us - 2us);
        EXPECT_EQ(rig.Get(0x1245160) & 0x1000000, expectedBefore) << "just before its frames are over";
        SleepUntil(fired + frames * 2us + 1us);
        EXPECT_EQ(rig.Get(0x1245160) & 0x1000000, 0x1000000U) << "after them";
    }
}

// The lag comes on top of the completion frames, and only for the operations struck.
TEST(Handshakes, ADelayedSynchronisedCompletionRisesItsLagAfterItsFrames)
{
    constexpr Duration kLag = 150ms;
    for (const unsigned frames : {0U, 5U}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        BootedRig rig(Generation::Oak, {.completionFrames = frames});
        rig.TheLink().DelaySyncCompletion(kLag);
        rig.Put(0x1244D04, 1);
        for (const bool struck : {true, false}) {
            SCOPED_TRACE(struck ? "the operation struck" : "the next one");
            rig.Put(0x1244D08, 1);
            rig.Put(0x1245800, 1);
            const Duration fired = host::Now();
            ASSERT_EQ(rig.Get(0x1244D08), 0U);
            const Duration due = fired + frames * 2us + (struck ? kLag : 0us);
            EXPECT_EQ(rig.Get(0x1245160) & 0x1000000, due == fired ? 0x1000000U : 0U) << "as it fires";
            if (due != fired) {
                SleepUntil(due - 2us);
                EXPECT_EQ(rig.Get(0x1245160) & 0x1000000, 0U) << "just before it is due";
            }
            SleepUntil(due + 1us);
            EXPECT_EQ(rig.Get(0x1245160) & 0x1000000, 0x1000000U) << "once it is due";
            rig.Put(0x1245160, 0);
        }
    }
}

// Link 0 pre-selected and its bus reset held, 5 us into a frame of 50 x 10: the point lies at the frame's end, which
// this returns.
Duration ArmABusResetInsideAFrame(BootedRig& rig)
{
    rig.Put(0x1244D04, 1);
    rig.Put(0x1244D08, 1);
    unsigned frame = 1;
    while (FrameStart(rig, frame) < host::Now() + 2us) {
        ++frame;
    }
    SleepUntil(FrameStart(rig, frame) + 5us);
    rig.Put(0x1245800, 1);
    return FrameStart(rig, frame + 1);
}

TEST(Handshakes, ASynchronisedOperationFiresAtOnceOrAtTheEndOfTheFrameInProgress)
{
    for (const bool atPoint : {false, true}) {
        SCOPED_TRACE(atPoint ? "at the synchronisation point" : "as the set is armed");
        BootedRig rig(Generation::Oak, {.fireAtSynchronisationPoint = atPoint});
        const Duration point = ArmABusResetInsideAFrame(rig);
        const auto fired = [&] {
            return std::tuple{rig.TheLink().BusResets(), rig.Get(0x1244D08), rig.Get(0x1245160) & 0x1000000};
        };
        const auto held = std::tuple{0U, 1U, 0U};
        const auto done = std::tuple{1U, 0U, 0x1000000U};
        EXPECT_EQ(fired(), atPoint ? held : done) << "in the access that armed it";
        SleepUntil(point - 4us); // two reads of 1 us
        EXPECT_EQ(fired(), atPoint ? held : done) << "just before the end of the frame";
        SleepUntil(point + 1us);
        EXPECT_EQ(fired(), done) << "after it";
    }
}

// An armed link holds what it is given until the point while it is still pre-selected, and else does it at once.
TEST(Handshakes, AnArmedLinkHoldsADisableForThePointWhileItIsPreSelected)
{
    for (const bool preSelected : {true, false}) {
        SCOPED_TRACE(preSelected ? "pre-selected" : "no longer pre-selected");
        BootedRig rig(Generation::Oak, {.fireAtSynchronisationPoint = true});
        const Duration point = ArmABusResetInsideAFrame(rig);
        if (!preSelected) {
            rig.Put(0x1244D08, 0);
        }
        rig.Put(rig.EnableRegister(), 0);
        EXPECT_EQ(rig.TheLink().IsEnabled(), preSelected) << "before the point";
        EXPECT_EQ(rig.TheLink().BusResets(), 0U) << "before the point";
        SleepUntil(point + 1us);
        EXPECT_FALSE(rig.TheLink().IsEnabled()) << "after the point";
        EXPECT_EQ(rig.TheLink().BusResets(), 1U) << "after the point";
        EXPECT_EQ(rig.Get(0x1244D08), 0U) << "after the point";
    }
}

// Oak's links 0 and 1, booted out of step with a peripheral each, and synchronised: what their banks are, on the
// managers and on the peripherals.
struct TwoLinksOutOfStep : Rig {
    explicit TwoLinksOutOfStep(const Handshakes& handshakes, uint64_t seed = 1)
        : Rig({.generation = Generation::Oak, .seed = seed, .handshakes = handshakes})
    {
        for (link = 0; link < 2; ++link) {
            peripherals.push_back(&TheLink().Add({}));
            Boot();
            host::Sleep(7us);
        }
        EXPECT_EQ(Banks(), std::tuple(1U, 1U, 1U, 1U));
        EXPECT_NE(board.LinkAt(0).BankSwitches().back().time, board.LinkAt(1).BankSwitches().back().time);
        Put(0x1244D04, 0x3);
        Put(0x1244D08, 0x3);
    }

    std::tuple<unsigned, unsigned, unsigned, unsigned> Banks()
    {
        return {board.LinkAt(0).Bank(), peripherals[0]->Bank(), board.LinkAt(1).Bank(), peripherals[1]->Bank()};
    }

    // Returns once the driver has seen both completion bits, which rise at the answer.
    Duration SwitchTogether()
    {
        constexpr uint32_t kBankSwitched = 0x400000;
        for (link = 0; link < 2; ++link) {
            Launch(StageBankSwitch());
        }
        const Duration fired = host::Now();
        while ((Get(0x1247160) & kBankSwitched) == 0 && host::Now() < fired + 1ms) {
        }
        EXPECT_NE(Get(0x1245160) & kBankSwitched, 0U) << "link 0's completion bit";
        return host::Now();
    }

    // Both links took hold at one moment, in step, and no frame that was carried is carried again.
    Duration TookHoldTogether()
    {
        const Duration time = board.LinkAt(0).BankSwitches().back().time;
        for (const unsigned each : {0U, 1U}) {
            const BankSwitch& bankSwitch = board.LinkAt(each).BankSwitches().back();
            EXPECT_TRUE(bankSwitch.synchronised) << "link " << each;
            EXPECT_EQ(bankSwitch.time, time) << "link " << each;
            const BankSwitch& before = *(board.LinkAt(each).BankSwitches().end() - 2);
            EXPECT_EQ(bankSwitch.frame - before.frame, (time - before.time + 1ns) * 3 / 62500ns) << "link " << each;
        }
        return time;
    }

    std::vector<Peripheral*> peripherals;
};

// Once the driver has seen the completion bits, the switch has taken hold from the start of the pace-setting frame in
// progress, or takes hold at its next boundary.
TEST(Handshakes, ASynchronisedBankSwitchTakesHoldAtItsAnswerOrAtTheNextFrameBoundary)
{
    for (const bool atBoundary : {false, true}) {
        SCOPED_TRACE(atBoundary ? "at the next frame boundary" : "at its answer");
        TwoLinksOutOfStep rig({.synchronisedSwitchAtFrameBoundary = atBoundary});
        const Duration answered = rig.SwitchTogether();
        EXPECT_EQ(rig.Banks(), atBoundary ? std::tuple(1U, 1U, 1U, 1U) : std::tuple(0U, 0U, 0U, 0U))
            << "once the completion bits are seen";

        host::Sleep(25us);
        EXPECT_EQ(rig.Banks(), std::tuple(0U, 0U, 0U, 0U)) << "a frame later";
        const Duration time = rig.TookHoldTogether();
        if (atBoundary) {
            EXPECT_GT(time, answered - 2us);
            EXPECT_LE(time, answered + 20834ns);
        } else {
            EXPECT_LE(time, answered - 2us);
        }
    }
}

// At the frame boundary after its answer, or at one of the next so many, each switch drawing how many from the seed,
// for both links at once. Until then both keep their banks.
TEST(Handshakes, ASynchronisedBankSwitchMayTakeHoldAtALaterFrameBoundary)
{
    constexpr Duration kFrame = 20834ns;
    for (const unsigned later : {0U, 3U}) {
        SCOPED_TRACE(testing::Message() << "up to " << later << " frames later");
        Duration earliest = kNever;
        Duration latest{};
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed);
            TwoLinksOutOfStep rig({.synchronisedSwitchAtFrameBoundary = true, .synchronisedSwitchLaterFrames = later},
                                  seed);
            const Duration answered = rig.SwitchTogether();
            for (const Duration until = answered + (later + 1) * kFrame; host::Now() < until; host::Sleep(1us)) {
                const auto banks = rig.Banks();
                EXPECT_TRUE(banks == std::tuple(1U, 1U, 1U, 1U) || banks == std::tuple(0U, 0U, 0U, 0U))
                    << "both links and their peripherals at once";
            }
            EXPECT_EQ(rig.Banks(), std::tuple(0U, 0U, 0U, 0U)) << "by the last boundary that it may wait for";
            const Duration after = rig.TookHoldTogether() - answered;
            EXPECT_GT(after, -2us);
            EXPECT_LE(after, (later + 1) * kFrame);
            earliest = std::min(earliest, after);
            latest = std::max(latest, after);
        }
        EXPECT_LE(earliest, kFrame) << "some seed takes the first boundary";
        if (later != 0) {
            EXPECT_GT(latest, later * kFrame - 2us) << "and some the last";
        }
    }
}

constexpr Transport kBulkPort{.wordLength = 18, .channels = 1, .interval = 20, .lastColumn = 9};

uint32_t BulkPortEnable(const Rig& rig)
{
    return rig.At(0x1243160, 0x12457C0);
}

// Sets up a read of so many bytes from device 1, 46 a frame, and enables the bulk port. The transfer starts once
// port 0 of the peripheral has its channel enabled in its live bank.
void EnableBulkRead(BootedRig& rig, uint32_t bytes)
{
    const OruSystemAddress buffer = rig.Borrow(bytes);
    const uint32_t port = BulkPortEnable(rig);
    rig.Put(port + 0x08, 1 << 20 | 46 << 11 | 17 << 2);
    rig.PutWindow(port + 0x0C, kBulkPort);
    rig.Put(rig.At(0x1243178, 0x12457DC), rig.oak ? 1 : 8);
    if (rig.oak) {
        rig.PutWindow(0x12457E0, kBulkPort);
        rig.Put(0x12457F0, 1);
    }
    rig.Put(rig.At(0x124317C, 0x12457F4), 0x40000000);
    rig.Put(rig.InCommandBlock(0x44), buffer.BaseAddress);
    rig.Put(rig.InCommandBlock(0x48), bytes);
    rig.Put(port, 1);
}

// The bulk port's status says whether it runs. A port enabled again while its status still reads 1 starts another
// transfer by its enable bit; by its status it never stopped, and starts one only once that status has fallen.
TEST_P(Handshake, ABulkPortEnabledAgainBeforeItsStatusFellStartsATransferOnlyByItsEnableBit)
{
    for (const BulkRunEnd end : {BulkRunEnd::AtEnableBit, BulkRunEnd::AtEnableStatus}) {
        SCOPED_TRACE(end == BulkRunEnd::AtEnableBit ? "by the enable bit" : "by the status");
        BootedRig rig(GetParam(), {}, end);
        const uint32_t port = BulkPortEnable(rig);
        const auto transfers = [&] { return rig.TheLink().BulkTransfers().size(); };
        EnableBulkRead(rig, 460);
        rig.StartPort(1, 0, kBulkPort);
        host::Sleep(1ms); // some 50 frames, for the 10 of a transfer
        ASSERT_EQ(transfers(), 1U);
        ASSERT_EQ(rig.TheLink().BulkTransfers().back().bytesMoved, 460U);

        rig.TheLink().SetStuck(Stuck::BulkEnableStatus);
        rig.Put(port, 0);
        EXPECT_EQ(rig.Get(port + 0x04), 1U) << "stuck";
        rig.Put(port, 1);
        host::Sleep(1ms);
        EXPECT_EQ(transfers(), end == BulkRunEnd::AtEnableBit ? 2U : 1U) << "enabled again while its status read 1";

        // Freed, the status shows the enable bit again, which has not moved since.
        rig.TheLink().SetStuck(Stuck::BulkEnableStatus, false);
        host::Sleep(1ms);
        const size_t before = transfers();
        EXPECT_EQ(before, end == BulkRunEnd::AtEnableBit ? 2U : 1U) << "once its status is free";
        rig.Put(port, 0);
        EXPECT_EQ(rig.Get(port + 0x04), 0U);
        rig.Put(port, 1);
        host::Sleep(1ms);
        ASSERT_EQ(transfers(), before + 1) << "enabled again after its status fell";
        EXPECT_EQ(rig.TheLink().BulkTransfers().back().bytesMoved, 460U);
    }
}

// A transfer struck before its first byte, which ends with the first frame after the bank switch that starts it,
// polled as a driver would: when its error reason and its done event were first seen, from its end.
struct BulkEnd {
    Duration reasonSeen;
    Duration eventSeen;
};

BulkEnd FailABulkRead(Generation generation, uint64_t seed, Duration lead, Duration lag)
{
    BootedRig rig(generation, {.bulkReasonLead = lead}, BulkRunEnd::AtEnableBit, seed);
    const uint32_t reason = rig.oak ? 0x12450CC : 0x12418B4;
    const uint32_t crc = rig.oak ? 0x4U << 13 : 0x4U << 26;
    rig.TheLink().FailBulk(BulkError::Crc, Next(1), lag, BulkStrike::BeforeTheFirstByte);
    EnableBulkRead(rig, 460);
    rig.StartPort(1, 0, kBulkPort);
    const Duration ended = FrameStart(rig, 1);

    std::optional<Duration> reasonSeen;
    while (host::Now() < ended + 10ms) {
        if (!reasonSeen && (rig.Get(reason) & crc) != 0) {
            reasonSeen = host::Now() - ended;
        }
        if ((rig.Get(rig.InCommandBlock(0x60)) & 0x40000) != 0) {
            const Duration eventSeen = host::Now() - ended;
            EXPECT_EQ(rig.Get(reason) & crc, crc) << "its reason is there by its done event";
            EXPECT_EQ(rig.Get(rig.InCommandBlock(0x4C)), 0U) << "its busy bit clear";
            return {reasonSeen.value_or(eventSeen), eventSeen};
        }
        host::Sleep(5us);
    }
    ADD_FAILURE() << "no done event";
    return {};
}

// Its reason comes with its done event as its busy bit clears, or with a lag after that. With a lead it may latch up to
// so long before the done event, each transfer drawing its own from the seed, but never before its lag is over.
TEST_P(Handshake, ABulkTransfersErrorReasonMayLatchBeforeItsDoneEvent)
{
    constexpr Duration kPoll = 10us; // two reads and a sleep, and then the read that sees it
    for (const Duration lead : {Duration{}, Duration{1ms}}) {
        for (const Duration lag : {Duration{}, Duration{500us}}) {
            SCOPED_TRACE(testing::Message() << "a lead of " << lead / 1us << " us, a lag of " << lag / 1us << " us");
            unsigned ahead = 0;
            for (uint64_t seed = 1; seed <= 8; ++seed) {
                SCOPED_TRACE(testing::Message() << "seed " << seed);
                const BulkEnd end = FailABulkRead(GetParam(), seed, lead, lag);
                EXPECT_GE(end.reasonSeen, lag) << "not before its lag";
                if (lag != Duration{}) {
                    EXPECT_LE(end.reasonSeen, lag + kPoll) << "as its lag is over";
                }
                EXPECT_GE(end.eventSeen, end.reasonSeen);
                EXPECT_LE(end.eventSeen, end.reasonSeen + lead + kPoll);
                ahead += end.eventSeen > end.reasonSeen + kPoll ? 1 : 0;
            }
            EXPECT_EQ(ahead > 0, lead != Duration{}) << "the reason is seen well before the done event";
        }
    }
}

TEST_P(Handshake, ABankSwitchAndABulkTransferStartAtAFrameBoundary)
{
    for (const bool atBoundary : {false, true}) {
        SCOPED_TRACE(atBoundary ? "at the next frame boundary" : "at once");
        BootedRig rig(GetParam(), {.startAtFrameBoundary = atBoundary});

        // A read of 4600 bytes from device 1, 46 a frame, which starts once the bank switch enables port 0.
        EnableBulkRead(rig, 4600);
        rig.StagePort(1, 0, kBulkPort);
        const auto busy = [&] { return rig.board.Peek(rig.InCommandBlock(0x4C)); };

        // Launched in frame 0 of these, the switch is answered in frame 1.
        const unsigned bank = rig.TheLink().Bank();
        const Duration base = rig.TheLink().BankSwitches().back().time;
        unsigned first = 0;
        while (FrameStart(rig, first) < host::Now()) {
            ++first;
        }
        const Duration start = FrameStart(rig, first);
        SleepUntil(start + 1us);
        rig.SwitchBank();
        EXPECT_EQ(rig.TheLink().Bank(), atBoundary ? bank : 1 - bank) << "as it is answered";
        EXPECT_EQ(rig.peripheral.Bank(), atBoundary ? bank : 1 - bank) << "as it is answered";
        EXPECT_EQ(busy(), atBoundary ? 0U : 1U) << "as it is answered";

        SleepUntil(FrameAfter(base, first + 2) + 1us);
        EXPECT_EQ(rig.TheLink().Bank(), 1 - bank);
        EXPECT_EQ(rig.peripheral.Bank(), 1 - bank);
        EXPECT_NEAR(rig.TheLink().BankSwitches().back().time.count(),
                    FrameAfter(base, first + (atBoundary ? 2 : 1)).count(), 1);
        EXPECT_EQ(busy(), atBoundary ? 0U : 1U) << "not within the frame in which the bank switch took hold";
        SleepUntil(FrameAfter(base, first + 3) + 1us);
        EXPECT_EQ(busy(), 1U);

        SleepUntil(FrameAfter(base, first + 104));
        EXPECT_EQ(busy(), 0U);
        ASSERT_EQ(rig.TheLink().BulkTransfers().size(), 1U);
        EXPECT_EQ(rig.TheLink().BulkTransfers().back().bytesMoved, 4600U);
        EXPECT_EQ(rig.TheLink().BulkTransfers().back().frames, 100U);
    }
}

// A transfer that would start as its switch is answered, or at the boundary after the one where the switch takes hold,
// starts its frames later.
TEST_P(Handshake, ABulkTransferStartsItsFramesLater)
{
    constexpr unsigned kFrames = 3;
    for (const bool atBoundary : {false, true}) {
        SCOPED_TRACE(atBoundary ? "at the next frame boundary" : "at once");
        BootedRig rig(GetParam(), {.startAtFrameBoundary = atBoundary, .bulkStartFrames = kFrames});
        EnableBulkRead(rig, 4600);
        rig.StagePort(1, 0, kBulkPort);
        const auto busy = [&] { return rig.board.Peek(rig.InCommandBlock(0x4C)); };
        rig.SwitchBank();
        host::Sleep(25us); // the switch takes hold within a frame of its answer

        // The switch holds from the start of the frame in progress as it is answered, or else from the end of that
        // frame; the transfer would start then, or at the end of the frame that the switch begins.
        const Duration switched = rig.TheLink().BankSwitches().back().time;
        const Duration starts = FrameAfter(switched, kFrames + (atBoundary ? 1 : 0));
        SleepUntil(starts - 2us);
        EXPECT_EQ(busy(), 0U) << "just before its frames are over";
        SleepUntil(starts + 1us);
        EXPECT_EQ(busy(), 1U) << "after them";
        SleepUntil(starts + 101 * 20834ns);
        EXPECT_EQ(busy(), 0U);
        ASSERT_EQ(rig.TheLink().BulkTransfers().size(), 1U);
        EXPECT_EQ(rig.TheLink().BulkTransfers().back().bytesMoved, 4600U);
    }
}

TEST_P(Handshake, ACommandIsLaunchedAtTheNextFrameStart)
{
    for (const bool atFrameStart : {false, true}) {
        SCOPED_TRACE(atFrameStart ? "at the next frame start" : "at once");
        BootedRig rig(GetParam(), {.launchAtFrameStart = atFrameStart});
        const Duration start = rig.TheLink().BankSwitches().back().time;
        SleepUntil(FrameAfter(start, 10) + 1us);
        rig.Launch(Rig::Word(0, 0, 0, 0));
        const Duration launched = host::Now();
        EXPECT_EQ(rig.Collect() >> 7 & 0xFF, 0x04U) << "device 1 attached";
        ASSERT_FALSE(rig.TheLink().Commands().empty());
        if (atFrameStart) {
            EXPECT_NEAR(rig.TheLink().Commands().back().time.count(), FrameAfter(start, 12).count(), 1);
        } else {
            EXPECT_EQ(rig.TheLink().Commands().back().time, launched + 20834ns);
        }
    }
}

TEST_P(Handshake, TheManagerSeesStatusChangesInItsOwnPingsFramesLater)
{
    for (const unsigned frames : {0U, 2U}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        BootedRig rig(GetParam(), {.statusFrames = frames});
        const uint32_t changes = rig.InCommandBlock(0x5C);
        const uint32_t events = rig.InCommandBlock(0x60);
        rig.Put(changes, rig.Get(changes));
        rig.Put(events, 0);
        ASSERT_EQ(rig.Get(changes), 0x20U) << "device 1 attached";

        // The state changes read as before until the lag is over, and then as after.
        const auto expectAround = [&](Duration due, uint32_t before, uint32_t after, const char* what) {
            SleepUntil(due - 2us);
            EXPECT_EQ(rig.Get(changes), frames == 0 ? after : before) << what << ", just before it is due";
            SleepUntil(due + 1us);
            EXPECT_EQ(rig.Get(changes), after) << what << ", once it is due";
        };

        // A newcomer in frame 10 is seen at the end of frame 9 + frames, with its request.
        const Duration start = rig.TheLink().BankSwitches().back().time;
        SleepUntil(FrameAfter(start, 10) + 1us);
        rig.TheLink().Add({.id = 0x31'0A5C'1001'01});
        EXPECT_EQ(rig.Ping(), 0x300U) << "a PING of the driver's own shows it at once";
        expectAround(FrameAfter(start, 10 + std::max(frames, 1U)), 0x20, 0x25, "the newcomer");
        EXPECT_EQ(rig.Get(events) & 0x80000, 0x80000U) << "its request";
        rig.Put(changes, rig.Get(changes));

        // Numbered in frame 31, it leaves device 0 at the end of frame 30 + frames, and shows as device 2 a frame
        // later.
        SleepUntil(FrameAfter(start, 30) + 1us);
        ASSERT_EQ(rig.Write(0, 0x46, 2), 1U);
        if (frames == 0) {
            EXPECT_EQ(rig.Get(changes), 0x321U);
            continue;
        }
        expectAround(FrameAfter(start, 31 + frames), 0x24, 0x21, "device 0 emptied");
        expectAround(FrameAfter(start, 32 + frames), 0x21, 0x321, "device 2 attached");
    }
}

// The frames from each latecomer's request until the state changes show it on device 0, for a board's seed.
std::vector<uint64_t> RequestLeads(Generation generation, uint64_t seed)
{
    Rig rig(Config{.generation = generation, .seed = seed, .handshakes = {.requestLeadFrames = 2}});
    rig.Boot();
    const uint32_t changes = rig.InCommandBlock(0x5C);
    const uint32_t events = rig.InCommandBlock(0x60);
    std::vector<uint64_t> leads;
    for (unsigned number = 1; number <= 4; ++number) {
        rig.Put(changes, rig.Get(changes));
        rig.Put(events, 0);
        const uint64_t asked = rig.TheLink().Frames();
        rig.TheLink().Add({.id = 0x30'0A5C'1000'01 + (uint64_t{number} << 52)});
        EXPECT_EQ(rig.Get(events) & 0x80000, 0x80000U) << "the request latches as the latecomer comes";
        for (int poll = 0; poll < 200 && (rig.Get(changes) & 0x4) == 0; ++poll) {
        }
        leads.push_back(rig.TheLink().Frames() - asked);
        EXPECT_EQ(rig.Write(0, 0x46, number), 1U);
    }
    return leads;
}

TEST_P(Handshake, ARequestLatchesUpToItsLeadBeforeTheKeptStatusShowsWhoAsked)
{
    std::vector<uint64_t> leads;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const std::vector<uint64_t> drawn = RequestLeads(GetParam(), seed);
        EXPECT_EQ(RequestLeads(GetParam(), seed), drawn) << "a seed replays its leads";
        leads.insert(leads.end(), drawn.begin(), drawn.end());
    }
    EXPECT_THAT(leads, testing::Each(testing::Le(2U)));
    EXPECT_THAT(leads, testing::Contains(0U)) << "in the PING that shows it";
    EXPECT_THAT(leads, testing::Contains(2U)) << "two frames ahead";
}

// The frames after three alerts of one instant until each shows in the state changes, by device, for a board's seed.
std::vector<uint64_t> ChangeSpread(Generation generation, uint64_t seed)
{
    Rig rig(Config{.generation = generation, .seed = seed, .handshakes = {.changeSpreadFrames = 3}});
    std::vector<Peripheral*> peripherals;
    for (uint64_t unique = 1; unique <= 3; ++unique) {
        peripherals.push_back(&rig.TheLink().Add({.id = 0x30'0A5C'1000'01 + (unique << 52)}));
    }
    rig.Boot();
    const uint32_t changes = rig.InCommandBlock(0x5C);
    for (unsigned device = 1; device <= 3; ++device) {
        rig.Write(device, 0x41, 0x04);
    }
    for (int poll = 0; poll < 200 && rig.Get(changes) != 0; ++poll) {
        rig.Put(changes, rig.Get(changes));
    }

    const uint64_t start = rig.TheLink().Frames();
    for (Peripheral* peripheral : peripherals) {
        peripheral->RaiseInterrupt();
    }
    std::vector<uint64_t> shown(3, UINT64_MAX);
    for (int poll = 0; poll < 200 && std::ranges::count(shown, UINT64_MAX) != 0; ++poll) {
        const uint32_t word = rig.Get(changes);
        for (unsigned device = 1; device <= 3; ++device) {
            if ((word >> 4 * device & 0xF) == 0x5 && shown[device - 1] == UINT64_MAX) {
                shown[device - 1] = rig.TheLink().Frames() - start;
            }
        }
    }
    return shown;
}

TEST_P(Handshake, ChangesOfOneInstantReachTheRegistersApartInAnyOrder)
{
    bool apart = false;
    bool outOfOrder = false;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const std::vector<uint64_t> shown = ChangeSpread(GetParam(), seed);
        EXPECT_EQ(ChangeSpread(GetParam(), seed), shown) << "a seed replays its spread";
        EXPECT_THAT(shown, testing::Each(testing::Le(3U)));
        apart = apart || shown[0] != shown[1] || shown[1] != shown[2];
        outOfOrder = outOfOrder || shown[0] > shown[1] || shown[1] > shown[2];
    }
    EXPECT_TRUE(apart);
    EXPECT_TRUE(outOfOrder) << "a later device may show first";
}

// An alert that is withdrawn a frame after it came, while the manager's PINGs are still two frames behind.
TEST_P(Handshake, AStateBrieferThanTheManagersPingsMayBeMissed)
{
    for (const bool missed : {false, true}) {
        SCOPED_TRACE(missed ? "missed" : "kept");
        BootedRig rig(GetParam(), {.statusFrames = 2, .briefStatesMissed = missed});
        const uint32_t changes = rig.InCommandBlock(0x5C);
        rig.Write(1, 0x41, 0x04);
        rig.Put(changes, rig.Get(changes));
        ASSERT_EQ(rig.Get(changes), 0x20U);

        std::vector<uint32_t> seen;
        rig.peripheral.RaiseInterrupt();
        SleepUntil(host::Now() + 25us);
        rig.peripheral.WithdrawInterrupt();
        for (int poll = 0; poll < 120; ++poll) {
            if (const uint32_t word = rig.Get(changes); seen.empty() || seen.back() != word) {
                seen.push_back(word);
            }
        }
        EXPECT_EQ(seen, (missed ? std::vector<uint32_t>{0x20} : std::vector<uint32_t>{0x20, 0x50, 0x30}));
    }
}

TEST_P(Handshake, TheDriversPingShowsItsFrameOrItsAnswersInstantAndIsKeptOrNot)
{
    struct Case {
        bool showsItsFrame;
        bool kept;
        uint64_t answer;
        uint32_t changes; // device 0 as the state changes show it after the answer
        uint32_t request;
    };
    const Case cases[] = {
        {false, false, 0x300, 0x0, 0x0},
        {false, true, 0x300, 0x5, 0x80000},
        {true, false, 0x200, 0x0, 0x0},
        {true, true, 0x200, 0x0, 0x0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "its frame " << test.showsItsFrame << ", kept " << test.kept);
        BootedRig rig(GetParam(),
                      {.statusFrames = 4, .driverPingsKept = test.kept, .pingShowsItsFrame = test.showsItsFrame});
        const uint32_t changes = rig.InCommandBlock(0x5C);
        const uint32_t events = rig.InCommandBlock(0x60);
        rig.Put(changes, rig.Get(changes));
        rig.Put(events, 0);

        // A latecomer comes while the PING is on the bus.
        rig.Launch(Rig::Word(0, 0, 0, 0));
        SleepUntil(host::Now() + 5us);
        rig.TheLink().Add({.id = 0x31'0A5C'1001'01});
        EXPECT_EQ(rig.Collect(), test.answer);
        EXPECT_EQ(rig.Get(changes) & 0xF, test.changes);
        EXPECT_EQ(rig.Get(events) & 0x80000, test.request);
    }
}

// A stage of a rise as the driver would see it, and the steps that it takes after the stage before it.
struct Stage {
    const char* name;
    std::function<bool()> risen;
    unsigned steps;
};

// When each stage was first seen, polling every microsecond from now.
std::vector<std::optional<Duration>> TimesSeen(const std::vector<Stage>& stages, Duration within)
{
    std::vector<std::optional<Duration>> seen(stages.size());
    for (const Duration until = host::Now() + within; host::Now() < until; host::Sleep(1us)) {
        for (size_t stage = 0; stage < stages.size(); ++stage) {
            if (!seen[stage] && stages[stage].risen()) {
                seen[stage] = host::Now();
            }
        }
    }
    return seen;
}

// An alert's state change, the link's interrupt word on Oak and the parent's interrupt; and a wake's status on Oak,
// its event and the host's wake signal. Each is seen up to a step's draw after the one before it, in turn, and
// together in the access that sets them off when nothing is drawn.
TEST_P(Handshake, AnEventItsLinksStatusAndTheParentsInterruptRiseInTurn)
{
    constexpr Duration kApart = 100us;
    constexpr Duration kPoll = 1us;
    struct Case {
        const char* name;
        std::function<void(BootedRig&)> arrange;
        std::function<void(BootedRig&)> setOff;
        std::function<std::vector<Stage>(BootedRig&)> stages;
    };
    const Case cases[] = {
        {"an alert",
         [](BootedRig& rig) {
             rig.Write(1, 0x41, 0x04);
             rig.EnableInterrupts();
             host::Settle();
             rig.interrupts.clear();
         },
         [](BootedRig& rig) { rig.peripheral.RaiseInterrupt(); },
         [](BootedRig& rig) {
             std::vector<Stage> stages{
                 {"its state change", [&rig] { return (rig.board.Peek(rig.InCommandBlock(0x5C)) & 0x10) != 0; }, 0}};
             if (rig.oak) {
                 stages.push_back(
                     {"the link's word", [&rig] { return (rig.board.Peek(0x1241A24) & 0x10000) != 0; }, 1});
             }
             stages.push_back({"the parent's interrupt", [&rig] { return !rig.interrupts.empty(); }, 2});
             return stages;
         }},
        {"a wake",
         [](BootedRig& rig) {
             rig.Write(1, 0x41, 0x04);
             rig.Write(1, 0x45, 0x09);
             host::Sleep(100us);
             ASSERT_EQ(rig.Write(15, 0x44, 0x02), 1U);
             rig.peripheral.RaiseInterrupt();
             rig.Put(rig.InCommandBlock(0x68), 0x10000);
             rig.Put(0x1241A08, 0x400000);
             if (rig.board.Configuration().generation == Generation::Maple) {
                 rig.Put(0x1241400, 1);
             }
         },
         [](BootedRig& rig) { rig.Put(0x1241458, 1); },
         [](BootedRig& rig) {
             std::vector<Stage> stages;
             if (rig.oak) {
                 stages.push_back({"its status", [&rig] { return (rig.board.Peek(0x1241474) & 1) != 0; }, 0});
             }
             stages.push_back(
                 {"its event", [&rig] { return (rig.board.Peek(rig.InCommandBlock(0x60)) & 0x10000) != 0; }, 1});
             stages.push_back({"the wake signal", [&rig] { return rig.system.Stats().wakeSignals != 0; }, 1});
             return stages;
         }},
    };
    for (const Case& test : cases) {
        // What each stage takes after the one before it when nothing is drawn: the parent's service takes a while
        // to call back.
        std::vector<Duration> together;
        for (const Duration apart : {Duration{}, kApart}) {
            SCOPED_TRACE(testing::Message() << test.name << ", up to " << apart / 1us << " us apart");
            std::vector<bool> seenApart;
            std::vector<unsigned> steps;
            for (uint64_t seed = 1; seed <= 8; ++seed) {
                SCOPED_TRACE(testing::Message() << "seed " << seed);
                BootedRig rig(GetParam(), {.riseApart = apart}, BulkRunEnd::AtEnableBit, seed);
                test.arrange(rig);
                test.setOff(rig);
                Duration before = host::Now();
                const std::vector<Stage> stages = test.stages(rig);
                const std::vector<std::optional<Duration>> seen = TimesSeen(stages, 4 * kApart);
                seenApart.resize(stages.size());
                steps.clear();
                for (size_t stage = 0; stage < stages.size(); ++stage) {
                    SCOPED_TRACE(stages[stage].name);
                    ASSERT_TRUE(seen[stage].has_value()) << "never seen";
                    if (together.size() == stage) {
                        together.push_back(*seen[stage] - before);
                    }
                    const Duration after = *seen[stage] - before - together[stage];
                    if (apart == Duration{}) {
                        EXPECT_EQ(after, Duration{}) << "with nothing drawn, as in every other seed";
                    }
                    EXPECT_GE(after, Duration{}) << "before the one before it";
                    EXPECT_LE(after, stages[stage].steps * apart + kPoll) << "later than its steps allow";
                    steps.push_back(stages[stage].steps);
                    seenApart[stage] = seenApart[stage] || after > kPoll;
                    before = *seen[stage];
                }
            }
            for (size_t stage = 0; stage < seenApart.size(); ++stage) {
                EXPECT_EQ(seenApart[stage], apart != Duration{} && steps[stage] != 0)
                    << "stage " << stage << " seen well after the one before it in some seed";
            }
        }
        EXPECT_EQ(together.front(), Duration{}) << "the first stage is there by the end of the access that sets it off";
    }
}

// The driver clears or masks an alert's state change before its rise has reached the parent: what has left the
// state changes arrives all the same, and the service that it brings finds the change as the driver left it.
TEST_P(Handshake, ARiseOnItsWayArrivesAfterItsSourceWasClearedOrMasked)
{
    struct Case {
        const char* name;
        std::function<void(Rig&)> act;
        uint32_t changed; // what the service finds of the change
    };
    const Case cases[] = {
        {"cleared", [](Rig& rig) { rig.Put(rig.InCommandBlock(0x5C), rig.Get(rig.InCommandBlock(0x5C))); }, 0},
        {"masked", [](Rig& rig) { rig.Put(rig.InCommandBlock(0x64), 0); }, 0x10},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        unsigned onTheirWay = 0;
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed);
            BootedRig rig(GetParam(), {.riseApart = 100us}, BulkRunEnd::AtEnableBit, seed);
            rig.Write(1, 0x41, 0x04);
            rig.EnableInterrupts();
            host::Settle();
            rig.interrupts.clear();
            rig.changes.clear();

            rig.peripheral.RaiseInterrupt();
            test.act(rig);
            if (!rig.interrupts.empty() || (rig.oak && (rig.board.Peek(0x1241A24) & 0x10000) != 0)) {
                continue; // it had arrived already
            }
            ++onTheirWay;
            host::Sleep(1ms);
            EXPECT_EQ(rig.interrupts.size(), 1U) << "the parent's interrupt comes all the same";
            ASSERT_EQ(rig.changes.size(), 1U) << "and its service reads the state changes";
            EXPECT_EQ(rig.changes.front() & 0x11111111, test.changed);
        }
        EXPECT_GT(onTheirWay, 0U) << "in some seed the rise was still on its way";
    }
}

} // namespace
} // namespace board
