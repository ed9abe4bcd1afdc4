// The aggregator's requests: commit groups, and the keeping of connection maps.
#include "fixture.h"

using testing::IsEmpty;

namespace {

// Used by the tests for plain register writes. It lies outside the control addresses, so a fault
// set on kVolumeAddress leaves writes to it alone.
constexpr uint32_t kRegister = 0x2000;
constexpr KELT_AUDIO_CONTROL_ADDRESS kVolume{.Function = 1, .Entity = 2, .Control = 2};
// kVolume as the bus sees it: bit 30 marks the control space, function 1 goes to bit 22
// (0x400000), entity 2 to bit 7 (0x100) and control 2 to bit 3 (0x10), with channel 0. It must
// change together with kVolume, because faults and peeks go by this address while the drivers are
// given the other form.
constexpr uint32_t kVolumeAddress = 0x40400110;

// Names a codec's function by its link and device number. The default of 1 is the function that
// kVolume belongs to.
KELT_AGG_FUNCTION_INFO FunctionOf(const Codec& codec, uint8_t number = 1)
{
    return {.ControllerId = codec.Link(), .PeripheralId = codec.Number(), .FunctionNumber = number};
}

// What the tests of a group share, whichever way its two peripherals are linked.
template <typename Base>
class WithGroup : public Base {
protected:
    // Base is a template parameter, so its members are found only through this->.
    callers::Aggregator& Aggregator() { return this->machine.Aggregator(); }

    // Needs both codecs on the board already, and may run only once a test has made the settings
    // that must be there at boot. Creating the group can write to its members, so the logs are
    // cleared last. A failed assertion only leaves this helper, so callers outside SetUp wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    void BootWithGroup(Codec& first, Codec& second)
    {
        ASSERT_OK(this->BootAndHold());
        ASSERT_OK(Aggregator().CreateGroup(std::vector{FunctionOf(first), FunctionOf(second)}, group));
        stream.emplace(this->machine, DmaDirection_Transmit, callers::Format{},
                       std::vector<sim::Route>{{&first, kSinkPort}, {&second, kSinkPort}});
        ClearLogs();
    }

    // Leaves the group open, with the starts of both ports in it.
    void QueueStarts()
    {
        ASSERT_OK(stream->Allocate());
        ASSERT_OK(stream->PreparePorts());
        ASSERT_OK(stream->Stream().Enable());
        // What it took to set the stream up is dropped here, so that the commands and bank
        // switches a test counts afterwards come from the group alone.
        ClearLogs();
        ASSERT_OK(Aggregator().BeginGroup(group));
        ASSERT_OK(stream->StartPorts(group));
    }

    // Belongs after the commit: until then the ports' starts are merely queued, so intact data at
    // both sinks shows that the commit carried them out.
    void ExpectPlayback()
    {
        ASSERT_OK(stream->Stream().Start());
        this->machine.RunFor(5ms);
        EXPECT_TRUE(IsIntact(*stream, 200));
    }

    void ClearLogs()
    {
        for (unsigned link = 0; link < this->machine.board.LinkCount(); ++link) {
            this->Link(link).ClearLogs();
        }
    }

    // Compared before and after a sequence of requests, to show that none of them kept memory.
    size_t PoolBytes() { return this->machine.system.Stats().poolBytes; }

    // Zero until CreateGroup fills it in, and zero is no valid handle. The first group of a boot
    // is 1.
    uint32_t group = 0;
    // Optional because it can be made only after the boot. As a member of the derived class it is
    // destroyed before the machine in Base.
    std::optional<Audio> stream;
};

// Two of one part on a link make the aggregator appear. The other links are not in use.
class Aggregation : public WithGroup<EveryBoard> {
protected:
    // A fatal failure in here keeps the test's body from running, so no wrapper is needed.
    void SetUp() override { BootWithGroup(left, right); }

