// Samples and bulk data on the wire: intact when the ends agree, and visibly not when they do not.
#include <cstring>

#include "rig.h"

namespace board {
namespace {

using testing::Not;

MATCHER_P2(CountsFrom, first, step, "")
{
    for (size_t index = 0; index < arg.size(); ++index) {
        if (arg[index] != first + step * index) {
            *result_listener << "sample " << index << " is " << arg[index];
            return false;
        }
    }
    *result_listener << "there are " << arg.size();
    // Too few samples are a mismatch too, so an empty or nearly silent port cannot pass. For the
    // same reason Not(CountsFrom(...)) alone would accept silence.
    return arg.size() >= 50;
}

Sample Ramp(unsigned channel, uint64_t index)
{
    // Channel 0 starts at 0x1000 and channel 1 at 0x2000, so a sample tells its channel as long as
    // the index is below 0x1000.
    return 0x1000 * (channel + 1) + index;
}

// A ring whose words count up from 1, each in the top bits of its container.
OruSystemAddress CountingRing(Rig& rig, unsigned wordLength, uint32_t bytes = 0x8000)
{
    const OruSystemAddress ring = rig.Borrow(bytes);
    const size_t container = wordLength <= 16 ? 2 : 4;
    for (size_t index = 0; index < bytes / container; ++index) {
        // An 18-bit word is shifted by 32 - 18 = 14 and a 24-bit one by 8, while 16 and 32 bits
        // need no shift. Counting from 1 keeps the first word apart from silence. The copy takes
        // the low bytes of the 64-bit value, which relies on a little-endian host.
        const uint64_t word = (index + 1) << (8 * container - wordLength);
        std::memcpy(static_cast<uint8_t*>(ring.VirtualAddress) + index * container, &word, container);
    }
    return ring;
}

OruSystemAddress Play(Rig& rig, const Transport& transport, uint32_t bytes = 0x8000)
{
    const OruSystemAddress ring = CountingRing(rig, transport.wordLength, bytes);
    rig.ProgramManagerPort(Direction::Transmit, transport);
    // DMA starts last, once the ring is filled and the port is programmed. A peripheral that
    // should hear word 1 must already be running by then.
    rig.StartDma(Direction::Transmit, ring.BaseAddress, bytes);
    return ring;
}

class Wires : public OnEveryGeneration {
protected:
    Wires() { Boot(); }

