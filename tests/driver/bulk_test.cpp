// Bulk transfers: what arrives, how it is paced, and what is left behind when one fails.
#include "fixture.h"

namespace {

constexpr uint32_t kMemory = 0x40000000;

template <typename Board>
class Transfers : public Board {
protected:
    void DeclareMode(uint32_t maxDataPerFrame, uint32_t blockAlignment)
    {
        const KELT_BRA_MODE mode{.MaxDataPerFrame = maxDataPerFrame, .BlockAlignment = blockAlignment};
        ASSERT_OK(codec.Driver().SetBulkCapabilities(codec.BulkCapabilities(), mode));
    }

    void ExpectRoundTrip(size_t bytes, uint32_t seed = 1)
    {
        const std::vector<uint8_t> data = Noise(bytes, seed);
        std::vector<uint8_t> back(bytes);
        this->Link().ClearLogs();
        ASSERT_OK(codec.Driver().WriteMemory(kMemory, data));
        EXPECT_TRUE(codec.Hardware().Peek(kMemory, bytes) == data);
        ASSERT_OK(codec.Driver().ReadMemory(kMemory, back));
        EXPECT_TRUE(back == data);
        ASSERT_EQ(this->Link().BulkTransfers().size(), 2U);
    }

    // The next transfer gets the whole frame again.
    void ExpectNothingLeftBehind()
    {
        EXPECT_EQ(codec.Hardware().Peek(0x20), 0);
        EXPECT_EQ(codec.Hardware().Peek(0x30), 0);
        ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(1000, ++m_seed));
        EXPECT_EQ(this->Link().BulkTransfers().back().bytesPerFrame, 46U);
    }

    Codec& codec = this->machine.AddCodec(0);

private:
    uint32_t m_seed = 1;
};

using Bulk = Transfers<EveryBoard>;
ON_EVERY_BOARD(Bulk);

// A failed transfer clears the error reason behind it, whichever way the register clears.
using FailedBulk = Transfers<EveryBoardAndClearing>;
ON_EVERY_BOARD_AND_CLEARING(FailedBulk);

// A failed transfer's error reason latches, and interrupts, well before its done event.
class EveryBoardWithReasonLead : public MachineTest, public testing::WithParamInterface<Generation> {
protected:
    EveryBoardWithReasonLead() : MachineTest({.generation = GetParam(), .handshakes = {.bulkReasonLead = 800us}}) {}
};

using ReasonLead = Transfers<EveryBoardWithReasonLead>;
ON_EVERY_BOARD(ReasonLead);

using HeldService = Transfers<EveryBoardAndClearing>;
INSTANTIATE_TEST_SUITE_P(, HeldService,
                         testing::Combine(testing::Values(Generation::Birch, Generation::Cedar, Generation::Maple),
                                          testing::ValuesIn(kClearings)),
                         BoardAndClearingName);

// Whether a bulk port that is enabled again before its status has shown the disable starts another transfer.
class EveryBoardAndBulkRunEnd : public MachineTest,
                                public testing::WithParamInterface<std::tuple<Generation, board::BulkRunEnd>> {
protected:
    EveryBoardAndBulkRunEnd()
        : MachineTest(
              {.generation = std::get<Generation>(GetParam()), .bulkRunEnd = std::get<board::BulkRunEnd>(GetParam())})
    {
    }
};

using LateBulkDisable = Transfers<EveryBoardAndBulkRunEnd>;
INSTANTIATE_TEST_SUITE_P(, LateBulkDisable,
                         testing::Combine(testing::ValuesIn(sim::kGenerations),
                                          testing::Values(board::BulkRunEnd::AtEnableBit,
                                                          board::BulkRunEnd::AtEnableStatus)),
                         [](const auto& info) {
                             return std::string(board::Name(std::get<Generation>(info.param))) +
                                    (std::get<board::BulkRunEnd>(info.param) == board::BulkRunEnd::AtEnableBit
                                         ? "RunEndsAtEnableBit"
                                         : "RunEndsAtEnableStatus");
                         });

TEST_P(Bulk, HalfAMegabyteGoesOutAndComesBack)
{
    ASSERT_OK(BootAndHold());
    ExpectRoundTrip(512 * 1024);
}

