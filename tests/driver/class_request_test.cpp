// A class driver's records, good and hostile; its capabilities and callbacks; and the removal of its device.
#include <cstring>

#include "fixture.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// A zero-filled record with a few of its 32-bit words set, each given by its offset.
std::vector<uint8_t> RecordOf(size_t bytes, const std::map<size_t, uint32_t>& words = {})
{
    std::vector<uint8_t> record(bytes);
    for (const auto& [offset, word] : words) {
        // The checked access is to the word's last byte, so a word that would overrun the record
        // throws before anything is copied: in a 20-byte record offset 16 passes as byte 19, and
        // offset 17 throws.
        std::memcpy(&record.at(offset + 3) - 3, &word, sizeof(word));
    }
    return record;
}

// Two peripherals share link 1: requests go to `codec`, while `neighbour` shows what is common to
// the link and what must survive the other's removal.
class ClassRequests : public EveryBoard {
protected:
    void SetUp() override
    {
        ASSERT_OK(BootAndHold());
        ASSERT_OK(codec.StartStatus());
        // Booting and starting the status send commands too. With the log emptied last, a test can
        // take any command it finds there as its own doing.
        Link(1).ClearLogs();
    }

    callers::ClassDriver& Driver() { return codec.Driver(); }
    host::Child& Device() { return Driver().Device(); }
    size_t PoolBytes() { return machine.system.Stats().poolBytes; }

    host::Completion Send(uint32_t code, std::vector<uint8_t> record)
    {
        return Device().DeviceControl(code, {record.data(), record.size()});
    }

    // The names go to lanes 1, 2 and so on, in a copy of the codec's record, which itself stays as
    // it was. A name is cut at 31 characters and copied without a terminator, so the entries have
    // to be zero beforehand.
    NTSTATUS NameLanes(std::initializer_list<std::string_view> names)
    {
        KELT_PERIPHERAL_CAPABILITIES capabilities = codec.capabilities;
        size_t lane = 1;
        for (const std::string_view name : names) {
            name.copy(capabilities.LaneMapping[lane++], 31);
        }
        return Driver().SetCapabilities(capabilities);
    }

    // Long enough for the work items to be done with it.
    void Alert()
    {
        codec.Hardware().RaiseInterrupt();
        machine.RunFor(5ms);
    }

    // Time passes between the two steps so that the driver can see the peripheral gone before it
    // is back, and again afterwards for the return to be handled.
    void Replug()
    {
        codec.Hardware().Unplug();
        machine.RunFor(5ms);
        codec.Hardware().Plug();
        machine.RunFor(20ms);
    }

    Codec& neighbour = machine.AddCodec(1);
    Codec& codec = machine.AddCodec(1);
};
ON_EVERY_BOARD(ClassRequests);

TEST_P(ClassRequests, TellWhereThePeripheralIs)
{
    // The second word is a marker: the reply counts 8 bytes, yet only the first four may change.
    uint32_t version[2] = {0, 0xEEEEEEEE};
    const host::Completion completion = Device().DeviceControl(0x610003, {}, Out(version));
    EXPECT_OK(completion.status);
    EXPECT_EQ(completion.information, 8U);
    EXPECT_THAT(version, ElementsAre(5, 0xEEEEEEEE));

    uint32_t information[4];
    // The fill shows which bytes the reply leaves alone: the whole second word, and byte 15, which
    // is the top byte of the last word.
    std::memset(information, 0xEE, sizeof(information));
    EXPECT_OK(Device().DeviceControl(0x610007, {}, Out(information)).status);
    EXPECT_THAT(information, ElementsAre(16, 0xEEEEEEEE, 0x73101D2C, 0xEE020001));
}

