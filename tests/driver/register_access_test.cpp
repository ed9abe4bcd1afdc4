// A class driver reads and writes its peripheral: lists, controls and ranges, one by one and through the rings.
#include <algorithm>

#include "fixture.h"
#include "messages.h"

using board::Answer;
using board::LoanFault;
using board::Opcode;
using testing::Each;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Field;
using testing::IsEmpty;
using testing::Pair;

namespace {

using Entries = std::vector<KELT_REGISTER_ENTRY>;

// Addresses below 0x8000 are reached with one command a byte. From 0x8000 up, the page registers
// at 0x48 and 0x49 have to be written first.
constexpr uint32_t kUnpaged = 0x2000;
constexpr uint32_t kPaged = 0x40010000;

// Keyed by the entry's index and kept in order, so a test can name the few entries that it expects
// to fail and thereby also require that the others succeeded. An empty map means that the whole
// list went through.
std::map<size_t, NTSTATUS> FailuresIn(const Entries& entries)
{
    std::map<size_t, NTSTATUS> failures;
    for (size_t index = 0; index < entries.size(); ++index) {
        if (entries[index].Status != STATUS_SUCCESS) {
            failures[index] = entries[index].Status;
        }
    }
    return failures;
}

// Neither link does bulk transfers, and only the second has its rings on.
class RegisterAccess : public EveryBoard {
protected:
    // The logs are cleared last, because the tests compare exact numbers of commands and nothing
    // from the boot may be among them.
    void SetUp() override
    {
        machine.LinkKey(0).Set("BRAEnable", 0);
        machine.LinkKey(1).Set("BRAEnable", 0).Set("RegCommandPriority", 1);
        ASSERT_OK(BootAndHold());
        ASSERT_OK(single.StartStatus());
        ASSERT_OK(ringed.StartStatus());
        Link(0).ClearLogs();
        Link(1).ClearLogs();
    }

    // Holds after each test here, also after those that stall a ring, refuse its reset or spoil
    // its loan: whichever way a transfer ends, the rings must be stopped and the memory lent for
    // them given back.
    void TearDown() override
    {
        EXPECT_FALSE(Link(1).AreRingsRunning());
        EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
    }

    // Also empties the link's log.
    size_t TakeRingCommands(unsigned link = 1)
    {
        // Counted before the log is cleared. The clearing lets the next pass of a loop start from
        // nothing, so a test that needs the log for something else must look at it before it calls
        // this.
        const size_t count = std::ranges::count_if(Link(link).Commands(), &board::Command::fromRing);
        Link(link).ClearLogs();
        return count;
    }

