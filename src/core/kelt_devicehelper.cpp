// The four power sequences, which take all links through each phase before any begins the next.
#include "kelt_core.h"
#include "kelt_gsync.h"
#include "kelt_hal.h"

namespace {

// Takes the links up and down in four sequences, each of which works under the controller lock.
// OnEveryLink runs one HAL operation on link after link and collects the first failure and a
// bitmap of the links that answered STATUS_PENDING. Those links wait on a synchronised operation,
// so the bitmap goes to the GSync functions, which arm them, wait at a barrier and run the next
// step on each. The message tables give those waits their log texts. The last sequence also builds
// a clock request from the links' configured bus clocks.
constexpr GSyncPhase kInitHw1{
    .Master = {"[SW%d]Waiting for the GSyncOpCompletionEvent-InitHw1!!",
               "[SW%d]Received GSyncOpCompletionEvent-InitHw1!",
               "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-InitHw1",
               "[SW%d]GSyncPostInitHw1 is failed"},
    .Link = {"[SW%d]Waiting for the GSyncOpCompletionEvent-InitHw1!!.",
             "[SW%d]Received GSyncOpCompletionEvent-InitHw1!",
             "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-InitHw1.",
             "[SW%d]GSyncPostInitHw1 is failed"},
};

constexpr GSyncPhase kInitHw2{
    .Master = {"[SW%d]Waiting for the GSyncOpCompletionEvent-InitHw!!",
               "[SW%d]Received GSyncOpCompletionEvent-InitHw2!",
               "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-InitHw2",
               "[SW%d]GSyncPostInitHw2 is failed"},
    .Link = {"[SW%d]Waiting for the GSyncOpCompletionEvent-InitHw2!!.",
             "[SW%d]Received GSyncOpCompletionEvent-InitHw2!",
             "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-InitHw2.",
             "[SW%d]GSyncPostInitHw2 is failed"},
};

// Has no Failed text, because this phase goes to Kelt_WaitForGSync, which runs no step after the
// wait.
constexpr GSyncPhase kInitHw3{
    .Master = {"[SW%d]Waiting for the GSyncOpCompletionEvent-InitHw3!!",
               "[SW%d]Received GSyncOpCompletionEvent-InitHw3!",
               "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-InitHw3"},
    .Link = {"[SW%d]Waiting for the GSyncOpCompletionEvent-InitHw3!!.",
             "[SW%d]Received GSyncOpCompletionEvent-InitHw3!",
             "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-InitHw3."},
};

constexpr GSyncMessages kEnableMessages{
    .Waiting = "[SW%d]Waiting for the GSyncOpCompletionEvent-InitCont!!",
    .Received = "[SW%d]Received GSyncOpCompletionEvent-InitCont!",
    .TimedOut = "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-InitCont",
    .Failed = "[SW%d]PostInitController is failed",
};

constexpr GSyncMessages kBankSwitchMessages{
    .Waiting = "[SW%d]Waiting for the GSyncOpCompletionEvent-BS!!",
    .Received = "[SW%d]Received GSyncOpCompletionEvent-BS!",
    .TimedOut = "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-BS",
    .Failed = "[SW%d]PostInitController is failed",
};

// One table does for master and links alike, since Kelt_WaitForGSyncStop takes a single
// GSyncMessages. Received stays null, which WaitAndReport tests before it logs; TimedOut has no
// such test and must be set.
constexpr GSyncMessages kDisableMessages{
    .Waiting = "[SW%d]Waiting for the GSyncOpCompletionEvent!!",
    .TimedOut = "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent",
};

// A source serves every bus clock that is a multiple of its step.
struct ClockSource {
    uint32_t Step;
    uint32_t Frequency;
};
// 12,288,000 leaves 288,000 over when divided by 3,000,000 but is 4 times 3,072,000, so it takes
// 49,152,000. 9,600,000 fits neither step. A bus clock of 0 fits both and takes the first entry;
// the order matters for no other clock below 384,000,000.
constexpr ClockSource kClockSources[] = {{3'000'000, 48'000'000}, {3'072'000, 49'152'000}};

struct LinkResults {
    NTSTATUS Status = STATUS_SUCCESS; // the first failure
    // Bit n stands for link n. A pending link is unfinished rather than failed, so it does not
    // touch Status.
    uint32_t PendingLinks = 0;
};

template <typename Operation>
LinkResults OnEveryLink(const KELT_DEVICE_CONTEXT& device, Operation operation)
{
    LinkResults results;
    // A failure does not end the loop, so the links behind it still get the operation. If link 0
    // answers STATUS_PENDING and link 1 fails, PendingLinks is 0x1 and Status holds link 1's
    // failure. A link that is not selected adds nothing, because the HAL's FanOut answers
    // STATUS_SUCCESS for it.
    for (uint32_t link = 0; link < device.ControllersCount; ++link) {
        const NTSTATUS status = operation(link);
        if (status == STATUS_PENDING) {
            results.PendingLinks |= Bit(link);
        } else {
            KeepFirstFailure(results.Status, status);
        }
    }
    return results;
}

// Nobody acknowledges the bank switch of a link without peripherals.
constexpr NTSTATUS ForgiveIgnored(NTSTATUS status)
{
    return status == STATUS_SOUNDWIRE_COMMAND_IGNORED ? STATUS_SUCCESS : status;
}

// For links that leave their bus reset pending. None does as long as Kelt_InitHw resets each on its own.
NTSTATUS FinishSynchronisedReset(KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, bool firstBoot)
{
    // Neither lambda captures anything, which lets it convert to the plain function pointer that
    // Kelt_RunGSyncPhase takes. The unused bool is the firstBoot of that signature.
    const auto endReset = [](const CKeltHAL& hal, bool, uint32_t link) { return hal.Kelt_HalGSyncPostInitHw1(link); };
    const auto disable = [](const CKeltHAL& hal, bool, uint32_t link) { return hal.Kelt_HalGSyncPostInitHw2(link); };

    NTSTATUS status = STATUS_SUCCESS;
    // pendingLinks goes in by reference and comes back with just the links whose step answered
    // STATUS_PENDING again. From 0x3, if link 0 is done after its first step, the second phase
    // waits for 0x2 alone. At 0 nothing is armed or waited for.
    KELT_CHECK(status, Kelt_RunGSyncPhase(device, pendingLinks, kInitHw1, endReset, firstBoot));
    KELT_CHECK(status, Kelt_RunGSyncPhase(device, pendingLinks, kInitHw2, disable, firstBoot));
    return Kelt_WaitForGSync(device, pendingLinks, kInitHw3);
}

NTSTATUS FinishSynchronisedStart(KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, bool firstBoot)
{
    const auto start = [](const CKeltHAL& hal, bool isFirstBoot, uint32_t link) {
        return hal.Kelt_HalGSyncPostInitController(isFirstBoot, link);
    };
    // A failing step stops the phase, so the links behind it are not started, while pendingLinks
    // keeps those that have already armed a bank switch.
    NTSTATUS status = Kelt_RunGSyncPhase(device, pendingLinks, {kEnableMessages, kEnableMessages}, start, firstBoot);

    // Also after a failure: a link that has armed its switch serves no alert until that is finished.
    KeepFirstFailure(status,
                     Kelt_FinishGSyncBankSwitch(device, pendingLinks, {kBankSwitchMessages, kBankSwitchMessages}));
    return status;
}

// The links share one source. Where they disagree the last one decides.
void ChooseClockSource(uint32_t link, uint32_t busClock, uint32_t& sourceFrequency)
{
    for (const ClockSource& source : kClockSources) {
        if (busClock % source.Step == 0) {
            // A frequency of 0 means that no earlier link has chosen, so the first choice gives no
            // warning.
            if (sourceFrequency != 0 && sourceFrequency != source.Frequency) {
                KELT_WARN("Different Controllers configured with 2 different clock Sources.");
            }
            sourceFrequency = source.Frequency;
            return;
        }
    }
    KELT_ERROR("Invalid Clock value %d, On SW%d", busClock, link);
}

NTSTATUS DescribeClockNeeds(const KELT_DEVICE_CONTEXT& device, KELT_ORU_CLOCK_REQUEST& request)
{
    for (uint32_t link = 0; link < device.ControllersCount; ++link) {
        // Skipped so that the configured clock of an unused link cannot sway the shared source.
        if (!device.pKeltHAL->IsSelected(link)) {
            continue;
        }

        bool running = false;
        const NTSTATUS status = device.pKeltHAL->Kelt_HalIsControllerRunning(&running, link);
        if (!NT_SUCCESS(status)) {
            KELT_ERROR("Failed to retrieve the Controller Active State");
            return status;
        }
        // The flag is set and never cleared here, so one running link is enough, whatever the
        // links after it report.
        if (running) {
            request.ControllerActive = 1;
        }
        ChooseClockSource(link, device.LinkInfo[link].pLinkConfigs->ConfigParamRead(ConfigParam::MaxClockFreq),
                          request.ClockFrequency);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS Kelt_DeviceInitHw(KELT_DEVICE_CONTEXT& device, bool firstBoot)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    const ScopedLock lock(device.ControllerLock);

    const LinkResults links = OnEveryLink(device, [&](uint32_t link) {
        // A pad that cannot be set has been reported. The link boots with it, so it resumes with it too.
        const NTSTATUS linkStatus = device.pKeltHAL->Kelt_HalInitHw(firstBoot, link);
        return linkStatus == STATUS_INVALID_CONFIGURATION ? STATUS_SUCCESS : linkStatus;
    });
    status = links.Status;
    if (device.GSyncMasterPresent) {
        KeepFirstFailure(status, FinishSynchronisedReset(device, links.PendingLinks, firstBoot));
    }
    return status;
}

NTSTATUS Kelt_DeviceInitController(KELT_DEVICE_CONTEXT& device, bool firstBoot)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    const ScopedLock lock(device.ControllerLock);
    const CKeltHAL& hal = *device.pKeltHAL;

    if (device.GSyncMasterPresent) {
        // A loop of its own ahead of the start below, so that no link starts before the others
        // have been through this step.
        for (uint32_t link = 0; link < kMaxLinks; ++link) {
            KELT_TRY(status, "Kelt_HalPreInitController", hal.Kelt_HalPreInitController(firstBoot, link));
        }
    }

    const LinkResults links =
        OnEveryLink(device, [&](uint32_t link) { return ForgiveIgnored(hal.Kelt_HalInitController(firstBoot, link)); });
    status = links.Status;
    if (device.GSyncMasterPresent) {
        KeepFirstFailure(status, ForgiveIgnored(FinishSynchronisedStart(device, links.PendingLinks, firstBoot)));
    }
    return status;
}

NTSTATUS Kelt_DeviceDeinitController(KELT_DEVICE_CONTEXT& device, bool isFinal)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    const ScopedLock lock(device.ControllerLock);
    const CKeltHAL& hal = *device.pKeltHAL;