    // Lane 2 of this peripheral is the manager's lane 1, so the two ends name the same lane by
    // different numbers. Its lane 3 and lane 1 of the second peripheral are joined by the wire
    // "side".
    Peripheral& first = TheLink().Add({.lanes = {{.lane = 2, .managerLane = 1}, {.lane = 3, .wire = "side"}}});
    Peripheral& second = TheLink().Add({.lanes = {{.lane = 1, .wire = "side"}}});
};
RUN_ON_EVERY_GENERATION(Wires);

TEST_P(Wires, PlaybackIsExactAcrossBankSwitches)
{
    // In the fifth case the window is one column of 50 slots a frame, and 30 + 2 * 16 = 62 slots
    // run over into the next frame. In the last, 125 slots are twelve and a half rows of ten
    // columns.
    const Transport cases[] = {
        {},
        {.wordLength = 24, .interval = 1500},
        {.wordLength = 32, .blockGroup = 2, .offset = 9},
        {.interval = 250},
        {.interval = 1500, .lastColumn = 1, .offset = 30}, // each sample spans two frames
        {.interval = 125},                                 // the windows begin in different columns
    };
    for (const Transport& transport : cases) {
        SCOPED_TRACE(&transport - cases);
        StartPort(1, 1, transport);
        Play(*this, transport);
        // Each pause is about one 20.8 us frame longer than the one before, which moves the
        // switches against samples that take three frames, as at an interval of 1500.
        for (const Duration pause : {1000us, 1021us, 1042us, 1063us}) {
            host::Sleep(pause);
            SwitchBank();
        }
        // The ring interleaves the two channels, so channel 0 gets 1, 3, 5 and channel 1 gets 2,
        // 4, 6. A sample lost or doubled at a switch would break the count.
        EXPECT_THAT(first.Heard(1, 0), CountsFrom(1U, 2U));
        EXPECT_THAT(first.Heard(1, 1), CountsFrom(2U, 2U));
        Put(DmaEnable(Direction::Transmit), 0);
        StopPort(1, 1);
        // Lets what is still on its way arrive before it is forgotten, so that it cannot open the
        // next case.
        host::Sleep(100us);
        first.ForgetHeard();
    }
}

TEST_P(Wires, CaptureHearsItsOwnLaneFillsTheRingAndInterruptsAtEachHalf)
{
    first.Feed(2, Ramp);
    second.Feed(4, Ramp);
    StagePort(1, 2, {.wordLength = 24, .channels = 0x1, .firstColumn = 0, .lane = 2});
    ProgramManagerPort(Direction::Receive, {.wordLength = 24, .channels = 0x1, .firstColumn = 0, .lane = 1});
    StagePort(2, 4, {.wordLength = 24, .channels = 0x4});
    SwitchBank();
    EnableInterrupts();
    // A 24-bit sample fills four bytes, so the ring holds 240 samples, or 5 ms at one per frame.
    // Each half is 120 samples, hence the 2,500,000 ns between interrupts, and 5.1 ms has room for
    // just two.
    const OruSystemAddress ring = Borrow(960);
    StartDma(Direction::Receive, ring.BaseAddress, 960);
    host::Sleep(5100us);

    ASSERT_EQ(dmaInterrupts.size(), 2U);
    EXPECT_NEAR((dmaInterrupts[1] - dmaInterrupts[0]).count(), 2'500'000, 1);
    const auto* words = static_cast<const uint32_t*>(ring.VirtualAddress);
    // The extra 100 us write about five samples over the start of the ring, so the check begins at
    // word 10. Channel 0 gives 0x1000 << 8, whose top digits are 1, whereas channel 2 of the other
    // source would give 3.
    EXPECT_EQ(words[10] >> 20, 1U) << "it should have heard channel 0 of the source on lane 1";
    // The low byte of each container must be zero, and the mask makes the match fail if it is not.
    // One step of the sample is 0x100 here.
    EXPECT_THAT(std::vector(words + 10, words + 240), CountsFrom(words[10] & ~0xFFU, 0x100U));
}

TEST_P(Wires, AnOffsetPicksTheChannelsAndAWrongOneGarblesThem)
{
    // The manager sends two 16-bit channels back to back, so the second begins at slot 16 and
    // holds the even words. Slot 15 is one bit early.
    StartPort(1, 1, {.channels = 0x4, .offset = 16});
    StartPort(2, 1, {.channels = 0x4, .offset = 15});
    Play(*this, {});
    host::Sleep(2ms);
    EXPECT_THAT(first.Heard(1, 2), CountsFrom(2U, 2U));
    // Shows that the garbled port did hear samples, without which the Not below would prove
    // nothing.
    EXPECT_EQ(second.Heard(1, 2).size(), first.Heard(1, 2).size());
    EXPECT_THAT(second.Heard(1, 2), Not(CountsFrom(2U, 2U)));
}

TEST_P(Wires, APortIsSilentWhileUnpreparedRewrittenOrOutOfFrame)
{
    StartPort(1, 1, {});
    EXPECT_TRUE(first.IsPortRunning(1));

    // The offset register of port 1 is 0x124 in bank 0 and 0x134 in bank 1, and the expression
    // picks the live one.
    EXPECT_DEATH(Write(1, TheLink().Bank() == 0 ? 0x124 : 0x134, 1),
                 "a write of 0x01 to 0x1.4, the transport of port 1 of peripheral .* in its live bank");
    board.TolerateLiveTransportWrites();
    Write(1, TheLink().Bank() == 0 ? 0x124 : 0x134, 0);
    EXPECT_TRUE(first.IsPortRunning(1)) << "a write of the same value changes nothing";
    Write(1, TheLink().Bank() == 0 ? 0x124 : 0x134, 1);
    EXPECT_EQ(board.LiveTransportWrites(), 1U);
    EXPECT_FALSE(first.IsPortRunning(1)) << "its live bank was written";
    // The bank that was idle still holds the transport that StartPort wrote.
    SwitchBank();
    EXPECT_TRUE(first.IsPortRunning(1));

    // Data starts at bit 7, so this turns the shape 0x0C into 0x1C for the peripherals, while the
    // manager's register keeps 0x0C.
    Send(StageBankSwitch() + (0x10 << 7));
    EXPECT_FALSE(first.IsPortRunning(1)) << "it was told another shape than the manager's";
    SwitchBank();

    Write(1, 0x105, 0);
    Write(1, TheLink().Bank() == 0 ? 0x124 : 0x134, 2);
    EXPECT_EQ(board.LiveTransportWrites(), 1U) << "a port that was de-prepared takes no part in the frame";
    Write(1, TheLink().Bank() == 0 ? 0x124 : 0x134, 1);
    Write(1, 0x105, 0x3);
    // No time is given between the two commands, so both channels still show as preparing.
    EXPECT_EQ(Read(1, 0x104), 0x3U);
    EXPECT_FALSE(first.IsPortRunning(1)) << "it is still preparing";
    host::Sleep(100us);
    EXPECT_TRUE(first.IsPortRunning(1));
}

TEST_P(Wires, TwoSourcesInASlotOrOneInTheControlColumnClash)
{
    StartPort(1, 2, {});
    // Each port takes 32 slots, four to a row: the first fills rows 0 to 7 and this one rows 8 to
    // 15. Offset 63 is the last slot taken, at row 63 / 4 = 15 and column 1 + 3 = 4.
    StartPort(2, 2, {.offset = 32});
    host::Sleep(1ms);
    EXPECT_EQ(board.Clashes(), 0U) << "they share columns, but no slot";

    EXPECT_DEATH((StartPort(2, 4, {.offset = 63}), board.CatchUp()), "a clash in row 15, column 4 of lane 0 of link 0");
    EXPECT_DEATH((StartPort(2, 4, {.firstColumn = 0, .lastColumn = 0}), board.CatchUp()), "a clash in row 0, column 0");

    board.TolerateClashes();
    StartPort(2, 4, {.offset = 63});
    EXPECT_GT(board.Clashes(), 0U);
}

TEST_P(Wires, PeripheralsHearEachOtherOnTheirOwnWire)
{
    first.Feed(2, Ramp);
    // The sinks start before the source, so the first sample, 0x2000 on channel 1, is not missed.
    // Port 1 listens on lane 0, where no source plays.
    StartPort(2, 3, {.firstColumn = 0, .lane = 1});
    StartPort(2, 1, {.firstColumn = 0, .lane = 0});
    StartPort(1, 2, {.firstColumn = 0, .lane = 3});
    host::Sleep(2ms);
    EXPECT_THAT(second.Heard(3, 1), CountsFrom(0x2000U, 1U));
    EXPECT_THAT(second.Heard(1, 1), testing::IsEmpty());
}

TEST_P(Wires, EnabledRingsWhoseFifosOverlapFailTheRun)
{
    SetFifo(Direction::Transmit, 0x800, 0x100);
    // The transmit FIFO ends at 0x900, so this one shares its last four bytes. That is accepted
    // until both rings are enabled. A start at 0x900 merely touches it.
    SetFifo(Direction::Receive, 0x8FC, 0x100);
    Play(*this, {});
    const OruSystemAddress ring = Borrow(64);
    EXPECT_DEATH(StartDma(Direction::Receive, ring.BaseAddress, 64), "the FIFOs of .* overlap");

    SetFifo(Direction::Receive, 0x900, 0x100);
    StartDma(Direction::Receive, ring.BaseAddress, 64);
    EXPECT_DEATH(SetFifo(Direction::Transmit, 0x880, 0x100), "the FIFOs of .* overlap");
}

TEST_P(Wires, StrayDmaFailsTheRun)
{
    const OruSystemAddress ring = Play(*this, {}, 64);
    EXPECT_DEATH(GiveBack(ring), "while transmit channel . of link 0 still uses it");
    // Two bytes more than the 64 on loan.
    EXPECT_DEATH((StartDma(Direction::Transmit, ring.BaseAddress, 66), host::Sleep(1ms)),
                 "DMA outside a block on loan");
    Put(DmaEnable(Direction::Transmit), 0);
    GiveBack(ring);
    // The ring registers still hold the address of the block that was given back.
    EXPECT_DEATH((Put(DmaEnable(Direction::Transmit), 1), host::Sleep(1ms)), "DMA outside a block on loan");
}

class Bulk : public Wires {
protected:
    static constexpr uint32_t kBytes = 4600;
    // An interval of 20 is two rows, and nine columns of two rows are exactly the 18 bits of a
    // word.
    static constexpr Transport kPort{.wordLength = 18, .channels = 1, .interval = 20, .lastColumn = 9};

