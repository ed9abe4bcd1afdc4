// Oak's links acting in the same frame, with the master's completion event and with one for each link.
#include "stream_fixture.h"

namespace {

constexpr unsigned kLinks = 4;
constexpr unsigned kEmptyLink = 1;
constexpr unsigned kMaster = 2;
constexpr uint32_t kSynchronisedPorts = 0x1244D0C;

// Under each reading of the set, with the master's event and with each link's own.
class Synchronised : public SynchronisedOak<std::tuple<board::SynchronisationSet, bool>> {
protected:
    Synchronised() : messages(machine)
    {
        machine.system.DriverKey().Set("GSyncMasterIntrEnable", MasterStandsForAll());
    }

    static bool MasterStandsForAll() { return std::get<bool>(GetParam()); }

    void SynchroniseFourLinks()
    {
        machine.Synchronise(0xF, kMaster);
        machine.EnableLink(kEmptyLink);
        for (const unsigned link : {0U, 2U, 3U}) {
            machine.AddCodec(link);
        }
    }

    Audio TwoLinkPlayback()
    {
        return {machine, DmaDirection_Transmit, {}, {{&First(), kSinkPort}, {&Second(), kSinkPort}}};
    }

    void SynchroniseTwoLinks()
    {
        machine.Synchronise(0x5, kMaster);
        machine.AddCodec(0);
        machine.AddCodec(2);
    }

    Codec& First() { return machine.Codecs()[0]; }
    Codec& Second() { return machine.Codecs()[1]; }

    void ExpectLastSwitchTogether(std::initializer_list<unsigned> links)
    {
        ASSERT_FALSE(Link(kMaster).BankSwitches().empty());
        for (const unsigned link : links) {
            ASSERT_FALSE(Link(link).BankSwitches().empty()) << "link " << link;
            EXPECT_TRUE(Link(link).BankSwitches().back().synchronised) << "link " << link;
            EXPECT_EQ(Link(link).BankSwitches().back().time, Link(kMaster).BankSwitches().back().time) << link;
        }
    }

    size_t WaitsRunOut() const { return messages.Count("KeWaitForSingleObject is failed"); }

    Messages messages;
};
INSTANTIATE_TEST_SUITE_P(, Synchronised, testing::Combine(testing::ValuesIn(kSynchronisationSets), testing::Bool()),
                         [](const auto& info) {
                             return SynchronisationSetName(std::get<board::SynchronisationSet>(info.param)) +
                                    (std::get<bool>(info.param) ? "MasterEvent" : "LinkEvents");
                         });

TEST_P(Synchronised, FourLinksStartIdleAndResumeWithoutAWaitRunningOut)
{
    SynchroniseFourLinks();
    ASSERT_OK(machine.Boot());
    EXPECT_LT(host::Now(), 20ms);

    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ExpectLastSwitchTogether({0, 1, 2, 3});
        for (unsigned link = 0; link < kLinks; ++link) {
            EXPECT_TRUE(Link(link).IsClockRunning());
            EXPECT_EQ(Link(link).Shape(), (board::FrameShape{50, 10}));
            EXPECT_EQ(messages.Count("[SW" + std::to_string(link) + "]Current bank switched to bank1"), 1U);
        }
        for (Codec& codec : machine.Codecs()) {
            EXPECT_OK(codec.Driver().WriteRegister(0x2000, 1));
        }

        const host::Duration lastUse = host::Now();
        ASSERT_TRUE(machine.WaitForIdle());
        EXPECT_LT(host::Now() - lastUse, 30ms);
        for (unsigned link = 0; link < kLinks; ++link) {
            EXPECT_FALSE(Link(link).IsEnabled());
            Link(link).ClearLogs();
        }
        EXPECT_EQ(WaitsRunOut(), 0U);
        EXPECT_FALSE(messages.Contain("THIS IS NOT GOOD"));
        EXPECT_FALSE(messages.Contain("PostInitController is failed"));

        messages.Clear();
        ASSERT_OK(machine.controller.HoldInD0());
        machine.controller.ReleaseFromD0();
    }
}