TEST_P(ClassRequests, AClockReferenceKeepsTheLinkRunningThroughIdle)
{
    int32_t count = 0;
    ASSERT_OK(Driver().AcquireClock(count));
    ASSERT_OK(neighbour.Driver().AcquireClock(count));
    // The count belongs to the link and not to the peripheral: each of the two asked once, and
    // both see one total.
    EXPECT_EQ(count, 2);
    ASSERT_OK(Driver().ReleaseClock(count));

    // One reference of the two is left. The controller's own hold has to go as well, or the link
    // would not idle and the running clock would prove nothing.
    machine.controller.ReleaseFromD0();
    ASSERT_TRUE(machine.WaitForIdle());
    EXPECT_TRUE(Link(1).IsClockRunning());

    // The first release takes the last reference, and the second takes the count from 0 to -1.
    // That one is not refused, and a count below zero must not keep the clock running.
    ASSERT_OK(Driver().ReleaseClock(count));
    ASSERT_OK(Driver().ReleaseClock(count));
    EXPECT_EQ(count, -1);
    ASSERT_TRUE(machine.WaitForIdle());
    EXPECT_FALSE(Link(1).IsClockRunning());
}

// Records

TEST_P(ClassRequests, AHostileRecordIsRefusedAndChangesNothing)
{
    // A record too small for its fixed part and first entry is short. One that is large enough,
    // but disagrees with the size or count written in it, is a mismatch.
    constexpr NTSTATUS kShort = STATUS_BUFFER_TOO_SMALL;
    constexpr NTSTATUS kMismatch = STATUS_INFO_LENGTH_MISMATCH;
    constexpr NTSTATUS kInvalid = STATUS_INVALID_PARAMETER;
    // A list is a 12-byte header and 12-byte entries, so 36 bytes hold two entries where one is
    // counted. A count of 0x40000001 needs 0x30000000C bytes for its entries, which is 12 in 32
    // bits and would seem to fit the 24-byte record. Controls wrap alike: 0x20000001 entries of 40
    // bytes come to 40, and with 16 bytes ahead of them to 56.
    const struct {
        const char* what;
        uint32_t code;
        // A range needs 19 bytes more than it counts: 8 need 27, so 26 are refused. The range
        // above 512 KB has exactly its length, 0x80001 + 19 = 0x80014, so that only the limit can
        // refuse it. Port 0x105 and commit id 0x100 would pass for 5 and 0 if they were cut to a
        // byte.
        std::vector<uint8_t> record;
        NTSTATUS status;
    } cases[] = {
        {"version, no output", 0x610003, {}, kShort},
        {"information, no output", 0x610007, {}, kShort},
        {"clock reference, no output", 0x610077, {}, kShort},

        {"list without an entry", 0x61001B, RecordOf(23), kShort},
        {"list that counts none", 0x61001B, RecordOf(24), kMismatch},
        {"list with an entry to spare", 0x610017, RecordOf(36, {{8, 1}}), kMismatch},
        {"list whose length wraps", 0x610017, RecordOf(24, {{8, 0x40000001}}), kMismatch},
        {"second list, counted as the first", 0x610053, RecordOf(28, {{8, 1}}), kMismatch},
        {"controls without an entry", 0x610013, RecordOf(55, {{8, 1}}), kShort},
        {"controls whose length wraps", 0x61000F, RecordOf(56, {{8, 0x20000001}}), kMismatch},
        {"second controls, too many", 0x61004F, RecordOf(56, {{12, 2}}), kMismatch},

        {"range without its spare bytes", 0x610023, RecordOf(26, {{12, 8}}), kMismatch},
        {"range whose length wraps", 0x61001F, RecordOf(20, {{12, 0xFFFFFFF0}}), kMismatch},
        {"range above 512 KB", 0x610057, RecordOf(0x80014, {{12, 0x80001}}), STATUS_BUFFER_OVERFLOW},

        {"callback in a longer buffer", 0x610037, RecordOf(32, {{0, 24}}), kMismatch},
        {"unregistration without a size", 0x61002F, RecordOf(24), kMismatch},
        {"interrupt mask in a longer buffer", 0x610033, RecordOf(32, {{0, 28}}), kMismatch},
        {"notification mask that is longer", 0x610027, RecordOf(16, {{0, 16}}), kMismatch},

        {"capabilities cut short", 0x61006F, RecordOf(307, {{0, 307}}), kShort},
        {"capabilities in a longer buffer", 0x61006F, RecordOf(312, {{0, 308}}), kMismatch},
        {"short form for port 15", 0x61000B, RecordOf(24, {{0, 24}, {4, 15}}), kInvalid},
        {"short form for port 0x105", 0x61000B, RecordOf(24, {{0, 24}, {4, 0x105}}), kInvalid},
        {"full form for port 15", 0x610073, RecordOf(96, {{0, 96}, {8, 15}}), kInvalid},
        {"full form that overstates its size", 0x610073, RecordOf(96, {{0, 4096}, {8, 1}}), kMismatch},
        {"port 1 in the length of port 0", 0x610073, RecordOf(72, {{0, 72}, {8, 1}}), kShort},
        {"port 0 cut short", 0x610073, RecordOf(71, {{0, 71}}), kShort},

        {"prepare in a longer buffer", 0x61003F, RecordOf(24, {{0, 20}, {4, 1}}), kMismatch},
        {"prepare of port 15", 0x61003F, RecordOf(20, {{0, 20}, {4, 15}}), kInvalid},
        {"second prepare of port 0x101", 0x61007F, RecordOf(124, {{0, 124}, {4, 0x101}}), kInvalid},
        {"deprepare of port 0x101", 0x610043, RecordOf(20, {{0, 20}, {4, 0x101}}), kInvalid},
        {"prepare trigger for port 15", 0x610063, RecordOf(16, {{4, 15}, {12, 3}}), kInvalid},
        {"deprepare trigger for port -1", 0x610067, RecordOf(16, {{4, UINT32_MAX}}), kInvalid},
        {"start in a longer buffer", 0x610047, RecordOf(8, {{0, 1}}), kMismatch},
        {"stop of port 15", 0x61004B, RecordOf(4, {{0, 15}}), kInvalid},
        {"start under commit id 8", 0x61005B, RecordOf(12, {{4, 8}, {8, 1}}), kInvalid},
        {"stop under commit id 0x100", 0x61005F, RecordOf(12, {{4, 0x100}, {8, 1}}), kInvalid},
    };

    // Measured once, ahead of the loop, so a copy kept from any refused record shows up in that
    // case and in those after it.
    const size_t poolBytes = PoolBytes();
    for (const auto& hostile : cases) {
        SCOPED_TRACE(hostile.what);
        const host::Completion completion = Send(hostile.code, hostile.record);
        EXPECT_STATUS(completion.status, hostile.status);
        EXPECT_EQ(completion.information, 0U);
        EXPECT_EQ(Link(1).Commands().size(), 0U);
        EXPECT_EQ(PoolBytes(), poolBytes);
    }
}

