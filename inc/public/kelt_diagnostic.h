// The records of a diagnostic tool's requests.
//
// The input is copied by the system, and the output is the tool's own memory. A record that comes
// back in the output begins with a Size and a Version that the tool must fill in first. Bytes that
// the driver has nothing to say in keep what the tool left there.
#pragma once

#include "kelt_capabilities.h"
#include "kelt_class.h"

// The answer to IOCTL_QOR_SDW_RETRIEVE_IOCTL_VERSION_INFO, whose input and output are one uint32_t each.
inline constexpr uint32_t kPrivateIoctlVersion = 1;

// The Version of every record below.
inline constexpr uint8_t kDiagnosticRecordVersion = 1;

// The controller

struct KELT_CONTROLLERS_INFO {
    uint32_t Size;
    uint8_t Version;
    uint8_t Reserved[3];
    uint32_t RevisionId;
    uint8_t ControllersCount;
    uint8_t SelectedControllers; // a bit for each link in use
    uint8_t GSyncMasterPresent;
    uint8_t AggregationManagerList;
};
static_assert(sizeof(KELT_CONTROLLERS_INFO) == 16);
static_assert(offsetof(KELT_CONTROLLERS_INFO, Version) == 4);
static_assert(offsetof(KELT_CONTROLLERS_INFO, RevisionId) == 8);
static_assert(offsetof(KELT_CONTROLLERS_INFO, ControllersCount) == 12);
static_assert(offsetof(KELT_CONTROLLERS_INFO, AggregationManagerList) == 15);

// A peripheral's registers

// How a request names a peripheral. Size is the length of the whole input.
struct KELT_DIAGNOSTIC_HEADER {
    uint32_t Size;
    uint8_t Version;
    uint8_t Link;
    uint8_t Device;
    uint8_t Reserved;
};
static_assert(sizeof(KELT_DIAGNOSTIC_HEADER) == 8);
static_assert(offsetof(KELT_DIAGNOSTIC_HEADER, Version) == 4);
static_assert(offsetof(KELT_DIAGNOSTIC_HEADER, Link) == 5);
static_assert(offsetof(KELT_DIAGNOSTIC_HEADER, Device) == 6);

// The input of a list read or write.
struct KELT_REGISTER_INFO {
    KELT_DIAGNOSTIC_HEADER Header;
    uint32_t Count;
    KELT_REGISTER_ENTRY Entries[1];
};
static_assert(sizeof(KELT_REGISTER_INFO) == 24);
static_assert(offsetof(KELT_REGISTER_INFO, Count) == 8);
static_assert(offsetof(KELT_REGISTER_INFO, Entries) == 12);

// The output of a list read is one of these for each entry, and ends before the last one's Reserved.
struct KELT_REGISTER_RESULT {
    uint8_t Value;
    NTSTATUS Status;
    uint32_t Reserved;
};
static_assert(sizeof(KELT_REGISTER_RESULT) == 12);
static_assert(offsetof(KELT_REGISTER_RESULT, Status) == 4);

constexpr size_t RegisterResultBytes(size_t count)
{
    return count * sizeof(KELT_REGISTER_RESULT) - sizeof(KELT_REGISTER_RESULT::Reserved);
}

// The input of a bulk read.
struct KELT_MEMORY_INFO {
    KELT_DIAGNOSTIC_HEADER Header;
    uint32_t Address;
    uint32_t Length;
};
static_assert(sizeof(KELT_MEMORY_INFO) == 16);
static_assert(offsetof(KELT_MEMORY_INFO, Address) == 8);
static_assert(offsetof(KELT_MEMORY_INFO, Length) == 12);

// Size is the length of the whole output, which is at most kMaxMemoryBytes.
struct KELT_BULK_READ_OUTPUT {
    uint32_t Size;
    uint8_t Version;
    uint8_t Data[1];
};
static_assert(sizeof(KELT_BULK_READ_OUTPUT) == 8);
static_assert(offsetof(KELT_BULK_READ_OUTPUT, Data) == 5);

struct KELT_BULK_WRITE_INPUT {
    uint8_t Reserved[8];
    KELT_MEMORY_INFO Memory;
    uint8_t Data[1];
};
static_assert(sizeof(KELT_BULK_WRITE_INPUT) == 28);
static_assert(offsetof(KELT_BULK_WRITE_INPUT, Memory) == 8);
static_assert(offsetof(KELT_BULK_WRITE_INPUT, Data) == 24);

