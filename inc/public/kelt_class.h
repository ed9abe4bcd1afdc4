// The records of a class driver's requests, and of the calls that it gets back.
//
// A record is the caller's own buffer, and results are written into it. One that ends in an array
// of one element is as long as its count makes it.
#pragma once

#include "platform/kernel.h"

inline constexpr uint32_t kClassInterfaceVersion = 5;

// A commit id names an open commit group, in which the change waits; or it is this.
inline constexpr uint32_t kCommitNow = 0;

struct KELT_PERIPHERAL_INFORMATION {
    uint32_t Size;
    uint32_t Reserved0;
    uint32_t SubSystemId; // the controller's subsystem in the high half, its vendor in the low
    uint8_t LinkId;
    uint8_t LinkSubId; // always 0
    uint8_t DeviceNumber;
    uint8_t Reserved1;
};
static_assert(sizeof(KELT_PERIPHERAL_INFORMATION) == 16);
static_assert(offsetof(KELT_PERIPHERAL_INFORMATION, SubSystemId) == 8);
static_assert(offsetof(KELT_PERIPHERAL_INFORMATION, LinkId) == 12);
static_assert(offsetof(KELT_PERIPHERAL_INFORMATION, DeviceNumber) == 14);

// Registers and memory

struct KELT_REGISTER_ENTRY {
    uint32_t Address;
    uint8_t Value;
    NTSTATUS Status;
};
static_assert(sizeof(KELT_REGISTER_ENTRY) == 12);
static_assert(offsetof(KELT_REGISTER_ENTRY, Value) == 4);
static_assert(offsetof(KELT_REGISTER_ENTRY, Status) == 8);

struct KELT_REGISTER_LIST {
    uint32_t Size;
    uint32_t Priority;
    uint32_t Count;
    KELT_REGISTER_ENTRY Entries[1];
};
static_assert(sizeof(KELT_REGISTER_LIST) == 24);
static_assert(offsetof(KELT_REGISTER_LIST, Count) == 8);
static_assert(offsetof(KELT_REGISTER_LIST, Entries) == 12);

struct KELT_REGISTER_LIST_2 {
    uint32_t Size;
    uint32_t CommitId;
    uint32_t Priority;
    uint32_t Count;
    KELT_REGISTER_ENTRY Entries[1];
};
static_assert(sizeof(KELT_REGISTER_LIST_2) == 28);
static_assert(offsetof(KELT_REGISTER_LIST_2, CommitId) == 4);
static_assert(offsetof(KELT_REGISTER_LIST_2, Count) == 12);
static_assert(offsetof(KELT_REGISTER_LIST_2, Entries) == 16);

inline constexpr uint32_t kMaxMemoryBytes = 512 * 1024;

// The buffer holds at least sizeof(KELT_MEMORY_REQUEST) - 1 + BufferSize bytes.
struct KELT_MEMORY_REQUEST {
    uint32_t Size;
    uint32_t Priority;
    uint32_t Address;
    uint32_t BufferSize;
    uint8_t Data[1];
};
static_assert(sizeof(KELT_MEMORY_REQUEST) == 20);
static_assert(offsetof(KELT_MEMORY_REQUEST, Address) == 8);
static_assert(offsetof(KELT_MEMORY_REQUEST, BufferSize) == 12);
static_assert(offsetof(KELT_MEMORY_REQUEST, Data) == 16);

// Audio controls

inline constexpr uint32_t kMaxControlBytes = 8;

struct KELT_AUDIO_CONTROL_ADDRESS {
    uint8_t Reserved0[5];
    uint8_t Function;
    uint8_t Entity;
    uint8_t Control;
    uint8_t Channel;
    uint8_t Reserved1[3];
    uint32_t Next; // bit 0: the control's next value rather than its current one
};
static_assert(sizeof(KELT_AUDIO_CONTROL_ADDRESS) == 16);
static_assert(offsetof(KELT_AUDIO_CONTROL_ADDRESS, Function) == 5);
static_assert(offsetof(KELT_AUDIO_CONTROL_ADDRESS, Channel) == 8);
static_assert(offsetof(KELT_AUDIO_CONTROL_ADDRESS, Next) == 12);