TEST_P(Synchronised, ThePowerDownsCompletionDoesNotPassForTheResumes)
{
    SynchroniseFourLinks();
    ASSERT_OK(machine.Boot());
    ASSERT_TRUE(machine.WaitForIdle());

    for (unsigned link = 0; link < kLinks; ++link) {
        Link(link).SetStuck(board::Stuck::SyncCompletion);
    }

    // Any interrupt during the wait would bring a left-over completion to light.
    host::Timer interrupt([&] { Link(kMaster).RaiseError(0x1); });
    interrupt.StartAt(host::Now() + 10ms);
    ASSERT_OK(machine.controller.HoldInD0());

    EXPECT_EQ(messages.Count("failed with 0x00000102 for the GSyncOpCompletionEvent-InitCont"),
              MasterStandsForAll() ? 1U : 4U);
    EXPECT_OK(First().Driver().WriteRegister(0x2000, 1));
}

TEST_P(Synchronised, ALinkThatDoesNotStopEndsThePowerDownsWaitAfter100ms)
{
    SynchroniseFourLinks();
    ASSERT_OK(machine.Boot());
    Link(3).SetStuck(board::Stuck::EnableStatus);

    const host::Duration start = host::Now();
    ASSERT_OK(machine.controller.SleepSystem());
    EXPECT_GE(host::Now() - start, 100ms);
    EXPECT_LE(host::Now() - start, 110ms);
    EXPECT_EQ(WaitsRunOut(), 1U);
}

TEST_P(Synchronised, AStreamOverTwoLinksIsEnabledInOneFrameAndNotifiesOnce)
{
    SynchroniseTwoLinks();
    ASSERT_OK(BootAndHold());
    Audio audio = TwoLinkPlayback();
    ASSERT_OK(audio.Run());
    ExpectLastSwitchTogether({0, 2});

    machine.RunFor(100ms);
    EXPECT_TRUE(IsIntact(audio, 4700));
    for (const board::DmaChannel& channel : Link(0).DmaChannels()) {
        if (channel.running) {
            EXPECT_EQ(machine.board.Peek(kSynchronisedPorts), 0x5U << (4 * channel.id));
            EXPECT_NEAR(audio.Stream().Notifications(), channel.bytesMoved / (channel.ringBytes / 2), 1);
        }
    }
    EXPECT_GE(audio.Stream().Notifications(), 4U);

    EXPECT_OK(audio.Close());
    EXPECT_EQ(machine.board.Peek(kSynchronisedPorts), 0U);
    EXPECT_EQ(WaitsRunOut(), 0U);
}

// An enable's bank switch whose completion comes only after each wait for it has given up leaves that completion
// behind. Each link reads its response before it goes on, so either way the switch has been made by then; what the
// left-over completion would change is that the disable's switch, which follows, is answered before the board has
// raised its own completion, late as that is too.
TEST_P(Synchronised, ACompletionAfterItsWaitGaveUpDoesNotEndTheNextWait)
{
    constexpr host::Duration kLate = 250ms; // past the waits of both links, one after the other
    constexpr host::Duration kLag = 20ms;
    const auto delayCompletions = [&](host::Duration lag) {
        for (const unsigned link : {0U, kMaster}) {
            Link(link).DelaySyncCompletion(lag);
        }
    };
    SynchroniseTwoLinks();
    ASSERT_OK(BootAndHold());
    Audio audio = TwoLinkPlayback();
    ASSERT_OK(audio.Allocate());
    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());

    delayCompletions(kLate);
    ASSERT_OK(audio.Stream().Enable());
    ExpectLastSwitchTogether({0, 2});
    const host::Duration enabled = Link(kMaster).BankSwitches().back().time;
    ASSERT_EQ(WaitsRunOut(), MasterStandsForAll() ? 1U : 2U);
    const size_t completed = messages.Count("GSyncSwBankSwitch is completed");
    machine.RunFor(enabled + kLate + 1ms - host::Now());
    ASSERT_EQ(messages.Count("GSyncSwBankSwitch is completed"), completed + (MasterStandsForAll() ? 1U : 2U));

    delayCompletions(kLag);
    const host::Duration asked = host::Now();
    ASSERT_OK(audio.Stream().Disable());
    const host::Duration returned = host::Now();
    ExpectLastSwitchTogether({0, 2});
    const host::Duration disabled = Link(kMaster).BankSwitches().back().time;
    ASSERT_GT(disabled, asked);
    EXPECT_GE(returned, disabled + kLag) << "the disable returned at least " << (disabled + kLag - returned).count()
                                         << " ns before the board raised its completion";
    EXPECT_EQ(WaitsRunOut(), MasterStandsForAll() ? 1U : 2U);
    EXPECT_OK(audio.Close());
}

