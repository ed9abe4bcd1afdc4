// The controller's device through its life: creation, resources, power and removal.
#include <set>

#include "fixture.h"
#include "oruidentifiers.h"

namespace {

using testing::Each;
using testing::ElementsAre;

constexpr ORU_INTERRUPT_STATUS kEveryInterrupt{.IntStat = UINT32_MAX, .IntStat1 = UINT32_MAX};

testing::AssertionResult Answers(Codec& codec)
{
    codec.Hardware().Poke(0x2000, codec.Hardware().Peek(0x2000) + 1);
    uint8_t value = 0;
    const NTSTATUS status = codec.Driver().ReadRegister(0x2000, value);
    if (status != STATUS_SUCCESS || value != codec.Hardware().Peek(0x2000)) {
        return testing::AssertionFailure() << "status " << std::hex << status << ", value " << int{value};
    }
    return testing::AssertionSuccess();
}

class Device : public EveryBoard {};
ON_EVERY_BOARD(Device);

// For tests that need a machine of their own making, or several.
class Devices : public testing::TestWithParam<Generation> {};
ON_EVERY_BOARD(Devices);

TEST_P(Device, LivesThroughIdleSleepRestartAndSurpriseRemoval)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(machine.Boot());

    ASSERT_TRUE(machine.WaitForIdle());
    EXPECT_FALSE(Link().IsEnabled());
    EXPECT_TRUE(Answers(codec));

    ASSERT_OK(machine.controller.SleepSystem());
    ASSERT_OK(machine.controller.ResumeSystem());
    EXPECT_TRUE(Answers(codec));

    host::Settle();
    const host::Statistics before = machine.system.Stats();
    ASSERT_OK(machine.Stop());
    EXPECT_FALSE(Link().IsEnabled());
    ASSERT_OK(machine.controller.Start());
    host::Settle();
    EXPECT_TRUE(Answers(codec));
    EXPECT_EQ(machine.system.Stats().poolBytes, before.poolBytes);
    EXPECT_EQ(machine.system.Stats().objects, before.objects);

    machine.SurpriseRemove();
    machine.controller.Unload();
    EXPECT_EQ(machine.system.Stats().poolBytes, 0U);
    EXPECT_EQ(machine.system.Stats().objects, 0U);
}

// The parent fails the run if a block comes back while a channel still uses it.
TEST_P(Device, StopsAStreamThatRunsOnWhenItIsRemovedWhileIdle)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(machine.Boot());
    Audio capture = Capture(codec);
    ASSERT_OK(capture.Run());
    codec.Driver().Device().ReleaseFromD0();
    ASSERT_TRUE(machine.WaitForIdle());
    ASSERT_TRUE(std::ranges::any_of(Link().DmaChannels(), &board::DmaChannel::running));

    machine.SurpriseRemove();
    EXPECT_TRUE(std::ranges::none_of(Link().DmaChannels(), &board::DmaChannel::running));
}

TEST_F(Oak, IsANamedBusExtenderThatIdlesAfterTenMilliseconds)
{
    ASSERT_OK(machine.Boot());

    const host::DeviceDescription& device = machine.controller.Description();
    EXPECT_EQ(device.deviceType, 0x2AU);
    EXPECT_EQ(device.name, "\\Device\\QORKELT");
    EXPECT_THAT(device.interfaces, ElementsAre(GUID_DEVINTERFACE_KELT));
    ASSERT_TRUE(device.idleSettings);
    EXPECT_EQ(device.idleSettings->IdleCaps, IdleCanWakeFromS0);
    EXPECT_EQ(device.idleSettings->IdleTimeout, 10U);
    EXPECT_EQ(device.idleSettings->IdleTimeoutType, SystemManagedIdleTimeoutWithHint);
}

TEST_F(Oak, IdlesOnAPlatformThatCannotWakeIt)
{
    machine.controller.RefuseWakeFromS0();
    ASSERT_OK(machine.Boot());

    EXPECT_EQ(machine.controller.Description().idleSettings->IdleCaps, IdleCannotWakeFromS0);
    EXPECT_TRUE(machine.WaitForIdle());
}