    // Returns the error reason.
    uint32_t Transfer(bool write, const Transport& peripheralPort = kPort)
    {
        const uint32_t port = At(0x1243160, 0x12457C0);
        // The manager moves 46 bytes a frame, so 4600 bytes take 100 frames. Bit 10 chooses a
        // write to the peripheral, and 17 is the word length less one.
        Put(port + 0x08, 1 << 20 | 46 << 11 | (write ? 1 << 10 : 0) | 17 << 2);
        PutWindow(port + 0x0C, kPort);
        Put(At(0x1243178, 0x12457DC), oak ? 1 : 8);
        if (oak) {
            PutWindow(0x12457E0, kPort);
            Put(0x12457F0, 1);
        }
        Put(At(0x124317C, 0x12457F4), 0x40000000);
        Put(InCommandBlock(0x44), buffer.BaseAddress);
        Put(InCommandBlock(0x48), kBytes);
        Put(port, 1);

        // The manager's side is ready by now, and the bank switch in here sets the bytes moving,
        // which is why the time is counted from it.
        StartPort(1, 0, peripheralPort);
        // Peeks, so that the busy bit clears in its own time and not because somebody read the count.
        while (board.Peek(InCommandBlock(0x4C)) != 0) {
            host::Sleep(1us);
        }
        took = host::Now() - TheLink().BankSwitches().back().time;
        Write(1, 0x20, 0);
        Write(1, 0x30, 0);
        Put(port, 0);

        // Read once and then cleared, so that the next transfer starts from zero. A reason that
        // lags behind the busy bit is not seen here and stays for the caller.
        const uint32_t reason = Get(oak ? 0x12450CC : 0x12418B4);
        Put(oak ? 0x12450CC : 0x12418B4, 0);
        return reason >> (oak ? 13 : 26);
    }

