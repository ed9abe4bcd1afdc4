// The arithmetic of shapes, clocks, intervals and columns, against worked numbers.
#include <gtest/gtest.h>

#include "host/system.h"
#include "kelt_hwtransportparams.h"

namespace {

TEST(FrameMath, PicksAShapeForTheBitsOfAFrame)
{
    // The bus carries two bits per clock cycle, so 12 MHz at 48 kHz leaves 500 bits a frame, or 50
    // rows of 10 columns. At 3 MHz there would be 125, and the shape is still 50 by 10, which
    // lowers the frame rate to 12 kHz. No shape comes out when the division leaves a remainder, as
    // with 44,100 Hz, when no shape matches, or when the rate is 0.
    const struct {
        uint32_t clock;
        uint32_t rate;
        std::optional<KELT_FRAME_SHAPE> shape;
        uint32_t resultingRate;
    } cases[] = {
        {3'000'000, 48000, {{50, 10}}, 12000},
        {6'000'000, 48000, {{50, 10}}, 24000},
        {12'000'000, 48000, {{50, 10}}, 48000},
        {24'000'000, 48000, {{100, 10}}, 48000},
        {3'072'000, 48000, {{64, 2}}, 48000},
        {6'144'000, 48000, {{64, 4}}, 48000},
        {12'288'000, 48000, {{64, 8}}, 48000},
        {24'576'000, 48000, {{64, 16}}, 48000},
        {24'576'000, 12800, {{240, 16}}, 12800},
        {24'576'000, 12000, {{256, 16}}, 12000},
        {12'288'000, 44100, {}},
        {12'000'000, 12000, {}},
        {12'000'000, 0, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << test.clock << " Hz at " << test.rate);
        const auto shape = ShapeForBits(BitsPerFrame(test.clock, test.rate));
        ASSERT_EQ(shape, test.shape);
        if (shape) {
            EXPECT_EQ(FrameRateOf(test.clock, *shape), test.resultingRate);
        }
    }
}

TEST(FrameMath, EncodesShapesAndClocks)
{
    using Case = std::pair<uint32_t, std::optional<uint32_t>>;
    // The row codes do not follow the number of rows: 180 has a higher code than 256. A count
    // without a code has to give nothing, not a neighbour's code.
    for (const Case& rows :
         {Case{48, 0}, {50, 1}, {64, 3}, {100, 9}, {250, 14}, {192, 16}, {256, 19}, {180, 23}, {0, {}}, {49, {}}}) {
        EXPECT_EQ(RowIndexOf(rows.first), rows.second) << rows.first;
    }
    // Here the code is half the columns less one, for even counts from 2 to 16.
    for (const Case& columns : {Case{2, 0}, {10, 4}, {16, 7}, {0, {}}, {5, {}}, {18, {}}}) {
        EXPECT_EQ(ColumnIndexOf(columns.first), columns.second) << columns.first;
    }

    // The base, then the scale.
    for (const Case& clock : {Case{3'000'000, 0x24},
                              {6'144'000, 0x33},
                              {12'000'000, 0x22},
                              {24'576'000, 0x31},
                              {19'200'000, {}},
                              {1'500'000, {}}}) {
        const auto code = ClockCodeOf(clock.first);
        // Packs both parts into one number for the comparison. The scale counts halvings from 1: 3
        // MHz is 24 MHz divided by 8, so its scale is 4. A sixteenth, 1.5 MHz, has no code.
        EXPECT_EQ(code ? std::optional<uint32_t>(code->Base << 4 | code->Scale) : std::nullopt, clock.second);
    }
}

// Bit n of the mask allows division by 2 to the power of n, and the result is the next higher
// clock. The mask 0xB leaves out division by 4, so from 3 MHz the step skips 6 MHz and reaches 12.
// There is no step from the undivided clock or from 0.
TEST(FrameMath, StepsUpByTheAllowedDividers)
{
    EXPECT_EQ(HigherDividedClock(6'144'000, 24'576'000, 0xF), 12'288'000U);
    EXPECT_EQ(HigherDividedClock(3'000'000, 24'000'000, 0xB), 12'000'000U);
    EXPECT_EQ(HigherDividedClock(12'000'000, 24'000'000, 0x3), 24'000'000U);
    EXPECT_EQ(HigherDividedClock(24'000'000, 24'000'000, 0xF), std::nullopt);
    EXPECT_EQ(HigherDividedClock(0, 24'000'000, 0xF), std::nullopt);
}

struct Frame {
    uint32_t clock;
    uint32_t rows;
    uint32_t columns;
};

constexpr Frame k64x2{3'072'000, 64, 2};
constexpr Frame k64x4{6'144'000, 64, 4};
constexpr Frame k64x8{12'288'000, 64, 8};
constexpr Frame k64x16{24'576'000, 64, 16};
constexpr Frame k50x10{12'000'000, 50, 10};

struct Stream {
    uint32_t rate;
    uint8_t channels;
    uint8_t bits;
    // The highest block group count the stream accepts. A count of n puts n + 1 samples into one
    // interval, so 0 means no grouping.
    uint8_t groupLimit = 255;
};

// The part of a result that the tables compare. In rows that expect a failure the numbers stay 0.
struct Place {
    NTSTATUS status;
    uint32_t interval = 0;
    int groupCount = 0;
    int width = 0;