    const LinkResults links =
        OnEveryLink(device, [&](uint32_t link) { return hal.Kelt_HalDeinitController(isFinal, link); });
    status = links.Status;

    const uint32_t stoppedLinks = Kelt_WaitForGSyncStop(device, links.PendingLinks, kDisableMessages);
    // A link counts as stopped only if it could be armed and was then seen not running. With 0x3
    // pending and link 1 still running, stoppedLinks is 0x1 and the timeout is recorded; link 1 is
    // then finished below only if isFinal is set.
    if (stoppedLinks != links.PendingLinks) {
        KeepFirstFailure(status, STATUS_TIMEOUT);
    }

    // A link that would not stop resumes as it is, and needs its columns then.
    const uint32_t finishedLinks = isFinal ? links.PendingLinks : stoppedLinks;
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        if (HasBit(finishedLinks, link)) {
            hal.Kelt_HalPostDisableController(link);
        }
    }
    return status;
}

// Ends by telling the parent which clock source the links need, and whether one of them still runs.
NTSTATUS Kelt_DeviceDeinitHw(KELT_DEVICE_CONTEXT& device, bool isFinal)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    const ScopedLock lock(device.ControllerLock);

    // Comes before the clock request, so that ControllerActive tells the state after the shutdown.
    device.pKeltHAL->Kelt_HalDeinitHw(isFinal, kAllLinks);

    const PoolPtr<KELT_ORU_CLOCK_REQUEST> request = MakePool<KELT_ORU_CLOCK_REQUEST>();
    KELT_REQUIRE(status, request, "pOruMemReq", STATUS_INSUFFICIENT_RESOURCES);
    KELT_CHECK(status, DescribeClockNeeds(device, *request));

    KELT_REQUIRE(status, device.pKeltOruHwResourceInterface, "pOruBusResourceInterface", STATUS_UNSUCCESSFUL);
    device.pKeltOruHwResourceInterface->RequestResource(*request, OruResource_ClockNotice);
    return status;
}