// A peripheral that comes back is put in the bank of the link's last switch, which on a synchronised link was made
// with the other links. It stays in the bank that the link is in, and so its stream, staged in the other, plays.
TEST_P(Synchronised, APeripheralThatReturnsJoinsTheBankOfTheLastSynchronisedSwitch)
{
    SynchroniseTwoLinks();
    Codec& returning = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    ExpectLastSwitchTogether({0, 2});
    const unsigned bank = Link(0).Bank();

    returning.Hardware().Unplug();
    machine.RunFor(5ms);
    returning.Hardware().Plug();
    ASSERT_TRUE(
        host::WaitUntil([&] { return returning.HasDriver() && returning.Hardware().DeviceNumber() != 0; }, 50ms));
    host::Settle();
    EXPECT_EQ(Link(0).Bank(), bank);
    EXPECT_EQ(returning.Hardware().Bank(), Link(0).Bank());

    Audio audio = Playback(returning);
    ASSERT_OK(audio.Run());
    machine.RunFor(20ms);
    EXPECT_TRUE(IsIntact(audio, 800));
    ASSERT_OK(audio.Close());
}

// The stream's stop switches the links together, and the link whose only peripheral has left answers it "Ignored":
// the switch is made all the same, and the peripheral comes back to the bank and the frame that the link runs now.
TEST_P(Synchronised, APeripheralThatLeftWhileItPlayedJoinsTheBankOfTheSwitchThatNobodyAnswered)
{
    SynchroniseTwoLinks();
    ASSERT_OK(BootAndHold());
    Codec& leaver = First();

    Audio audio = Playback(leaver);
    ASSERT_OK(audio.Run());
    machine.RunFor(2ms);
    leaver.Hardware().Unplug();
    static_cast<void>(audio.Close()); // its ports answer as the departure has been seen or not
    leaver.Hardware().Plug();
    ASSERT_TRUE(host::WaitUntil([&] { return leaver.HasDriver() && leaver.Hardware().DeviceNumber() != 0; }, 50ms));
    host::Settle();

    EXPECT_EQ(leaver.Hardware().Bank(), Link(0).Bank()) << "it is not in the link's bank";
    leaver.Hardware().ForgetHeard();
    Audio again = Playback(leaver);
    ASSERT_OK(again.Run());
    machine.RunFor(20ms);
    EXPECT_TRUE(IsIntact(again, 800));
    ASSERT_OK(again.Close());
}

// Each link's channel of a stream starts on its own. One that fails gives back its enable, whichever of
// the stream's channels it is, while the other keeps its own and runs on. Stopped and disabled, the stream
// starts over: the next enable reaches both, the next start brings both links in, and a stop stops both.
TEST_P(Synchronised, AChannelThatFailsToStartGivesBackItsEnableOnEitherLink)
{
    SynchroniseTwoLinks();
    ASSERT_OK(BootAndHold());
    for (const unsigned stuck : {0U, 2U}) {
        SCOPED_TRACE(testing::Message() << "link " << stuck << " stuck");
        First().Hardware().ForgetHeard();
        Second().Hardware().ForgetHeard();
        Audio audio = TwoLinkPlayback();
        ASSERT_OK(audio.Allocate());
        ASSERT_OK(audio.PreparePorts());
        ASSERT_OK(audio.StartPorts());
        ASSERT_OK(audio.Stream().Enable());
        Link(stuck).SetStuck(board::Stuck::PortEnableStatus);
        EXPECT_STATUS(audio.Stream().Start(), STATUS_UNSUCCESSFUL);
        Link(stuck).SetStuck(board::Stuck::PortEnableStatus, false);
        machine.RunFor(2ms);
        EXPECT_EQ(RunningChannels(Link(stuck)), 0U);
        EXPECT_EQ(RunningChannels(Link(2 - stuck)), 1U);

        ASSERT_OK(audio.Stream().Stop());
        ASSERT_OK(audio.Stream().Disable());
        ASSERT_OK(audio.Stream().Enable());
        ASSERT_OK(audio.Stream().Start());
        machine.RunFor(20ms);
        EXPECT_EQ(RunningChannels(Link(stuck)), 1U);
        EXPECT_TRUE(IsIntact(audio, 800));
        ASSERT_OK(audio.Stream().Stop());
        machine.RunFor(2ms);
        EXPECT_EQ(RunningChannels(Link(0)) + RunningChannels(Link(2)), 0U);
        EXPECT_OK(audio.Close());
        EXPECT_EQ(WaitsRunOut(), 0U);
    }
}