TEST_P(Bulk, ADynamicFrameGrowsAsWideAsThePortCanUse)
{
    machine.LinkKey(0).Set("DynamicFrameShape", 1);
    ASSERT_OK(BootAndHold());
    ExpectRoundTrip(5000);
    EXPECT_EQ(Link().Shape(), (board::FrameShape{256, 16}));

    KELT_DATAPORT0_CAPABILITIES capabilities = codec.BulkCapabilities();
    capabilities.WordLengthsSupported = 0x80008080;
    ASSERT_OK(codec.Driver().SetBulkCapabilities(capabilities));
    ExpectRoundTrip(5000, 2);
    EXPECT_EQ(Link().Shape(), (board::FrameShape{256, 10}));
}

TEST_P(Bulk, ThePortsModeSetsThePace)
{
    ASSERT_OK(BootAndHold());
    const struct {
        uint32_t maxDataPerFrame;
        uint32_t blockAlignment;
        size_t bytes;
        uint32_t bytesPerFrame;
    } cases[] = {{0, 0, 1000, 46}, {24, 8, 1000, 24}, {0, 4, 1000, 44}, {30, 4, 1000, 28}, {0, 64, 40, 40}};
    for (const auto& test : cases) {
        DeclareMode(test.maxDataPerFrame, test.blockAlignment);
        ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(test.bytes, test.bytesPerFrame));
        EXPECT_EQ(Link().BulkTransfers().back().bytesPerFrame, test.bytesPerFrame);
    }

    EXPECT_STATUS(codec.Driver().WriteMemory(kMemory, Noise(47)), STATUS_INSUFFICIENT_RESOURCES);
    DeclareMode(0, 0);
    ExpectNothingLeftBehind();
}

TEST_P(Bulk, AModeOutsideItsRecordIsRefused)
{
    ASSERT_OK(BootAndHold());
    for (const uint32_t offset : {33U, 72U, 0xFFFFFFF0U}) {
        KELT_DATAPORT0_CAPABILITIES capabilities = codec.BulkCapabilities();
        capabilities.Header.Size = sizeof(capabilities);
        capabilities.BRAModeCount = 1;
        capabilities.BRAModeList[0] = offset;
        ASSERT_OK(codec.Driver()
                      .Device()
                      .DeviceControl(IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES_2, In(capabilities))
                      .status);

        Link().ClearLogs();
        EXPECT_STATUS(codec.Driver().WriteMemory(kMemory, Noise(1000)), STATUS_INVALID_PARAMETER);
        EXPECT_THAT(Link().Commands(), testing::IsEmpty());
    }
}

TEST_P(FailedBulk, EachErrorOfTheTransferIsAFailure)
{
    using board::BulkError;
    using board::BulkStrike;
    ASSERT_OK(BootAndHold());
    constexpr const char* kNames[] = {"Header Response", "Footer Response", "CRC", "DMA"};
    constexpr uint8_t kUnread = 0xA5;

    // The error may be found before the first byte, partway, or in the last frame once every byte has
    // moved; and the busy bit may clear well before the done event and its reason come. Each transfer
    // names its own error, and a read gives the caller none of what it fetched.
    for (const BulkStrike where : {BulkStrike::BeforeTheFirstByte, BulkStrike::Partway, BulkStrike::AfterTheLastByte}) {
        for (const host::Duration lag : {0us, 200us, 600us}) {
            for (const size_t bytes : {1000, 40}) {
                for (const BulkError error :
                     {BulkError::HeaderResponse, BulkError::FooterResponse, BulkError::Crc, BulkError::Dma}) {
                    SCOPED_TRACE(testing::Message()
                                 << "error " << static_cast<int>(error) << ", struck at " << static_cast<int>(where)
                                 << ", " << bytes << " bytes, after " << lag.count() << "ns");
                    const Messages messages(machine);
                    std::vector<uint8_t> back(bytes, kUnread);
                    Link().FailBulk(error, board::Next(2), lag, where);
                    EXPECT_STATUS(codec.Driver().WriteMemory(kMemory, Noise(bytes)), STATUS_UNSUCCESSFUL);
                    EXPECT_STATUS(codec.Driver().ReadMemory(kMemory, back), STATUS_UNSUCCESSFUL);
                    EXPECT_THAT(back, testing::Each(kUnread));
                    EXPECT_EQ(
                        messages.Count(std::string("SoundWire BRA ") + kNames[static_cast<int>(error)] + " Error"), 2U);
                    ExpectNothingLeftBehind();
                }
            }
        }
    }
}

