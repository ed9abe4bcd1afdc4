// A batch of commands that goes through the command ring (CORB) and the response ring (RIRB).
#pragma once

#include <atomic>

#include "public/kelt_class.h"

// Room for the largest ring, of 256 entries.
inline constexpr uint32_t kRingBytes = 2048;

struct KELT_RING_DESCRIPTOR {
    void* VirtualAddress;
    uint32_t BaseAddress; // as the co-processor sees it
};

enum KELT_BATCH_TYPE : uint32_t {
    BatchType_RegisterWrite = 2,
    BatchType_RegisterRead,
    BatchType_MemoryWrite,
    BatchType_MemoryRead,
};

struct KELT_CORB_RIRB_REQUEST {
    bool IsMemory() const { return Type == BatchType_MemoryWrite || Type == BatchType_MemoryRead; }

    KEVENT Done; // set when the response work item has finished with the batch
    KELT_RING_DESCRIPTOR Corb;
    KELT_RING_DESCRIPTOR Rirb;
    KELT_BATCH_TYPE Type;
    uint32_t CommandCount; // entries, or bytes

    // A list of registers, each with a status of its own.
    KELT_REGISTER_ENTRY* Entries;

    // A range of memory, with one status for all of it.
    uint32_t StartAddress;
    uint32_t Size;
    uint8_t* Data;
    NTSTATUS Status;

    std::atomic<uint32_t> ResponsesProcessed;
};
