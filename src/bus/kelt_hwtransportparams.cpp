// Where streams and bulk transfers go in the frame: their intervals, their widths and their columns.
#include "kelt_hwtransportparams.h"

#include <cstring>

#include "debug.h"

namespace {

// A port's register holds the interval less one, in 16 bits.
constexpr uint32_t kMaxSampleInterval = 0x10000;

// The header, the responses and the checksums that share a frame with a bulk transfer's data.
constexpr uint32_t kBulkOverheadBytes = 10;
constexpr uint32_t kBitsPerByte = 8;

// A bulk transfer sends one word in every few rows of its columns.
struct BulkWord {
    uint32_t Width;
    uint32_t Length;
    uint32_t Rows;
};

constexpr uint32_t DivideRoundingUp(uint32_t dividend, uint32_t divisor)
{
    return (dividend + divisor - 1) / divisor;
}

// A run of a byte or more is filled by the longest word that the peripheral accepts.
std::optional<BulkWord> WideBulkWord(uint32_t width, uint32_t frameRows, uint64_t wordLengths)
{
    constexpr uint32_t kMaxRowsPerWord = 4;

    if (!HasWordLength(wordLengths, width)) {
        return std::nullopt;
    }
    for (uint32_t rows = kMaxRowsPerWord; rows != 0; --rows) {
        if (HasWordLength(wordLengths, rows * width) && frameRows % rows == 0) {
            return BulkWord{width, rows * width, rows};
        }
    }
    return std::nullopt;
}

// A narrower one carries a byte in the fewest rows that hold it.
std::optional<BulkWord> NarrowBulkWord(uint32_t width, uint32_t frameRows, uint64_t wordLengths)
{
    if (!HasWordLength(wordLengths, kBitsPerByte)) {
        return std::nullopt;
    }
    if (width == 1) {
        return BulkWord{width, kBitsPerByte, kBitsPerByte};
    }
    for (uint32_t rows = DivideRoundingUp(kBitsPerByte, width); rows < kBitsPerByte; ++rows) {
        if (frameRows % rows == 0) {
            return BulkWord{width, kBitsPerByte, rows};
        }
    }
    return std::nullopt;
}

std::optional<BulkWord> ChooseBulkWord(uint32_t maxWidth, uint32_t frameRows, uint64_t wordLengths)
{
    for (uint32_t width = maxWidth; width != 0; --width) {
        const auto choose = width < kBitsPerByte ? NarrowBulkWord : WideBulkWord;
        if (const auto word = choose(width, frameRows, wordLengths)) {
            return word;
        }
    }
    return std::nullopt;
}

} // namespace

void CBusResourceManager::Initialize(uint32_t rows, uint32_t columns, uint8_t laneCount, uint32_t busClock,
                                     uint32_t frameRate, uint8_t linkId)
{
    KELT_TRACE_FUNCTION();

    const char* const tag = linkId == kD2dLinkId ? "D2D" : "SW";
    if (rows == 0 || columns == 0 || columns > kMaxColumns) {
        KELT_ERROR("[%s]BusResourceManager init Failed with %dx%d frame shape.This is Wrong!", tag, rows, columns);
        return;
    }
    if (Initialized) {
        KELT_ERROR("[%s]BusResourceManager is already initialized!!", tag);
        return;
    }

    LinkId = linkId;
    BusClock = busClock;
    FrameRate = frameRate;
    LaneCount = std::min<uint8_t>(laneCount, std::tuple_size_v<LaneFrames>);
    Rows = rows;
    Columns = columns;
    if (!NT_SUCCESS(AllocateTransportFrames())) {
        return;
    }
    ClearTransportFrames();

    if (FrameRate == 0) {
        KELT_ERROR("[SW%d]DefaultFrameRate is NOT configured.Assuming 48000Hz", LinkId);
        FrameRate = kDefaultFrameRate;
    }
    Initialized = true;
    KELT_INFO("[SW%d]BusResourceManager init successfully with %dx%d frame shape,clk=%d,framerate=%d", LinkId, Rows,
              Columns, BusClock, FrameRate);
}

