// A stream from end to end.
#include "audio.h"

#include <utility>

#include "callers/ramp.h"
#include "callers/record.h"
#include "host/verifier.h"

namespace sim {

using callers::InTurn;

namespace {

void KeepFirstFailure(NTSTATUS& result, NTSTATUS status)
{
    result = NT_SUCCESS(result) ? status : result;
}

} // namespace

Audio::Audio(Machine& machine, KELT_DMA_DIRECTION direction, const callers::Format& format, std::vector<Route> routes,
             uint8_t endpoint)
    : m_direction(direction),
      m_format(format),
      m_endpoint(endpoint),
      m_stream(machine.streaming.NewStream(endpoint, direction, format))
{
    uint8_t nextChannel = 0;
    for (Route& route : routes) {
        const uint8_t firstChannel = nextChannel;
        nextChannel += route.channels;
        route.channels = route.channels != 0 ? route.channels : format.channels;
        m_ports.push_back({route, firstChannel});
    }
}

std::vector<KELT_DMA_DATAPORT_ENTRY> Audio::Entries() const
{
    std::vector<KELT_DMA_DATAPORT_ENTRY> entries;
    for (const Port& port : m_ports) {
        entries.push_back({.CID = port.route.codec->Link(),
                           .PID = port.route.codec->Number(),
                           .DPNum = port.route.port,
                           .ChOrder = static_cast<uint8_t>(entries.size()),
                           .ChCount = port.route.channels,
                           .BPS = m_format.bits,
                           .ChMask = port.ChannelMask(),
                           .SR = m_format.rate});
    }
    return entries;
}

NTSTATUS Audio::Allocate()
{
    const NTSTATUS status = m_stream.Allocate(Entries());
    m_allocated = NT_SUCCESS(status);
    return InTurn([&] { return status; }, [&] { return m_stream.AllocateBuffer(); },
                  [&] { return m_stream.RegisterEvent(); });
}

NTSTATUS Audio::PreparePorts()
{
    for (Port& port : m_ports) {
        if (m_direction == DmaDirection_Receive) {
            const unsigned first = callers::RampOf(m_endpoint, port.firstChannel);
            const auto source = [first, bits = m_format.bits](unsigned channel, uint64_t index) {
                return callers::Ramp(first + channel, index, bits);
            };
            port.route.codec->Hardware().Feed(port.route.port, source);
        }
        port.held = port.held || NT_SUCCESS(port.Driver().Device().HoldInD0());
        const NTSTATUS status = port.Driver().PreparePort(port.route.port, m_endpoint, port.ChannelMask());
        if (!NT_SUCCESS(status)) {
            return status;
        }
        port.prepared = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Audio::StartPorts(std::optional<uint32_t> commitId)
{
    for (Port& port : m_ports) {
        // A start that fails may have come part of the way, so it is undone too.
        port.started = true;
        const NTSTATUS status = port.Driver().StartPort(port.route.port, commitId);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Audio::Run()
{
    return InTurn([&] { return Allocate(); }, [&] { return PreparePorts(); }, [&] { return StartPorts(); },
                  [&] { return m_stream.Enable(); }, [&] { return m_stream.Start(); });
}

NTSTATUS Audio::StopPorts(std::optional<uint32_t> commitId)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (Port& port : m_ports) {
        if (std::exchange(port.started, false)) {
            KeepFirstFailure(result, port.Driver().StopPort(port.route.port, commitId));
        }
    }
    return result;
}

NTSTATUS Audio::DepreparePorts()
{
    NTSTATUS result = STATUS_SUCCESS;
    for (Port& port : m_ports) {
        if (std::exchange(port.prepared, false)) {
            KeepFirstFailure(result, port.Driver().DepreparePort(port.route.port, m_endpoint, port.ChannelMask()));
        }
        if (std::exchange(port.held, false)) {
            port.Driver().Device().ReleaseFromD0();
        }
    }
    return result;
}

NTSTATUS Audio::Close()
{
    if (!std::exchange(m_allocated, false)) {
        return STATUS_SUCCESS;
    }
    NTSTATUS result = m_stream.Stop();
    KeepFirstFailure(result, StopPorts());
    KeepFirstFailure(result, m_stream.Disable());
    KeepFirstFailure(result, DepreparePorts());
    KeepFirstFailure(result, m_stream.UnregisterEvent());
    KeepFirstFailure(result, m_stream.FreeBuffer());
    KeepFirstFailure(result, m_stream.Destroy());
    return result;
}

std::string Audio::Fault(size_t minimumSamples) const
{
    for (const Port& port : m_ports) {
        for (unsigned own = 0; own < port.route.channels; ++own) {
            const unsigned channel = port.firstChannel + own;
            const std::vector<uint64_t> samples = m_direction == DmaDirection_Transmit
                                                      ? port.route.codec->Hardware().Heard(port.route.port, own)
                                                      : m_stream.Recorded(channel);
            const std::string where =
                host::Format("channel %u (link %u, port %u)", channel, port.route.codec->Link(), port.route.port);
            if (samples.size() < minimumSamples) {
                return host::Format("%s has %zu samples of %zu", where.c_str(), samples.size(), minimumSamples);
            }
            const unsigned ramp = callers::RampOf(m_endpoint, channel);
            if (const auto at = callers::FindBreak(samples, ramp, m_format.bits)) {
                return host::Format("%s breaks at sample %zu of %zu: %lX for %lX", where.c_str(), *at, samples.size(),
                                    samples[*at], callers::Ramp(ramp, samples[0] + *at, m_format.bits));
            }
        }
    }
    return {};
}

} // namespace sim