    // From the bank switch that starts the last transfer until its busy bit cleared.
    Duration took{};
    // Must stay above bytes, which is built from it. Wires has already booted the link when this
    // runs.
    const OruSystemAddress buffer = CountingRing(*this, 16, kBytes);
    const std::span<uint8_t> bytes{static_cast<uint8_t*>(buffer.VirtualAddress), kBytes};
};
RUN_ON_EVERY_GENERATION(Bulk);

TEST_P(Bulk, MovesItsBytesPerFrameBothWays)
{
    const std::vector<uint8_t> sent(bytes.begin(), bytes.end());
    EXPECT_EQ(Transfer(true), 0U);
    EXPECT_EQ(first.Peek(0x40000000, kBytes), sent);
    EXPECT_EQ(TheLink().BulkTransfers().back().frames, 100U);

    // Without this the buffer would match even if the read moved nothing.
    std::fill(bytes.begin(), bytes.end(), 0);
    EXPECT_EQ(Transfer(false), 0U);
    EXPECT_EQ(std::vector(bytes.begin(), bytes.end()), sent);
}

TEST_P(Bulk, FailsWhenItsEndsDisagreeOrItIsStruckAndClashesWithAStream)
{
    // The peripheral's window now starts one column later than the manager's.
    Transport shifted = kPort;
    shifted.firstColumn = 2;
    EXPECT_EQ(Transfer(true, shifted), 0x4U);
    EXPECT_EQ(first.Peek(0x40000000), 0);

    TheLink().FailBulk(BulkError::FooterResponse);
    EXPECT_EQ(Transfer(true), 0x2U);

    // The stream's columns 1 to 4 lie within the bulk port's 1 to 9 on the same lane.
    Play(*this, {});
    EXPECT_DEATH(Transfer(true), "a clash.*the bulk port");
}

// A CRC error found after the last byte: the count is complete, and the byte that arrived last is wrong.
TEST_P(Bulk, AStrikeLandsBeforePartwayOrAfterTheBytesAndItsReasonCanComeLater)
{
    // At 46 bytes a frame, 2300 bytes are 50 frames, and the strike falls in the 51st.
    const struct {
        BulkStrike where;
        bool write;
        Duration lag;
        uint32_t moved;
        uint64_t frames;
    } cases[] = {
        {BulkStrike::BeforeTheFirstByte, true, 1ms, 0, 1},
        {BulkStrike::Partway, true, 1ms, 2300, 51},
        {BulkStrike::Partway, false, 0ms, 2300, 51},
        {BulkStrike::AfterTheLastByte, true, 0ms, kBytes, 100},
        {BulkStrike::AfterTheLastByte, false, 1ms, kBytes, 100},
    };
    const std::vector<uint8_t> sent(bytes.begin(), bytes.end());
    for (const auto& test : cases) {
        SCOPED_TRACE(&test - cases);
        const std::vector<uint8_t> zeros(kBytes);
        // The source holds the data and the target holds zeros, so bytes that did not move can be
        // told from those that did.
        first.Poke(0x40000000, test.write ? zeros : sent);
        std::copy(test.write ? sent.begin() : zeros.begin(), test.write ? sent.end() : zeros.end(), bytes.begin());

        TheLink().FailBulk(BulkError::Crc, Next(1), test.lag, test.where);
        const bool late = test.lag != 0ms;
        EXPECT_EQ(Transfer(test.write), late ? 0U : 0x4U) << "when the busy bit has cleared";
        EXPECT_EQ(Get(InCommandBlock(0x60)) & 0x40000, late ? 0U : 0x40000U) << "the done event comes with it";
        EXPECT_EQ(Get(InCommandBlock(0x58)), test.moved);
        EXPECT_EQ(TheLink().BulkTransfers().back().frames, test.frames);
        // The tolerance is about one frame. For 51 frames the expected time is 1,062,483 ns.
        EXPECT_NEAR(took / 1ns, test.frames * 20833, 21000) << "a frame of 50 x 10 at 12 MHz takes 20.8 us";

        std::vector<uint8_t> arrived = sent;
        std::fill(arrived.begin() + test.moved, arrived.end(), 0);
        if (test.moved == kBytes) {
            arrived.back() ^= 0xFF;
        }
        EXPECT_EQ(test.write ? first.Peek(0x40000000, kBytes) : std::vector(bytes.begin(), bytes.end()), arrived);

        host::Sleep(test.lag);
        EXPECT_EQ(Get(InCommandBlock(0x60)) & 0x40000, 0x40000U);
        // Writing 0 clears the done event, so the next case cannot find an old one.
        Put(InCommandBlock(0x60), 0);
        // A reason that came in time was already read and cleared by Transfer, so just the late
        // one is left here.
        EXPECT_EQ(Get(oak ? 0x12450CC : 0x12418B4) >> (oak ? 13 : 26), late ? 0x4U : 0U);
        Put(oak ? 0x12450CC : 0x12418B4, 0);
    }
}

TEST(OakWires, ThePartsOfPort0ShareOneRing)
{
    Rig rig(Generation::Oak);
    Peripheral& amplifier = rig.TheLink().Add({.lanes = {{1, 1}}});
    rig.Boot();
    const Transport further{.channels = 0x1, .interval = 1000, .blockGroup = 2, .lane = 1};
    rig.StartPort(1, 1, {});
    rig.StartPort(1, 3, further);
    // With two samples every 1000 slots this part takes one word a frame on average, beside the
    // two of the first part. Port 1 so gets words 1, 2, 4, 5 and port 3 gets 3, 6, 9, which
    // explains the steps of 3.
    rig.ProgramManagerPort(Direction::Transmit, further, 2);
    Play(rig, {});
    host::Sleep(2ms);
    EXPECT_THAT(amplifier.Heard(1, 1), CountsFrom(2U, 3U));
    EXPECT_THAT(amplifier.Heard(3, 0), CountsFrom(3U, 3U));
}

TEST(OakWires, AWireBetweenLinksCarriesSamplesOnlyWhileTheyAreInStep)
{
    Rig rig(Generation::Oak);
    const PeripheralConfig config{.lanes = {{.lane = 1, .wire = "across"}}};
    rig.board.LinkAt(0).Add(config).Feed(2, Ramp);
    Peripheral& sink = rig.board.LinkAt(1).Add(config);
    for (const unsigned link : {0, 1}) {
        rig.link = link;
        rig.Boot();
        // Gives port 2, the source, on link 0 and port 1, the sink, on link 1.
        rig.StartPort(1, 2 - link, {.lane = 1});
    }
    host::Sleep(1ms);
    EXPECT_THAT(sink.Heard(1, 0), testing::IsEmpty());

    rig.Put(0x1244D04, 0x3);
    rig.Put(0x1244D08, 0x3);
    for (const unsigned link : {0, 1}) {
        rig.link = link;
        // Send would wait for the response of link 0 before link 1 had been given its switch.
        rig.Launch(rig.StageBankSwitch());
    }
    host::Sleep(2ms);
    ASSERT_FALSE(sink.Heard(1, 0).empty());
    // The source has been running for some time, so the first sample heard can have any number.
    // What counts is that the rest follow it without a gap.
    EXPECT_THAT(sink.Heard(1, 0), CountsFrom(sink.Heard(1, 0).front(), 1U));
}

} // namespace
} // namespace board
