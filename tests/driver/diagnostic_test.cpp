// A user-mode tool on a file handle: what it is shown, what it can reach, and what it is refused.
#include <cstring>

#include "callers/diagnostic_tool.h"
#include "fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Entries = std::vector<KELT_REGISTER_ENTRY>;
using testing::ElementsAre;

constexpr uint32_t kVersion = 0x80612002;
constexpr uint32_t kControllers = 0x80613C0A;
constexpr uint32_t kSnapshot = 0x80613C0E;
constexpr uint32_t kRead = 0x80613C16;
constexpr uint32_t kWrite = 0x80613C1A;
constexpr uint32_t kBulkRead = 0x80613C1E;
constexpr uint32_t kBulkWrite = 0x80613C22;

constexpr uint8_t kFill = 0xEE;
constexpr callers::DiagnosticTool::Peripheral kFirst{.link = 0, .device = 1};

// A record built by hand: so many bytes of the fill, beginning with these words.
Bytes Raw(size_t bytes, const std::vector<uint32_t>& words = {})
{
    Bytes record(bytes, kFill);
    std::copy_n(reinterpret_cast<const uint8_t*>(words.data()), std::min(bytes, 4 * words.size()), record.begin());
    return record;
}

// The word that follows a record's size.
constexpr uint32_t Target(uint32_t link = 0, uint32_t device = 1, uint32_t version = 1)
{
    return version | link << 8 | device << 16;
}

template <typename T>
void Put(Bytes& record, size_t offset, const T& value)
{
    std::memcpy(&record.at(offset), &value, sizeof(value));
}

// A list from here has addresses on both sides of a page boundary.
constexpr uint32_t kBeforeAPageEnd = 0x1000'7FFE;

std::vector<bool> Succeeded(const Entries& entries)
{
    std::vector<bool> succeeded;
    for (const KELT_REGISTER_ENTRY& entry : entries) {
        succeeded.push_back(NT_SUCCESS(entry.Status));
    }
    return succeeded;
}

class Diagnostic : public EveryBoard {
protected:
    void Open()
    {
        ASSERT_OK(BootAndHold());
        ASSERT_OK(tool.Open(machine.controller));
    }

    void UseRings(bool on)
    {
        machine.LinkKey(0).Set("RegCommandPriority", on);
        ASSERT_OK(machine.controller.Restart());
        host::Settle();
        Link().ClearLogs();
    }

    host::Completion Send(uint32_t code, const Bytes& input, Bytes& output)
    {
        return tool.Send(code, {input.data(), input.size()}, {output.data(), output.size()});
    }

    Codec& codec = machine.AddCodec(0);
    callers::DiagnosticTool tool;
};
ON_EVERY_BOARD(Diagnostic);

