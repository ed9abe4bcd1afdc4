// What the tests of the streaming requests share: a view of the DMA channels as the board has them.
#pragma once

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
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

// A stream that names another stream's port beside ports of its own: in playback one or two of its own, in
// capture one, since two capture ports of one channel would drive the same slots.
struct SharerCase {
    KELT_DMA_DIRECTION direction;
    uint8_t port; // of every peripheral, the shared one's too
    std::vector<sim::Route> own;

    bool Captures() const { return direction == DmaDirection_Receive; }
};

inline std::vector<SharerCase> SharerCases(Codec& second, Codec& third)
{
    return {{DmaDirection_Transmit, kSinkPort, {{&second, kSinkPort}}},
            {DmaDirection_Transmit, kSinkPort, {{&second, kSinkPort}, {&third, kSinkPort}}},
            {DmaDirection_Receive, kSourcePort, {{&second, kSourcePort}}}};
}

// Checks a sharer of the case's own ports, whose entries name the shared peripheral's port too, in every
// order of those entries, with what its own peripherals have heard forgotten. Its longer words tell its
// ring from the first stream's. Stops at the first fatal failure.
inline void ForEveryOrderOfASharersPorts(sim::Machine& machine, const SharerCase& sharerCase, const Codec& shared,
                                         const std::function<void(Audio& sharer, const PortEntries& ports)>& check)
{
    const size_t ownCount = sharerCase.own.size();
    std::vector<size_t> order(ownCount + 1); // the last index is the shared port
    std::iota(order.begin(), order.end(), 0);
    do {
        Audio sharer(machine, sharerCase.direction, {.bits = 24}, sharerCase.own);
        PortEntries named = sharer.Entries();
        named.push_back(PortEntry(shared, sharerCase.port));
        PortEntries ports;
        std::string said = sharerCase.Captures() ? "capture:" : "playback:";
        for (const size_t index : order) {
            ports.push_back(named[index]);
            said += index == ownCount ? " shared" : " own " + std::to_string(index + 1);
        }
        SCOPED_TRACE(said);
        for (const sim::Route& route : sharerCase.own) {
            route.codec->Hardware().ForgetHeard();
        }
        check(sharer, ports);
    } while (!testing::Test::HasFatalFailure() && std::next_permutation(order.begin(), order.end()));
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
