// What a class driver declares of its peripheral and of each data port. A flag is set when it is not 0.
#pragma once

#include "platform/kernel.h"

// In place of a timeout that the peripheral does not state.
inline constexpr uint32_t kNoTimeoutGiven = UINT32_MAX;

struct KELT_PERIPHERAL_CAPABILITIES {
    uint32_t Size;
    uint32_t Reserved0;
    uint32_t DisCoInterfaceRevision;
    uint32_t SdcaInterfaceRevision;
    uint8_t WakeUpUnavilable;
    uint8_t TestModeSupported;
    uint8_t ClockStopMode1Supported;
    uint8_t SimplifiedClockStopPrepare;
    uint32_t ClockStopPrepareTimeout; // milliseconds
    uint32_t ChannelPrepareTimeout;   // milliseconds, for a port that states none of its own
    uint8_t Reserved1[5];
    uint8_t PagingSupported;
    int32_t Port15ReadBehavior;
    uint32_t Reserved2;
    char LaneMapping[8][31]; // by peripheral lane: "mipi-sdw-manager-lane-N" or "mipi-sdw-peripheral-link-NAME"
    uint32_t Reserved3;
    uint32_t DataPortSourceList;
    uint32_t DataPortSinkList;
    uint8_t DataPort0Supported;
    uint8_t CommitRegisterSupported;
};
static_assert(sizeof(KELT_PERIPHERAL_CAPABILITIES) == 308);
static_assert(offsetof(KELT_PERIPHERAL_CAPABILITIES, WakeUpUnavilable) == 16);
static_assert(offsetof(KELT_PERIPHERAL_CAPABILITIES, ClockStopPrepareTimeout) == 20);
static_assert(offsetof(KELT_PERIPHERAL_CAPABILITIES, PagingSupported) == 33);
static_assert(offsetof(KELT_PERIPHERAL_CAPABILITIES, LaneMapping) == 44);
static_assert(offsetof(KELT_PERIPHERAL_CAPABILITIES, DataPortSourceList) == 296);
static_assert(offsetof(KELT_PERIPHERAL_CAPABILITIES, DataPort0Supported) == 304);

enum KELT_DATAPORT_TYPE : uint32_t { DataPortType_Full = 1, DataPortType_Simplified, DataPortType_Reduced };
enum KELT_DATAPORT_DIRECTION : uint32_t { DataPortDirection_Sink = 1, DataPortDirection_Source };
enum KELT_CHANNEL_PREPARE_TYPE : uint32_t { ChannelPrepareType_Full = 1, ChannelPrepareType_Simplified };

// The short form, for any port.
struct KELT_DATAPORT_CAPABILITIES {
    uint32_t Size;
    uint32_t DataPortNumber;
    uint32_t EndpointId;
    KELT_DATAPORT_TYPE DataPortType;
    KELT_CHANNEL_PREPARE_TYPE ChannelPrepareType;
    KELT_DATAPORT_DIRECTION Direction;
};
static_assert(sizeof(KELT_DATAPORT_CAPABILITIES) == 24);
static_assert(offsetof(KELT_DATAPORT_CAPABILITIES, DataPortNumber) == 4);
static_assert(offsetof(KELT_DATAPORT_CAPABILITIES, DataPortType) == 12);
static_assert(offsetof(KELT_DATAPORT_CAPABILITIES, Direction) == 20);

// The start of both full forms; the port number says which follows.
struct KELT_DATAPORT_CAPABILITIES_HEADER {
    uint32_t Size;
    uint32_t HeaderVersion;
    uint32_t DataPortNumber;
};
static_assert(sizeof(KELT_DATAPORT_CAPABILITIES_HEADER) == 12);
static_assert(offsetof(KELT_DATAPORT_CAPABILITIES_HEADER, DataPortNumber) == 8);

struct KELT_BRA_MODE {
    uint32_t Reserved0[4];
    uint32_t MaxDataPerFrame; // bytes; 0 for no limit
    uint32_t Reserved1[2];
    uint32_t BlockAlignment; // bytes
    uint32_t Reserved2[2];
};
static_assert(sizeof(KELT_BRA_MODE) == 40);
static_assert(offsetof(KELT_BRA_MODE, MaxDataPerFrame) == 16);
static_assert(offsetof(KELT_BRA_MODE, BlockAlignment) == 28);