// A link and its peripherals

struct KELT_DATAPORT_INFO_RECORD {
    // A KELT_DATAPORT0_CAPABILITIES or KELT_DATAPORTN_CAPABILITIES; all 0 for a port declared in the short form.
    uint8_t Capabilities[96];
    uint8_t Reserved[40];
};

struct KELT_DATAPORT_INFO_ENTRY {
    uint8_t Present; // whether the class driver has declared the port
    uint8_t Reserved[7];
    KELT_DATAPORT_INFO_RECORD Record;
};
static_assert(sizeof(KELT_DATAPORT_INFO_ENTRY) == 144);
static_assert(offsetof(KELT_DATAPORT_INFO_ENTRY, Record) == 8);

struct KELT_PERIPHERAL_INFO_ENTRY {
    uint32_t Size;
    uint32_t DeviceNumber;
    uint64_t DeviceId;
    uint32_t Present;        // whether this number has a child device; if not, nothing else is written
    int32_t PeripheralState; // 0 not attached, 1 attached, 2 alert, -1 not heard from since the link went down
    uint32_t Reserved;
    KELT_PERIPHERAL_CAPABILITIES Capabilities;
    KELT_DATAPORT_INFO_ENTRY Ports[15];
};
static_assert(sizeof(KELT_PERIPHERAL_INFO_ENTRY) == 2496);
static_assert(offsetof(KELT_PERIPHERAL_INFO_ENTRY, DeviceId) == 8);
static_assert(offsetof(KELT_PERIPHERAL_INFO_ENTRY, Present) == 16);
static_assert(offsetof(KELT_PERIPHERAL_INFO_ENTRY, Capabilities) == 28);
static_assert(offsetof(KELT_PERIPHERAL_INFO_ENTRY, Ports) == 336);

// Both the input, of which only Size, Version and Link are read, and the output.
struct KELT_PERIPHERALS_INFO {
    uint32_t Size;
    uint8_t Version;
    uint8_t Link; // 0xFF in the output
    uint32_t Selected;
    uint8_t Reserved0[8];

    // The link's settings, as they are in effect.
    uint32_t SwInterfaceRevision;
    uint8_t ClockStopMode0;
    uint8_t ClockStopMode1;
    uint32_t MaxClockFreq;
    uint32_t DefFrameRate;
    uint32_t DefRowSize;
    uint32_t DefColSize;
    uint8_t DynamicFrameShape;
    uint32_t CommandErrorThreshold;
    uint8_t Enabled;
    uint32_t PowerMode;
    uint8_t WakeUpEnable;
    uint32_t MultiLaneEn;
    uint32_t ClockScales;

    // The bus as it runs now; 0 on a link that is not selected.
    uint32_t FrameRows;
    uint32_t FrameColumns;
    uint32_t BusClock;
    uint32_t GSyncRole; // 0 none, 1 master, 2 slave

    uint32_t ChildDeviceCount;
    uint32_t Reserved1;
    KELT_PERIPHERAL_INFO_ENTRY Peripherals[12]; // by device number
};
static_assert(sizeof(KELT_PERIPHERALS_INFO) == 30048);
static_assert(offsetof(KELT_PERIPHERALS_INFO, Link) == 5);
static_assert(offsetof(KELT_PERIPHERALS_INFO, Selected) == 8);
static_assert(offsetof(KELT_PERIPHERALS_INFO, SwInterfaceRevision) == 20);
static_assert(offsetof(KELT_PERIPHERALS_INFO, MaxClockFreq) == 28);
static_assert(offsetof(KELT_PERIPHERALS_INFO, CommandErrorThreshold) == 48);
static_assert(offsetof(KELT_PERIPHERALS_INFO, PowerMode) == 56);
static_assert(offsetof(KELT_PERIPHERALS_INFO, MultiLaneEn) == 64);
static_assert(offsetof(KELT_PERIPHERALS_INFO, FrameRows) == 72);
static_assert(offsetof(KELT_PERIPHERALS_INFO, ChildDeviceCount) == 88);
static_assert(offsetof(KELT_PERIPHERALS_INFO, Peripherals) == 96);