TEST_P(ClassRequests, AnOddRecordWithinTheRulesIsServed)
{
    // So that the dumps walk the lists too.
    const Messages messages(machine);
    // A tail too short for another entry is tolerated: 35 bytes are the list's header, one entry
    // and 11 bytes over, and one byte more would make a second, uncounted entry. Controls have
    // 40-byte entries, so 39 may be left over.
    const struct {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> record;
    } cases[] = {
        {"list with 11 bytes to spare", 0x61001B, RecordOf(35, {{8, 1}, {12, 0x2000}})},
        {"controls with 39 bytes to spare", 0x610013, RecordOf(95, {{8, 1}})},
        {"empty range", 0x610023, RecordOf(20)},
        {"range with just its spare bytes", 0x610057, RecordOf(27, {{4, 99}, {8, 0x2000}, {12, 8}})},
        {"notification mask without a size", 0x610027, RecordOf(12)},
        {"capabilities that are longer", 0x61006F, RecordOf(400, {{0, 400}})},
        {"port 1, counting too much", 0x610073, RecordOf(96, {{0, 96}, {8, 1}, {72, 200}, {84, UINT32_MAX}})},
        {"port 0, counting too much", 0x610073, RecordOf(76, {{0, 76}, {60, UINT32_MAX}})},
    };
    for (const auto& odd : cases) {
        SCOPED_TRACE(odd.what);
        const host::Completion completion = Send(odd.code, odd.record);
        EXPECT_OK(completion.status);
        EXPECT_EQ(completion.information, odd.record.size());
    }
    // The port 1 record claims 200 lanes and the port 0 record UINT32_MAX modes. The dumps must
    // stop at 8 and 2 lines, or a false count would lead them past the record.
    EXPECT_EQ(messages.Count("\tLaneList["), 8U);
    EXPECT_EQ(messages.Count("\tChannelCombinationList["), 1U);
    EXPECT_EQ(messages.Count("\tBRAModeList["), 2U);
}

