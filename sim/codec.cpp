// A peripheral with its class driver.
#include "codec.h"

#include <algorithm>
#include <string>

#include "callers/record.h"
#include "host/verifier.h"

namespace sim {

namespace {

constexpr uint32_t kHandshakeTimeoutMs = 10;

uint32_t PortBits(const std::vector<unsigned>& ports)
{
    // Ports 1 and 3 give binary 1010, which is 10; an empty list gives 0. Port numbers must be
    // below 32 for the shift to be defined.
    uint32_t bits = 0;
    for (const unsigned port : ports) {
        bits |= 1U << port;
    }
    return bits;
}

KELT_PERIPHERAL_CAPABILITIES CapabilitiesOf(const board::PeripheralConfig& config)
{
    // Fields not named here are zero, which the lane names below depend on. A prepare time of zero
    // is declared as the simplified form of clock stop.
    KELT_PERIPHERAL_CAPABILITIES capabilities{
        .ClockStopMode1Supported = config.clockStopMode1,
        .SimplifiedClockStopPrepare = config.clockStopPrepareTime == host::Duration::zero(),
        .ClockStopPrepareTimeout = kHandshakeTimeoutMs,
        .ChannelPrepareTimeout = kHandshakeTimeoutMs,
        .PagingSupported = config.paging,
        .DataPortSourceList = PortBits(config.sourcePorts),
        .DataPortSinkList = PortBits(config.sinkPorts),
        .DataPort0Supported = config.bulkPort,
        .CommitRegisterSupported = true,
    };
    for (const board::LaneWiring& wiring : config.lanes) {
        // A lane without a named wire is taken to go to the manager: manager lane 2 gives
        // "mipi-sdw-manager-lane-2". Otherwise the wire's name forms the end.
        const std::string name = wiring.wire.empty() ? "mipi-sdw-manager-lane-" + std::to_string(wiring.managerLane)
                                                     : "mipi-sdw-peripheral-link-" + wiring.wire;
        // string::copy writes no terminator. Holding back one byte leaves a zero at the end, and a
        // longer name is cut short.
        name.copy(capabilities.LaneMapping[wiring.lane], sizeof(capabilities.LaneMapping[0]) - 1);
    }
    return capabilities;
}

} // namespace

// The capabilities are built from the parameter and not from m_hardware, which is declared later
// and so not yet set at that point.
Codec::Codec(board::Peripheral& hardware) : capabilities(CapabilitiesOf(hardware.Configuration())), m_hardware(hardware)
{
}

callers::ClassDriver& Codec::Driver() const
{
    // Number() comes through here as well, so it too needs the child device to have arrived.
    if (!HasDriver()) {
        host::Fail(
            host::Format("peripheral %012lX on link %u has no child device", m_hardware.Configuration().id, Link()));
    }
    return *m_driver;
}

void Codec::Arrive(host::Child& device)
{
    // A second arrival replaces the driver, so a reference from an earlier Driver() call must not
    // be kept across it.
    m_driver = std::make_unique<callers::ClassDriver>(device);
    // The first step that fails ends the sequence, and its status is what StartStatus() gives.
    // Listening comes last, so interrupts are unmasked only after the capabilities are declared.
    // The two switches are read now and must be set before the arrival.
    m_startStatus =
        callers::InTurn([&] { return m_driver->Identify(); }, [&] { return declares ? Declare() : STATUS_SUCCESS; },
                        [&] { return listens ? m_driver->Listen() : STATUS_SUCCESS; });
}

KELT_DATAPORTN_CAPABILITIES Codec::PortCapabilities(unsigned port) const
{
    const board::PeripheralConfig& config = m_hardware.Configuration();
    // With source ports {2} the bits are 4, and 4 >> 2 & 1 is 1 for port 2. A port that is not in
    // the source list is described as a sink.
    const bool isSource = (PortBits(config.sourcePorts) >> port & 1) != 0;
    KELT_DATAPORTN_CAPABILITIES record{
        .Header = {.DataPortNumber = port},
        .Direction = isSource ? DataPortDirection_Source : DataPortDirection_Sink,
        .WordLengthsSupported = UINT64_MAX,
        .DataPortType = DataPortType_Full,
        .SimplifiedChannelPrepareSM = !config.needsChannelPrepare,
        .ChannelNumberList = UINT8_MAX,
        .ModesSupportedPresent = true,
        .ModesSupported = kIsochronousModeSupported,
        .LaneListCount = static_cast<uint32_t>(preferredLanes.size()),
    };
    // The copy does not check the length, so preferredLanes must fit into LaneList.
    std::copy(preferredLanes.begin(), preferredLanes.end(), record.LaneList);
    return record;
}

KELT_DATAPORT0_CAPABILITIES Codec::BulkCapabilities() const
{
    return {.WordLengthsSupported = UINT64_MAX,
            .SimplifiedChannelPrepareSM = !m_hardware.Configuration().needsChannelPrepare};
}

NTSTATUS Codec::Declare()
{
    const board::PeripheralConfig& config = m_hardware.Configuration();
    // This sends the public field, which may have been changed since construction, while the port
    // records are built afresh from the hardware's configuration.
    NTSTATUS status = m_driver->SetCapabilities(capabilities);
    if (NT_SUCCESS(status) && config.bulkPort) {
        status = m_driver->SetBulkCapabilities(BulkCapabilities());
    }
    for (const auto* ports : {&config.sinkPorts, &config.sourcePorts}) {
        for (const unsigned port : *ports) {
            // After a failure the loops run on but send nothing more, so the first failing status
            // is the one returned.
            status = NT_SUCCESS(status) ? m_driver->SetPortCapabilities(PortCapabilities(port)) : status;
        }
    }
    return status;
}

} // namespace sim
