// The kernel calls that the driver makes, and no others.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/status.h"

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(const GUID&, const GUID&) = default;
};

struct LARGE_INTEGER {
    int64_t QuadPart;
};

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;

// Interrupt request levels

using KIRQL = uint8_t;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

extern "C" KIRQL KeGetCurrentIrql();

// Pool. Blocks come zero-filled.

using POOL_FLAGS = uint64_t;
inline constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;

enum POOL_TYPE { NonPagedPoolNx = 512 };

extern "C" void* ExAllocatePool2(POOL_FLAGS flags, size_t bytes, uint32_t tag);
extern "C" void ExFreePoolWithTag(void* block, uint32_t tag);

// Spin locks

using KSPIN_LOCK = uintptr_t;

extern "C" void KeInitializeSpinLock(KSPIN_LOCK* lock);
extern "C" void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
extern "C" void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql);
extern "C" void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
extern "C" void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// Events, waits and time. A negative interval is relative, in units of 100 ns.

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum KWAIT_REASON { Executive };
enum KPROCESSOR_MODE : int8_t { KernelMode, UserMode };

inline constexpr int32_t IO_NO_INCREMENT = 0;

struct KEVENT {
    uint64_t Opaque[3];
};

extern "C" void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool signalled);
extern "C" int32_t KeSetEvent(KEVENT* event, int32_t increment, bool wait);
extern "C" void KeClearEvent(KEVENT* event);
extern "C" NTSTATUS KeWaitForSingleObject(KEVENT* event, KWAIT_REASON reason, KPROCESSOR_MODE mode, bool alertable,
                                          const LARGE_INTEGER* timeout);
extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, bool alertable, const LARGE_INTEGER* interval);
extern "C" LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);

// Device registers

extern "C" uint32_t READ_REGISTER_ULONG(const volatile uint32_t* address);
extern "C" void WRITE_REGISTER_ULONG(volatile uint32_t* address, uint32_t value);
extern "C" void KeMemoryBarrier();

// Doubly linked lists. A broken link stops the system.

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};

inline constexpr uint32_t FAST_FAIL_CORRUPT_LIST_ENTRY = 3;
inline constexpr uint32_t FAST_FAIL_RANGE_CHECK_FAILURE = 8;

extern "C" [[noreturn]] void RtlFailFast(uint32_t code);

inline void InitializeListHead(LIST_ENTRY* head)
{
    head->Flink = head;
    head->Blink = head;
}

inline bool IsListEmpty(const LIST_ENTRY* head)
{
    return head->Flink == head;
}

inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry)
{
    LIST_ENTRY* const last = head->Blink;
    if (last->Flink != head) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

inline void RemoveEntryList(LIST_ENTRY* entry)
{
    if (entry->Flink->Blink != entry || entry->Blink->Flink != entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
}

// Strings. In a format, l is 32 bits, ll and I64 are 64, I is a pointer's width, %ws takes a
// char16_t string and %wZ a UNICODE_STRING. Output that does not fit is cut and terminated, and
// the result is STATUS_BUFFER_OVERFLOW.

struct UNICODE_STRING {
    uint16_t Length; // in bytes, as MaximumLength
    uint16_t MaximumLength;
    char16_t* Buffer;
};

extern "C" void RtlInitUnicodeString(UNICODE_STRING* string, const char16_t* text);
extern "C" NTSTATUS RtlInt64ToUnicodeString(uint64_t value, uint32_t base, UNICODE_STRING* string);
extern "C" NTSTATUS RtlUnicodeStringPrintf(UNICODE_STRING* string, const char16_t* format, ...);
extern "C" NTSTATUS RtlStringCbCopyA(char* destination, size_t bytes, const char* source);
extern "C" NTSTATUS RtlStringCbPrintfA(char* destination, size_t bytes, const char* format, ...);
extern "C" NTSTATUS RtlStringCbVPrintfA(char* destination, size_t bytes, const char* format, va_list arguments);

// Returns 0, or 22 for a null pointer, or 34 when the destination is too small.
extern "C" int memcpy_s(void* destination, size_t destinationBytes, const void* source, size_t bytes);

// The kernel debugger

inline constexpr uint32_t DPFLTR_IHVAUDIO_ID = 79;

extern "C" uint32_t DbgPrintEx(uint32_t component, uint32_t importance, const char* format, ...);

// Memory descriptor lists

struct MDL {
    void* MappedSystemVa;
    uint32_t ByteCount;
    uint32_t ByteOffset;
};

inline uint32_t MmGetMdlByteOffset(const MDL* mdl)
{
    return mdl->ByteOffset;
}

// Control codes

inline constexpr uint32_t FILE_DEVICE_BUS_EXTENDER = 0x2A;
inline constexpr uint32_t FILE_ANY_ACCESS = 0;
inline constexpr uint32_t METHOD_BUFFERED = 0;
inline constexpr uint32_t METHOD_OUT_DIRECT = 2;
inline constexpr uint32_t METHOD_NEITHER = 3;

constexpr uint32_t CTL_CODE(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access)
{
    return deviceType << 16 | access << 14 | function << 2 | method;
}

// The registry

inline constexpr uint32_t PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr uint32_t STANDARD_RIGHTS_ALL = 0x1F0000;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_DWORD = 4;

// Power

enum POWER_ACTION : uint32_t {
    PowerActionNone,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff,
};

enum DEVICE_POWER_STATE : uint32_t {
    PowerDeviceUnspecified,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum,
};

// Interfaces that one driver queries from another. Each begins with an INTERFACE.

struct INTERFACE {
    uint16_t Size;
    uint16_t Version;
    void* Context;
    void (*InterfaceReference)(void* context);
    void (*InterfaceDereference)(void* context);
};
static_assert(sizeof(INTERFACE) == 32);

inline constexpr GUID GUID_BUS_INTERFACE_STANDARD{
    0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
inline constexpr uint32_t PCI_WHICHSPACE_CONFIG = 0;

struct BUS_INTERFACE_STANDARD {
    INTERFACE Header;
    void* Unused[3];
    // Returns the number of bytes read.
    uint32_t (*GetBusData)(void* context, uint32_t space, void* buffer, uint32_t offset, uint32_t bytes);
};
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64);

inline constexpr GUID GUID_PNP_EXTENDED_ADDRESS_INTERFACE{
    0xB8E992EC, 0xA797, 0x4DC4, {0x88, 0x46, 0x84, 0xD0, 0x41, 0x70, 0x74, 0x46}};
inline constexpr uint16_t PNP_EXTENDED_ADDRESS_INTERFACE_VERSION = 1;

struct PNP_EXTENDED_ADDRESS_INTERFACE {
    INTERFACE Header;
    void (*QueryExtendedAddress)(void* context, uint64_t* extendedAddress);
};
static_assert(sizeof(PNP_EXTENDED_ADDRESS_INTERFACE) == 40);