TEST(DeviceAdd, FailsWithAnyReadOfThePciIdentifiersAndLetsGoOfTheInterface)
{
    const char* const kMessages[] = {"GetBusData failed for SVID with Status 0xc0000001",
                                     "GetBusData failed for SSID with Status 0xc0000001",
                                     "GetBusData failed with Status 0xc0000001"};
    for (uint64_t read = 1; read <= 3; ++read) {
        sim::Machine machine({});
        Messages messages(machine);
        machine.board.Parent().FailPciReads(board::OnlyNth(read));

        EXPECT_STATUS(machine.Boot(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(messages.Contain(kMessages[read - 1]));
        EXPECT_EQ(machine.board.Parent().PciReferences(), 0U);
    }
}

TEST_F(Oak, DoesNotStartWithoutTheParentsInterface)
{
    machine.board.Parent().FailResourceQuery(STATUS_NOT_SUPPORTED);
    EXPECT_STATUS(machine.Boot(), STATUS_NOT_SUPPORTED);
}

TEST(DeviceAdd, AnUnknownRevisionStartsWithoutLinks)
{
    const std::pair<board::Config, const char*> kCases[] = {
        {{.generation = Generation::Oak, .revision = 0x41}, "RevId 0x41 is NOT Supported"},
        {{.hasParentDevice = false}, "RevId 0x00 is NOT Supported"},
    };
    for (const auto& [config, message] : kCases) {
        sim::Machine machine(config);
        Messages messages(machine);
        ASSERT_OK(machine.Boot());

        EXPECT_TRUE(messages.Contain(message));
        EXPECT_TRUE(machine.WaitForIdle());
        EXPECT_EQ(machine.board.RegisterAccesses(), 0U);
    }
}

// Says which of the failures that must fail the start was met, if one was.
std::string BootWithFault(Generation generation, host::Fault& (host::System::*faultOf)(), uint64_t nth, bool& fired)
{
    sim::Machine machine({.generation = generation});
    machine.EnableLink(0);
    machine.EnableLink(1);
    Messages messages(machine);
    host::Fault& fault = (machine.system.*faultOf)();
    fault.Arm(nth);

    const NTSTATUS status = machine.Boot();
    fired = fault.Fired();
    fault.Disarm();

    // The second link is still visited, and its success must not hide the first one's failure.
    if (messages.Contain("Kelt_HwAddDmaDescriptors Failed")) {
        EXPECT_FALSE(NT_SUCCESS(status)) << nth;
        EXPECT_TRUE(messages.Contain("[SW1]InitHw")) << nth;
        return "a link's bring-up";
    }
    if (messages.Contain("m_pBusResourceManager is NULL") || messages.Contain("WdfWorkItemCreate#Rirb Failed")) {
        EXPECT_STATUS(status, STATUS_INSUFFICIENT_RESOURCES) << nth;
        return "a manager's construction";
    }
    return {};
}

TEST_P(Devices, AStartThatFailsAtAnyStepSaysSoAndLeavesNothing)
{
    std::set<std::string> met;
    for (const auto faultOf : {&host::System::PoolFault, &host::System::FrameworkFault}) {
        bool fired = true;
        for (uint64_t nth = 1; fired; ++nth) {
            met.insert(BootWithFault(GetParam(), faultOf, nth, fired));
        }
    }
    EXPECT_THAT(met, testing::IsSupersetOf({"a link's bring-up", "a manager's construction"}));
}

TEST_P(Device, AStopReturnsTheMemoryOfAStreamThatWasLeftRunning)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    Audio audio = Playback(codec);
    ASSERT_OK(audio.Run());
    ASSERT_GT(machine.board.Parent().LoansOutstanding(), 0U);

    ASSERT_OK(machine.Stop());
    EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
}

TEST_P(Device, AnInterruptReachesNoManagerBeforeTheStartOrAfterTheStop)
{
    board::ParentBus& parent = machine.board.Parent();
    const auto expectIgnored = [&] {
        const uint64_t delivered = parent.InterruptsDelivered();
        const uint64_t accesses = machine.board.RegisterAccesses();
        parent.InjectInterrupt(kEveryInterrupt);
        host::Sleep(1ms);
        EXPECT_EQ(parent.InterruptsDelivered(), delivered + 1);
        EXPECT_EQ(machine.board.RegisterAccesses(), accesses);
    };

    // The firmware is read after the parent has been given the callback.
    machine.firmware.SetTamper([&](auto&, auto&) { expectIgnored(); });
    ASSERT_OK(machine.Boot());
    ASSERT_OK(machine.Stop());
    expectIgnored();
}

TEST_P(Devices, ReleaseWaitsForAnInterruptUnderWay)
{
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        sim::Machine machine({.generation = GetParam()}, {.seed = seed});
        machine.EnableLink(1);
        ASSERT_OK(machine.Boot());

        bool done = false;
        host::Thread storm("interrupts", [&] {
            while (!done) {
                machine.board.Parent().InjectInterrupt(kEveryInterrupt);
                host::Sleep(std::chrono::microseconds(150 + 7 * seed));
            }
        });
        for (int round = 0; round < 3; ++round) {
            EXPECT_OK(machine.controller.Restart());
        }
        EXPECT_OK(machine.Remove());
        done = true;
    }
}

