// Setting streams up again in hardware that has lost its registers: a peripheral that has come back,
// or the controller after a power-down.
#include "kelt_hw.h"
#include "kelt_payloadwalk.h"

namespace {

struct RestoreMessages {
    const char* Restoring;
    const char* Failed;
    const char* Restored;
};

constexpr RestoreMessages kChannelMessages{
    "[SW%d][Dev%02d]Restoring DP%d configuration",
    "[SW%d][Dev%02d]Failed to restore DP%d (Status=0x%X)",
    "[SW%d][Dev%02d]DP%d restored successfully",
};

constexpr RestoreMessages kSubDescriptorMessages{
    "[SW%d][Dev%02d]Restoring DP%d configuration from SubDma",
    "[SW%d][Dev%02d]Failed to restore DP%d from SubDma (Status=0x%X)",
    "[SW%d][Dev%02d]DP%d restored successfully from SubDma",
};

constexpr RestoreMessages kConnectionMessages{
    "[SW%d][Dev%02d]Restoring DP%d configuration from D2D descriptor",
    "[SW%d][Dev%02d]Failed to restore DP%d from D2D (Status=0x%X)",
    "[SW%d][Dev%02d]DP%d restored successfully from D2D",
};

const RestoreMessages& MessagesFor(const IDmaDescriptor& descriptor, const CDmaPayload& carrier)
{
    if (descriptor.IsD2dDescriptor()) {
        return kConnectionMessages;
    }
    return &carrier == &descriptor ? kChannelMessages : kSubDescriptorMessages;
}

uint32_t StartedChannels(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort)
{
    return child.DataPort[dataPort].PrepareRecord.Port.ChannelMask;
}

// Those that were started, and those that are prepared for a start. A stop refused while the peripheral was gone
// has given its port up already.
uint32_t PortsToRestore(const KELT_CHILD_DEVICE_CONTEXT& child)
{
    uint32_t ports = child.ActiveDataPorts;
    for (uint32_t port = 0; port < kDataPorts; ++port) {
        if (child.DataPort[port].Prepared) {
            ports |= Bit(port);
        }
    }
    return ports;
}

} // namespace

// Prepares the port, and stages its start in the bank if it was running.
bool CKeltHw::RestorePort(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort, uint8_t bank)
{
    const uint8_t device = child.DeviceNumber;
    const bool started = HasBit(child.ActiveDataPorts, dataPort);
    KELT_DEBUG("[SW%d][Dev%02d]Checking DP%d for restoration", m_LinkId, device, dataPort);

    bool restored = false;
    ForEachDescriptor(*m_pKeltDevCtx, m_LinkId, [&](IDmaDescriptor& descriptor) {
        ForEachPort(descriptor, m_LinkId, [&](const CDmaPayload& carrier, const KELT_DATAPORT_INFO& port) {
            if (port.PID != device || port.DPNum != dataPort) {
                return;
            }
            const RestoreMessages& messages = MessagesFor(descriptor, carrier);
            KELT_INFO(messages.Restoring, m_LinkId, device, dataPort);

            KELT_PAYLOAD_PARAMS payload = carrier.SelectPort(port);
            payload.PeripheralChannelMask = StartedChannels(child, dataPort);
            NTSTATUS status = Kelt_PeripheralPrepareDataPort(device, dataPort, &payload);
            if (NT_SUCCESS(status) && started) {
                status = WriteChannelEnable(device, dataPort, bank, payload.PeripheralChannelMask);
            }
            if (NT_SUCCESS(status)) {
                KELT_INFO(messages.Restored, m_LinkId, device, dataPort);
                restored = true;
            } else {
                KELT_ERROR(messages.Failed, m_LinkId, device, dataPort, status);
            }
        });
    });
    return restored;
}

