// What one streaming request, newer or older, has the managers do with a stream's descriptors.
#pragma once

#include "kelt_dmahelper.h"
#include "kelt_gsync.h"

// How an allocation request words its configuration. Each format is given the link and the channel's
// id; then Shared the count of active streams and the endpoint, and Unconfigured the endpoint.
struct ConfigureStyle {
    const char* Shared;
    const char* Unconfigured;
    const char* Failed;
    bool StopsAtFailure;
};

inline constexpr GSyncMessages kBankSwitchMessages{
    .Waiting = "[SW]Waiting for the GSyncOpCompletionEvent-BS",
    .Received = "[SW%d]Received GSyncOpCompletionEvent-BS!",
    .TimedOut = "[SW%d]KeWaitForSingleObject is failed with 0x%08X for the GSyncOpCompletionEvent-BS",
    .Failed = "[SW%d]GSyncPostCommit is failed",
};
inline constexpr GSyncPhase kBankSwitch{.Master = kBankSwitchMessages, .Link = kBankSwitchMessages};
inline constexpr GSyncPhase kDestroyBankSwitch{
    .Master =
        {
            .Waiting = "[SW]Waiting for the GSyncOpCompletionEvent-BS for DestroyDma",
            .Received = kBankSwitchMessages.Received,
            .TimedOut = kBankSwitchMessages.TimedOut,
            .Failed = "[SW%d]GSyncPostCommit is failed for DestroyDma",
        },
    .Link = kBankSwitchMessages,
};

// The older allocation request can allocate one stream several times over.
enum class Allocations { One, All };

// An operation visits every channel whatever happens, and returns the first failure. None answers
// STATUS_PENDING: the links that owe a bank switch are remembered for Commit. A request that does
// not commit leaves the switch to the peripherals' port start or stop.
class CStreamControl {
public:
    CStreamControl(KELT_DEVICE_CONTEXT& device, CDmaContainer& stream);
    ~CStreamControl();

    CStreamControl(const CStreamControl&) = delete;
    CStreamControl& operator=(const CStreamControl&) = delete;

    // From here on a synchronised stream's enables and disables are queued, for its links to apply together.
    NTSTATUS PrepareCommitGroup(const char* leftOverMessage);
    NTSTATUS Commit(const GSyncPhase& phase);

    NTSTATUS ConfigureChannels(const ConfigureStyle& style);
    NTSTATUS ConfigureConnections();

    // A failure leaves no ring of this buffer behind.
    NTSTATUS AttachBuffer(const KELT_STREAM_BUFFER& buffer);
    void DetachBuffer();

    // A channel that fails is not counted by Enable. EnableOrUndo then leaves none of them counted.
    NTSTATUS Enable();
    NTSTATUS EnableOrUndo();
    NTSTATUS Disable();
    NTSTATUS Start();
    NTSTATUS Stop();

    // The two steps of taking allocations away. The first silences each channel that is about to
    // lose its last stream, whatever state the streaming driver left it in. Where all of them go, it
    // also takes the stream's enables back from the channels that others keep.
    NTSTATUS Quiesce(Allocations leaving);
    NTSTATUS Deconfigure(Allocations leaving);
    bool IsAllocated() const;

private:
    template <typename Step>
    NTSTATUS ForEachNode(Step step) const;
    template <typename Step>
    NTSTATUS ForEachChannel(Step step) const;

    NTSTATUS ConfigureChannel(CDmaDescriptor& node, const ConfigureStyle& style) const;
    NTSTATUS DeconfigureChannel(CDmaDescriptor& node, Allocations leaving);
    NTSTATUS ClearRing(CHwDmaDescriptor& channel) const;
    NTSTATUS CountEnable(CDmaDescriptor& node);
    NTSTATUS TakeBackEnable(CDmaDescriptor& node);
    NTSTATUS TakeBackEnables(CDmaDescriptor& node);
    NTSTATUS DisableChannel(CHwDmaDescriptor& channel);
    NTSTATUS StopChannel(CHwDmaDescriptor& channel) const;
    static bool HoldsTheOnlyEnable(const CDmaDescriptor& node);
    NTSTATUS NoteBankSwitch(NTSTATUS status, uint32_t link);
    uint32_t LinksToCommit() const;

    KELT_DEVICE_CONTEXT& m_Device;
    const CKeltHAL& m_Hal;
    CDmaContainer& m_Stream;
    uint32_t m_LinksOwingASwitch = 0;
};