// The work item gets the controller lock just as the last power callback lets go of it.
TEST_P(Devices, AnAlertAtTheVeryEndOfAResumeIsDelivered)
{
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        sim::Machine machine({.generation = GetParam()}, {.seed = seed});
        Codec& codec = machine.AddCodec(0);
        machine.LinkKey(0).Set("PowerMode", 0);
        ASSERT_OK(machine.Boot());
        ASSERT_TRUE(machine.WaitForIdle());

        Messages messages(machine);
        codec.Hardware().RaiseInterrupt();
        ASSERT_OK(machine.controller.HoldInD0());
        machine.RunFor(1ms);
        EXPECT_EQ(messages.Count("skip MFD Intr Handler"), 0U) << "seed " << seed;
        EXPECT_FALSE(codec.Driver().Interrupts().empty()) << "seed " << seed;
    }
}

TEST_F(Oak, WhatCallersLeftBehindIsReportedAndFreed)
{
    Codec& codec = machine.AddCodec(0);
    machine.AddCodec(1);
    machine.Synchronise(0x3, 0);
    ASSERT_OK(BootAndHold());
    const KELT_AGG_FUNCTION_INFO member[1] = {};
    uint32_t group = 0;
    ASSERT_OK(machine.Aggregator().CreateGroup(member, group));
    ASSERT_OK(machine.Aggregator().BeginGroup(group));
    ASSERT_OK(codec.Driver().WriteRegister(0x2000, 1, group));

    Messages messages(machine);
    ASSERT_OK(machine.Remove());
    EXPECT_EQ(messages.Count("Commit groups should have been deleted"), 1U);
    EXPECT_EQ(messages.Count("Commit Controls group is not deleted"), 1U);
    EXPECT_EQ(messages.Count("Not expected to have valid"), 0U);
}

TEST_P(Devices, TellsTheParentWhichClockTheLinksInUseNeed)
{
    constexpr uint32_t kUnused = 0;
    const struct {
        uint32_t clocks[2];
        uint32_t powerMode;
        board::ClockNotice notice;
        const char* message;
    } kCases[] = {
        {{12'000'000, kUnused}, 2, {48'000'000, false}, nullptr},
        {{12'000'000, kUnused}, 0, {48'000'000, true}, nullptr},
        {{12'288'000, kUnused}, 2, {49'152'000, false}, nullptr},
        {{12'000'000, 12'288'000}, 2, {49'152'000, false}, "2 different clock Sources"},
        {{9'600'000, kUnused}, 2, {0, false}, "Invalid Clock value 9600000, On SW0"},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(&test - kCases);
        sim::Machine machine({.generation = GetParam()});
        for (unsigned link = 0; link < 2 && test.clocks[link] != kUnused; ++link) {
            machine.LinkKey(link).Set("Enabled", 1).Set("MaxClockFreq", test.clocks[link]);
        }
        machine.LinkKey(0).Set("PowerMode", test.powerMode);
        ASSERT_OK(machine.Boot());

        Messages messages(machine);
        ASSERT_TRUE(machine.WaitForIdle());
        EXPECT_THAT(machine.board.Parent().ClockNotices(), ElementsAre(test.notice));
        EXPECT_TRUE(test.message != nullptr ? messages.Contain(test.message) : !messages.Contain("clock Sources"));
    }
}

TEST_P(Device, PreparingForHibernationLeavesTheHardwareAlone)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    const uint64_t accesses = machine.board.RegisterAccesses();

    ASSERT_OK(machine.controller.SleepSystem(PowerActionHibernate, WdfPowerDevicePrepareForHibernation));
    ASSERT_OK(machine.controller.ResumeSystem());
    EXPECT_EQ(machine.board.RegisterAccesses(), accesses);
    EXPECT_TRUE(Answers(codec));
}

TEST(OakPads, ALaneWithoutAPadFailsNeitherTheBootNorAResume)
{
    sim::Machine machine({.generation = Generation::Oak, .revision = 0x40, .pinConfig = 3});
    Codec& codec = machine.AddCodec(0);
    Messages messages(machine);
    ASSERT_OK(machine.Boot());
    ASSERT_TRUE(messages.Contain("[HAL]SW0 is Enabled with 0x3 Multilanes(Bitmap)"));

    ASSERT_TRUE(machine.WaitForIdle());
    EXPECT_TRUE(Answers(codec));
}

// Four synchronised links of which link 1 is empty, under each reading of the set and with
// "GSyncMasterIntrEnable" off and on.
class Barrier : public SynchronisedOak<std::tuple<board::SynchronisationSet, uint32_t>> {
protected:
    Barrier()
    {
        for (const unsigned link : {0, 2, 3}) {
            machine.AddCodec(link);
        }
        machine.EnableLink(1);
        machine.Synchronise(0xF, 2);
        machine.system.DriverKey().Set("GSyncMasterIntrEnable", MasterStandsForAll());
    }

