// The barrier at which synchronised links are waited for.
#include "kelt_gsync.h"

#include <bit>

#include "kelt_hal.h"

namespace {

// Arms the links whose synchronised operation is staged, for as long as it lives.
//
// The links fire together once every link of the set is armed, and the set may be read as the
// pre-selected links or as every enabled one. Both are made the staged links before any of them is
// armed, and a link that then arms nothing leaves both again, so that nobody waits for it. Until the
// set is put back, the other links are out of synchronisation and act alone.
class CGSyncRound {
public:
    CGSyncRound(const CKeltHAL& hal, uint32_t& stagedLinks)
        : m_Hal(hal), m_Link(static_cast<uint32_t>(std::countr_zero(stagedLinks)))
    {
        if (stagedLinks == 0) {
            return;
        }
        m_Hal.Kelt_HalGSyncWriteSet(stagedLinks, stagedLinks, &m_EnabledBefore, m_Link);
        m_Active = true;

        uint32_t armed = 0;
        for (uint32_t link = 0; link < kMaxLinks; ++link) {
            if (HasBit(stagedLinks, link) && m_Hal.Kelt_HalGSyncArm(link) == STATUS_PENDING) {
                armed |= Bit(link);
            }
        }
        if (armed != stagedLinks) {
            KELT_ERROR("[SW%d]GSync links 0x%X of 0x%X are armed", m_Link, armed, stagedLinks);
            m_Hal.Kelt_HalGSyncWriteSet(armed, armed, nullptr, m_Link);
        }
        stagedLinks = armed;
    }

    // The links that fired have had their pre-selection cleared already.
    ~CGSyncRound()
    {
        if (m_Active) {
            m_Hal.Kelt_HalGSyncWriteSet(0, m_EnabledBefore, nullptr, m_Link);
        }
    }

    CGSyncRound(const CGSyncRound&) = delete;
    CGSyncRound& operator=(const CGSyncRound&) = delete;

private:
    const CKeltHAL& m_Hal;
    const uint32_t m_Link; // the one that writes the set, which all links share
    uint32_t m_EnabledBefore = 0;
    bool m_Active = false;
};

constexpr uint32_t kGSyncTimeoutMs = 100;
constexpr PollTime kLinkStopPoll{.LimitUs = kGSyncTimeoutMs * kMicrosecondsPerMillisecond, .DelayUs = 100};

bool MasterStandsForAll(const KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks)
{
    return device.GSyncMasterIntrEnable && HasBit(pendingLinks, device.AggMasterId);
}

template <typename Wait>
NTSTATUS WaitAndReport(const GSyncMessages& messages, uint32_t link, Wait wait)
{
    KELT_INFO(messages.Waiting, link);
    const NTSTATUS status = wait();
    if (status == STATUS_TIMEOUT) {
        KELT_ERROR(messages.TimedOut, link, status);
    } else if (messages.Received != nullptr) {
        KELT_DEBUG(messages.Received, link);
    }
    return status;
}

NTSTATUS WaitForCompletion(KELT_DEVICE_CONTEXT& device, uint32_t link, const GSyncMessages& messages)
{
    return WaitAndReport(messages, link,
                         [&] { return Kelt_WaitForEvent(device.GSyncOpCompletionEvent[link], kGSyncTimeoutMs); });
}

// Hands each pending link to `proceed` once it has been waited for, for as long as that returns true.
// Returns the status of the last wait.
template <typename Proceed>
NTSTATUS PassBarrier(KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, const GSyncPhase& phase, Proceed proceed)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (MasterStandsForAll(device, pendingLinks)) {
        status = WaitForCompletion(device, device.AggMasterId, phase.Master);
        if (!proceed(device.AggMasterId, phase.Master)) {
            return status;
        }
        pendingLinks &= ~Bit(device.AggMasterId);
    }

    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        if (!HasBit(pendingLinks, link)) {
            continue;
        }
        if (!device.GSyncMasterIntrEnable) {
            status = WaitForCompletion(device, link, phase.Link);
        }
        if (!proceed(link, phase.Link)) {
            break;
        }
    }
    return status;
}

uint32_t StillRunning(const CKeltHAL& hal, uint32_t links)
{
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        bool running = true;
        if (HasBit(links, link) && NT_SUCCESS(hal.Kelt_HalIsControllerRunning(&running, link)) && !running) {
            links &= ~Bit(link);
        }
    }
    return links;
}

} // namespace

NTSTATUS Kelt_WaitForGSync(KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, const GSyncPhase& phase)
{
    const CGSyncRound round(*device.pKeltHAL, pendingLinks);
    return PassBarrier(device, pendingLinks, phase, [](uint32_t, const GSyncMessages&) { return true; });
}

NTSTATUS Kelt_RunGSyncPhase(KELT_DEVICE_CONTEXT& device, uint32_t& pendingLinks, const GSyncPhase& phase,
                            GSyncStep* step, bool firstBoot)
{
    NTSTATUS status = STATUS_SUCCESS;
    const CGSyncRound round(*device.pKeltHAL, pendingLinks);
    PassBarrier(device, std::exchange(pendingLinks, 0), phase, [&](uint32_t link, const GSyncMessages& messages) {
        status = step(*device.pKeltHAL, firstBoot, link);
        if (status == STATUS_PENDING) {
            pendingLinks |= Bit(link);
        } else if (!NT_SUCCESS(status)) {
            KELT_ERROR(messages.Failed, link);
        }
        return NT_SUCCESS(status);
    });
    return status;
}

NTSTATUS Kelt_FinishGSyncBankSwitch(KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, const GSyncPhase& phase)
{
    NTSTATUS result = STATUS_SUCCESS;
    const CGSyncRound round(*device.pKeltHAL, pendingLinks);
    PassBarrier(device, pendingLinks, phase, [&](uint32_t link, const GSyncMessages& messages) {
        const NTSTATUS status = device.pKeltHAL->Kelt_HalGSyncPostBankSwitch(link);
        if (!NT_SUCCESS(status)) {
            KELT_ERROR(messages.Failed, link);
        }
        KeepFirstFailure(result, status);
        return true;
    });
    return result;
}

uint32_t Kelt_WaitForGSyncStop(const KELT_DEVICE_CONTEXT& device, uint32_t pendingLinks, const GSyncMessages& messages)
{
    const CGSyncRound round(*device.pKeltHAL, pendingLinks);
    uint32_t stoppedLinks = 0;
    const auto waitFor = [&](uint32_t links, uint32_t namedLink) {
        WaitAndReport(messages, namedLink, [&] {
            uint32_t running = links;
            PollUntil(kLinkStopPoll, [&] {
                running = StillRunning(*device.pKeltHAL, running);
                return running == 0;
            });
            stoppedLinks |= links & ~running;
            return running == 0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
        });
    };

    if (MasterStandsForAll(device, pendingLinks)) {
        waitFor(pendingLinks, device.AggMasterId);
        return stoppedLinks;
    }
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        if (HasBit(pendingLinks, link)) {
            waitFor(Bit(link), link);
        }
    }
    return stoppedLinks;
}