    // The two identities differ only in bits 40 to 43, the unique ID of a SoundWire device.
    // Manufacturer, part and class are equal, which makes them two of one part.
    Codec& left = machine.AddCodec(0, {.id = 0x30'0A5C'2001'01});
    Codec& right = machine.AddCodec(0, {.id = 0x31'0A5C'2001'01});
};
ON_EVERY_BOARD(Aggregation);

TEST_P(Aggregation, AGroupStartsAndStopsTwoPeripheralsInOneBankSwitch)
{
    ASSERT_NO_FATAL_FAILURE(QueueStarts());
    EXPECT_THAT(Link().Commands(), IsEmpty());

    ASSERT_OK(Aggregator().EndGroup(group));
    // Both starts take effect in a single switch; ports started one after the other would show
    // two.
    EXPECT_EQ(Link().BankSwitches().size(), 1U);
    ExpectPlayback();

    ASSERT_OK(stream->Stream().Stop());
    ASSERT_OK(stream->Stream().Disable());
    ClearLogs();
    ASSERT_OK(Aggregator().BeginGroup(group));
    ASSERT_OK(stream->StopPorts(group));
    ASSERT_OK(Aggregator().EndGroup(group));
    EXPECT_EQ(Link().BankSwitches().size(), 1U);
    EXPECT_FALSE(left.Hardware().IsPortRunning(kSinkPort));
    EXPECT_FALSE(right.Hardware().IsPortRunning(kSinkPort));
}

TEST_P(Aggregation, WritesWaitForTheCommitAndSwitchNoBank)
{
    // Starts the control at zero with a width of two bytes, so that the 0x1234 found later can
    // have come only from the commit.
    right.Hardware().SetControl({kVolumeAddress, 2}, 0);
    ASSERT_OK(Aggregator().BeginGroup(group));
    ASSERT_OK(right.Driver().WriteControl(kVolume, 2, 0x1234, group));

    // More than a byte can count.
    std::vector<KELT_REGISTER_ENTRY> writes;
    // The 255 entries would still fit a byte's count, but right's control is already queued, which
    // brings the group to at least 256. All of them go to one register, so its final value also
    // shows that the last entry was written last.
    for (const uint8_t value : Noise(255)) {
        writes.push_back({kRegister, value});
    }
    ASSERT_OK(left.Driver().WriteRegisters(writes, group));
    EXPECT_THAT(Link().Commands(), IsEmpty());

    ASSERT_OK(Aggregator().EndGroup(group));
    EXPECT_EQ(left.Hardware().Peek(kRegister), writes.back().Value);
    EXPECT_EQ(right.Hardware().ControlValue(kVolumeAddress), 0x1234U);
    EXPECT_THAT(Link().BankSwitches(), IsEmpty());
}

TEST_P(Aggregation, AFailedControlIsReportedAndStopsNothingElse)
{
    left.Hardware().Faults().Add({.address = kVolumeAddress});
    // Both faults are bound to the control's address, so the port starts and the plain register
    // write can still succeed.
    right.Hardware().Faults().Add({.answer = board::Answer::Aborted, .address = kVolumeAddress});
    ASSERT_NO_FATAL_FAILURE(QueueStarts());
    ASSERT_OK(left.Driver().WriteControl(kVolume, 1, 0x11, group));
    ASSERT_OK(right.Driver().WriteControl(kVolume, 1, 0x22, group));
    // Queued behind the control that fails, to show that the commit carries on past it.
    ASSERT_OK(right.Driver().WriteRegister(kRegister, 0x33, group));

    EXPECT_STATUS(Aggregator().EndGroup(group), STATUS_SOUNDWIRE_COMMAND_FAILED);
    EXPECT_EQ(right.Hardware().Peek(kRegister), 0x33);
    ExpectPlayback();
}

TEST_P(Aggregation, APortThatCannotBeEnabledCancelsTheSwitch)
{
    ASSERT_NO_FATAL_FAILURE(QueueStarts());
    // Added after QueueStarts, whose own writes to left would otherwise fail. Unlike a failed
    // control, a failed port enable must hold back the switch for the whole group, or right would
    // start alone.
    left.Hardware().Faults().Add({.opcode = board::Opcode::Write});

    EXPECT_STATUS(Aggregator().EndGroup(group), STATUS_SOUNDWIRE_COMMAND_FAILED);
    EXPECT_THAT(Link().BankSwitches(), IsEmpty());
}

TEST_P(Aggregation, AQueuedStartOutlivesItsStream)
{
    ASSERT_NO_FATAL_FAILURE(QueueStarts());
    ASSERT_OK(stream->Stream().Disable());
    ASSERT_OK(stream->Stream().Destroy());

    // A stop and a restart free the channel that the start named.
    ASSERT_OK(machine.Stop());
    ASSERT_OK(machine.controller.Start());
    host::Settle();
    // The queued start now names a stream that is gone. The commit has to pass over it and still
    // succeed.
    EXPECT_OK(Aggregator().EndGroup(group));
}

TEST_P(Aggregation, OnlyACommitOfAnOpenGroupReachesTheBus)
{
    const size_t poolBytes = PoolBytes();
    const auto queue = [&] { EXPECT_OK(left.Driver().WriteRegister(kRegister, 0x5A, group)); };

    // A write to a group that is not open is accepted but not kept, so the commit after it has
    // nothing to send.
    queue(); // before the begin
    EXPECT_OK(Aggregator().EndGroup(group));

    EXPECT_OK(Aggregator().BeginGroup(group));
    queue();
    EXPECT_OK(Aggregator().EndGroup(group, CommitOperation_Discard));
    // The discard has already closed the group. A second end is no error and sends nothing.
    EXPECT_OK(Aggregator().EndGroup(group));

    EXPECT_OK(Aggregator().BeginGroup(group));
    queue();
    // Beginning an open group again empties its queue, so the commit that follows sends nothing.
    EXPECT_OK(Aggregator().BeginGroup(group));
    EXPECT_OK(Aggregator().EndGroup(group));
    // Checked before DestroyGroup, which would release the group's own memory and upset the
    // comparison.
    EXPECT_EQ(PoolBytes(), poolBytes);

    EXPECT_OK(Aggregator().BeginGroup(group));
    queue();
    EXPECT_OK(Aggregator().DestroyGroup(group));
    EXPECT_STATUS(left.Driver().WriteRegister(kRegister, 0x5A, group), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(Link().Commands(), IsEmpty());
}

TEST_P(Aggregation, AnUnknownOperationKeepsTheQueues)
{
    ASSERT_OK(Aggregator().BeginGroup(group));
    ASSERT_OK(left.Driver().WriteRegister(kRegister, 0x5A, group));
    // The low byte of 0x101 is 1, so a check of that byte alone would not tell it from 1. The
    // whole value must be compared.
    for (const uint32_t operation : {0, 3, 0x101}) {
        EXPECT_STATUS(Aggregator().EndGroup(group, KELT_COMMIT_OPERATION{operation}), STATUS_INVALID_PARAMETER);
    }
    EXPECT_THAT(Link().Commands(), IsEmpty());

    // The refusals left the group open and its write queued, so an ordinary commit still delivers
    // it.
    EXPECT_OK(Aggregator().EndGroup(group));
    EXPECT_EQ(left.Hardware().Peek(kRegister), 0x5A);
}

// The verifier would find what the removal left.
TEST_P(Aggregation, AnOpenGroupAndAMapGoWithTheDevice)
{
    uint32_t map = 0;
    ASSERT_OK(Aggregator().AddMap(std::vector<KELT_AGG_CONNECTION>(1), map));
    ASSERT_NO_FATAL_FAILURE(QueueStarts());

    const Messages messages(machine);
    machine.SurpriseRemove();
    EXPECT_TRUE(messages.Contain("Commit Controls group is not deleted"));
    EXPECT_TRUE(messages.Contain("Connection map should have been deleted"));
}

TEST_P(Aggregation, OnlyMembersThatCanCommitAreToldTheirGroup)
{
    right.capabilities.CommitRegisterSupported = 0;
    ASSERT_OK(right.Driver().SetCapabilities(right.capabilities));
    // Two members have an identifier out of range, two name a peripheral that is not there, and
    // right no longer has the capability. None of them makes the creation fail; only left is
    // written to.
    const std::vector<KELT_AGG_FUNCTION_INFO> members{
        {.ControllerId = 4, .PeripheralId = 1}, {.PeripheralId = 12}, {.PeripheralId = 5},
        {.ControllerId = 1, .PeripheralId = 1}, FunctionOf(right, 2), FunctionOf(left, 2),
    };

    uint32_t second = 0;
    ASSERT_OK(Aggregator().CreateGroup(members, second));
    EXPECT_EQ(second, 2U);
    // The address is built like kVolumeAddress: bit 30, function 2 at bit 22 (0x800000), entity 0,
    // and control 1 at bit 3 (0x8).
    EXPECT_EQ(left.Hardware().Peek(0x40800008), 2);
    EXPECT_EQ(Link().Commands().size(), 3U);
}

TEST_P(Aggregation, ThereAreSevenGroupsAndARefusalTakesNone)
{
    const std::vector members{FunctionOf(left)};
    uint32_t handle = 0;
    EXPECT_STATUS(Aggregator().CreateGroup(std::vector(9, members[0]), handle), STATUS_NOT_SUPPORTED);
    // Fails the first allocation of a creation, then the second, so that each way out has to give
    // the slot back.
    for (const uint64_t allocation : {1, 2}) {
        machine.system.PoolFault().Arm(allocation);
        EXPECT_STATUS(Aggregator().CreateGroup(members, handle), STATUS_INSUFFICIENT_RESOURCES);
    }

    // SetUp holds group 1, so six more make seven. Getting 2 first proves that the three refusals
    // above used up no slot. A group without members is allowed.
    for (uint32_t expected = 2; expected <= 7; ++expected) {
        EXPECT_OK(Aggregator().CreateGroup({}, handle));
        EXPECT_EQ(handle, expected);
    }
    EXPECT_STATUS(Aggregator().CreateGroup(members, handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_OK(Aggregator().DestroyGroup(3));
    EXPECT_OK(Aggregator().CreateGroup(members, handle));
    EXPECT_EQ(handle, 3U);
}

TEST_P(Aggregation, AHandleOutOfRangeIsAnEmptySlot)
{
    uint32_t map = 0;
    ASSERT_OK(Aggregator().AddMap({}, map));
    // Handle 1 is left out because both a group and a map have it. 2 is an empty slot of either
    // kind, 3 lies past the two maps, 8 past the seven groups, and 0x101 would pass for 1 if cut
    // to a byte.
    for (const uint32_t handle : {0U, 2U, 3U, 8U, 0x101U, UINT32_MAX}) {
        SCOPED_TRACE(handle);
        EXPECT_STATUS(Aggregator().BeginGroup(handle), STATUS_UNSUCCESSFUL);
        EXPECT_STATUS(Aggregator().EndGroup(handle), STATUS_UNSUCCESSFUL);
        EXPECT_STATUS(Aggregator().DestroyGroup(handle), STATUS_INVALID_PARAMETER);
        EXPECT_STATUS(Aggregator().RemoveMap(handle), STATUS_INVALID_PARAMETER);
    }
}

TEST_P(Aggregation, ARecordThatCountsMoreThanItHoldsIsRefused)
{
    // Sends hand-made records straight to the controller, so that a count can disagree with the
    // size of what is sent.
    const auto send = [&](uint32_t code, const auto& record, KPROCESSOR_MODE mode = KernelMode) {
        uint32_t handle = 0;
        return machine.controller.DeviceControl(code, In(record), Out(handle), mode).status;
    };
    constexpr uint32_t kCreate = IOCTL_AUDIO_AGGREGATOR_CREATE_COMMIT_GROUP;
    constexpr uint32_t kAdd = IOCTL_AUDIO_AGGREGATOR_ADD_DEVICE_TO_DEVICE_CONNECTION_MAP;

    const size_t poolBytes = PoolBytes();
    EXPECT_STATUS(send(kCreate, KELT_AGG_COMMIT_GROUP_REQUEST{.FunctionCount = 2}), STATUS_BUFFER_TOO_SMALL);
    // The sizes 84 and 160 differ by 76, the room for a second connection. Here the stated size
    // suits two connections but the buffer is shorter; in the next line the stated size itself is
    // too small for the count.
    EXPECT_STATUS(send(kAdd, AGGREGATION_CONNECTION_MAP{160, 2}), STATUS_BUFFER_TOO_SMALL);
    EXPECT_STATUS(send(kAdd, AGGREGATION_CONNECTION_MAP{84, 2}), STATUS_INVALID_PARAMETER);
    // Six control codes, one for each of the aggregator's requests. The low two bits hold the
    // transfer method, so adding 4 moves to the next function. From user mode each is refused,
    // whatever its record.
    for (uint32_t code = 0x220407; code <= 0x22041B; code += 4) {
        EXPECT_STATUS(send(code, AGGREGATION_CONNECTION_MAP{84, 1}, UserMode), STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_EQ(PoolBytes(), poolBytes);
}

TEST_P(Aggregation, ThereAreTwoMapsAndARefusalTakesNone)
{
    // The highest values that are accepted. Each bad side below goes one past a single limit: 4,
    // 12 or 5.
    const KELT_AGG_CONNECTION_SIDE widest{{.ControllerId = 3, .PeripheralId = 11}, 4};
    const KELT_AGG_CONNECTION good{.Source = widest, .Destination = widest};
    uint32_t handle = 0;
    for (const KELT_AGG_CONNECTION_SIDE& bad : std::initializer_list<KELT_AGG_CONNECTION_SIDE>{
             {{.ControllerId = 4}}, {{.PeripheralId = 12}}, {.DataPortCount = 5}}) {
        // The bad connection comes second, so a check of the first alone would miss it. Its other
        // side is all zeros, which is valid.
        EXPECT_STATUS(Aggregator().AddMap(std::vector{good, {.Source = bad}}, handle), STATUS_INVALID_PARAMETER);
        EXPECT_STATUS(Aggregator().AddMap(std::vector{good, {.Destination = bad}}, handle), STATUS_INVALID_PARAMETER);
    }

    const std::vector connections(255, good);
    EXPECT_OK(Aggregator().AddMap(connections, handle));
    EXPECT_OK(Aggregator().AddMap(connections, handle));
    // Six refusals came before, yet both slots were still free.
    EXPECT_EQ(handle, 2U);
    EXPECT_STATUS(Aggregator().AddMap(connections, handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_OK(Aggregator().RemoveMap(1));
    EXPECT_OK(Aggregator().AddMap(connections, handle));
    EXPECT_EQ(handle, 1U);
}

// Links 0 and 1 switch banks together.
class SynchronisedGroup : public WithGroup<SynchronisedOak<>> {
protected:
    // Runs after the member initialisers, so both codecs are already on their links. There is no
    // SetUp: each test boots for itself and can change settings first.
    SynchronisedGroup() { machine.Synchronise(0b11, 0); }

    void ExpectOneSwitchOnBoth()
    {
        // Asserted before the logs are indexed, since an empty one has no first entry. Equal times
        // mean that both links switched in the same frame.
        ASSERT_EQ(Link(0).BankSwitches().size(), 1U);
        ASSERT_EQ(Link(1).BankSwitches().size(), 1U);
        EXPECT_EQ(Link(0).BankSwitches()[0].time, Link(1).BankSwitches()[0].time);
    }

    Codec& left = machine.AddCodec(0);
    Codec& right = machine.AddCodec(1);
};

INSTANTIATE_TEST_SUITE_P(, SynchronisedGroup, testing::ValuesIn(kSynchronisationSets),
                         [](const auto& info) { return SynchronisationSetName(info.param); });

TEST_P(SynchronisedGroup, SwitchesBothLinksInOneFrame)
{
    ASSERT_NO_FATAL_FAILURE(BootWithGroup(left, right));
    ASSERT_NO_FATAL_FAILURE(QueueStarts());

    const host::Duration start = host::Now();
    ASSERT_OK(Aggregator().EndGroup(group));
    EXPECT_LT(host::Now() - start, 5ms);
    ExpectOneSwitchOnBoth();
    ExpectPlayback();
}

TEST_P(SynchronisedGroup, WaitsForEachLinkWhenTheMasterDoesNotStandForAll)
{
    // Has to be set before the boot. With it at 0 the commit waits for one completion from each
    // link, hence the two messages counted below.
    machine.system.DriverKey().Set("GSyncMasterIntrEnable", 0);
    ASSERT_NO_FATAL_FAILURE(BootWithGroup(left, right));
    ASSERT_NO_FATAL_FAILURE(QueueStarts());

    const Messages messages(machine);
    ASSERT_OK(Aggregator().EndGroup(group));
    EXPECT_EQ(messages.Count("Received GSyncOpCompletionEvent-BS!"), 2U);
    ExpectOneSwitchOnBoth();
    ExpectPlayback();
}

TEST_P(SynchronisedGroup, ReportsAFailedControlOnceBothLinksHaveSwitched)
{
    ASSERT_NO_FATAL_FAILURE(BootWithGroup(left, right));
    ASSERT_NO_FATAL_FAILURE(QueueStarts());
    left.Hardware().Faults().Add({.address = kVolumeAddress});
    ASSERT_OK(left.Driver().WriteControl(kVolume, 1, 0x11, group));

    EXPECT_STATUS(Aggregator().EndGroup(group), STATUS_SOUNDWIRE_COMMAND_FAILED);
    ExpectOneSwitchOnBoth();
    ExpectPlayback();

    // A link whose switch had not been finished would keep its alerts back.
    left.Hardware().RaiseInterrupt();
    machine.RunFor(5ms);
    EXPECT_EQ(left.Driver().Interrupts().size(), 1U);
}

TEST_P(SynchronisedGroup, SwitchesALinkWhoseChangeIsTheOnlyOne)
{
    ASSERT_NO_FATAL_FAILURE(BootWithGroup(left, right));
    ASSERT_NO_FATAL_FAILURE(QueueStarts());
    ASSERT_OK(Aggregator().EndGroup(group));

    // The lone link is the whole set for its switch, which it makes in the next frame. The other link
    // neither switches nor is left waiting for one.
    for (Codec* codec : {&right, &left}) {
        SCOPED_TRACE(codec == &left ? "the master" : "the other");
        Codec& other = codec == &left ? right : left;
        // The logs still hold the switch that started both ports, so the checks go by the
        // increase.
        const size_t switches = Link(codec->Link()).BankSwitches().size();
        const size_t otherSwitches = Link(other.Link()).BankSwitches().size();
        // On the second pass this also shows that the first codec's stop did not touch this one.
        EXPECT_TRUE(codec->Hardware().IsPortRunning(kSinkPort));
        ASSERT_OK(Aggregator().BeginGroup(group));
        ASSERT_OK(codec->Driver().StopPort(kSinkPort, group));

        const host::Duration start = host::Now();
        ASSERT_OK(Aggregator().EndGroup(group));
        EXPECT_LT(host::Now() - start, 1ms);
        EXPECT_FALSE(codec->Hardware().IsPortRunning(kSinkPort));
        EXPECT_EQ(Link(codec->Link()).BankSwitches().size(), switches + 1);
        EXPECT_EQ(Link(other.Link()).BankSwitches().size(), otherSwitches);
        EXPECT_EQ(machine.board.Peek(0x1244D08), 0U) << "a link is left pre-selected";
        EXPECT_EQ(machine.board.Peek(0x1244D04), 0b11U);
    }
}

} // namespace