TEST_P(Synchronised, OnlyALinkWhoseEventIsAwaitedInterruptsOnCompletion)
{
    SynchroniseTwoLinks();
    machine.EnableLink(3);
    ASSERT_OK(BootAndHold());

    const auto mask = [&](unsigned link) { return machine.board.Peek(0x1245168 + 0x2000 * link); };
    EXPECT_EQ(mask(kMaster), 0x17D7777U);
    EXPECT_EQ(mask(0), MasterStandsForAll() ? 0xD7777U : 0x17D7777U);
    EXPECT_EQ(mask(3), 0xD7777U);
}

TEST_P(Synchronised, ADeferredResponseThatNeverComesFailsTheEnable)
{
    SynchroniseTwoLinks();
    ASSERT_OK(BootAndHold());
    Audio audio = TwoLinkPlayback();
    ASSERT_OK(audio.Allocate());

    Link(0).SetStuck(board::Stuck::CommandResponse);
    EXPECT_STATUS(audio.Stream().Enable(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(messages.Count("[SW0]Timeout happened for ImmRespCmdSts valid bit"), 1U);

    Link(0).SetStuck(board::Stuck::CommandResponse, false);
    EXPECT_OK(First().Driver().WriteRegister(0x2000, 1));
}

TEST_P(Synchronised, AStreamEnabledBeforeAPowerDownPlaysAfterItOnColumnsLaidOutAfresh)
{
    SynchroniseTwoLinks();
    ASSERT_OK(machine.Boot());
    Audio audio = TwoLinkPlayback();
    ASSERT_OK(audio.Allocate());
    ASSERT_OK(audio.Stream().Enable());
    ASSERT_TRUE(machine.WaitForIdle());

    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());
    ASSERT_OK(audio.Stream().Start());
    machine.RunFor(5ms);
    EXPECT_TRUE(IsIntact(audio, 200));
    EXPECT_FALSE(messages.Contain("BusResourceManager is already initialized"));
}

TEST_P(Synchronised, AnAlertAtAnyMomentOfAnEnableLeavesTheDeferredResponseAlone)
{
    SynchroniseTwoLinks();
    ASSERT_OK(BootAndHold());
    size_t alerts = 0;
    for (host::Duration delay = 0us; delay < 300us; delay += 20us) {
        Audio audio = TwoLinkPlayback();
        ASSERT_OK(audio.Allocate());
        ASSERT_OK(audio.PreparePorts());
        ASSERT_OK(audio.StartPorts());

        host::Timer alert([&] { First().Hardware().RaiseInterrupt(); });
        alert.StartAt(host::Now() + delay);
        ASSERT_OK(audio.Stream().Enable());
        ASSERT_OK(audio.Stream().Start());
        machine.RunFor(3ms);

        EXPECT_TRUE(IsIntact(audio, 100));
        EXPECT_EQ(First().Driver().Interrupts().size(), ++alerts);
        ASSERT_OK(audio.Close());
        First().Hardware().ForgetHeard();
        Second().Hardware().ForgetHeard();
    }
    EXPECT_FALSE(messages.Contain("THIS IS NOT GOOD"));
    EXPECT_FALSE(messages.Contain("Timeout happened"));
    EXPECT_EQ(WaitsRunOut(), 0U);
}

// A synchronised switch may take hold only at a frame boundary after its answer, the first or a later one, and until
// then the bank that it leaves is still live on every link of the set: what each link stages there, its frame and its
// ports, would change the frame in progress. So a stream that runs on while another comes and goes plays on unbroken,
// and so does the other, whenever the set fires and whichever boundary the switch waits for.
class SwitchAtFrameBoundary
    : public MachineTest,
      public testing::WithParamInterface<std::tuple<board::SynchronisationSet, bool, unsigned>> {
protected:
    SwitchAtFrameBoundary()
        : MachineTest({.generation = Generation::Oak,
                       .synchronisationSet = std::get<board::SynchronisationSet>(GetParam()),
                       .handshakes = {.fireAtSynchronisationPoint = std::get<bool>(GetParam()),
                                      .synchronisedSwitchAtFrameBoundary = true,
                                      .synchronisedSwitchLaterFrames = std::get<unsigned>(GetParam())}})
    {
    }
};
INSTANTIATE_TEST_SUITE_P(, SwitchAtFrameBoundary,
                         testing::Combine(testing::ValuesIn(kSynchronisationSets), testing::Bool(),
                                          testing::Values(0U, 40U)),
                         [](const auto& info) {
                             return SynchronisationSetName(std::get<board::SynchronisationSet>(info.param)) +
                                    (std::get<bool>(info.param) ? "AtTheSynchronisationPoint" : "AsArmed") + "UpTo" +
                                    std::to_string(std::get<unsigned>(info.param)) + "FramesLater";
                         });

TEST_P(SwitchAtFrameBoundary, AStreamPlaysOnWhileAnotherComesAndGoes)
{
    machine.Synchronise(0x5, kMaster);
    Codec& first = machine.AddCodec(0);
    Codec& second = machine.AddCodec(2);
    Codec& third = machine.AddCodec(0);
    Codec& fourth = machine.AddCodec(2);
    ASSERT_OK(BootAndHold());

    Audio running{machine, DmaDirection_Transmit, {}, {{&first, kSinkPort}, {&second, kSinkPort}}};
    ASSERT_OK(running.Run());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        third.Hardware().ForgetHeard();
        fourth.Hardware().ForgetHeard();
        Audio coming{machine, DmaDirection_Transmit, {}, {{&third, kSinkPort}, {&fourth, kSinkPort}}, 1};
        ASSERT_OK(coming.Run());
        machine.RunFor(10ms);
        EXPECT_TRUE(IsIntact(coming, 400));
        ASSERT_OK(coming.Close());
        machine.RunFor(5ms);
    }
    EXPECT_TRUE(IsIntact(running, 1400));
    ASSERT_OK(running.Close());
}