TEST_P(ClassRequests, ARangeThatFailsOnTheBusStillCountsItsRecord)
{
    // The range covers 0x2000 to 0x2003, so the fault strikes its second byte. The record was
    // accepted by then, and all its 19 + 4 bytes are counted, where a refused record counts none.
    codec.Hardware().Faults().Add({.address = 0x2001});
    const host::Completion completion = Send(IOCTL_SOUNDWIRE_WRITE_MEMORY, RecordOf(23, {{8, 0x2000}, {12, 4}}));
    EXPECT_STATUS(completion.status, STATUS_SOUNDWIRE_COMMAND_FAILED);
    EXPECT_EQ(completion.information, 23U);
}

TEST_P(ClassRequests, AreRefusedFromUserModeAndPastTheChild)
{
    std::vector<uint8_t> record = RecordOf(308, {{0, 308}});
    // Input and output are the same bytes, so a reply written by a refused request would show in
    // the comparison at the end.
    const host::Input input{record.data(), record.size()};
    const host::Output output{record.data(), record.size()};
    // The low two bits of a control code give its transfer method, so a step of 4 goes to the next
    // function number: 0 to 31 here.
    for (uint32_t code = 0x610003; code <= 0x61007F; code += 4) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        if (code == IOCTL_SOUNDWIRE_VENDOR_SPECIFIC) {
            continue;
        }
        EXPECT_STATUS(Device().DeviceControl(code, input, output, UserMode).status, STATUS_INVALID_DEVICE_REQUEST);
        if (code != IOCTL_SOUNDWIRE_GET_CONTROLLER_VERSION) {
            EXPECT_STATUS(machine.controller.DeviceControl(code, input, output).status, STATUS_INVALID_DEVICE_REQUEST);
        }
    }
    EXPECT_EQ(record, RecordOf(308, {{0, 308}}));
    EXPECT_THAT(Link(1).Commands(), IsEmpty());
}

TEST_P(ClassRequests, ARequestThatCannotBeForwardedEndsAtTheChild)
{
    // The first framework step fails, then the second. Neither may let a command out, and the
    // write after the loop shows that the failures left nothing blocked.
    for (const uint64_t step : {1, 2}) {
        machine.system.FrameworkFault().Arm(step);
        EXPECT_FALSE(NT_SUCCESS(Driver().WriteRegister(0x2000, 1))) << machine.system.FrameworkFault().Victim();
    }
    EXPECT_THAT(Link(1).Commands(), IsEmpty());
    EXPECT_OK(Driver().WriteRegister(0x2000, 1));
}

// Capabilities

TEST_P(ClassRequests, ALaneNameIsReadInsideItsField)
{
    const Messages messages(machine);
    // The number must be 0 to 15 and the prefix must open the name. Lanes 2, 3, 4 and 7 break this
    // and fall back to index 0, which matches the four messages below. Lane 5's name fills all 31
    // characters and still reads as 3. Lane 6, a single character, gets no mapping at all.
    ASSERT_OK(
        NameLanes({"mipi-sdw-manager-lane-15", "mipi-sdw-manager-lane-16", "mipi-sdw-manager-lane--1",
                   "x-mipi-sdw-manager-lane-2", "mipi-sdw-manager-lane-000000003", "7", "mipi-sdw-manager-lane-a"}));
    for (const char* mapping :
         {"1 <--> Controller's LaneIndex15", "2 <--> Controller's LaneIndex0", "3 <--> Controller's LaneIndex0",
          "4 <--> Controller's LaneIndex0", "5 <--> Controller's LaneIndex3", "7 <--> Controller's LaneIndex0"}) {
        EXPECT_TRUE(messages.Contain(mapping)) << mapping;
    }
    EXPECT_EQ(messages.Count("Invalid LaneMapping"), 4U);
    EXPECT_FALSE(messages.Contain("LaneIndex6 <-->"));
}

