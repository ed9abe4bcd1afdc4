// Changes that wait in per-link queues, to take effect together at one bank switch.
#pragma once

#include "kelt_list.h"
#include "kelt_types.h"
#include "public/kelt_aggregation.h"

class CHwDmaDescriptor;
class IDmaDescriptor;
struct KELT_DEVICE_CONTEXT;

// A commit id is the index of its group's slot. Slot 0 stays empty.
inline constexpr uint32_t kCommitGroupSlots = 8;

enum SdcaCommitControlType : uint32_t {
    SdcaCommitControlType_AudioControl = 1,
    SdcaCommitControlType_Register = 3,
    SdcaCommitControlType_DPStart = 4,
    SdcaCommitControlType_DPStop = 5,
};

// A class driver's change to its peripheral.
struct KELT_COMMIT_CONTROL : ListNode {
    SdcaCommitControlType ControlType;
    uint8_t DeviceNumber;
    uint8_t DataPort;
    uint32_t ValueSize;
    uint32_t Address;
    uint32_t ChannelMask;
    uint64_t Value;
    IDmaDescriptor* pDmaDescriptor; // of a start or stop; null once its stream is gone
};

enum DmaCommitControlType : uint32_t { DmaCommitControlType_Enable = 1, DmaCommitControlType_Disable };

// The streaming driver's change to a controller port.
struct KELT_DMA_COMMIT_CONTROL : ListNode {
    DmaCommitControlType ControlType;
    CHwDmaDescriptor* pHwDmaDescriptor;
};

template <typename Control>
struct KELT_COMMIT_CTRL_GROUP {
    struct Queue {
        uint64_t CurrentControlIndex = 0; // how many were queued
        PoolList<Control> ControlList;
    };

    Queue Link[kMaxLinks];
};

struct KELT_COMMIT_GROUP {
    uint32_t Index;
    PoolPtr<KELT_COMMIT_CTRL_GROUP<KELT_COMMIT_CONTROL>> pKeltCommitCtrlGroup; // only while the group is open
    uint8_t FunctionCount;
    PoolPtr<KELT_AGG_FUNCTION_INFO[], kAggregationTag> pFunctionInfo;
};

// To be called when a descriptor leaves its stream, so that no queued start or stop still names it.
void Kelt_ForgetQueuedDescriptor(KELT_DEVICE_CONTEXT& device, const IDmaDescriptor& descriptor);
