// Event tracing: a provider registers, is told when consumers come and go, and writes events.
#pragma once

#include "platform/kernel.h"

using REGHANDLE = uint64_t;

inline constexpr uint32_t EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
inline constexpr uint32_t EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;

struct EVENT_DESCRIPTOR {
    uint16_t Id;
    uint8_t Version;
    uint8_t Channel;
    uint8_t Level;
    uint8_t Opcode;
    uint16_t Task;
    uint64_t Keyword;
};

// One field of an event. A string's size includes its terminator.
struct EVENT_DATA_DESCRIPTOR {
    const void* Ptr;
    uint32_t Size;
};

// A level of 0 means every level, and a matchAnyKeyword of 0 every keyword.
using ETWENABLECALLBACK = void(const GUID* source, uint32_t controlCode, uint8_t level, uint64_t matchAnyKeyword,
                               uint64_t matchAllKeyword, void* filter, void* context);

extern "C" NTSTATUS EtwRegister(const GUID* provider, ETWENABLECALLBACK* callback, void* context, REGHANDLE* handle);
extern "C" NTSTATUS EtwUnregister(REGHANDLE handle);
extern "C" NTSTATUS EtwWrite(REGHANDLE handle, const EVENT_DESCRIPTOR* event, const GUID* activity, uint32_t fieldCount,
                             const EVENT_DATA_DESCRIPTOR* fields);