TEST_P(ClassRequests, APeripheralLinkGetsOneIdForAllWhoNameIt)
{
    const Messages messages(machine);
    ASSERT_OK(NameLanes({"mipi-sdw-peripheral-link-A", "mipi-sdw-peripheral-link-BCDEFG", "H"}));
    EXPECT_TRUE(messages.Contain("Peripheral Link A=17"));
    EXPECT_TRUE(messages.Contain("Peripheral Link BCDEFG=18"));

    // The link's name ends at the blank, so this is link A again. It was made known by the other
    // peripheral, and must be found instead of getting a new id.
    std::strcpy(neighbour.capabilities.LaneMapping[3], "mipi-sdw-peripheral-link-A B");
    ASSERT_OK(neighbour.Driver().SetCapabilities(neighbour.capabilities));
    EXPECT_TRUE(messages.Contain("Peripheral Link A already exists"));
}

TEST_P(ClassRequests, ALaneThatFailsIsNotHiddenByTheNext)
{
    const Messages messages(machine);
    machine.system.PoolFault().Arm(2); // the first is the record's copy
    // Link A's allocation fails and link B's succeeds, so the request must keep the earlier error.
    // B is still worked through, and gets the 17 that A would have had.
    EXPECT_STATUS(NameLanes({"mipi-sdw-peripheral-link-A", "mipi-sdw-peripheral-link-B"}),
                  STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(messages.Contain("Peripheral Link B=17"));
}

TEST_P(ClassRequests, AStreamIsRefusedALaneListOutOfRange)
{
    KELT_DATAPORTN_CAPABILITIES port = codec.PortCapabilities(kSinkPort);
    // Lanes run from 0 to 7, so the second entry is one too high. The driver takes the record as
    // it is and judges the list only when a stream is allocated.
    port.LaneListCount = 2;
    port.LaneList[1] = 8;
    ASSERT_OK(Driver().SetPortCapabilities(port));
    EXPECT_STATUS(Playback(codec).Allocate(), STATUS_INVALID_PARAMETER);

    // A short record does not replace it.
    ASSERT_OK(Driver().SetPortCapabilities(KELT_DATAPORT_CAPABILITIES{.DataPortNumber = kSinkPort}));
    EXPECT_STATUS(Playback(codec).Allocate(), STATUS_INVALID_PARAMETER);

    // Now the count is wrong, one more than the 8 entries of the list. The entry is put right so
    // that it cannot be what fails.
    port.LaneListCount = 9;
    port.LaneList[1] = 0;
    ASSERT_OK(Driver().SetPortCapabilities(port));
    EXPECT_STATUS(Playback(codec).Allocate(), STATUS_BUFFER_TOO_SMALL);
}

// Callbacks

TEST_P(ClassRequests, AnAlertReachesTheCallbackWhichCanSendRequests)
{
    uint8_t seen = 0;
    codec.Hardware().Poke(0x2000, 0x77);
    // The callback waits for its own requests, so it must not be called with anything held that
    // they need. Clearing the interrupts here is what ends the alert, and so keeps the calls at
    // one.
    Driver().SetInterruptHandler([&](const KELT_PERIPHERAL_INTERRUPTS& interrupts) {
        EXPECT_OK(Driver().ReadRegister(0x2000, seen));
        EXPECT_OK(Driver().ClearInterrupts(interrupts));
    });
    Alert();

    ASSERT_EQ(Driver().Interrupts().size(), 1U);
    EXPECT_EQ(Driver().Interrupts()[0].ScpInterrupts, 0x04U);
    EXPECT_EQ(seen, 0x77);
    EXPECT_FALSE(codec.Hardware().IsAlerting());
    EXPECT_THAT(neighbour.Driver().Interrupts(), IsEmpty());
}

TEST_P(ClassRequests, ACallbackCanUnregisterItself)
{
    Driver().SetInterruptHandler([&](const auto&) {
        // The request comes from inside the callback it unregisters. Waiting here for that
        // callback to finish, as a removal does, would never end.
        EXPECT_OK(Send(IOCTL_SOUNDWIRE_UNREGISTER_INTERRUPT_CALLBACK, RecordOf(24, {{0, 24}})).status);
    });
    Alert();

    // It would have been called for as long as the alert lasted.
    EXPECT_TRUE(codec.Hardware().IsAlerting());
    EXPECT_EQ(Driver().Interrupts().size(), 1U);
}

TEST_P(ClassRequests, OnlyTheControlPortsMaskCanFailTheRequest)
{
    // Ports 5 to 14 do not answer.
    EXPECT_OK(Send(IOCTL_SOUNDWIRE_MASK_INTERRUPTS, RecordOf(28, {{0, 28}, {8, 0x105}, {12, 0x03020100}})).status);
    // Only the low byte of the word 0x105 reaches the register.
    EXPECT_EQ(codec.Hardware().Peek(0x41), 0x05);
    // The ports' masks are single bytes from offset 12 on, port 0 first, so port 2 gets byte 14 of
    // the record, which is 0x02.
    EXPECT_EQ(codec.Hardware().Peek(0x201), 0x02);

    codec.Hardware().Faults().Add({.address = 0x41});
    EXPECT_STATUS(Driver().UnmaskInterrupts(), STATUS_SOUNDWIRE_COMMAND_FAILED);
}

TEST_P(ClassRequests, AttachmentIsNotifiedAsTheMaskSays)
{
    // A set bit lets its type through, and bit 0 is attachment: 0xFE leaves it out, 0x01 has
    // nothing else. The 0xC3 is handed back as the tag of each notification. The size at offset 0
    // stays zero, which this request accepts.
    const auto replug = [&](uint32_t types) {
        ASSERT_OK(Send(IOCTL_SOUNDWIRE_MASK_NOTIFICATIONS, RecordOf(12, {{4, 0xC3}, {8, types}})).status);
        Replug();
    };
    replug(0xFE);
    EXPECT_THAT(Driver().Notifications(), IsEmpty());

    replug(0x01);
    ASSERT_FALSE(Driver().Notifications().empty());
    EXPECT_EQ(Driver().Notifications()[0].Tag, 0xC3);
    EXPECT_EQ(Driver().Notifications()[0].NotificationType, 1U);
}

// Removal

class ChildRemoval : public ClassRequests {
protected:
    void QueryRemove() { EXPECT_OK(Device().Remove()); }
    void SurpriseRemove() { Device().SurpriseRemove(); }

    void ExpectNothingKept(void (ChildRemoval::*remove)())
    {
        const size_t poolBytes = PoolBytes();
        (this->*remove)();
        // The removal must free exactly the stored records: the peripheral's 308 bytes, 72 for
        // port 0 and 96 for each of four other ports, 764 in all.
        EXPECT_EQ(poolBytes - PoolBytes(), 308U + 72 + 4 * 96);

        Alert();
        Replug();
        EXPECT_THAT(Driver().Interrupts(), IsEmpty());
        EXPECT_THAT(Driver().Notifications(), IsEmpty());
        // The neighbour's write fails or hangs if the removal leaves the link they share locked or
        // stopped.
        EXPECT_OK(neighbour.Driver().WriteRegister(0x2000, 1));
    }

    void ExpectAWaitForTheCallback(void (ChildRemoval::*remove)())
    {
        bool returned = false;
        Driver().SetInterruptHandler([&](const auto&) {
            // The callback is kept busy long enough for the removal to start and have to wait for
            // it.
            host::Sleep(3ms);
            EXPECT_OK(neighbour.Driver().WriteRegister(0x2000, 1)); // needs the lock that the removal took
            returned = true;
        });
        codec.Hardware().RaiseInterrupt();
        // The removal has to meet a callback that has already been called, or there would be
        // nothing to wait for.
        ASSERT_TRUE(host::WaitUntil([&] { return !Driver().Interrupts().empty(); }, 10ms));

        (this->*remove)();
        EXPECT_TRUE(returned);
        machine.RunFor(10ms);
        // The handler never cleared the alert, so a callback that was still registered would have
        // been called again in these 10 ms.
        EXPECT_EQ(Driver().Interrupts().size(), 1U);
    }

    // The functions are protected, so a test, being a derived class, may not form
    // `&ChildRemoval::QueryRemove` itself. The pointers are made here, where that is allowed.
    static constexpr auto kQueried = &ChildRemoval::QueryRemove;
    static constexpr auto kSurprise = &ChildRemoval::SurpriseRemove;
};
ON_EVERY_BOARD(ChildRemoval);

TEST_P(ChildRemoval, DropsCapabilitiesAndCallbacks)
{
    ExpectNothingKept(kQueried);
}

TEST_P(ChildRemoval, BySurpriseDropsCapabilitiesAndCallbacks)
{
    ExpectNothingKept(kSurprise);
}

TEST_P(ChildRemoval, WaitsForACallbackUnderWay)
{
    ExpectAWaitForTheCallback(kQueried);
}

TEST_P(ChildRemoval, BySurpriseWaitsForACallbackUnderWay)
{
    ExpectAWaitForTheCallback(kSurprise);
}

TEST_P(ChildRemoval, BySurpriseLetsARequestInFlightFinish)
{
    const std::vector<uint8_t> bytes = Noise(2000);
    const host::Thread writer("writer", [&] { EXPECT_OK(Driver().WriteMemory(0x2000, bytes)); });
    ASSERT_TRUE(host::WaitUntil([&] { return machine.board.Parent().LoansOutstanding() != 0; }, 10ms));

    SurpriseRemove();
    // Nothing waits for the writer before this line, so finding every byte in place means that the
    // removal returned only after the write had moved them.
    EXPECT_EQ(codec.Hardware().Peek(0x2000, bytes.size()), bytes);
}

TEST_P(ChildRemoval, BySurpriseRefusesTheRegistrationsStillInTheQueue)
{
    int calls = 0;
    // It captures nothing and takes any further arguments, so it converts to both callback types.
    // The counter comes in through the context pointer.
    const auto count = [](void* context, auto...) -> NTSTATUS {
        ++*static_cast<int*>(context);
        return STATUS_SUCCESS;
    };
    const auto sendLate = [&](uint32_t code, auto record) {
        // The code and record are captured by value, because the thread still uses them after this
        // function has returned.
        return host::Thread("registration", [this, code, record] {
            EXPECT_STATUS(Device().DeviceControl(code, In(record)).status, STATUS_NO_SUCH_DEVICE);
        });
    };
    {
        // The neighbour's write holds up the queue, and the removal is the first to get the lock after it.
        const host::Thread writer("writer", [&] { EXPECT_OK(neighbour.Driver().WriteMemory(0x2000, Noise(20000))); });
        ASSERT_TRUE(host::WaitUntil([&] { return machine.board.Parent().LoansOutstanding() != 0; }, 10ms));
        const host::Thread interrupts =
            sendLate(IOCTL_SOUNDWIRE_REGISTER_INTERRUPT_CALLBACK,
                     KELT_CALLBACK_REGISTRATION<KELT_INTERRUPT_CALLBACK>{24, &calls, count});
        const host::Thread notifications =
            sendLate(IOCTL_SOUNDWIRE_REGISTER_NOTIFICATION_CALLBACK,
                     KELT_CALLBACK_REGISTRATION<KELT_NOTIFICATION_CALLBACK>{24, &calls, count});
        // Time for both registrations to join the queue behind the write. The removal must come
        // after they were sent and before they are served.
        host::Sleep(1ms);
        SurpriseRemove();
    }
    Alert();
    Replug();
    EXPECT_EQ(calls, 0);
}

} // namespace