    static uint32_t MasterStandsForAll() { return std::get<uint32_t>(GetParam()); }

    std::vector<bool> EnabledLinks()
    {
        return {Link(0).IsEnabled(), Link(1).IsEnabled(), Link(2).IsEnabled(), Link(3).IsEnabled()};
    }

    void ExpectAllInStep()
    {
        for (unsigned link = 0; link < 4; ++link) {
            ASSERT_FALSE(Link(link).BankSwitches().empty());
            EXPECT_EQ(Link(link).BankSwitches().back().time, Link(0).BankSwitches().back().time);
            EXPECT_EQ(Link(link).Shape(), (board::FrameShape{50, 10}));
        }
    }
};
INSTANTIATE_TEST_SUITE_P(, Barrier, testing::Combine(testing::ValuesIn(kSynchronisationSets), testing::Values(0U, 1U)),
                         [](const auto& info) {
                             return SynchronisationSetName(std::get<board::SynchronisationSet>(info.param)) +
                                    (std::get<uint32_t>(info.param) != 0 ? "MasterEvent" : "LinkEvents");
                         });

TEST_P(Barrier, LinksStartIdleAndResumeTogetherWithoutAWaitRunningOut)
{
    Messages messages(machine);
    ASSERT_OK(machine.Boot());
    ExpectAllInStep();
    EXPECT_EQ(messages.Count("Waiting for the GSyncOpCompletionEvent-InitCont!!"), MasterStandsForAll() != 0 ? 1U : 4U);
    EXPECT_EQ(messages.Count("Current bank switched to bank"), 4U);

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(machine.WaitForIdle());
        EXPECT_THAT(EnabledLinks(), Each(false));
        for (Codec& codec : machine.Codecs()) {
            EXPECT_TRUE(Answers(codec));
        }
        ExpectAllInStep();
    }
    EXPECT_EQ(messages.Count("KeWaitForSingleObject is failed"), 0U);
    EXPECT_EQ(messages.Count("PostInitController is failed"), 0U);
}

TEST_P(Barrier, ACompletionThatDoesNotComeIsLoggedAndTheStartGoesOn)
{
    Link(2).SetStuck(board::Stuck::SyncCompletion);
    Messages messages(machine);
    ASSERT_OK(machine.Boot());

    EXPECT_EQ(messages.Count("[SW2]KeWaitForSingleObject is failed with 0x00000102 for the GSyncOpCompletionEvent-"),
              2U);
    EXPECT_THAT(host::Now(), testing::AllOf(testing::Gt(200ms), testing::Lt(250ms)));
    for (Codec& codec : machine.Codecs()) {
        EXPECT_EQ(Link(codec.Link()).Shape(), (board::FrameShape{50, 10}));
        EXPECT_TRUE(Answers(codec));
    }
}

TEST_P(Barrier, ALinkThatFailsToStartLeavesThoseBeforeItServingAlerts)
{
    Link(3).SetStuck(board::Stuck::CommandBusy);
    Messages messages(machine);
    ASSERT_OK(BootAndHold());
    ASSERT_TRUE(messages.Contain("[SW3]PostInitController is failed"));
    EXPECT_EQ(messages.Count("KeWaitForSingleObject is failed"), 0U);
    for (const unsigned link : {0, 1, 2}) {
        EXPECT_EQ(Link(link).Shape(), (board::FrameShape{50, 10})) << "link " << link << " never switched";
    }
    EXPECT_EQ(machine.board.Peek(0x1244D08), 0U) << "a link is left pre-selected";
    EXPECT_EQ(machine.board.Peek(0x1244D04), 0xFU);

    Codec& first = machine.Codecs().front();
    first.Hardware().RaiseInterrupt();
    machine.RunFor(1ms);
    EXPECT_EQ(first.Driver().Interrupts().size(), 1U);
}

TEST_P(Barrier, ALinkThatWillNotStopIsGivenUpAfterATenthOfASecond)
{
    ASSERT_OK(BootAndHold());
    Link(3).SetStuck(board::Stuck::EnableStatus);
    Messages messages(machine);

    const host::Duration start = host::Now();
    ASSERT_OK(machine.Stop());
    EXPECT_THAT(host::Now() - start, testing::AllOf(testing::Gt(100ms), testing::Lt(110ms)));
    EXPECT_EQ(messages.Count("KeWaitForSingleObject is failed with 0x00000102 for the GSyncOpCompletionEvent"), 1U);
}

} // namespace
