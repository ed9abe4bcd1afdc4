// The bookkeeping of a frame's columns. It never touches hardware, and has no lock of its own.
#pragma once

#include <array>

#include "kelt_framemath.h"
#include "kelt_payload.h"
#include "kelt_pool.h"

// The link id of the manager that all links share for device-to-device streams.
inline constexpr uint8_t kD2dLinkId = 255;

class CBusResourceManager {
public:
    void Initialize(uint32_t rows, uint32_t columns, uint8_t laneCount, uint32_t busClock, uint32_t frameRate,
                    uint8_t linkId);
    void Uninitialize();
    bool IsInitialized() const { return Initialized; }

    // Drops every allocation: the caller recomputes the payloads that were active.
    NTSTATUS Reinitialize(uint32_t rows, uint32_t columns, uint32_t busClock, uint32_t frameRate);

    // A stream's record changes only when it gets its columns.
    NTSTATUS AllocatePayloadParams(KELT_PAYLOAD_PARAMS& payload);
    NTSTATUS RecomputePayloadParams(KELT_PAYLOAD_PARAMS& payload);
    NTSTATUS DeallocatePayloadParams(KELT_PAYLOAD_PARAMS& payload);

    // Takes the columns that the record names, without recomputing it.
    void ReconfigureTransportParams(KELT_PAYLOAD_PARAMS* payload);

    NTSTATUS AllocatePayloadParams(KELT_BULK_PAYLOAD_PARAMS& payload);
    NTSTATUS DeallocatePayloadParams(KELT_BULK_PAYLOAD_PARAMS& payload);

    std::optional<uint8_t> FirstLaneInUse() const;
    void DumpTransportFrame(uint8_t lane) const;

private:
    enum Column : uint8_t { Column_Free = 0, Column_Taken = 1, Column_Control = 255 };

    // As wide as any frame, so that a change of shape cannot fail while streams are running.
    using LaneFrame = std::array<Column, kMaxColumns>;
    using LaneFrames = std::array<PoolPtr<LaneFrame>, kLaneNumber.Max() + 1>;

    struct ColumnRun {
        uint8_t HStart;
        uint8_t HStop;
    };

    // How a stream lies in the frame, whichever columns it gets.
    struct StreamLayout {
        uint32_t Interval;
        uint8_t BlockGroupCount;
        uint32_t Rows; // that the bits of one interval are spread over
    };

    uint32_t FrameInterval() const { return Rows * Columns; }
    LaneFrame& Lane(uint8_t lane) const { return *(*TransportFrame)[lane]; }

    NTSTATUS CheckInitialized() const;
    NTSTATUS AllocateTransportFrames();
    void ClearTransportFrames();
    void MarkColumns(uint8_t lane, ColumnRun run, Column mark);
    std::optional<ColumnRun> GetTransportSubFrameParams(uint8_t lane, uint32_t width);

    NTSTATUS GetSampleInterval(uint32_t sampleRate, uint32_t& interval) const;
    NTSTATUS ChooseLayout(uint32_t sampleInterval, uint8_t blockGroupLimit, StreamLayout& layout) const;
    NTSTATUS CarryOverLayout(uint32_t sampleInterval, uint8_t blockGroupCount, StreamLayout& layout) const;
    StreamLayout SingleSampleLayout(uint32_t sampleInterval) const;
    NTSTATUS PlaceStream(KELT_PAYLOAD_PARAMS& payload, const StreamLayout& layout, uint32_t logLevel);

    PoolPtr<LaneFrames> TransportFrame;
    bool Initialized = false;
    uint8_t LaneCount = 0;
    uint32_t LinkId = 0;
    uint32_t BusClock = 0;
    uint32_t FrameRate = 0;
    uint32_t Rows = 0;
    uint32_t Columns = 0;
};
