// Where a stream or a bulk transfer lies in the frame, and where its samples lie in memory.
#pragma once

#include <span>

#include "kelt_types.h"
#include "public/kelt_streaming.h"

inline constexpr uint32_t kMaxPayloadPorts = 8;
inline constexpr uint32_t kMaxBlockGroupSamples = 4;
inline constexpr uint8_t kNoBlockGroupLimit = 255;

enum KELT_PORT_FLOW_MODE : uint8_t { PortFlowMode_Isochronous = 0, PortFlowMode_Asynchronous = 3 };
enum KELT_BLOCK_PACKING_MODE : uint8_t { BlockPackingMode_PerPort };

inline constexpr uint32_t kMaxWordLength = 64;

// In a set of word lengths, bit n - 1 stands for n bits.
constexpr bool HasWordLength(uint64_t wordLengths, uint32_t length)
{
    return length >= 1 && length <= kMaxWordLength && (wordLengths >> (length - 1) & 1) != 0;
}

// The lane that carries the commands, and that every peripheral has.
inline constexpr uint8_t kControlLane = 0;

// Manager lanes (0 to 15) and peripheral links' ids (from 17), the preferred one first.
struct KELT_LANE_LIST {
    uint32_t Count;
    uint32_t Lanes[kMaxLanes];

    std::span<const uint32_t> View() const { return {Lanes, Count}; }
};

// A lane id above the lane numbers is a peripheral link: a lane of the manager that all links share.
inline constexpr Field kLaneNumber{3, 0};

constexpr bool IsPeripheralLink(uint32_t laneId)
{
    return laneId > kLaneNumber.Max();
}

struct KELT_PAYLOAD_PARAMS {
    bool IsSplit() const { return (Flags & kStreamSplitDma) != 0; }
    uint8_t LaneNumber() const { return static_cast<uint8_t>(kLaneNumber.Get(LaneId)); }

    // The stream.
    uint32_t SampleRate;
    uint8_t WordLength;
    uint8_t ChannelCount;
    uint32_t ChannelMask;           // on the controller's side
    uint32_t PeripheralChannelMask; // of the port being programmed
    uint32_t Flags;

    // What its ports can do. Before the allocation BlockGroupCount is their limit; it is zero-based.
    KELT_PORT_FLOW_MODE PortFlowMode;
    KELT_BLOCK_PACKING_MODE BlockPackingMode;
    uint8_t BlockGroupCount;

    // Its place in the frame.
    bool Admitted;  // it has been given a place, and so is owed one at every clock
    bool Allocated; // it holds columns HStart to HStop of its lane
    uint8_t LaneId;
    uint8_t HStart;
    uint8_t HStop;
    uint32_t SampleInterval;
    uint32_t PeripheralSampleInterval;
    uint32_t PortWordLength;
    uint8_t FrameFormatFlag;
    uint8_t BlockOffset2;

    // Its ports' places in the payload, in bits, by channel order. Entry 0 is also the controller
    // port's. The sinks of a device-to-device connection have the upper half to themselves.
    uint32_t PayloadOffset[2 * kMaxPayloadPorts];
    uint8_t OffsetIndex;                    // of the port being programmed
    uint8_t PeripheralLane[kDeviceNumbers]; // by device number
};

struct KELT_BULK_PAYLOAD_PARAMS {
    // The transfer.
    uint8_t DeviceNumber;
    bool IsWrite;
    uint32_t FirstByteAddress;
    uint32_t BaseAddress; // of the buffer, as the co-processor sees it
    uint32_t TransferSize;
    uint64_t WordLengthsSupported;
    uint8_t ChannelEnable;
    uint8_t LaneSelect;
    uint8_t PeripheralLane;

    // Its place in the frame.
    uint8_t HStart;
    uint8_t HStop;
    uint32_t SampleInterval;
    uint8_t WordLength;
    uint32_t BytesPerFrame;
    uint8_t Offset;
    uint8_t FlowMode;
    uint8_t FrameFormatMode;
    uint8_t FrameFormatFlag;
};

struct KELT_BUFFER_PARAMS {
    uint32_t NotificationValue;
    uint32_t RingBufferAddress; // as the co-processor sees it
    uint32_t RingBufferSize;
    KEVENT* NotificationEvent;
};
