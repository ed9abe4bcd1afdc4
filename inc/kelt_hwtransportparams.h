// The bookkeeping of a frame's columns. It never touches hardware, and has no lock of its own.
#pragma once

#include "kelt_payload.h"
#include "kelt_pool.h"

// The link id of the manager that all links share for device-to-device streams.
inline constexpr uint8_t kD2dLinkId = 255;

class CBusResourceManager {
public:
    void Initialize(uint32_t rows, uint32_t columns, uint8_t laneCount, uint32_t busClock, uint32_t frameRate,
                    uint8_t linkId);
    void Uninitialize();

    // Drops every allocation: the caller recomputes the payloads that were active.
    NTSTATUS Reinitialize(uint32_t rows, uint32_t columns, uint32_t busClock, uint32_t frameRate);

    NTSTATUS AllocatePayloadParams(KELT_PAYLOAD_PARAMS& payload);
    NTSTATUS AllocatePayloadParams(KELT_BULK_PAYLOAD_PARAMS& payload);
    NTSTATUS DeallocatePayloadParams(KELT_PAYLOAD_PARAMS& payload);
    NTSTATUS DeallocatePayloadParams(KELT_BULK_PAYLOAD_PARAMS& payload);
    NTSTATUS RecomputePayloadParams(KELT_PAYLOAD_PARAMS& payload);
    void ReconfigureTransportParams(KELT_PAYLOAD_PARAMS* payload);
    void DumpTransportFrame(uint8_t lane) const;
};