    bool operator==(const Place&) const = default;

    friend void PrintTo(const Place& place, std::ostream* out)
    {
        *out << std::hex << place.status << std::dec << ", interval " << place.interval << ", group count "
             << place.groupCount << ", width " << place.width;
    }
};

class Columns : public testing::Test {
protected:
    void Use(Frame frame)
    {
        // Each table uses the same manager for many frames, so whatever the previous case still
        // holds has to go first.
        manager.Uninitialize();
        manager.Initialize(frame.rows, frame.columns, 2, frame.clock, 48000, 0);
    }

    static KELT_PAYLOAD_PARAMS Payload(Stream stream, uint8_t lane = 0)
    {
        return {.SampleRate = stream.rate,
                .WordLength = stream.bits,
                .ChannelCount = stream.channels,
                .BlockGroupCount = stream.groupLimit,
                .LaneId = lane};
    }

    static Place PlaceOf(NTSTATUS status, const KELT_PAYLOAD_PARAMS& payload)
    {
        // After a refusal only the status is compared, since the payload describes no place.
        if (status != STATUS_SUCCESS) {
            return {status};
        }
        EXPECT_EQ(payload.PeripheralSampleInterval, payload.SampleInterval);
        // The first and the last column both belong to the stream, hence the 1.
        return {status, payload.SampleInterval, payload.BlockGroupCount, payload.HStop - payload.HStart + 1};
    }

    // In a frame of 64 rows at 48 kHz.
    KELT_PAYLOAD_PARAMS Take(uint8_t width, uint8_t lane = 0)
    {
        // A column of 64 rows carries 64 bits per frame, exactly one channel of this word length,
        // so the number of channels is also the width in columns.
        KELT_PAYLOAD_PARAMS payload = Payload({48000, width, 64}, lane);
        // The status is dropped here. Callers that expect a refusal look at Allocated instead.
        manager.AllocatePayloadParams(payload);
        return payload;
    }