void CBusResourceManager::Uninitialize()
{
    KELT_TRACE_FUNCTION();

    TransportFrame.reset();
    Initialized = false;
}

NTSTATUS CBusResourceManager::Reinitialize(uint32_t rows, uint32_t columns, uint32_t busClock, uint32_t frameRate)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (const auto lane = FirstLaneInUse()) {
        DumpTransportFrame(*lane);
        KELT_INFO("TransportParams are Active!!");
    }

    if (!Initialized || rows != Rows || columns != Columns) {
        if (!Initialized) {
            KELT_CHECK(status, AllocateTransportFrames());
        }
        Rows = rows;
        Columns = std::min(columns, kMaxColumns);
        Initialized = true;
        KELT_INFO("[SW%d]BusResourceManager re-init successfully with %dx%d frame shape", LinkId, Rows, Columns);
    }

    FrameRate = frameRate;
    BusClock = busClock;
    KELT_INFO("[SW%d]BusResourceManager re-init with %d clock", LinkId, BusClock);
    ClearTransportFrames();
    return status;
}

NTSTATUS CBusResourceManager::CheckInitialized() const
{
    if (!Initialized) {
        KELT_ERROR("BusResourceMgr is not initialized!!");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CBusResourceManager::AllocateTransportFrames()
{
    TransportFrame = MakePool<LaneFrames>();
    if (TransportFrame == nullptr) {
        KELT_ERROR("[SW%d]Failed to allocate TransportFrame", LinkId);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (uint8_t lane = 0; lane < LaneCount; ++lane) {
        (*TransportFrame)[lane] = MakePool<LaneFrame>();
        if ((*TransportFrame)[lane] == nullptr) {
            KELT_ERROR("[SW%d]Failed to allocate TransportFrame for Lane%d", LinkId, lane);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

void CBusResourceManager::ClearTransportFrames()
{
    for (uint8_t lane = 0; lane < LaneCount; ++lane) {
        Lane(lane).fill(Column_Free);
        if (lane == kControlLane) {
            Lane(lane).front() = Column_Control;
        }
    }
}

void CBusResourceManager::MarkColumns(uint8_t lane, ColumnRun run, Column mark)
{
    if (lane >= LaneCount) {
        return;
    }
    for (uint32_t column = run.HStart; column <= run.HStop && column < Columns; ++column) {
        if (Lane(lane)[column] != Column_Control) {
            Lane(lane)[column] = mark;
        }
    }
    DumpTransportFrame(lane);
}

// Takes the lowest run of free columns that is wide enough.
std::optional<CBusResourceManager::ColumnRun> CBusResourceManager::GetTransportSubFrameParams(uint8_t lane,
                                                                                              uint32_t width)
{
    KELT_TRACE_FUNCTION();

    if (width == 0) {
        KELT_ERROR("ColWidth 0 is an invalid configuration");
        return std::nullopt;
    }

    uint32_t freeInARow = 0;
    for (uint8_t column = 0; lane < LaneCount && column < Columns; ++column) {
        freeInARow = Lane(lane)[column] == Column_Free ? freeInARow + 1 : 0;
        if (freeInARow == width) {
            const ColumnRun run{static_cast<uint8_t>(column + 1 - width), column};
            KELT_INFO("HStart=%d, HStop=%d", run.HStart, run.HStop);
            MarkColumns(lane, run, Column_Taken);
            return run;
        }
    }
    return std::nullopt;
}

std::optional<uint8_t> CBusResourceManager::FirstLaneInUse() const
{
    for (uint8_t lane = 0; Initialized && lane < LaneCount; ++lane) {
        if (std::find(Lane(lane).begin(), Lane(lane).end(), Column_Taken) != Lane(lane).end()) {
            return lane;
        }
    }
    return std::nullopt;
}

void CBusResourceManager::DumpTransportFrame(uint8_t lane) const
{
    constexpr uint32_t kLevel = kLogDebug | kLogAlways;
    constexpr size_t kLineBytes = 128;
    KELT_TRACE_FUNCTION();

    if (!Initialized || lane >= LaneCount || !Kelt_IsLogEnabled(kLevel)) {
        return;
    }
    KELT_LOG(kLevel, "TransportFrame of Lane%d on SW%d", lane, LinkId);

    char line[kLineBytes] = "";
    for (uint32_t column = 0; column < Columns; ++column) {
        const size_t length = strlen(line);
        RtlStringCbPrintfA(line + length, sizeof(line) - length, "--%d--", Lane(lane)[column]);
    }
    KELT_LOG(kLevel, "%s", line);
}

// The bits from one sample to the next. Samples must keep step with the frames.
NTSTATUS CBusResourceManager::GetSampleInterval(uint32_t sampleRate, uint32_t& interval) const
{
    NTSTATUS status = STATUS_SUCCESS;
    const uint64_t bitRate = BitRate(BusClock);

    if (sampleRate == 0) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "SampleRate is NOT configured");
    }
    if (bitRate == 0 || bitRate % sampleRate != 0) {
        KELT_FAIL(status, STATUS_INVALID_CONFIGURATION,
                  "For clock %d, SampleRate(%d) is NOT aligned with FrameInterval(%d)", BusClock, sampleRate,
                  FrameInterval());
    }
    if (FrameInterval() == 0) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, "FrameInterval must be non-zero, This is wrong..!");
    }
    if (bitRate / sampleRate > kMaxSampleInterval) {
        return STATUS_INVALID_PARAMETER;
    }

    interval = static_cast<uint32_t>(bitRate / sampleRate);
    if (FrameInterval() < interval) {
        KELT_INFO("Using Interleaved Samples");
    }
    if (std::max(interval, FrameInterval()) % std::min(interval, FrameInterval()) != 0) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "Stream SI (%d) is NOT frame aligned SI (%d)", interval,
                  FrameInterval());
    }
    return status;
}