// The bank of a peripheral's register that has two, as the peripheral lays them out: its frame control, and each
// port's channel enable to lane control.
std::optional<unsigned> BankOfRegister(uint16_t address)
{
    constexpr uint16_t kFrameControls[] = {0x60, 0x70};
    constexpr uint16_t kPortBlock = 0x100;
    constexpr uint16_t kFirstBanked = 0x20;
    constexpr uint16_t kLastBanked = 0x28;
    constexpr uint16_t kBankStride = 0x10;
    if (address < kPortBlock) {
        const auto* const control = std::ranges::find(kFrameControls, address);
        return control == std::end(kFrameControls) ? std::nullopt
                                                   : std::optional<unsigned>(control - std::begin(kFrameControls));
    }
    const uint16_t offset = address % kPortBlock;
    for (unsigned bank = 0; bank < 2; ++bank) {
        if (offset >= kFirstBanked + bank * kBankStride && offset <= kLastBanked + bank * kBankStride) {
            return bank;
        }
    }
    return std::nullopt;
}

// The writes that reached the bank that a synchronised switch leaves between its answer and the boundary at which it
// took hold, while that bank was still live.
size_t WritesToTheBankLeftWhileLive(const board::Link& link)
{
    const std::vector<board::Command>& commands = link.Commands();
    size_t writes = 0;
    for (const board::BankSwitch& change : link.BankSwitches()) {
        if (!change.synchronised) {
            continue;
        }
        const auto asked = std::find_if(commands.rbegin(), commands.rend(), [&](const board::Command& command) {
            return command.time <= change.time && command.device == board::kBroadcast &&
                   command.opcode == board::Opcode::Write && BankOfRegister(command.address) == change.bank;
        });
        for (auto command = asked.base();
             asked != commands.rend() && command != commands.end() && command->time < change.time; ++command) {
            writes += command->opcode == board::Opcode::Write && command->device != board::kBroadcast &&
                      BankOfRegister(command->address) == 1 - change.bank;
        }
    }
    return writes;
}