// A port that was prepared and not started is prepared again, so that a later start plays. The
// descriptors' marks belong to the streams' own starts and stops, so this levels the banks itself.
NTSTATUS CKeltHw::Kelt_PeripheralRestoreActiveDPConfiguration(uint8_t device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_INVALID_DEVICE_STATE);
    KELT_REQUIRE(status, m_pKeltDevCtx->pDmaHelper, "DmaHelper", STATUS_INVALID_DEVICE_STATE);
    m_DevicesToRestore &= ~Bit(device);
    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    const uint32_t ports = child != nullptr ? PortsToRestore(*child) : 0;
    if (ports == 0) {
        KELT_DEBUG("[SW%d][Dev%02d]No active DPs to restore", m_LinkId, device);
        return status = STATUS_NOT_FOUND;
    }

    KELT_INFO("[SW%d][Dev%02d]Restoring Active DP Configuration (Bitmap=0x%X)", m_LinkId, device,
              child->ActiveDataPorts);
    const KELT_BANKS banks = Kelt_PeripheralGetActiveBank(device);
    uint32_t restoredPorts = 0;
    for (uint32_t port = 0; port < kDataPorts; ++port) {
        if (HasBit(ports, port) && RestorePort(*child, port, banks.Alternate)) {
            restoredPorts |= Bit(port);
        }
    }
    if (restoredPorts == 0) {
        KELT_FAIL(status, STATUS_NOT_FOUND, "[SW%d][Dev%02d]No matching DMA descriptors found for active DPs", m_LinkId,
                  device);
    }

    KELT_INFO("[SW%d][Dev%02d]Active DP configuration restored", m_LinkId, device);
    const uint32_t startedPorts = restoredPorts & child->ActiveDataPorts;
    if (startedPorts == 0) {
        return status;
    }
    Kelt_PeripheralDoBankSwitch(banks, /*ssp=*/true);
    for (uint32_t port = 0; port < kDataPorts; ++port) {
        if (HasBit(startedPorts, port)) {
            WriteChannelEnable(device, port, banks.Active, StartedChannels(*child, port));
        }
    }
    return status;
}

// A peripheral that an enumeration has numbered afresh has lost its ports' registers. One that has
// left again is restored on its return.
void CKeltHw::RestoreRenumberedPeripherals()
{
    for (uint8_t device = kFirstDevice; device <= kLastDevice; ++device) {
        const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
        if (HasBit(m_DevicesToRestore, device) && child != nullptr && child->IsAttached() &&
            PortsToRestore(*child) != 0) {
            Kelt_PeripheralRestoreActiveDPConfiguration(device);
        }
    }
    m_DevicesToRestore = 0;
}

NTSTATUS CKeltHw::ReapplyChannel(CHwDmaDescriptor& channel, uint8_t bank)
{
    const uint32_t id = channel.m_DescriptorId;

    KELT_INFO("Reconfiguring DpParams on DmaDescId:0x%x", id);
    NTSTATUS status = ProgramChannel(channel);
    if (channel.m_pBufferParams != nullptr) {
        KELT_INFO("Reconfiguring BufferParams on DmaDescId:0x%x", id);
        KeepFirstFailure(status,
                         Kelt_HwConfigureControllerDmaBuffer(id, channel.m_Direction, channel.m_pBufferParams.get()));
    }
    if (channel.m_EnableCount > 0) {
        KeepFirstFailure(status, EnableChannel(channel, bank, /*continueMasks=*/true));
    }
    return status;
}

// The bank switch that ends the controller's start follows.
NTSTATUS CKeltHw::Kelt_ReconfigureTransportAndDPParams()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, m_pKeltDevCtx->pDmaHelper, "DmaHelper", STATUS_INVALID_DEVICE_STATE);

    bool hasPayloads = false;
    bool hasChannels = false;
    ForEachDescriptor(*m_pKeltDevCtx, m_LinkId, [&](IDmaDescriptor& descriptor) {
        hasPayloads = hasPayloads || descriptor.m_LinkId == m_LinkId;
        if (const CHwDmaDescriptor* const channel = AsChannel(descriptor)) {
            KELT_INFO("Reconfiguring TransportParams on DmaDescId:0x%x", channel->m_DescriptorId);
            hasChannels = true;
        }

        // What the peripherals had staged went with their registers.
        ForEachPort(descriptor, m_LinkId,
                    [](const CDmaPayload&, KELT_DATAPORT_INFO& port) { port.PendingBankSwitch = false; });
    });

    const uint8_t bank = kBanksAfterEnable.Alternate;
    if (hasPayloads) {
        KELT_CHECK(status, PlaceStreamsAfterPowerDown(bank));
    }
    ForEachDescriptor(*m_pKeltDevCtx, m_LinkId, [&](IDmaDescriptor& descriptor) {
        if (CHwDmaDescriptor* const channel = AsChannel(descriptor)) {
            KeepFirstFailure(status, ReapplyChannel(*channel, bank));
        }
    });
    return status = hasChannels ? status : STATUS_NO_MORE_ENTRIES;
}

NTSTATUS CKeltHw::PlaceStreamsAfterPowerDown(uint8_t bank)
{
    // The aggregation master may start after this link, and then initialises the shared manager itself.
    CBusResourceManager* const shared = m_pD2dBusResourceManager;
    const bool sharedIsDown = shared != nullptr && !shared->IsInitialized();

    ForgetColumns();
    GrowFrameForStreams();
    const NTSTATUS status = ScalesClock() ? PlaceStreamsAtLowestClock(bank) : RetakeColumns();

    if (sharedIsDown) {
        shared->Uninitialize();
    }
    return status;
}