// One sample to an interval. It stays within one frame, however many the interval spans.
CBusResourceManager::StreamLayout CBusResourceManager::SingleSampleLayout(uint32_t sampleInterval) const
{
    if (sampleInterval > FrameInterval()) {
        KELT_INFO("Applied interleaved SI.SampleInterval set to %d,periphal SI to %d", sampleInterval, sampleInterval);
    } else if (sampleInterval < FrameInterval()) {
        KELT_INFO("Using Lower SampleInterval");
    }
    return {.Interval = sampleInterval, .BlockGroupCount = 0, .Rows = std::min(Rows, sampleInterval / Columns)};
}

// Several samples to a frame go as one block group, if the ports can take it.
NTSTATUS CBusResourceManager::ChooseLayout(uint32_t sampleInterval, uint8_t blockGroupLimit, StreamLayout& layout) const
{
    const uint32_t samplesPerFrame = FrameInterval() / sampleInterval;
    if (samplesPerFrame <= 1) {
        layout = SingleSampleLayout(sampleInterval);
        return STATUS_SUCCESS;
    }
    if (samplesPerFrame > kMaxBlockGroupSamples) {
        KELT_ERROR("Unsupported RequiredBlockGroupCount %d", samplesPerFrame);
        return STATUS_NOT_SUPPORTED;
    }

    const auto required = static_cast<uint8_t>(samplesPerFrame - 1);
    KELT_DEBUG("RequiredBlockGroupCount is %d(zero based)", required);
    if (required <= blockGroupLimit) {
        KELT_INFO("Using BlockGroupCount %d", samplesPerFrame);
        layout = {.Interval = FrameInterval(), .BlockGroupCount = required, .Rows = Rows};
    } else {
        layout = SingleSampleLayout(sampleInterval);
        KELT_INFO("Applied lower SI.SampleInterval set to %d,PayloadFactor is %d", layout.Interval, 1);
    }
    return STATUS_SUCCESS;
}