struct KELT_DATAPORT0_CAPABILITIES {
    KELT_DATAPORT_CAPABILITIES_HEADER Header;
    uint32_t Reserved;
    uint64_t WordLengthsSupported; // bit n - 1 for n bits
    uint8_t BRAFlowControlled;
    uint8_t BRAImpDefResponseSupported;
    uint32_t BRARoleSupported;
    uint8_t SimplifiedChannelPrepareSM;
    uint8_t ChannelPrepareTimeoutPresent;
    uint32_t ChannelPrepareTimeoutInMS;
    uint32_t ImpDefDp0InterruptsSupported;
    uint8_t ImpDefBptSupported;
    uint32_t LaneListCount;
    uint8_t LaneList[8];
    uint32_t BRAModeCount;
    uint32_t BRAModeList[1]; // where each KELT_BRA_MODE lies, in bytes from the start of this record
};
static_assert(sizeof(KELT_DATAPORT0_CAPABILITIES) == 72);
static_assert(offsetof(KELT_DATAPORT0_CAPABILITIES, WordLengthsSupported) == 16);
static_assert(offsetof(KELT_DATAPORT0_CAPABILITIES, SimplifiedChannelPrepareSM) == 32);
static_assert(offsetof(KELT_DATAPORT0_CAPABILITIES, ChannelPrepareTimeoutInMS) == 36);
static_assert(offsetof(KELT_DATAPORT0_CAPABILITIES, LaneListCount) == 48);
static_assert(offsetof(KELT_DATAPORT0_CAPABILITIES, BRAModeList) == 64);

// Bits of ModesSupported.
inline constexpr uint32_t kIsochronousModeSupported = 0x1;
inline constexpr uint32_t kAsynchronousModeSupported = 0x8;

struct KELT_DATAPORTN_CAPABILITIES {
    KELT_DATAPORT_CAPABILITIES_HEADER Header;
    KELT_DATAPORT_DIRECTION Direction;
    uint64_t WordLengthsSupported; // bit n - 1 for n bits
    KELT_DATAPORT_TYPE DataPortType;
    uint8_t MaxGroupingSupportedPresent;
    uint32_t MaxGroupingSupported; // zero-based
    uint8_t SimplifiedChannelPrepareSM;
    uint8_t ChannelPrepareTimeoutPresent;
    uint32_t ChannelPrepareTimeoutInMS;
    uint32_t ImpDefDpNInterruptsSupported;
    uint32_t ChannelNumberList;
    uint8_t ModesSupportedPresent;
    uint32_t ModesSupported;
    uint32_t MaxAsyncBuffer;
    uint8_t BlockPackingModePresent;
    uint8_t BlockPackingMode;
    uint8_t PortEncodingTypePresent;
    uint32_t PortEncodingType;
    uint32_t LaneListCount;
    uint8_t LaneList[8]; // peripheral lanes, the preferred one first
    uint32_t ChannelCombinationListCount;
    uint32_t ChannelCombinationList[1]; // the channel masks that the port accepts
};
static_assert(sizeof(KELT_DATAPORTN_CAPABILITIES) == 96);
static_assert(offsetof(KELT_DATAPORTN_CAPABILITIES, WordLengthsSupported) == 16);
static_assert(offsetof(KELT_DATAPORTN_CAPABILITIES, MaxGroupingSupported) == 32);
static_assert(offsetof(KELT_DATAPORTN_CAPABILITIES, SimplifiedChannelPrepareSM) == 36);
static_assert(offsetof(KELT_DATAPORTN_CAPABILITIES, ModesSupported) == 56);
static_assert(offsetof(KELT_DATAPORTN_CAPABILITIES, BlockPackingModePresent) == 64);
static_assert(offsetof(KELT_DATAPORTN_CAPABILITIES, LaneListCount) == 72);
static_assert(offsetof(KELT_DATAPORTN_CAPABILITIES, ChannelCombinationList) == 88);
