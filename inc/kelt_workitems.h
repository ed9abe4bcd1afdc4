// What a link's two work items are handed: the news of its peripherals, and a batch to consume.
#pragma once

#include <atomic>

#include "debug.h"
#include "kelt_corbrirb.h"
#include "kelt_pdo.h"

class CKeltHw;

// The start of both contexts.
struct KELT_WORK_ITEM_OWNER {
    // Null, with a message, when the context was never filled in.
    CKeltHw* Link(const LogSite& site = LogSite::Here()) const
    {
        if (pKeltDevCtx == nullptr || pKeltHw == nullptr) {
            Kelt_LogNull(pKeltDevCtx == nullptr ? "pKeltDevCtx" : "This", STATUS_UNSUCCESSFUL, site);
            return nullptr;
        }
        return pKeltHw;
    }

    KELT_DEVICE_CONTEXT* pKeltDevCtx;
    CKeltHw* pKeltHw;
};

// The new status of each device number that has one.
struct KELT_PERIPHERAL_STATUS_RECORD {
    struct Entry {
        bool Changed;
        KELT_PERIPHERAL_STATE Status;
    };

    void Mark(uint8_t device, KELT_PERIPHERAL_STATE status) { Device[device] = {true, status}; }

    bool HasChanges() const
    {
        for (const Entry& entry : Device) {
            if (entry.Changed) {
                return true;
            }
        }
        return false;
    }

    // Bit n for device n, whose alert the record carries.
    uint32_t Alerts() const
    {
        uint32_t alerts = 0;
        for (uint8_t device = 0; device < kDeviceNumbers; ++device) {
            if (Device[device].Changed && Device[device].Status == PeripheralState_Alert) {
                alerts |= Bit(device);
            }
        }
        return alerts;
    }

    Entry Device[kDeviceNumbers];
};

// The ring is guarded by the link's ring lock. One of its slots always stays free.
struct KELT_INTR_WORKER_ITEM_CONTEXT : KELT_WORK_ITEM_OWNER {
    static constexpr uint32_t kSlots = 32;

    bool IsEmpty() const { return ReadIndex == WriteIndex; }
    bool IsFull() const { return (WriteIndex + 1) % kSlots == ReadIndex; }
    void DiscardAll() { ReadIndex = WriteIndex; }

    // False when the ring is full.
    bool Append(const KELT_PERIPHERAL_STATUS_RECORD& record)
    {
        if (IsFull()) {
            return false;
        }
        StatusRing[WriteIndex] = record;
        WriteIndex = (WriteIndex + 1) % kSlots;
        KeMemoryBarrier();
        return true;
    }

    bool CarriesAlertOf(uint8_t device) const
    {
        for (uint32_t index = ReadIndex; index != WriteIndex; index = (index + 1) % kSlots) {
            if (HasBit(StatusRing[index].Alerts(), device)) {
                return true;
            }
        }
        return false;
    }

    // The ring must not be empty.
    KELT_PERIPHERAL_STATUS_RECORD TakeOldest()
    {
        const KELT_PERIPHERAL_STATUS_RECORD record = StatusRing[ReadIndex];
        ReadIndex = (ReadIndex + 1) % kSlots;
        KeMemoryBarrier();
        return record;
    }

    uint32_t ReadIndex;
    uint32_t WriteIndex;
    KELT_PERIPHERAL_STATUS_RECORD StatusRing[kSlots];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(KELT_INTR_WORKER_ITEM_CONTEXT, Kelt_GetIntrWorkItemContext)

struct KELT_RIRB_WORKER_ITEM_CONTEXT : KELT_WORK_ITEM_OWNER {
    std::atomic<KELT_CORB_RIRB_REQUEST*> pCorbRirbRequest; // until the work item takes it, or its caller takes it back
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(KELT_RIRB_WORKER_ITEM_CONTEXT, Kelt_GetRirbWorkItemContext)