    // Both are added as the fixture is constructed, after the machine in its base class and before
    // SetUp boots it, so they are already there at the boot.
    Codec& single = machine.AddCodec(0);
    Codec& ringed = machine.AddCodec(1);
};
ON_EVERY_BOARD(RegisterAccess);

// The ring has 256 entries, and a paged byte takes three.
constexpr struct {
    const char* what;
    uint32_t address;
    size_t bytes;
    // In one direction, so a write and its read back take twice as many. For example, of 128 bytes
    // from 0x7FC0, 64 lie below 0x8000 and take one command each, and 64 lie above and take three:
    // 64 + 192 = 256.
    size_t commands;
} kSpans[] = {
    {"the shortest that takes the rings", kUnpaged, 51, 51},
    {"the same, paged", kPaged, 51, 153},
    {"a whole ring", kUnpaged, 256, 256},
    {"several laps", kUnpaged, 1000, 1000},
    {"into the paged addresses", 0x7FC0, 128, 256},
    {"across a page boundary, in several laps", kPaged - 150, 300, 900},
};

TEST_P(RegisterAccess, AListGivesTheSameBytesEitherWay)
{
    for (const auto& span : kSpans) {
        for (Codec* codec : {&single, &ringed}) {
            // The plus promotes the link's number to an int at least, so that it is printed as a
            // number even if it is held in a byte.
            SCOPED_TRACE(testing::Message() << span.what << " on link " << +codec->Link());
            const std::vector<uint8_t> bytes = Noise(span.bytes, span.commands);

            Entries writes = ListOf(span.address, bytes);
            ASSERT_OK(codec->Driver().WriteRegisters(writes));
            EXPECT_THAT(FailuresIn(writes), IsEmpty());
            // The peripheral's own memory is compared before anything is read through the driver.
            // Otherwise a write and a read that went wrong in the same way would hide each other.
            EXPECT_EQ(codec->Hardware().Peek(span.address, span.bytes), bytes);

            Entries reads = ListOf(span.address, span.bytes);
            ASSERT_OK(codec->Driver().ReadRegisters(reads));
            EXPECT_THAT(FailuresIn(reads), IsEmpty());
            EXPECT_EQ(ValuesOf(reads), bytes);

            // The full count has to come first, because TakeRingCommands empties the log. Together
            // the two lines show that a list goes entirely through the rings on the second link
            // and not at all on the first.
            EXPECT_EQ(Link(codec->Link()).Commands().size(), 2 * span.commands);
            EXPECT_EQ(TakeRingCommands(codec->Link()), codec == &ringed ? 2 * span.commands : 0);
        }
    }
}

TEST_P(RegisterAccess, ARangeGivesTheSameBytesEitherWay)
{
    for (const auto& span : kSpans) {
        for (Codec* codec : {&single, &ringed}) {
            SCOPED_TRACE(testing::Message() << span.what << " on link " << +codec->Link());
            const std::vector<uint8_t> bytes = Noise(span.bytes, span.commands);

            ASSERT_OK(codec->Driver().WriteMemory(span.address, bytes));
            EXPECT_EQ(codec->Hardware().Peek(span.address, span.bytes), bytes);

            std::vector<uint8_t> read(span.bytes);
            ASSERT_OK(codec->Driver().ReadMemory(span.address, read));
            EXPECT_EQ(read, bytes);
            EXPECT_EQ(TakeRingCommands(codec->Link()), codec == &ringed ? 2 * span.commands : 0);
        }
    }
}

TEST_P(RegisterAccess, FiftyCommandsAndTheSecondFormKeepOffTheRings)
{
    // One command short of the rings, which are taken from 51 on.
    Entries fifty = ListOf(kUnpaged, 50);
    Entries many = ListOf(kUnpaged, Noise(100));
    EXPECT_OK(ringed.Driver().ReadRegisters(fifty));
    EXPECT_OK(ringed.Driver().WriteMemory(kUnpaged, Noise(50)));
    // The list is long enough for the rings, but the form with a commit ID keeps off them, even
    // when that ID is 0. It goes last because it writes over the 50 bytes before it, and the
    // peripheral is then compared with all 100.
    EXPECT_OK(ringed.Driver().WriteRegisters(many, 0));

    EXPECT_EQ(ringed.Hardware().Peek(kUnpaged, 100), Noise(100));
    EXPECT_EQ(TakeRingCommands(), 0U);
}

TEST_P(RegisterAccess, TheRingsKeepTheBusBusy)
{
    const uint64_t start = Link(1).Frames();
    ASSERT_OK(ringed.Driver().WriteMemory(kUnpaged, Noise(4096)));
    // A frame carries one command at most, so 4096 unpaged bytes need 4096 frames. The limit works
    // out at 4551, which leaves room for 455 idle frames: at least nine frames in ten must carry a
    // command.
    EXPECT_LE(Link(1).Frames() - start, 4096 * 100 / 90);
}

TEST_P(RegisterAccess, ALateConsumerIsNotLapped)
{
    // The response work item says this as it begins. It is held up for the length of three laps.
    int delays = 0;
    sim::ConsumeMessages(machine.system.Tracing(), [&](const std::string& text) {
        if (text.find("RIRB processing:") != std::string::npos) {
            ++delays;
            host::Sleep(16ms);
        }
    });
    // 300 paged bytes make 900 commands, about three and a half laps of the 256 entries. So the
    // sender has enough left to lap the consumer during the delay, unless it waits for it.
    ringed.Hardware().Poke(kPaged, Noise(300));
    std::vector<uint8_t> read(300);
    EXPECT_OK(ringed.Driver().ReadMemory(kPaged, read));
    EXPECT_EQ(read, Noise(300));
    // One work item serves the whole batch. This also shows that the delay took place at all: if
    // the message were worded differently, nothing would be held up and the bytes would still
    // match.
    EXPECT_EQ(delays, 1);
    // The consumer refers to a local variable, so it must be gone before the test returns. The
    // checks above are not fatal, so this line is reached even when they fail.
    machine.system.Tracing().DisableConsumer();
}

TEST_P(RegisterAccess, ABatchThatIsStillBeingAnsweredIsNotCutOff)
{
    // The caller allows 20 ms a command and the consumer 25 ms; here each response takes 30.
    sim::ConsumeMessages(machine.system.Tracing(), [](const std::string& text) {
        if (text.find("RespCount:") != std::string::npos) {
            host::Sleep(30ms);
        }
    });
    ringed.Hardware().Poke(kUnpaged, Noise(51));
    std::vector<uint8_t> read(51);
    const host::Duration start = host::Now();
    EXPECT_OK(ringed.Driver().ReadMemory(kUnpaged, read));
    // The 51 responses take at least 1530 ms, well over the 1020 ms that 20 ms a command would add
    // up to. So the wait must go on for as long as answers arrive. It also proves that each
    // response really was held up.
    EXPECT_GT(host::Now() - start, 51 * 30ms);
    EXPECT_EQ(read, Noise(51));
    machine.system.Tracing().DisableConsumer();
}

TEST_P(RegisterAccess, ARefusedCommandShowsInItsOwnEntry)
{
    for (const uint32_t base : {kUnpaged, kPaged}) {
        for (Codec* codec : {&single, &ringed}) {
            SCOPED_TRACE(testing::Message() << std::hex << base << " on link " << +codec->Link());
            board::CommandFaults& faults = codec->Hardware().Faults();
            // Without a condition on when, a fault stays, so it strikes the write and then the
            // read of the same address. With 100 entries the second link takes its rings.
            faults.Add({.answer = Answer::Failed, .address = base + 7});
            faults.Add({.answer = Answer::Ignored, .address = base + 40});
            faults.Add({.answer = Answer::Aborted, .address = base + 99});

            // The rings do not tell the three apart.
            const auto told = [&](NTSTATUS status) { return codec == &ringed ? STATUS_UNSUCCESSFUL : status; };
            const auto theThree = ElementsAre(Pair(7, told(STATUS_SOUNDWIRE_COMMAND_FAILED)),
                                              Pair(40, told(STATUS_SOUNDWIRE_COMMAND_IGNORED)),
                                              Pair(99, told(STATUS_SOUNDWIRE_COMMAND_ABORTED)));
            std::vector<uint8_t> bytes = Noise(100);
            Entries writes = ListOf(base, bytes);
            Entries reads = ListOf(base, 100);
            // The call itself succeeds. A refusal is told only in the status of its entry, so a
            // caller has to look at each one.
            EXPECT_OK(codec->Driver().WriteRegisters(writes));
            EXPECT_OK(codec->Driver().ReadRegisters(reads));
            EXPECT_THAT(FailuresIn(writes), theThree);
            EXPECT_THAT(FailuresIn(reads), theThree);

            // A refused entry reads as 0, while its neighbours keep their bytes.
            bytes[7] = bytes[40] = bytes[99] = 0;
            EXPECT_EQ(ValuesOf(reads), bytes);
        }
    }
}

TEST_P(RegisterAccess, ARangeIsFinishedAndFailsWithItsFirstRefusedByte)
{
    for (Codec* codec : {&single, &ringed}) {
        // Byte 3 is aborted and byte 9 fails, and the range reports the abort, which came first.
        // Only the link without rings can show that order, since the rings give one status for
        // both.
        const NTSTATUS expected = codec == &ringed ? STATUS_UNSUCCESSFUL : STATUS_SOUNDWIRE_COMMAND_ABORTED;
        codec->Hardware().Faults().Add({.answer = Answer::Aborted, .address = kUnpaged + 3});
        codec->Hardware().Faults().Add({.answer = Answer::Failed, .address = kUnpaged + 9});

        std::vector<uint8_t> bytes = Noise(60);
        std::vector<uint8_t> read(60);
        EXPECT_STATUS(codec->Driver().WriteMemory(kUnpaged, bytes), expected);
        EXPECT_STATUS(codec->Driver().ReadMemory(kUnpaged, read), expected);
        // The bytes after the refused ones still arrive, up to the last of the 60, so a range is
        // not given up at its first refusal.
        bytes[3] = bytes[9] = 0;
        EXPECT_EQ(read, bytes);
    }
}

TEST_P(RegisterAccess, ARingThatStopsAnsweringTimesOutFromThereOn)
{
    ringed.Hardware().Poke(kUnpaged, Noise(51));
    // Entries 0 to 47 are answered and 48 to 50 are not. The list as a whole gives STATUS_TIMEOUT,
    // its unanswered entries STATUS_IO_TIMEOUT, and those already answered keep their values.
    Link(1).StallRingAfter(48);
    Entries reads = ListOf(kUnpaged, 51);
    EXPECT_STATUS(ringed.Driver().ReadRegisters(reads), STATUS_TIMEOUT);

    EXPECT_THAT(FailuresIn(reads),
                ElementsAre(Pair(48, STATUS_IO_TIMEOUT), Pair(49, STATUS_IO_TIMEOUT), Pair(50, STATUS_IO_TIMEOUT)));
    EXPECT_THAT(ValuesOf({reads.begin(), reads.begin() + 48}), ElementsAreArray(Noise(48)));
    EXPECT_FALSE(Link(1).AreRingsRunning());

    // The time-out must leave nothing behind: once the ring answers again, the same list with its
    // old failures is read in full.
    Link(1).StallRingAfter(board::kForever);
    EXPECT_OK(ringed.Driver().ReadRegisters(reads));
    EXPECT_EQ(ValuesOf(reads), Noise(51));
}

TEST_P(RegisterAccess, ARangeThatIsCutShortIsADataError)
{
    std::vector<uint8_t> bytes = Noise(51);
    // Only the last of the 51 bytes goes unanswered, and that is enough to fail the range. Unlike
    // a list, a range has no entries in which to show how far it got.
    Link(1).StallRingAfter(50);
    EXPECT_STATUS(ringed.Driver().WriteMemory(kUnpaged, bytes), STATUS_DATA_ERROR);
    Link(1).StallRingAfter(50);
    EXPECT_STATUS(ringed.Driver().ReadMemory(kUnpaged, bytes), STATUS_DATA_ERROR);
}

TEST_P(RegisterAccess, ARingThatWillNotResetSendsNothing)
{
    for (const board::Stuck part : {board::Stuck::CommandRingReset, board::Stuck::ResponseRingReset}) {
        Link(1).SetStuck(part);
        EXPECT_STATUS(ringed.Driver().WriteMemory(kUnpaged, Noise(51)), STATUS_UNSUCCESSFUL);
        // The transfer is not sent one by one instead: a ring that cannot be reset means that
        // nothing reaches the bus.
        EXPECT_THAT(Link(1).Commands(), IsEmpty());
        // Released before the next pass, so that each ring is tried as the only one that is stuck,
        // and the transfer after the loop can show that the rings work again.
        Link(1).SetStuck(part, false);
    }
    EXPECT_OK(ringed.Driver().WriteMemory(kUnpaged, Noise(51)));
}

TEST_P(RegisterAccess, AListMayNameThePageRegistersItself)
{
    ringed.Hardware().Poke(kPaged, Noise(60));
    Entries reads = ListOf(kPaged, 60);
    reads[10].Address = 0x48;
    reads[11].Address = 0x49;
    ASSERT_OK(ringed.Driver().ReadRegisters(reads));

    // Registers 0x48 and 0x49 need no page themselves, so they give what the entry before them
    // set. 0x40010000 shifted right by 15 is 0x8002: the low byte, 0x02, is in 0x48 and the high
    // byte, 0x80, in 0x49.
    std::vector<uint8_t> expected = Noise(60);
    expected[10] = 0x02;
    expected[11] = 0x80;
    EXPECT_THAT(FailuresIn(reads), IsEmpty());
    EXPECT_EQ(ValuesOf(reads), expected);
}

TEST_P(RegisterAccess, ARefusedPageWriteInTheRingFailsItsEntry)
{
    board::CommandFaults& faults = ringed.Hardware().Faults();
    // Each paged entry writes 0x48 and 0x49 once, so the sixth write belongs to the entry with
    // index 5, and the 21st to index 20.
    faults.Add({.answer = Answer::Failed, .address = 0x48, .when = board::OnlyNth(6)});
    faults.Add({.answer = Answer::Aborted, .address = 0x49, .when = board::OnlyNth(21)});
    // This one strikes the entry with index 30, which is expected to succeed all the same: an
    // ignored page write does not fail its entry, whereas a failed or aborted one does.
    faults.Add({.answer = Answer::Ignored, .address = 0x48, .when = board::OnlyNth(31)});

    Entries reads = ListOf(kPaged, 60);
    ASSERT_OK(ringed.Driver().ReadRegisters(reads));
    EXPECT_THAT(FailuresIn(reads), ElementsAre(Pair(5, STATUS_UNSUCCESSFUL), Pair(20, STATUS_UNSUCCESSFUL)));
}

TEST_P(RegisterAccess, TheRingsPageUnlessTheCapabilitiesDenyIt)
{
    // Unpaged, the noise lands in the peripheral's port 0, live bank and all.
    machine.board.TolerateLiveTransportWrites();
    ringed.capabilities.PagingSupported = 0;
    ASSERT_OK(ringed.Driver().SetCapabilities(ringed.capabilities));
    ASSERT_OK(ringed.Driver().WriteMemory(0x8000, Noise(60)));
    // One command a byte although the address is 0x8000, where paging would have made it 180.
    EXPECT_EQ(TakeRingCommands(), 60U);

    // Neither 0 nor 1, yet it must count as support for paging.
    ringed.capabilities.PagingSupported = 2;
    ASSERT_OK(ringed.Driver().SetCapabilities(ringed.capabilities));
    ASSERT_OK(ringed.Driver().WriteMemory(kPaged, Noise(60)));
    EXPECT_EQ(ringed.Hardware().Peek(kPaged, 60), Noise(60));

    // This drops the capabilities.
    const KELT_CALLBACK_REGISTRATION<KELT_NOTIFICATION_CALLBACK> none{24};
    ASSERT_OK(
        ringed.Driver().Device().DeviceControl(IOCTL_SOUNDWIRE_UNREGISTER_NOTIFICATION_CALLBACK, In(none)).status);
    // With no capabilities known, the rings page. The address lies in another page than the last
    // write, 0xA000 instead of 0x8002, so a page left over from before could not make this pass.
    ASSERT_OK(ringed.Driver().WriteMemory(0x50000000, Noise(60)));
    EXPECT_EQ(ringed.Hardware().Peek(0x50000000, 60), Noise(60));
}

TEST_P(RegisterAccess, ARingInAnUnfitLoanIsNotUsed)
{
    const std::pair<LoanFault, NTSTATUS> cases[] = {
        {LoanFault::Refuse, STATUS_UNSUCCESSFUL},
        {LoanFault::Misalign, STATUS_UNSUCCESSFUL},
        {LoanFault::Short, STATUS_INSUFFICIENT_RESOURCES},
        {LoanFault::NoVirtualAddress, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const auto& [fault, status] : cases) {
        for (const uint64_t ring : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(fault) << " on ring " << ring);
            // The two rings are the first and the second loan of a transfer. When the second is
            // unfit the first has already been granted, and TearDown checks that it too is given
            // back.
            machine.board.Parent().FailLoans(fault, board::OnlyNth(ring));
            Entries writes = ListOf(kUnpaged, 51);
            EXPECT_STATUS(ringed.Driver().WriteRegisters(writes), status);
        }
    }
    EXPECT_THAT(Link(1).Commands(), IsEmpty());
}

// Controls

constexpr KELT_AUDIO_CONTROL_ADDRESS kControl{
    .Function = 3, .Entity = 0x45, .Control = 0x21, .Channel = 0x0A, .Next = 1};
// The address has bit 30 set, and the fields are spread below it: function 3 from bit 22, entity
// 0x45 as 0x200000 and 0x280, control 0x21 as 0x100000 and 0x8, channel 0x0A as 0x8000 and 0x2,
// and Next as 0x4000. Together they make 0x40F0C28A.
constexpr uint32_t kControlAddress = 0x40F0C28A;

TEST_P(RegisterAccess, ControlsOfEverySizeReadBack)
{
    for (unsigned bytes = 1; bytes <= 8; ++bytes) {
        SCOPED_TRACE(bytes);
        // Keeps the lowest bytes: for three, the mask is shifted by 40 and leaves 0x332211. The
        // loop cannot start at 0, for which the shift would be by 64 and undefined.
        const uint64_t expected = 0x8877665544332211 & (UINT64_MAX >> (64 - 8 * bytes));
        single.Hardware().SetControl({kControlAddress, bytes}, 0);
        Link().ClearLogs();

        ASSERT_OK(single.Driver().WriteControl(kControl, bytes, 0x8877665544332211));
        EXPECT_EQ(single.Hardware().ControlValue(kControlAddress), expected);
        EXPECT_EQ(Link().Commands().size(), 3 * bytes);

        // Starts with all bits set, so the driver must also clear the bytes above the control's
        // size. A control of one byte has to give 0x11 and nothing above it.
        uint64_t value = UINT64_MAX;
        ASSERT_OK(single.Driver().ReadControl(kControl, bytes, value));
        EXPECT_EQ(value, expected);
    }
}

TEST_P(RegisterAccess, AControlIsTriedFiveTimes)
{
    board::CommandFaults& faults = single.Hardware().Faults();
    single.Hardware().SetControl({kControlAddress, 2}, 0);
    // Four refusals leave the fifth try to succeed. The five further down use up every try of the
    // first control, and the second control then gets through with tries of its own.
    faults.Add({.opcode = Opcode::Write, .address = kControlAddress, .when = board::Next(4)});
    EXPECT_OK(single.Driver().WriteControl(kControl, 2, 0x1234, 0));
    EXPECT_EQ(single.Hardware().ControlValue(kControlAddress), 0x1234U);

    // With bit 13 added, this is the address at which one of the control's two bytes is read.
    faults.Add({.opcode = Opcode::Read, .address = kControlAddress + 0x2000, .when = board::Next(5)});
    KELT_AUDIO_CONTROL controls[] = {{kControl, 2, 0xEEEE}, {kControl, 2, 0xEEEE}};
    EXPECT_OK(single.Driver().ReadControls(controls));
    EXPECT_STATUS(controls[0].Status, STATUS_SOUNDWIRE_COMMAND_FAILED);
    // A control that fails keeps the caller's value, with no half of it replaced.
    EXPECT_EQ(controls[0].Value, 0xEEEEU);
    EXPECT_OK(controls[1].Status);
    EXPECT_EQ(controls[1].Value, 0x1234U);
}

// The large values would be in range if they were cut to a byte.
TEST_P(RegisterAccess, AHostileEntryFailsAloneAndSendsNothing)
{
    // Eight bytes is the most that a control can have. A size of 0 is not refused: the entry
    // succeeds and, like the others, sends nothing.
    KELT_AUDIO_CONTROL controls[] = {{kControl, 9}, {kControl, 0x101}, {kControl, UINT32_MAX}, {kControl, 0}};
    const auto status = [](NTSTATUS expected) { return Field(&KELT_AUDIO_CONTROL::Status, expected); };
    const auto refused = status(STATUS_INVALID_PARAMETER);

    EXPECT_OK(single.Driver().ReadControls(controls));
    EXPECT_THAT(controls, ElementsAre(refused, refused, refused, status(STATUS_SUCCESS)));
    EXPECT_OK(single.Driver().WriteControls(controls));
    EXPECT_THAT(controls, ElementsAre(refused, refused, refused, status(STATUS_SUCCESS)));

    // The first is just out of range, and 0x100 would turn into the valid ID 0 if it were cut to a
    // byte. The calls succeed here too, and each entry carries the refusal.
    for (const uint32_t commitId : {8U, 0x100U, UINT32_MAX}) {
        KELT_AUDIO_CONTROL control[] = {{kControl, 1}};
        Entries writes = ListOf(kUnpaged, 2);
        EXPECT_OK(single.Driver().WriteControls(control, commitId));
        EXPECT_OK(single.Driver().WriteRegisters(writes, commitId));
        EXPECT_THAT(control, Each(refused));
        EXPECT_THAT(writes, Each(Field(&KELT_REGISTER_ENTRY::Status, STATUS_INVALID_PARAMETER)));
    }
    EXPECT_THAT(Link().Commands(), IsEmpty());
}

// The bulk port

TEST_P(EveryBoard, ARangeOfElevenBytesTakesTheBulkPortWhereItIsDeclared)
{
    // This test and the next do without RegisterAccess, whose SetUp sets BRAEnable to 0 on both
    // links and so rules out bulk transfers.
    Codec& codec = machine.AddCodec(0);
    // The rings are on as well, so the 100 paged bytes, which are 300 commands, show that the bulk
    // port is preferred to them.
    machine.LinkKey(0).Set("RegCommandPriority", 1);
    ASSERT_OK(BootAndHold());

    ASSERT_OK(codec.Driver().WriteMemory(kPaged, Noise(10)));
    EXPECT_THAT(Link().BulkTransfers(), IsEmpty());
    ASSERT_OK(codec.Driver().WriteMemory(kPaged, Noise(11)));
    ASSERT_OK(codec.Driver().WriteMemory(kPaged, Noise(100)));
    EXPECT_EQ(Link().BulkTransfers().size(), 2U);

    // Without the declaration the same range goes by commands: the count of bulk transfers stays
    // at 2, and the read still finds what the bulk port wrote.
    codec.capabilities.DataPort0Supported = 0;
    ASSERT_OK(codec.Driver().SetCapabilities(codec.capabilities));
    std::vector<uint8_t> read(100);
    ASSERT_OK(codec.Driver().ReadMemory(kPaged, read));
    EXPECT_EQ(read, Noise(100));
    EXPECT_EQ(Link().BulkTransfers().size(), 2U);
}

TEST_P(EveryBoard, ABulkReadThatFailsLeavesTheCallersBytes)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    // The buffer is filled before the reads and the peripheral is not given the same bytes, so
    // anything copied out of a failed transfer would show.
    std::vector<uint8_t> bytes = Noise(100);

    // The loan fails before anything is sent, and the CRC error further down strikes a transfer
    // that has begun. Both must leave the buffer alone.
    machine.board.Parent().FailLoans(LoanFault::Short, board::Next(1));
    EXPECT_STATUS(codec.Driver().ReadMemory(kPaged, bytes), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_THAT(Link().BulkTransfers(), IsEmpty());

    Link().FailBulk(board::BulkError::Crc);
    EXPECT_FALSE(NT_SUCCESS(codec.Driver().ReadMemory(kPaged, bytes)));
    EXPECT_EQ(bytes, Noise(100));
    // Checked here because EveryBoard, unlike RegisterAccess, is not seen to do it when the test
    // ends.
    EXPECT_EQ(machine.board.Parent().LoansOutstanding(), 0U);
}

} // namespace
