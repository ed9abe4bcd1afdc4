// Waiting for links that answered STATUS_PENDING: their operation happens at a common point, and
// their completion event then says so.
#pragma once

#include "kelt_device.h"

// Each format is given the link, and TimedOut the wait's status after it. Received may be null.
struct GSyncMessages {
    const char* Waiting;
    const char* Received;
    const char* TimedOut;
    const char* Failed;
};

// Master serves where its event stands for every link's, and Link where each has its own.
struct GSyncPhase {
    GSyncMessages Master;
    GSyncMessages Link;
};

// Waits for a bank switch that the links of the mask have pending, and does each one's work after
// it, the master's first. A wait that runs out is only logged. Returns the first failure.
NTSTATUS Kelt_FinishGSyncBankSwitch(KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, const GSyncPhase& phase);