TEST_P(Diagnostic, ReportsTheVersionAndTheController)
{
    const bool isOak = GetParam() == Generation::Oak;
    machine.EnableLink(machine.board.LinkCount() - 1);
    machine.Synchronise(0x109, 0);
    Open();

    Bytes output = Raw(8);
    const host::Completion version = Send(kVersion, Raw(4, {2}), output);
    EXPECT_OK(version.status);
    EXPECT_EQ(version.information, 8U);
    EXPECT_EQ(output, Raw(8, {1}));

    // The right size makes up for a wrong version.
    output = Raw(16, {16});
    const host::Completion controllers = Send(kControllers, {}, output);
    EXPECT_OK(controllers.status);
    EXPECT_EQ(controllers.information, 16U);
    EXPECT_EQ(output, Raw(16, {16, 0xEEEEEE01, *machine.board.Configuration().revision,
                               isOak ? 0x09'01'09'04U : 0x09'00'03'02U}));

    output = Raw(16, {8, 1});
    EXPECT_STATUS(Send(kControllers, {}, output).status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(output, Raw(16, {16, 1}));
}

TEST_P(Diagnostic, TheSnapshotHoldsWhatWasDeclaredByteForByte)
{
    codec.declares = false;
    machine.LinkKey(0).Set("MultiLaneEn", 0);
    Open();

    auto capabilities = Raw(308, {308});
    std::fill(capabilities.begin() + 44, capabilities.begin() + 292, 0);
    const Bytes port0 = Raw(72, {72, 1, 0});
    const Bytes port14 = Raw(96, {96, 1, 14});
    host::Child& child = codec.Driver().Device();
    ASSERT_OK(child.DeviceControl(0x61006F, {capabilities.data(), 308}).status);
    ASSERT_OK(child.DeviceControl(0x610073, {port0.data(), 72}).status);
    ASSERT_OK(child.DeviceControl(0x610073, {port14.data(), 96}).status);
    ASSERT_OK(codec.Driver().SetPortCapabilities(KELT_DATAPORT_CAPABILITIES{
        .DataPortNumber = 2, .DataPortType = DataPortType_Full, .Direction = DataPortDirection_Sink}));

    // Whatever is not named here must keep the caller's fill.
    Bytes expected = Raw(30100, {30048,  0xEEEEFF01, 1,  0xEEEEEEEE, 0xEEEEEEEE, 0,          0xEEEE0001, 12'000'000,
                                 48'000, 50,         10, 0xEEEEEE00, 0,          0xEEEEEE01, 2,          0xEEEEEE00,
                                 1,      1,          50, 10,         12'000'000, 0,          1});
    for (size_t number = 0; number < 12; ++number) {
        Put<uint32_t>(expected, 96 + 2496 * number + 16, number == 1);
    }
    const size_t entry = 96 + 2496;
    Put(expected, entry, std::array<uint32_t, 6>{2496, 1, 0x5C100101, 0x300A, 1, 1});
    std::copy(capabilities.begin(), capabilities.end(), &expected[entry + 28]);
    const std::map<size_t, Bytes> ports = {{0, port0}, {2, {}}, {14, port14}};
    for (size_t port = 0; port < 15; ++port) {
        uint8_t* const at = &expected[entry + 336 + 144 * port];
        *at = ports.contains(port);
        if (*at != 0) {
            std::fill_n(at + 8, 136, 0);
            std::copy(ports.at(port).begin(), ports.at(port).end(), at + 8);
        }
    }

    Bytes output = Raw(30100, {8});
    const host::Completion completion = Send(kSnapshot, Raw(30048, {30048, Target()}), output);
    EXPECT_OK(completion.status);
    EXPECT_EQ(completion.information, 30048U);
    EXPECT_EQ(std::mismatch(output.begin(), output.end(), expected.begin()).first - output.begin(), 30100);

    // A port's record that does not fit fails the snapshot, and only the header is written.
    const Bytes longPort = Raw(100, {100, 1, 3});
    ASSERT_OK(child.DeviceControl(0x610073, {longPort.data(), 100}).status);
    output = Raw(30048, {8});
    EXPECT_STATUS(Send(kSnapshot, Raw(30048, {30048, Target()}), output).status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(output == Raw(30048, {30048, 0xEEEEFF01}));
}

TEST_F(Oak, EachLinksSnapshotShowsItsOwnRoleBusAndPeripherals)
{
    for (int count = 0; count < 11; ++count) {
        machine.AddCodec(0);
    }
    machine.EnableLink(2);
    machine.Synchronise(0x5, 2);
    ASSERT_OK(BootAndHold());
    callers::DiagnosticTool tool;
    ASSERT_OK(tool.Open(machine.controller));

    const auto stateOf = [&](uint8_t link) {
        KELT_PERIPHERALS_INFO info{};
        EXPECT_OK(tool.Snapshot(link, info));
        return std::vector{info.Selected, info.GSyncRole,        info.FrameRows,
                           info.BusClock, info.ChildDeviceCount, info.Peripherals[11].DeviceNumber};
    };
    EXPECT_THAT(stateOf(0), ElementsAre(1, 2, 50, 12'000'000, 11, 11));
    EXPECT_THAT(stateOf(1), ElementsAre(0, 0, 0, 0, 0, 0));
    EXPECT_THAT(stateOf(2), ElementsAre(1, 1, 50, 12'000'000, 0, 0));
}

TEST_P(Diagnostic, OnlySingleCommandsReachADeviceWithoutAChild)
{
    Open();
    const Bytes input = Raw(24, {24, Target(0, 0), 1, 0x50});
    Bytes output = Raw(8);
    EXPECT_OK(Send(kRead, input, output).status);
    EXPECT_EQ(output, Raw(8, {0xEEEEEE00, 0xC0440007}));

    UseRings(true);
    output = Raw(8);
    const host::Completion completion = Send(kRead, input, output);
    EXPECT_STATUS(completion.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(completion.information, 0U);
    EXPECT_EQ(output, Raw(8));
    EXPECT_STATUS(Send(kWrite, input, output).status, STATUS_UNSUCCESSFUL);
}

TEST_P(Diagnostic, ListsGiveTheSameBytesWithTheRingsOnAndOff)
{
    Open();
    for (const bool rings : {false, true}) {
        UseRings(rings);
        for (const size_t count : {1, 2, 3, 100}) {
            SCOPED_TRACE(testing::Message() << count << " entries, rings " << rings);
            const Bytes values = Noise(count, static_cast<uint32_t>(count + 1000 * rings));
            ASSERT_OK(tool.WriteRegisters(kFirst, ListOf(kBeforeAPageEnd, values)));
            EXPECT_EQ(codec.Hardware().Peek(0x1000'7FFE, count), values);

            Bytes input =
                Raw(12 + 12 * count, {static_cast<uint32_t>(12 + 12 * count), Target(), static_cast<uint32_t>(count)});
            Bytes expected = Raw(12 * count - 4);
            for (size_t index = 0; index < count; ++index) {
                Put(input, 12 + 12 * index, static_cast<uint32_t>(0x1000'7FFE + index));
                Put(expected, 12 * index, values[index]);
                Put(expected, 12 * index + 4, STATUS_SUCCESS);
            }
            Bytes output = Raw(expected.size());
            const host::Completion completion = Send(kRead, input, output);
            EXPECT_OK(completion.status);
            EXPECT_EQ(completion.information, expected.size());
            EXPECT_EQ(output, expected);
            EXPECT_EQ(Link().Commands().back().fromRing, rings);
        }
    }
}

TEST_P(Diagnostic, AFailedEntryShowsAndDoesNotStopTheList)
{
    Open();
    codec.Hardware().Faults().Add({.address = 0x1000'7FFF});
    for (const bool rings : {false, true}) {
        SCOPED_TRACE(rings);
        UseRings(rings);
        Entries entries = ListOf(kBeforeAPageEnd, Noise(3, 1 + rings));

        EXPECT_STATUS(tool.WriteRegisters(kFirst, entries),
                      rings ? STATUS_UNSUCCESSFUL : STATUS_SOUNDWIRE_COMMAND_FAILED);
        EXPECT_EQ(codec.Hardware().Peek(0x1000'8000), entries[2].Value);
        EXPECT_OK(tool.ReadRegisters(kFirst, entries));
        EXPECT_THAT(Succeeded(entries), ElementsAre(true, false, true));
    }
}

TEST_P(Diagnostic, AnEntryThatWasNeverCarriedOutHasFailed)
{
    Open();
    Entries entries = {{0x2000}, {0x2001}, {0x2002}};
    EXPECT_OK(tool.ReadRegisters({.link = 1, .device = 1}, entries));
    EXPECT_THAT(Succeeded(entries), ElementsAre(false, false, false));
    EXPECT_STATUS(tool.WriteRegisters({.link = 1, .device = 1}, entries), STATUS_INVALID_PARAMETER);

    UseRings(true);
    entries = {{0x2000}, {0x2001}, {0x2002}};
    machine.board.Parent().FailLoans(board::LoanFault::Refuse, board::Next(1));
    EXPECT_STATUS(tool.ReadRegisters(kFirst, entries), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(Succeeded(entries), ElementsAre(false, false, false));

    entries = {{0x2000}, {0x2001}, {0x2002}};
    Link().StallRingAfter(1);
    EXPECT_STATUS(tool.ReadRegisters(kFirst, entries), STATUS_TIMEOUT);
    EXPECT_THAT(Succeeded(entries), ElementsAre(true, false, false));
    EXPECT_STATUS(tool.WriteRegisters(kFirst, entries), STATUS_IO_TIMEOUT);
}

TEST_P(Diagnostic, ABulkWriteReadsBackAndAFailedReadGivesZeros)
{
    Open();
    for (const size_t length : {1, 5000}) {
        const Bytes data = Noise(length);
        ASSERT_OK(tool.BulkWrite(kFirst, 0x4000'0000, data));
        EXPECT_EQ(codec.Hardware().Peek(0x4000'0000, length), data);

        Bytes back(length, kFill);
        ASSERT_OK(tool.BulkRead(kFirst, 0x4000'0000, back));
        EXPECT_EQ(back, data);
    }
    EXPECT_EQ(Link().BulkTransfers().size(), 4U);

    Bytes back(64, kFill);
    Link().FailBulk(board::BulkError::Crc);
    EXPECT_FALSE(NT_SUCCESS(tool.BulkRead(kFirst, 0x4000'0000, back)));
    EXPECT_EQ(back, Bytes(64, 0));
}

// Falling silent just before the opening bank switch, which its neighbour acknowledges, it starts no
// transfer, and the manager has no error to report.
TEST_P(Diagnostic, ABulkReadFromAPeripheralThatFallsSilentShowsNothingOfTheLentMemory)
{
    machine.AddCodec(0);
    Open();
    const Bytes data = Noise(64);
    codec.Hardware().Poke(0x4000'0000, data);
    machine.board.Parent().FailLoans(board::LoanFault::Stale, board::kAlways);

    // Once the data has come, the peripheral's silence no longer matters.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (uint64_t nth = 1; !NT_SUCCESS(status); ++nth) {
        ASSERT_LT(nth, 40U);
        SCOPED_TRACE(nth);
        codec.Hardware().Faults().Add({.answer = board::Answer::Ignored, .when = board::FromNth(nth)});
        Bytes back(64, kFill);
        status = tool.BulkRead(kFirst, 0x4000'0000, back);
        EXPECT_EQ(back, NT_SUCCESS(status) ? data : Bytes(64, 0));

        codec.Hardware().Faults().Clear();
        UseRings(false);
    }
}

TEST_P(Diagnostic, ARequestWakesAnIdleDevice)
{
    ASSERT_OK(machine.Boot());
    ASSERT_OK(tool.Open(machine.controller));
    ASSERT_TRUE(machine.WaitForIdle());
    ASSERT_FALSE(Link().IsEnabled());

    EXPECT_OK(tool.WriteRegisters(kFirst, Entries{{0x2000, 0x5A}}));
    EXPECT_EQ(codec.Hardware().Peek(0x2000), 0x5A);
}

TEST_P(Diagnostic, HostileRecordsAreRefusedWithNothingSentAllocatedOrShown)
{
    constexpr NTSTATUS kInvalid = STATUS_INVALID_PARAMETER;
    constexpr NTSTATUS kOverflow = STATUS_BUFFER_OVERFLOW;
    constexpr NTSTATUS kTooSmall = STATUS_BUFFER_TOO_SMALL;
    const auto bulkWrite = [](size_t bytes, uint32_t target, uint32_t length) {
        return Raw(bytes, {0, 0, static_cast<uint32_t>(bytes), target, 0x2000, length});
    };
    const auto bulkRead = [](uint32_t target, uint32_t length) { return Raw(16, {16, target, 0x2000, length}); };
    const Bytes room = Raw(16, {16, 1});
    const Bytes link0 = Raw(30048, {30048, Target()});
    const Bytes snapshotRoom = Raw(30048, {30048});

    const struct {
        const char* what;
        uint32_t code;
        Bytes input;
        Bytes output;
        NTSTATUS status;
    } kCases[] = {
        {"short input", kVersion, Raw(3), Raw(4), kTooSmall},
        {"short output", kVersion, Raw(4), Raw(3), kTooSmall},
        {"short output", kControllers, {}, Raw(12, {12, 1}), kTooSmall},
        {"size and version", kControllers, {}, Raw(16, {20, 3}), kInvalid},

        {"short input", kSnapshot, Raw(30000, {30048, Target()}), snapshotRoom, kInvalid},
        {"size", kSnapshot, Raw(30048, {30044, Target()}), snapshotRoom, kInvalid},
        {"version", kSnapshot, Raw(30048, {30048, 2}), snapshotRoom, kInvalid},
        {"link", kSnapshot, Raw(30048, {30048, Target(4)}), snapshotRoom, kInvalid},
        {"short output", kSnapshot, link0, Raw(30047, {30048}), kTooSmall},
        {"output's size", kSnapshot, link0, Raw(30048, {4}), kOverflow},

        {"short input", kRead, Raw(23, {23, Target(), 0}), Raw(8), kTooSmall},
        {"size", kRead, Raw(24, {36, Target(), 1}), Raw(8), kOverflow},
        {"size", kWrite, Raw(24, {36, Target(), 1}), {}, kInvalid},
        {"version", kRead, Raw(24, {24, Target(0, 1, 2), 1}), Raw(8), kInvalid},
        {"count", kRead, Raw(36, {36, Target(), 3}), Raw(32), kOverflow},
        {"count that wraps", kWrite, Raw(24, {24, Target(), 0x40000001}), {}, kOverflow},
        {"link", kRead, Raw(24, {24, Target(4), 1}), Raw(8), kInvalid},
        {"broadcast", kWrite, Raw(24, {24, Target(0, 15), 1}), {}, kInvalid},
        {"short output", kRead, Raw(36, {36, Target(), 2}), Raw(19), kInvalid},
        {"long output", kRead, Raw(36, {36, Target(), 2}), Raw(24), kInvalid},

        {"size", kBulkRead, Raw(16, {17, Target(), 0x2000, 4}), room, kInvalid},
        {"version", kBulkRead, bulkRead(Target(0, 1, 0), 4), room, kInvalid},
        {"output's size", kBulkRead, bulkRead(Target(), 4), Raw(16, {0x1000, 1}), kInvalid},
        {"output's version", kBulkRead, bulkRead(Target(), 4), Raw(16, {16, 2}), kInvalid},
        {"output above 512 KB", kBulkRead, bulkRead(Target(), 4), Raw(0x80001, {0x80001, 1}), kOverflow},
        {"link", kBulkRead, bulkRead(Target(4), 4), room, kInvalid},
        {"device", kBulkRead, bulkRead(Target(0, 12), 4), room, kInvalid},
        {"no child", kBulkRead, bulkRead(Target(0, 0), 4), room, STATUS_UNSUCCESSFUL},
        {"no length", kBulkRead, bulkRead(Target(), 0), room, kInvalid},
        {"a byte too long", kBulkRead, bulkRead(Target(), 12), room, kTooSmall},
        {"length that wraps", kBulkRead, bulkRead(Target(), 0xFFFFFFF0), room, kTooSmall},

        {"short input", kBulkWrite, bulkWrite(27, Target(), 1), {}, kTooSmall},
        {"size", kBulkWrite, Raw(28, {28, 1, 16, Target(), 0x2000, 4}), {}, kInvalid},
        {"length above 512 KB", kBulkWrite, bulkWrite(28, Target(), 0x80001), {}, kOverflow},
        {"a byte too long", kBulkWrite, bulkWrite(28, Target(), 5), {}, kInvalid},
        {"no length", kBulkWrite, bulkWrite(28, Target(), 0), {}, kInvalid},
        {"no child", kBulkWrite, bulkWrite(28, Target(3, 11), 4), {}, STATUS_UNSUCCESSFUL},
    };

    Open();
    const uint64_t accesses = machine.board.RegisterAccesses();
    const uint64_t allocations = machine.system.Stats().poolAllocations;
    for (const auto& test : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << test.code << ": " << test.what);
        Bytes output = test.output;
        EXPECT_STATUS(Send(test.code, test.input, output).status, test.status);
        EXPECT_TRUE(output == test.output);
    }
    EXPECT_EQ(machine.board.RegisterAccesses(), accesses);
    EXPECT_EQ(machine.system.Stats().poolAllocations, allocations);
}

TEST_P(Diagnostic, ChangingTheOutputDuringABulkReadChangesNothing)
{
    Open();
    const Bytes data = Noise(2000);
    codec.Hardware().Poke(0x4000'0000, data);
    Bytes output = Raw(2005, {2005, 1});

    host::Timer meddler([&] { Put<uint32_t>(output, 0, 8); });
    meddler.StartAt(host::Now() + 50us);
    const host::Completion completion = Send(kBulkRead, Raw(16, {16, Target(), 0x4000'0000, 2000}), output);

    ASSERT_FALSE(meddler.IsPending());
    EXPECT_OK(completion.status);
    EXPECT_EQ(completion.information, 2005U);
    EXPECT_EQ(Bytes(output.begin() + 5, output.end()), data);
}

} // namespace
