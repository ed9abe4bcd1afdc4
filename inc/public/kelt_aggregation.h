// The records of the aggregator's requests. A handle, of a group or of a map, is a uint32_t.
#pragma once

#include "platform/kernel.h"

// One function of one peripheral.
struct KELT_AGG_FUNCTION_INFO {
    uint8_t Reserved[12];
    uint8_t ControllerId; // the link
    uint8_t LID;
    uint8_t PeripheralId; // the device number
    uint8_t FunctionNumber;
};
static_assert(sizeof(KELT_AGG_FUNCTION_INFO) == 16);
static_assert(offsetof(KELT_AGG_FUNCTION_INFO, ControllerId) == 12);
static_assert(offsetof(KELT_AGG_FUNCTION_INFO, FunctionNumber) == 15);

inline constexpr uint8_t kMaxCommitGroupFunctions = 8;

struct KELT_AGG_COMMIT_GROUP_REQUEST {
    uint8_t Reserved[8];
    uint8_t FunctionCount;
    uint8_t Padding[3];
    KELT_AGG_FUNCTION_INFO Functions[1];
};
static_assert(sizeof(KELT_AGG_COMMIT_GROUP_REQUEST) == 28);
static_assert(offsetof(KELT_AGG_COMMIT_GROUP_REQUEST, FunctionCount) == 8);
static_assert(offsetof(KELT_AGG_COMMIT_GROUP_REQUEST, Functions) == 12);

enum KELT_COMMIT_OPERATION : uint32_t { CommitOperation_Commit = 1, CommitOperation_Discard };

struct KELT_AGG_END_COMMIT_GROUP {
    uint32_t Reserved;
    uint32_t CommitGroupHandle;
    KELT_COMMIT_OPERATION AggregationCommitOperation;
};
static_assert(sizeof(KELT_AGG_END_COMMIT_GROUP) == 12);
static_assert(offsetof(KELT_AGG_END_COMMIT_GROUP, CommitGroupHandle) == 4);

inline constexpr uint8_t kMaxConnectionPorts = 4;

struct KELT_AGG_CONNECTION_SIDE {
    KELT_AGG_FUNCTION_INFO FunctionInfo;
    uint8_t DataPortCount;
    uint32_t DataPorts[kMaxConnectionPorts];
};
static_assert(sizeof(KELT_AGG_CONNECTION_SIDE) == 36);
static_assert(offsetof(KELT_AGG_CONNECTION_SIDE, DataPortCount) == 16);
static_assert(offsetof(KELT_AGG_CONNECTION_SIDE, DataPorts) == 20);

// Ports of one peripheral that feed ports of another directly.
struct KELT_AGG_CONNECTION {
    uint32_t Reserved;
    KELT_AGG_CONNECTION_SIDE Source;
    KELT_AGG_CONNECTION_SIDE Destination;
};
static_assert(sizeof(KELT_AGG_CONNECTION) == 76);
static_assert(offsetof(KELT_AGG_CONNECTION, Source) == 4);
static_assert(offsetof(KELT_AGG_CONNECTION, Destination) == 40);

struct AGGREGATION_CONNECTION_MAP {
    uint32_t Size; // of the header and ConnectionCount connections, exactly
    uint8_t ConnectionCount;
    KELT_AGG_CONNECTION Connections[1];
};
static_assert(sizeof(AGGREGATION_CONNECTION_MAP) == 84);
static_assert(offsetof(AGGREGATION_CONNECTION_MAP, ConnectionCount) == 4);
static_assert(offsetof(AGGREGATION_CONNECTION_MAP, Connections) == 8);