struct KELT_AUDIO_CONTROL {
    KELT_AUDIO_CONTROL_ADDRESS Address;
    uint32_t ValueSize;
    uint64_t Value;
    NTSTATUS Status;
};
static_assert(sizeof(KELT_AUDIO_CONTROL) == 40);
static_assert(offsetof(KELT_AUDIO_CONTROL, ValueSize) == 16);
static_assert(offsetof(KELT_AUDIO_CONTROL, Value) == 24);
static_assert(offsetof(KELT_AUDIO_CONTROL, Status) == 32);

struct KELT_AUDIO_CONTROL_LIST {
    uint32_t Size;
    uint32_t Priority;
    uint32_t Count;
    uint32_t Reserved;
    KELT_AUDIO_CONTROL Controls[1];
};
static_assert(sizeof(KELT_AUDIO_CONTROL_LIST) == 56);
static_assert(offsetof(KELT_AUDIO_CONTROL_LIST, Count) == 8);
static_assert(offsetof(KELT_AUDIO_CONTROL_LIST, Controls) == 16);

struct KELT_AUDIO_CONTROL_LIST_2 {
    uint32_t Size;
    uint32_t CommitId;
    uint32_t Priority;
    uint32_t Count;
    KELT_AUDIO_CONTROL Controls[1];
};
static_assert(sizeof(KELT_AUDIO_CONTROL_LIST_2) == 56);
static_assert(offsetof(KELT_AUDIO_CONTROL_LIST_2, CommitId) == 4);
static_assert(offsetof(KELT_AUDIO_CONTROL_LIST_2, Count) == 12);
static_assert(offsetof(KELT_AUDIO_CONTROL_LIST_2, Controls) == 16);

// Data ports

struct KELT_PREPARE_DATAPORT_RECORD {
    uint32_t Size;
    uint32_t DataPort;
    uint32_t EndpointId;
    uint32_t ModeBitMask;
    uint32_t ChannelMask;
};
static_assert(sizeof(KELT_PREPARE_DATAPORT_RECORD) == 20);
static_assert(offsetof(KELT_PREPARE_DATAPORT_RECORD, DataPort) == 4);
static_assert(offsetof(KELT_PREPARE_DATAPORT_RECORD, EndpointId) == 8);
static_assert(offsetof(KELT_PREPARE_DATAPORT_RECORD, ChannelMask) == 16);

struct KELT_WAVE_FORMAT {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint8_t Extension[24];
};
static_assert(sizeof(KELT_WAVE_FORMAT) == 40);
static_assert(offsetof(KELT_WAVE_FORMAT, nChannels) == 2);
static_assert(offsetof(KELT_WAVE_FORMAT, nSamplesPerSec) == 4);
static_assert(offsetof(KELT_WAVE_FORMAT, wBitsPerSample) == 14);

struct KELT_PREPARE_DATAPORT_RECORD_2 {
    KELT_PREPARE_DATAPORT_RECORD Port;
    uint8_t Reserved[64];
    KELT_WAVE_FORMAT Format;
};
static_assert(sizeof(KELT_PREPARE_DATAPORT_RECORD_2) == 124);
static_assert(offsetof(KELT_PREPARE_DATAPORT_RECORD_2, Format) == 84);

// The only purpose for which a prepare trigger is served.
inline constexpr uint32_t kPrepareTriggerPurpose = 3;

struct KELT_DATAPORT_TRIGGER_RECORD {
    uint32_t Size;
    uint32_t DataPort;
    uint32_t EndpointId;
    uint32_t Purpose;
};
static_assert(sizeof(KELT_DATAPORT_TRIGGER_RECORD) == 16);
static_assert(offsetof(KELT_DATAPORT_TRIGGER_RECORD, DataPort) == 4);
static_assert(offsetof(KELT_DATAPORT_TRIGGER_RECORD, Purpose) == 12);

