// The records of the streaming driver's requests.
//
// A request without a record (destroy, free, unregister, enable, disable, start and stop) names its
// stream by passing the stream's handle as the address of its input buffer, with a length of 8.
#pragma once

#include "platform/kernel.h"

// A record is accepted when its Size is its buffer's length, or its Version is this.
inline constexpr uint8_t kStreamingRecordVersion = 1;

inline constexpr uint8_t kMaxEndpoints = 8;
inline constexpr uint32_t kMaxStreamDmaDescriptors = 8;

// Transmit is from memory to the link.
enum KELT_DMA_DIRECTION : uint32_t { DmaDirection_Transmit = 1, DmaDirection_Receive };

// Values of a format's flags. A split stream gives each of its ports channels of its own.
inline constexpr uint32_t kStreamSplitDma = 1;
inline constexpr uint32_t AggSplit_48K2Ch_to_24K4Ch = 2;

struct KELT_STREAM_FORMAT {
    uint32_t m_nSampleRate;
    uint8_t m_nChannels;
    uint8_t m_nValidChannels; // must not be 0
    uint8_t m_nWordLength;
    uint8_t Reserved;
    uint32_t m_ChannelMask;
    uint32_t m_Flags;
};
static_assert(sizeof(KELT_STREAM_FORMAT) == 16);
static_assert(offsetof(KELT_STREAM_FORMAT, m_nWordLength) == 6);
static_assert(offsetof(KELT_STREAM_FORMAT, m_ChannelMask) == 8);

// The function type of a device-to-device connection's sink port.
inline constexpr uint8_t kD2dSinkFunctionType = 11;

// Flags of a port.
inline constexpr uint32_t kPortIsD2dSource = 0x1;
inline constexpr uint32_t kPortHasOwnFormat = 0x2; // its SR and BPS are those of its connection

struct KELT_DMA_DATAPORT_ENTRY {
    uint8_t CID; // the link
    uint8_t LID;
    uint8_t PID; // the device number
    uint8_t FuncNum;
    uint8_t FuncType;
    uint8_t Reserved;
    uint8_t DPNum;
    uint8_t ChOrder; // where the port's channels stand in a split payload
    uint8_t ChCount;
    uint8_t BPS;
    uint32_t ChMask;
    uint32_t SR;
    uint32_t Flags;
};
static_assert(sizeof(KELT_DMA_DATAPORT_ENTRY) == 24);
static_assert(offsetof(KELT_DMA_DATAPORT_ENTRY, DPNum) == 6);
static_assert(offsetof(KELT_DMA_DATAPORT_ENTRY, BPS) == 9);
static_assert(offsetof(KELT_DMA_DATAPORT_ENTRY, ChMask) == 12);
static_assert(offsetof(KELT_DMA_DATAPORT_ENTRY, Flags) == 20);

struct KELT_DMA_CONFIG {
    uint32_t Size;
    uint8_t Version;
    uint8_t EndpointId;
    uint32_t Direction; // anything but DmaDirection_Transmit is receive
    KELT_STREAM_FORMAT StreamFormat;
    uint8_t DataPortCount;
    KELT_DMA_DATAPORT_ENTRY DataPorts[1];
};
static_assert(sizeof(KELT_DMA_CONFIG) == 56);
static_assert(offsetof(KELT_DMA_CONFIG, EndpointId) == 5);
static_assert(offsetof(KELT_DMA_CONFIG, StreamFormat) == 12);
static_assert(offsetof(KELT_DMA_CONFIG, DataPortCount) == 28);
static_assert(offsetof(KELT_DMA_CONFIG, DataPorts) == 32);

struct KELT_DMA_RESP_DESCRIPTOR {
    uint8_t Controller;
    uint32_t DMADescId;
    KELT_DMA_DIRECTION Direction;
    uint8_t Reserved[16];
};
static_assert(sizeof(KELT_DMA_RESP_DESCRIPTOR) == 28);
static_assert(offsetof(KELT_DMA_RESP_DESCRIPTOR, DMADescId) == 4);
static_assert(offsetof(KELT_DMA_RESP_DESCRIPTOR, Direction) == 8);

struct KELT_DMA_RESP_PARAMS {
    uint32_t Size;
    uint8_t Version;
    void* DmaContainer; // the stream's handle
    uint8_t GSync;
    uint8_t SplitDma;
    uint32_t DmaCount;
    KELT_DMA_RESP_DESCRIPTOR DmaDescriptors[kMaxStreamDmaDescriptors];
};
static_assert(sizeof(KELT_DMA_RESP_PARAMS) == 248);
static_assert(offsetof(KELT_DMA_RESP_PARAMS, DmaContainer) == 8);
static_assert(offsetof(KELT_DMA_RESP_PARAMS, GSync) == 16);
static_assert(offsetof(KELT_DMA_RESP_PARAMS, DmaCount) == 20);
static_assert(offsetof(KELT_DMA_RESP_PARAMS, DmaDescriptors) == 24);

struct KELT_DMA_BUFFER {
    uint32_t Size;
    uint8_t Version;
    void* DmaContainer;
    uint32_t Reserved;
    uint32_t BufferSize;
};
static_assert(sizeof(KELT_DMA_BUFFER) == 24);
static_assert(offsetof(KELT_DMA_BUFFER, DmaContainer) == 8);
static_assert(offsetof(KELT_DMA_BUFFER, BufferSize) == 20);

struct KELT_DMA_BUFFER_INFO {
    uint32_t Size;
    uint8_t Version;
    MDL* pMdl;
    uint32_t BufferSize;
    uint32_t ByteOffset;
    uint32_t Reserved; // set to 0
};
static_assert(sizeof(KELT_DMA_BUFFER_INFO) == 32);
static_assert(offsetof(KELT_DMA_BUFFER_INFO, pMdl) == 8);
static_assert(offsetof(KELT_DMA_BUFFER_INFO, BufferSize) == 16);
static_assert(offsetof(KELT_DMA_BUFFER_INFO, Reserved) == 24);

struct KELT_NOTIFICATION_EVENT_PARAMS {
    uint32_t Size;
    uint8_t Version;
    void* DmaContainer;
    uint32_t NotificationValue;
    KEVENT* NotificationEvent; // must stay valid until it is unregistered
};
static_assert(sizeof(KELT_NOTIFICATION_EVENT_PARAMS) == 32);
static_assert(offsetof(KELT_NOTIFICATION_EVENT_PARAMS, DmaContainer) == 8);
static_assert(offsetof(KELT_NOTIFICATION_EVENT_PARAMS, NotificationValue) == 16);
static_assert(offsetof(KELT_NOTIFICATION_EVENT_PARAMS, NotificationEvent) == 24);
