// What the class requests' code offers the streaming and diagnostic requests.
#pragma once

#include "kelt_device.h"
#include "kelt_payload.h"

// A range of a peripheral's memory, and the bytes that go to it or come from it.
struct KELT_MEMORY_RANGE {
    uint32_t Address;
    std::span<uint8_t> Data;
};

// Long transfers, each in memory that the parent lends for the length of the call. A list that was not
// answered in full gives STATUS_TIMEOUT, which NT_SUCCESS accepts; its entries say how far it came.
NTSTATUS Kelt_ConfigureAndEnableCorbRirb(KELT_CHILD_DEVICE_CONTEXT& child, std::span<KELT_REGISTER_ENTRY> entries,
                                         bool isWrite);
NTSTATUS Kelt_ConfigureAndEnableCorbRirbMemory(KELT_CHILD_DEVICE_CONTEXT& child, const KELT_MEMORY_RANGE& range,
                                               bool isWrite);
NTSTATUS Kelt_ConfigureAndEnableBRA(KELT_CHILD_DEVICE_CONTEXT& child, const KELT_MEMORY_RANGE& range, bool isWrite);

// The manager lanes and peripheral links that a port may use, the preferred one first.
NTSTATUS Kelt_GetDataPortControllerLanes(const KELT_DEVICE_CONTEXT* device, uint32_t link, uint32_t deviceNumber,
                                         uint32_t dataPort, KELT_LANE_LIST& lanes);