// What the switch makes live is brought to the bank that it leaves only once it has taken hold there.
TEST_P(SwitchAtFrameBoundary, NothingIsStagedInTheBankLeftBeforeTheSwitchTakesHold)
{
    machine.Synchronise(0x5, kMaster);
    Codec& first = machine.AddCodec(0);
    Codec& second = machine.AddCodec(2);
    ASSERT_OK(BootAndHold());
    for (board::Link* const link : {&machine.board.LinkAt(0), &machine.board.LinkAt(2)}) {
        link->ClearLogs();
    }

    for (int round = 0; round < 3; ++round) {
        Audio stream{machine, DmaDirection_Transmit, {}, {{&first, kSinkPort}, {&second, kSinkPort}}};
        ASSERT_OK(stream.Run());
        machine.RunFor(2ms);
        ASSERT_OK(stream.Close());
    }
    for (const unsigned link : {0U, 2U}) {
        const board::Link& hardware = machine.board.LinkAt(link);
        EXPECT_GE(
            std::ranges::count_if(hardware.BankSwitches(), [](const auto& change) { return change.synchronised; }), 6)
            << "link " << link;
        EXPECT_EQ(WritesToTheBankLeftWhileLive(hardware), 0U) << "link " << link;
    }
}

// Link 1 is listed and master 0 is not, so the links have no common point to wait for: each one, the
// listed one too, enables, switches banks and plays alone, at the boot and at each wake.
class MasterOutsideTheList : public SynchronisedOak<> {};
INSTANTIATE_TEST_SUITE_P(, MasterOutsideTheList, testing::ValuesIn(kSynchronisationSets),
                         [](const auto& info) { return SynchronisationSetName(info.param); });

TEST_P(MasterOutsideTheList, SynchronisesNothingAndEachLinkActsAlone)
{
    Messages messages(machine);
    machine.Synchronise(0x2, 0);
    Codec& outside = machine.AddCodec(0);
    Codec& listed = machine.AddCodec(1);
    ASSERT_OK(machine.Boot());
    EXPECT_TRUE(messages.Contain("Invalid configuration selected for GSycn MasterId"));
    EXPECT_EQ(machine.board.Peek(0x1244D04), 0U);

    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(testing::Message() << "power-up " << cycle);
        for (Codec* codec : {&outside, &listed}) {
            SCOPED_TRACE(testing::Message() << "link " << unsigned{codec->Link()});
            EXPECT_OK(codec->StartStatus());
            EXPECT_TRUE(Link(codec->Link()).IsClockRunning());
            ASSERT_EQ(Link(codec->Link()).BankSwitches().size(), 1U);
            EXPECT_FALSE(Link(codec->Link()).BankSwitches().back().synchronised);
            EXPECT_OK(codec->Driver().WriteRegister(0x2000, 1));
        }
        listed.Hardware().ForgetHeard();
        Audio audio = Playback(listed);
        ASSERT_OK(audio.Run());
        machine.RunFor(20ms);
        EXPECT_TRUE(IsIntact(audio, 800));
        ASSERT_OK(audio.Close());

        ASSERT_TRUE(machine.WaitForIdle());
        for (const unsigned link : {0U, 1U}) {
            Link(link).ClearLogs();
        }
        ASSERT_OK(machine.controller.HoldInD0());
        machine.controller.ReleaseFromD0();
    }
}

TEST_F(Oak, TheSynchronisedLinksTakeTheMastersClockFamily)
{
    machine.Synchronise(0x5, 2);
    for (const unsigned link : {0U, 2U}) {
        machine.AddCodec(link);
        machine.LinkKey(link).Set("MaxClockFreq", 12'288'000);
    }
    ASSERT_OK(machine.Boot());
    EXPECT_EQ(machine.board.Peek(0x1241030), 0x15U);
}

TEST_F(Oak, BufferInterruptsOutliveAPowerDownThatLeavesTheLinkEnabled)
{
    Codec& codec = machine.AddCodec(0);
    machine.LinkKey(0).Set("PowerMode", 1);
    ASSERT_OK(machine.Boot());
    Audio audio = Capture(codec);
    ASSERT_OK(audio.Allocate());
    ASSERT_TRUE(machine.WaitForIdle());

    ASSERT_OK(audio.PreparePorts());
    ASSERT_OK(audio.StartPorts());
    ASSERT_OK(audio.Stream().Enable());
    ASSERT_OK(audio.Stream().Start());
    machine.RunFor(50ms);
    EXPECT_TRUE(IsIntact(audio, 1000));

    ASSERT_OK(audio.Close());
    ASSERT_TRUE(machine.WaitForIdle());
    ASSERT_OK(machine.controller.HoldInD0());
    EXPECT_EQ(machine.board.Peek(0x1241A0C), 0x10000U);
}

} // namespace