// The reason is no sign that the transfer has ended: a transfer that took it for one would leave its done event,
// still to come, to the next transfer as its own. Each transfer waits for its own event, fails with the error
// that came before it, and the next is judged by its own.
TEST_P(ReasonLead, AReasonThatComesBeforeItsDoneEventFailsItsOwnTransferAlone)
{
    using board::BulkError;
    using board::BulkStrike;
    ASSERT_OK(BootAndHold());
    for (const BulkStrike where : {BulkStrike::BeforeTheFirstByte, BulkStrike::Partway, BulkStrike::AfterTheLastByte}) {
        SCOPED_TRACE(testing::Message() << "struck at " << static_cast<int>(where));
        const Messages messages(machine);
        Link().FailBulk(BulkError::Crc, board::Next(1), 0us, where);
        EXPECT_STATUS(codec.Driver().WriteMemory(kMemory, Noise(1000)), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(messages.Count("SoundWire BRA CRC Error"), 1U);

        std::vector<uint8_t> back(1000);
        EXPECT_OK(codec.Driver().ReadMemory(kMemory, back)) << "the next transfer was judged by the last one's";
        EXPECT_TRUE(back == codec.Hardware().Peek(kMemory, back.size()));
        ExpectNothingLeftBehind();
    }
}

// A done event and its reason that come after the driver has stopped waiting belong to the transfer that
// timed out, whether they come before the next transfer or while it waits for them. The next one is judged
// by its own: it succeeds, or fails with its own error, even where that comes a little behind its busy bit.
TEST_P(FailedBulk, ADoneEventThatComesTooLateIsNotTheNextTransfers)
{
    using board::BulkError;
    using board::BulkStrike;
    ASSERT_OK(BootAndHold());

    const struct {
        host::Duration lag;
        host::Duration gap;
        const char* lands;
    } cases[] = {{5ms, 10ms, "before the next transfer"}, {3ms, 0ms, "during the next transfer"}};
    for (const auto& [lag, gap, lands] : cases) {
        for (const bool nextIsStruck : {false, true}) {
            SCOPED_TRACE(testing::Message() << "the late event lands " << lands << ", the next transfer "
                                            << (nextIsStruck ? "struck" : "sound"));
            const Messages messages(machine);
            Link().FailBulk(BulkError::Crc, board::Next(1), lag, BulkStrike::AfterTheLastByte);
            EXPECT_STATUS(codec.Driver().WriteMemory(kMemory, Noise(1000)), STATUS_IO_TIMEOUT);
            machine.RunFor(gap);

            std::vector<uint8_t> back(16384);
            if (nextIsStruck) {
                Link().FailBulk(BulkError::FooterResponse, board::Next(1), 500us, BulkStrike::AfterTheLastByte);
            }
            EXPECT_STATUS(codec.Driver().ReadMemory(kMemory, back),
                          nextIsStruck ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
            EXPECT_EQ(messages.Count("SoundWire BRA Footer Response Error"), nextIsStruck ? 1U : 0U);
            EXPECT_EQ(messages.Count("SoundWire BRA CRC Error"), 0U);
            ExpectNothingLeftBehind();
        }
    }
}

// The late event of the last transfer lands while the next one waits for it, with the interrupt service
// held up meanwhile: it has looked at the events just before, for a peripheral that came back, and waits
// for the answer to its PING. So the transfer finds the event in the register before any service does, and
// forgets it there with its reason; the service that comes after finds neither. Only the two-link boards
// answer such a peripheral with a PING command from the service itself, which can be held so.
TEST_P(HeldService, ALateDoneEventThatTheNextTransferFindsFirstIsForgottenWithItsReason)
{
    using board::BulkError;
    using board::BulkStrike;
    Codec& returning = machine.AddCodec(0);
    ASSERT_OK(BootAndHold());
    returning.Hardware().Unplug();
    machine.RunFor(2ms);
    const Messages messages(machine);

    Link().FailBulk(BulkError::Crc, board::Next(1), 3ms, BulkStrike::AfterTheLastByte);
    EXPECT_STATUS(codec.Driver().WriteMemory(kMemory, Noise(1000)), STATUS_IO_TIMEOUT);

    // The peripheral comes back at the next transfer's first look at the events, and the PING that answers
    // it is lost: the service gives up on it two milliseconds later, long after the late event has come.
    host::Timer answerAgain([&] { Link().SetStuck(board::Stuck::CommandResponse, false); });
    Link().AfterNextRead(board::StatusWord::StateChanges8To11, [&] {
        Link().SetStuck(board::Stuck::CommandResponse);
        returning.Hardware().Plug();
        answerAgain.StartAt(host::Now() + 500us);
    });
    std::vector<uint8_t> back(1000);
    EXPECT_OK(codec.Driver().ReadMemory(kMemory, back));
    EXPECT_TRUE(back == codec.Hardware().Peek(kMemory, back.size()));
    EXPECT_EQ(messages.Count("SoundWire BRA CRC Error"), 0U);
    ExpectNothingLeftBehind();

    // The service's PING showed nothing, so the bus is looked at again.
    machine.RunFor(5ms);
    EXPECT_NE(returning.Hardware().DeviceNumber(), 0U) << "the peripheral that came back is left unnumbered";
    EXPECT_EQ(returning.Driver().Notifications().size(), 1U);
}

TEST_P(Bulk, ATransferThatNeverEndsTimesOut)
{
    ASSERT_OK(BootAndHold());
    Link().SetStuck(board::Stuck::BulkBusy);
    const host::Duration start = host::Now();
    EXPECT_STATUS(codec.Driver().WriteMemory(kMemory, Noise(1000)), STATUS_IO_TIMEOUT);
    EXPECT_THAT(host::Now() - start, testing::AllOf(testing::Ge(100ms), testing::Lt(105ms)));

    Link().SetStuck(board::Stuck::BulkBusy, false);
    ExpectNothingLeftBehind();
}

// The port's status shows the first transfer's disable only after the disable's wait has given up, a millisecond into
// the next transfer. Until then the port may not have stopped, and one enabled again then would start no transfer.
TEST_P(LateBulkDisable, TheNextTransferWaitsForThePortToShowItStoppedAndMovesItsBytes)
{
    ASSERT_OK(BootAndHold());
    const Messages messages(machine);
    const uint32_t enableStatus = std::get<Generation>(GetParam()) == Generation::Oak ? 0x12457C4 : 0x1243164;

    // The status sticks as soon as it has risen for the first transfer, and is freed during the next one.
    std::function<void()> stickOnceRisen;
    host::Timer look([&] { stickOnceRisen(); });
    stickOnceRisen = [&] {
        if ((machine.board.Peek(enableStatus) & 1) != 0) {
            Link().SetStuck(board::Stuck::BulkEnableStatus);
        } else {
            look.StartAt(host::Now() + 1us);
        }
    };
    host::Timer follows([&] { Link().SetStuck(board::Stuck::BulkEnableStatus, false); });
    look.StartAt(host::Now());

    const std::vector<uint8_t> first = Noise(1000, 1);
    const std::vector<uint8_t> second = Noise(1000, 2);
    ASSERT_OK(codec.Driver().WriteMemory(kMemory, first));
    ASSERT_EQ(messages.Count("[SW0]BPT port enable status is not 0"), 1U) << "the first transfer's disable";
    follows.StartAt(host::Now() + 1ms);
    EXPECT_OK(codec.Driver().WriteMemory(kMemory, second));
    EXPECT_TRUE(codec.Hardware().Peek(kMemory, second.size()) == second);
    EXPECT_EQ(Link().BulkTransfers().size(), 2U);
    ExpectNothingLeftBehind();
}

TEST_P(Bulk, AFailedSetUpMovesNothing)
{
    ASSERT_OK(BootAndHold());
    ASSERT_EQ(Link().Bank(), 1U);

    // Port 0's word length, its columns, its channel enable, and the opening bank switch.
    for (const uint32_t address : {0x03, 0x26, 0x20, 0x60}) {
        SCOPED_TRACE(address);
        Link().ClearLogs();
        Link().Faults().Add({.opcode = board::Opcode::Write, .address = address, .when = board::Next(1)});
        EXPECT_STATUS(codec.Driver().WriteMemory(kMemory, Noise(1000)), STATUS_SOUNDWIRE_COMMAND_FAILED);
        EXPECT_THAT(Link().BulkTransfers(), testing::IsEmpty());
        ExpectNothingLeftBehind();
    }
}

} // namespace
