// The records of the streaming driver's older requests.
//
// Their allocation also enables the stream, and a second one for the same endpoint and first port
// gives the same stream again. Buffers, events, start and stop come from the newer requests.
#pragma once

#include "kelt_streaming.h"

struct KELT_DMA_PERIPHERAL_ENTRY {
    uint8_t CID; // the link
    uint8_t LID;
    uint8_t PID;      // the device number
    uint8_t Reserved; // the last entry's may lie beyond the record
};
static_assert(sizeof(KELT_DMA_PERIPHERAL_ENTRY) == 4);

struct KELT_DMA_CONFIG_PARAMS {
    uint32_t Size; // the buffer's length, exactly
    uint8_t EndpointId;
    uint8_t DataPortNumberCount; // the peripherals beyond these have the default port
    uint8_t DataPortNumbers[2];
    uint8_t DefaultDataPortNumber;
    uint32_t Direction; // anything but DmaDirection_Transmit is receive
    uint32_t SampleRate;
    uint8_t Channels;
    uint8_t ValidChannels; // must not be 0
    uint8_t WordLength;
    uint8_t ChannelMask;
    uint32_t Flags;
    uint8_t PeripheralCount;
    KELT_DMA_PERIPHERAL_ENTRY Peripherals[1];
};
static_assert(sizeof(KELT_DMA_CONFIG_PARAMS) == 36);
static_assert(offsetof(KELT_DMA_CONFIG_PARAMS, DataPortNumbers) == 6);
static_assert(offsetof(KELT_DMA_CONFIG_PARAMS, DefaultDataPortNumber) == 8);
static_assert(offsetof(KELT_DMA_CONFIG_PARAMS, Direction) == 12);
static_assert(offsetof(KELT_DMA_CONFIG_PARAMS, Channels) == 20);
static_assert(offsetof(KELT_DMA_CONFIG_PARAMS, Flags) == 24);
static_assert(offsetof(KELT_DMA_CONFIG_PARAMS, PeripheralCount) == 28);
static_assert(offsetof(KELT_DMA_CONFIG_PARAMS, Peripherals) == 29);

// What the allocation answers, and what names the stream in the other requests.
struct KELT_DMA_CONTEXT {
    void* DmaContainer; // the stream's handle
    uint32_t DMADescId; // of its first channel
    uint8_t Allocated;
    uint8_t PeripheralDataPorts[3];
    uint8_t Reserved[8];
};
static_assert(sizeof(KELT_DMA_CONTEXT) == 24);
static_assert(offsetof(KELT_DMA_CONTEXT, DMADescId) == 8);
static_assert(offsetof(KELT_DMA_CONTEXT, Allocated) == 12);
static_assert(offsetof(KELT_DMA_CONTEXT, PeripheralDataPorts) == 13);

struct KELT_ENDPOINT_STREAMS_CONFIG {
    uint8_t ControllerId; // the link
    uint8_t EndpointId;
    uint8_t Reserved[8];
};
static_assert(sizeof(KELT_ENDPOINT_STREAMS_CONFIG) == 10);
static_assert(offsetof(KELT_ENDPOINT_STREAMS_CONFIG, EndpointId) == 1);
