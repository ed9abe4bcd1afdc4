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

// All of these take a mask of links, the master first where it stands for the others. A wait that runs
// out is only logged, and the link goes on as if its event had come.

// Returns the status of the last wait.
NTSTATUS Kelt_WaitForGSync(KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, const GSyncPhase& phase);

// Takes each link through its next step, up to the first that fails. The mask is left holding the
// links whose step is pending in its turn.
using GSyncStep = NTSTATUS(const CKeltHAL& hal, bool firstBoot, uint32_t link);
NTSTATUS Kelt_RunGSyncPhase(KELT_DEVICE_CONTEXT& device, uint32_t& pendingLinks, const GSyncPhase& phase,
                            GSyncStep* step, bool firstBoot);

// Does every link's work after a pending bank switch, and returns the first failure.
NTSTATUS Kelt_FinishGSyncBankSwitch(KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, const GSyncPhase& phase);

// A link masks its interrupts before it is disabled, so no event tells of that: the links are polled.
// Returns those that have stopped.
uint32_t Kelt_WaitForGSyncStop(const KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, const GSyncMessages& messages);
