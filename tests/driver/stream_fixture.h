// What the tests of the streaming requests share: a view of the DMA channels as the board has them.
#pragma once

#include <algorithm>
#include <vector>

#include "fixture.h"

using callers::Stream;
using PortEntries = std::vector<KELT_DMA_DATAPORT_ENTRY>;

inline KELT_DMA_DATAPORT_ENTRY PortEntry(const Codec& codec, uint8_t port = kSinkPort, uint8_t channels = 2,
                                         uint8_t order = 0)
{
    return {.CID = codec.Link(),
            .PID = codec.Number(),
            .DPNum = port,
            .ChOrder = order,
            .ChCount = channels,
            .ChMask = (1U << channels) - 1};
}

// The channels of a link that have a ring or are enabled.
inline std::vector<board::DmaChannel> BusyChannels(board::Link& link)
{
    std::vector<board::DmaChannel> channels = link.DmaChannels();
    std::erase_if(channels,
                  [](const board::DmaChannel& channel) { return channel.ringBytes == 0 && !channel.enabled; });
    return channels;
}

inline size_t RunningChannels(board::Link& link)
{
    return std::ranges::count_if(link.DmaChannels(), &board::DmaChannel::running);
}

// An allocation answers STATUS_UNSUCCESSFUL whatever the link had against its channel. The link's own
// status shows only in the trace, in the exit event of the configuration.
inline void ExpectRefusedByTheLink(sim::Machine& machine, const callers::Format& format, const PortEntries& ports,
                                   NTSTATUS reason)
{
    const std::vector<NTSTATUS> reasons = ExitsOf(machine, "Kelt_ConfigureControllerDmaDescriptor", [&] {
        EXPECT_STATUS(machine.streaming.NewStream(0, DmaDirection_Transmit, format).Allocate(ports),
                      STATUS_UNSUCCESSFUL);
    });
    ASSERT_EQ(reasons.size(), 1U);
    EXPECT_STATUS(reasons.front(), reason);
}

// Fails each pool allocation of a request in turn, until one run needs no more. Every failed run must
// say so and give back all that it took.
template <typename Request>
void ExpectEveryPoolFailureUndone(sim::Machine& machine, Request request)
{
    host::Fault& fault = machine.system.PoolFault();
    const size_t poolBytes = machine.system.Stats().poolBytes;
    const size_t loans = machine.board.Parent().LoansOutstanding();
    for (uint64_t nth = 1;; ++nth) {
        fault.Arm(nth);
        const NTSTATUS status = request();
        fault.Disarm();
        if (!fault.Fired()) {
            EXPECT_OK(status);
            EXPECT_GT(nth, 1U);
            return;
        }
        ASSERT_FALSE(NT_SUCCESS(status)) << "allocation " << nth;
        ASSERT_EQ(machine.system.Stats().poolBytes, poolBytes) << "allocation " << nth;
        ASSERT_EQ(machine.board.Parent().LoansOutstanding(), loans) << "allocation " << nth;
    }
}