    // Declared before the manager, so that it exists for as long as the manager does.
    host::System system;
    CBusResourceManager manager;
};

TEST_F(Columns, LaysOutANewStream)
{
    // The interval counts the bits of a frame over all columns, and the width follows from the
    // rows. Two 24-bit channels at 96 kHz come twice a frame: grouped, 96 bits in 64 rows need 2
    // columns at interval 512, and ungrouped, 48 bits in 32 rows need 2 at 256. Only whole rows
    // count: an interval of 125 in 10 columns is 12.5 rows, so 50 bits take 5 columns, not 4. A
    // rate of 375 Hz reaches the longest interval, 65,536, while 32 kHz would need a frame and a
    // half.
    const struct {
        Frame frame;
        Stream stream;
        Place place;
    } cases[] = {
        {k64x8, {48000, 2, 32}, {STATUS_SUCCESS, 512, 0, 1}},
        {k64x8, {48000, 3, 24}, {STATUS_SUCCESS, 512, 0, 2}},
        {k64x8, {16000, 8, 32}, {STATUS_SUCCESS, 1536, 0, 4}},
        {k64x8, {96000, 2, 24}, {STATUS_SUCCESS, 512, 1, 2}},
        {k64x8, {96000, 2, 24, 0}, {STATUS_SUCCESS, 256, 0, 2}},
        {k64x8, {192000, 2, 24, 3}, {STATUS_SUCCESS, 512, 3, 3}},
        {k64x8, {192000, 2, 24, 2}, {STATUS_SUCCESS, 128, 0, 3}},
        {k50x10, {192000, 2, 25, 0}, {STATUS_SUCCESS, 125, 0, 5}},
        {k64x8, {375, 1, 16}, {STATUS_SUCCESS, 65536, 0, 1}},
        {k64x8, {250, 1, 16}, {STATUS_INVALID_PARAMETER}},
        {k64x8, {0, 2, 16}, {STATUS_INVALID_PARAMETER}},
        {k64x8, {44100, 2, 16}, {STATUS_INVALID_CONFIGURATION}},
        {{0, 64, 8}, {48000, 2, 16}, {STATUS_INVALID_CONFIGURATION}},
        {k64x8, {32000, 2, 16}, {STATUS_UNSUCCESSFUL}},
        {k64x8, {64000, 2, 16}, {STATUS_UNSUCCESSFUL}},
        {k64x8, {384000, 2, 16}, {STATUS_NOT_SUPPORTED}},
        {k64x8, {96000, 8, 32}, {STATUS_INSUFFICIENT_RESOURCES}},
        {k64x8, {96000, 129, 64}, {STATUS_INSUFFICIENT_RESOURCES}}, // 258 columns, not 2
    };
    for (const auto& test : cases) {
        Use(test.frame);
        KELT_PAYLOAD_PARAMS payload = Payload(test.stream);
        EXPECT_EQ(PlaceOf(manager.AllocatePayloadParams(payload), payload), test.place) << "case " << &test - cases;
        // A refused stream must leave no columns behind.
        EXPECT_EQ(manager.FirstLaneInUse().has_value(), test.place.status == STATUS_SUCCESS);
    }
}

TEST_F(Columns, KeepsAStreamsRateAndBlockGroupAtAnotherClock)
{
    // The group count stays as first chosen while interval and width follow the new frame. At 3
    // MHz a frame holds four samples of the 48 kHz stream, hence a count of 3. At 6 MHz the same
    // four samples span two frames, or 1000 bits, and two samples of 32 bits in 50 rows take 2
    // columns. At 24 MHz they span eight frames and one column is enough.
    const struct {
        Stream stream;
        Frame from;
        Frame to;
        Place place;
    } cases[] = {
        {{96000, 2, 24}, k64x8, k64x4, {STATUS_SUCCESS, 256, 1, 2}},
        {{96000, 2, 24}, k64x8, k64x16, {STATUS_SUCCESS, 1024, 1, 2}},
        {{48000, 2, 16}, {3'000'000, 50, 10}, {6'000'000, 50, 10}, {STATUS_SUCCESS, 1000, 3, 2}},
        {{48000, 2, 16}, {3'000'000, 50, 10}, {24'000'000, 50, 10}, {STATUS_SUCCESS, 4000, 3, 1}},
        {{96000, 2, 16}, k50x10, {6'000'000, 50, 10}, {STATUS_SUCCESS, 250, 1, 3}},
        {{48000, 2, 16}, k50x10, {3'000'000, 50, 10}, {STATUS_SUCCESS, 125, 0, 3}},
        {{48000, 2, 32}, k50x10, {24'000'000, 50, 10}, {STATUS_SUCCESS, 1000, 0, 2}},
        {{96000, 2, 16}, k50x10, {3'000'000, 50, 10}, {STATUS_INVALID_CONFIGURATION}},
        {{16000, 2, 16}, k50x10, {6'000'000, 50, 10}, {STATUS_UNSUCCESSFUL}},
        {{48000, 4, 32}, k64x8, k64x2, {STATUS_INSUFFICIENT_RESOURCES}},
    };
    for (const auto& test : cases) {
        Use(test.from);
        KELT_PAYLOAD_PARAMS payload = Payload(test.stream);
        ASSERT_EQ(manager.AllocatePayloadParams(payload), STATUS_SUCCESS) << "case " << &test - cases;
        // The manager has to know the new frame before it can work out the stream again.
        ASSERT_EQ(manager.Reinitialize(test.to.rows, test.to.columns, test.to.clock, 48000), STATUS_SUCCESS);
        EXPECT_EQ(PlaceOf(manager.RecomputePayloadParams(payload), payload), test.place) << "case " << &test - cases;
    }
}

TEST_F(Columns, HalvesThePeripheralsRateOnlyForThatFlag)
{
    Use(k64x8);
    // The value is compared as a whole and not bit by bit: 3 contains the bit of 2 but leaves the
    // rate alone. A doubled interval means half the rate, and the bus's own interval is not
    // affected.
    for (const uint32_t flags : {1, 2, 3}) {
        KELT_PAYLOAD_PARAMS payload = Payload({48000, 4, 24});
        payload.Flags = flags;
        ASSERT_EQ(manager.AllocatePayloadParams(payload), STATUS_SUCCESS);
        EXPECT_EQ(payload.PeripheralSampleInterval, flags == 2 ? 1024U : 512U);
        EXPECT_EQ(payload.PayloadOffset[1], flags == 2 ? 128U : 0U);
    }
}

TEST_F(Columns, GivesOutTheLowestRunThatFits)
{
    Use(k64x8);
    KELT_PAYLOAD_PARAMS first = Take(2);
    EXPECT_EQ(first.HStart, 1);
    EXPECT_EQ(Take(1).HStart, 3);

    manager.DeallocatePayloadParams(first);
    // The two columns just freed are too few for three, so this goes behind column 3 and takes 4
    // to 6. The next request for two fills the gap.
    EXPECT_EQ(Take(3).HStart, 4);
    EXPECT_EQ(Take(2).HStart, 1);
    // Only column 7 is free now, so two are refused and the single one after it still fits.
    EXPECT_FALSE(Take(2).Allocated);
    EXPECT_EQ(Take(1).HStart, 7);

    // Only lane 0 has a control column.
    EXPECT_EQ(Take(8, 1).HStop, 7);
    // The manager was set up with two lanes, 0 and 1.
    KELT_PAYLOAD_PARAMS beyond = Payload({48000, 1, 16}, 2);
    EXPECT_EQ(manager.AllocatePayloadParams(beyond), STATUS_NOT_SUPPORTED);
}

TEST_F(Columns, OnlyTheirHolderReleasesThem)
{
    Use(k64x8);
    KELT_PAYLOAD_PARAMS earlier = Take(8, 1);
    manager.DeallocatePayloadParams(earlier);
    // The payload returned here is discarded, but its columns stay taken: they are given back by
    // an explicit call, not by the end of the object.
    ASSERT_TRUE(Take(8, 1).Allocated);

    KELT_PAYLOAD_PARAMS refused = Take(1, 1);
    // Neither a payload that was refused nor one that was already released may free the columns,
    // although both name the lane that another stream now fills.
    manager.DeallocatePayloadParams(refused);
    manager.DeallocatePayloadParams(earlier);
    EXPECT_FALSE(Take(1, 1).Allocated);
}

TEST_F(Columns, LaysOutABulkTransfer)
{
    constexpr uint64_t kAny = UINT64_MAX;
    const struct {
        Frame frame;
        // Bit n stands for a word length of n + 1, so 0x80 allows 8 bits and 0x8080 allows 8 and
        // 16.
        uint64_t wordLengths;
        uint32_t size;
        NTSTATUS status;
        int lastColumn;
        int wordLength;
        uint32_t interval;
        uint32_t bytesPerFrame;
    } cases[] = {
        {k64x8, 0x80, 1000, STATUS_SUCCESS, 7, 8, 16, 22},
        {k64x8, 0x80, 5, STATUS_SUCCESS, 7, 8, 16, 5},
        {k64x4, kAny, 1000, STATUS_SUCCESS, 3, 8, 16, 6},
        {k50x10, kAny, 1000, STATUS_SUCCESS, 9, 18, 20, 46},
        {k50x10, 0x8080, 1000, STATUS_SUCCESS, 8, 16, 20, 40},
        {{12'000'000, 256, 16}, kAny, 1000, STATUS_SUCCESS, 15, 60, 64, 470},
        {k64x2, kAny, 1000, STATUS_INSUFFICIENT_RESOURCES},
        {k64x8, 0x8000, 1000, STATUS_NO_MATCH},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(&test - cases);
        Use(test.frame);
        KELT_BULK_PAYLOAD_PARAMS payload{.TransferSize = test.size, .WordLengthsSupported = test.wordLengths};
        // In 50 rows of 10 columns an interval of 20 is two rows, and the 9 columns beside the
        // control column give a word of 18 bits. The 25 words of a frame hold 56 whole bytes, and
        // the expected 46 are ten fewer. A transfer of 5 bytes is not padded to the 22 that would
        // fit. With 7 free columns two rows offer 14 bits, so a device that takes only 16 finds no
        // match.
        ASSERT_EQ(manager.AllocatePayloadParams(payload), test.status);
        EXPECT_EQ(payload.HStop, test.lastColumn);
        EXPECT_EQ(payload.WordLength, test.wordLength);
        EXPECT_EQ(payload.SampleInterval, test.interval);
        EXPECT_EQ(payload.BytesPerFrame, test.bytesPerFrame);

        if (test.status == STATUS_SUCCESS) {
            manager.DeallocatePayloadParams(payload);
        }
        // Holds after a release as well as after a refusal, so no case leaves columns behind for
        // the next.
        EXPECT_EQ(manager.FirstLaneInUse(), std::nullopt);
    }
}

} // namespace