// A running controller port cannot change its block group, so the interval follows the clock instead.
// The group is spread over all of that interval, which is how a higher clock makes it narrower.
NTSTATUS CBusResourceManager::CarryOverLayout(uint32_t sampleInterval, uint8_t blockGroupCount,
                                              StreamLayout& layout) const
{
    if (blockGroupCount != 0) {
        const uint32_t samples = blockGroupCount + 1U;
        KELT_INFO("Using BlockGroupCount %d", samples);
        const uint32_t interval = samples * sampleInterval;
        layout = {.Interval = interval, .BlockGroupCount = blockGroupCount, .Rows = interval / Columns};
    } else {
        layout = SingleSampleLayout(sampleInterval);
    }

    if (layout.Rows == 0) {
        KELT_ERROR("SI %d is NOT frame aligned(%d)", layout.Interval, BitsPerFrame(BusClock, FrameRate));
        return STATUS_UNSUCCESSFUL;
    }
    if (blockGroupCount == 0 && sampleInterval < FrameInterval()) {
        KELT_INFO("Applied lower SI.SampleInterval set to %d", layout.Interval);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CBusResourceManager::PlaceStream(KELT_PAYLOAD_PARAMS& payload, const StreamLayout& layout, uint32_t logLevel)
{
    const bool halvesRate = payload.Flags == AggSplit_48K2Ch_to_24K4Ch;
    const uint32_t peripheralInterval = halvesRate ? 2 * layout.Interval : layout.Interval;
    if (peripheralInterval > kMaxSampleInterval) {
        return STATUS_INVALID_PARAMETER;
    }

    const uint32_t bits = (layout.BlockGroupCount + 1U) * payload.WordLength * payload.ChannelCount;
    const uint32_t width = DivideRoundingUp(bits, layout.Rows);
    KELT_LOG(logLevel, "WL=%d,SL=%d,CH=%d,NR=%d,CW=%d,SR=%d,Clk=%d", payload.WordLength, bits, payload.ChannelCount,
             Rows, width, FrameRate, BusClock);

    const auto run = GetTransportSubFrameParams(payload.LaneNumber(), width);
    if (!run) {
        KELT_ERROR("Failed to Allocate Transport SubFrameParams");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    payload.Allocated = true;
    payload.HStart = run->HStart;
    payload.HStop = run->HStop;
    payload.BlockGroupCount = layout.BlockGroupCount;
    payload.SampleInterval = layout.Interval;
    payload.PeripheralSampleInterval = peripheralInterval;
    if (halvesRate) {
        KELT_INFO("AggSplit_48K2Ch_to_24K4Ch");
        payload.PayloadOffset[1] = width * Rows;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CBusResourceManager::AllocatePayloadParams(KELT_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_CHECK(status, CheckInitialized());
    if (payload.LaneNumber() != kControlLane && payload.LaneNumber() >= LaneCount) {
        KELT_FAIL(status, STATUS_NOT_SUPPORTED, "[SW%d]MultiLane %d is NOT Supported", LinkId, payload.LaneNumber());
    }

    uint32_t sampleInterval = 0;
    StreamLayout layout = {};
    KELT_CHECK(status, GetSampleInterval(payload.SampleRate, sampleInterval));
    KELT_CHECK(status, ChooseLayout(sampleInterval, payload.BlockGroupCount, layout));
    KELT_CHECK(status, PlaceStream(payload, layout, kLogInfo | kLogAlways));

    payload.Admitted = true;
    payload.PortWordLength = payload.WordLength;
    payload.BlockPackingMode = BlockPackingMode_PerPort;
    payload.FrameFormatFlag = 0;
    payload.BlockOffset2 = 0;
    return status;
}

NTSTATUS CBusResourceManager::RecomputePayloadParams(KELT_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    uint32_t sampleInterval = 0;
    StreamLayout layout = {};
    KELT_CHECK(status, CheckInitialized());
    KELT_CHECK(status, GetSampleInterval(payload.SampleRate, sampleInterval));
    KELT_CHECK(status, CarryOverLayout(sampleInterval, payload.BlockGroupCount, layout));
    KELT_CHECK(status, PlaceStream(payload, layout, kLogInfo));

    payload.PayloadOffset[0] = 0;
    payload.OffsetIndex = 0;
    return status;
}

NTSTATUS CBusResourceManager::DeallocatePayloadParams(KELT_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_CHECK(status, CheckInitialized());
    if (std::exchange(payload.Allocated, false)) {
        MarkColumns(payload.LaneNumber(), {payload.HStart, payload.HStop}, Column_Free);
    }
    return status;
}

void CBusResourceManager::ReconfigureTransportParams(KELT_PAYLOAD_PARAMS* payload)
{
    KELT_TRACE_FUNCTION();

    if (payload == nullptr) {
        KELT_ERROR("pPayloadParams is NULL");
        return;
    }
    if (NT_SUCCESS(CheckInitialized())) {
        KELT_INFO("HStart=%d,HStop=%d", payload->HStart, payload->HStop);
        MarkColumns(payload->LaneNumber(), {payload->HStart, payload->HStop}, Column_Taken);
        payload->Allocated = true;
    }
}

NTSTATUS CBusResourceManager::AllocatePayloadParams(KELT_BULK_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_CHECK(status, CheckInitialized());
    KELT_INFO("[Bulk]NR=%d NC=%d", Rows, Columns);

    const uint8_t lane = payload.LaneSelect;
    std::optional<ColumnRun> widest;
    for (uint32_t width = Columns; !widest && width > 1; --width) {
        widest = GetTransportSubFrameParams(lane, width - 1);
    }
    if (!widest) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, "Failed to Allocate Bulk Transport SubFrameParams");
    }
    MarkColumns(lane, *widest, Column_Free);

    const auto word = ChooseBulkWord(widest->HStop + 1U - widest->HStart, Rows, payload.WordLengthsSupported);
    if (!word) {
        KELT_FAIL(status, STATUS_NO_MATCH, "[SW%d]No Possible wordlengths available for Bulk transport", LinkId);
    }

    KELT_ERROR("[SW%d]Reallocate Transport Params for ColWidth=%d", LinkId, word->Width);
    const auto run = GetTransportSubFrameParams(lane, word->Width);
    if (!run) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d]Unable to Reallocate the TransportParams!!", LinkId);
    }

    const uint32_t interval = word->Rows * Columns;
    const uint32_t bytes = FrameInterval() / interval * word->Length / kBitsPerByte;
    if (bytes <= kBulkOverheadBytes) {
        MarkColumns(lane, *run, Column_Free);
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES,
                  "No sufficient bytes available for transfer in the frame (%d),SampleInterval=%d", bytes, interval);
    }

    payload.HStart = run->HStart;
    payload.HStop = run->HStop;
    payload.WordLength = static_cast<uint8_t>(word->Length);
    payload.SampleInterval = interval;
    payload.BytesPerFrame = std::min(bytes - kBulkOverheadBytes, payload.TransferSize);
    payload.Offset = 0;
    payload.FrameFormatFlag = 0;
    payload.FlowMode = 0;
    payload.FrameFormatMode = 0;
    KELT_INFO("BulkParams:SI=%d,WL=%d,BytesPerFrame=%d,HStart=%d,HStop=%d", payload.SampleInterval, payload.WordLength,
              payload.BytesPerFrame, payload.HStart, payload.HStop);
    return status;
}

NTSTATUS CBusResourceManager::DeallocatePayloadParams(KELT_BULK_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_CHECK(status, CheckInitialized());
    MarkColumns(payload.LaneSelect, {payload.HStart, payload.HStop}, Column_Free);
    return status;
}