struct KELT_DATAPORT_COMMIT_RECORD {
    uint32_t Size;
    uint32_t CommitId;
    uint32_t DataPort;
};
static_assert(sizeof(KELT_DATAPORT_COMMIT_RECORD) == 12);
static_assert(offsetof(KELT_DATAPORT_COMMIT_RECORD, CommitId) == 4);
static_assert(offsetof(KELT_DATAPORT_COMMIT_RECORD, DataPort) == 8);

// Interrupts and notifications

struct KELT_PERIPHERAL_INTERRUPT_MASK {
    uint32_t Size;
    uint32_t Reserved;
    uint32_t ScpMask; // the low byte goes to SCP_IntMask1
    uint8_t DpMask[15];
};
static_assert(sizeof(KELT_PERIPHERAL_INTERRUPT_MASK) == 28);
static_assert(offsetof(KELT_PERIPHERAL_INTERRUPT_MASK, ScpMask) == 8);
static_assert(offsetof(KELT_PERIPHERAL_INTERRUPT_MASK, DpMask) == 12);

// Valid only during the call. Clearing the peripheral's status is the class driver's business.
struct KELT_PERIPHERAL_INTERRUPTS {
    uint32_t Size;
    uint32_t Reserved;
    uint32_t ScpInterrupts; // SCP_IntStat1 to SCP_IntStat3, from the low byte up
    uint8_t DpInterrupts[15];
};
static_assert(sizeof(KELT_PERIPHERAL_INTERRUPTS) == 28);
static_assert(offsetof(KELT_PERIPHERAL_INTERRUPTS, ScpInterrupts) == 8);
static_assert(offsetof(KELT_PERIPHERAL_INTERRUPTS, DpInterrupts) == 12);

// The one type of notification, and its bit in the mask.
inline constexpr uint32_t kNotifyAttached = 1;

struct KELT_PERIPHERAL_NOTIFICATION_MASK {
    uint32_t Size;
    uint8_t Tag; // comes back in every notification
    uint8_t Reserved[3];
    uint32_t NotificationTypes;
};
static_assert(sizeof(KELT_PERIPHERAL_NOTIFICATION_MASK) == 12);
static_assert(offsetof(KELT_PERIPHERAL_NOTIFICATION_MASK, Tag) == 4);
static_assert(offsetof(KELT_PERIPHERAL_NOTIFICATION_MASK, NotificationTypes) == 8);

struct KELT_PERIPHERAL_NOTIFICATION {
    uint32_t Size;
    uint8_t Tag;
    uint8_t Reserved[3];
    uint32_t NotificationType;
};
static_assert(sizeof(KELT_PERIPHERAL_NOTIFICATION) == 12);
static_assert(offsetof(KELT_PERIPHERAL_NOTIFICATION, Tag) == 4);
static_assert(offsetof(KELT_PERIPHERAL_NOTIFICATION, NotificationType) == 8);

// Both are called at passive level. The interrupt callback may send requests. The notification can
// come while the controller powers up, when a request would wait for the callback itself.
using KELT_INTERRUPT_CALLBACK = NTSTATUS(void* context, KELT_PERIPHERAL_INTERRUPTS* interrupts, uint32_t size);
using KELT_NOTIFICATION_CALLBACK = NTSTATUS(void* context, KELT_PERIPHERAL_NOTIFICATION* notification, uint32_t size,
                                            void* child);

template <typename Function>
struct KELT_CALLBACK_REGISTRATION {
    uint32_t Size;
    void* Context;
    Function* Callback;
};
static_assert(sizeof(KELT_CALLBACK_REGISTRATION<KELT_INTERRUPT_CALLBACK>) == 24);
static_assert(offsetof(KELT_CALLBACK_REGISTRATION<KELT_INTERRUPT_CALLBACK>, Context) == 8);
static_assert(offsetof(KELT_CALLBACK_REGISTRATION<KELT_INTERRUPT_CALLBACK>, Callback) == 16);
