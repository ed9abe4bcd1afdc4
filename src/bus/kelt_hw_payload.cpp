// A link's payloads in the resource managers: checked against their ports, given columns on a lane,
// and placed again when the clock changes.
#include "kelt_hw.h"
#include "kelt_payloadwalk.h"

// Two kinds of manager hand out columns, and a payload's `LaneId` picks between them: the link's
// own one, or a single static one shared by the peripheral links. `ManagerOf` makes that choice
// for allocation, release and recomputation alike, and rebuilds the shared manager from the
// payloads that have `Allocated` set, so that flag is the record on which the rest depends. The
// capability check comes at a payload's port and fills in its flow mode, packing mode and group
// count. On a clock change the payloads are placed first, and only then are channels and ports
// written for the given bank.
CBusResourceManager* CKeltHw::m_pD2dBusResourceManager = nullptr;

namespace {

NTSTATUS CheckChannels(const CDataPortCapabilities& caps, uint32_t channelMask)
{
    // The whole mask has to be in the list, and a subset does not count: with combinations 0x3 and
    // 0xF, mask 0x1 is refused.
    const std::span<const uint32_t> combinations = caps.ChannelCombinations();
    if (combinations.empty()) {
        KELT_DEBUG("Channel Combination is NOT provided,hence supporting all channel mask values");
    } else if (std::find(combinations.begin(), combinations.end(), channelMask) == combinations.end()) {
        KELT_ERROR("Channel Combination 0x%x is NOT found,ChNumberList=0x%x", channelMask,
                   caps.PortN()->ChannelNumberList);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Isochronous wins where both modes are offered. Where modes are declared but neither bit is set,
// `PortFlowMode` stays as the caller left it.
void ChooseFlowMode(const KELT_DATAPORTN_CAPABILITIES& caps, KELT_PAYLOAD_PARAMS& payload)
{
    if (caps.ModesSupportedPresent == 0) {
        KELT_WARN("Modes are NOT specified this DP.Using Isoch mode");
        payload.PortFlowMode = PortFlowMode_Isochronous;
    } else if ((caps.ModesSupported & kIsochronousModeSupported) != 0) {
        KELT_INFO("Using Isoch mode");
        payload.PortFlowMode = PortFlowMode_Isochronous;
    } else if ((caps.ModesSupported & kAsynchronousModeSupported) != 0) {
        KELT_WARN("Isochronous Mode is NOT supported.Using Async");
        payload.PortFlowMode = PortFlowMode_Asynchronous;
    }
}

// The capability decides only what is logged; every branch ends in per-port packing.
KELT_BLOCK_PACKING_MODE ChoosePackingMode(const KELT_DATAPORTN_CAPABILITIES& caps)
{
    if (caps.BlockPackingModePresent == 0) {
        KELT_WARN("BlockPackingMode is NOT defined for this DP.Using BlockPackingMode_PerPort");
    } else if (caps.BlockPackingMode != 0) {
        KELT_INFO("This DP supports both.Using BlockPackingMode_PerPort");
    } else {
        KELT_INFO("Using BlockPackingMode_PerPort");
    }
    return BlockPackingMode_PerPort;
}

uint8_t BlockGroupLimit(const KELT_DATAPORTN_CAPABILITIES& caps)
{
    if (caps.MaxGroupingSupportedPresent == 0) {
        KELT_WARN("BlockGroupCount is NOT specified for this DP");
        return kNoBlockGroupLimit;
    }
    KELT_WARN("MaxBlockGroupCount supported is %d(zero based)", caps.MaxGroupingSupported);
    // The declared value is zero based, so the largest that passes is `kMaxBlockGroupSamples` - 1.
    // A larger one is treated like a missing one, as no limit, and does not refuse the stream.
    if (caps.MaxGroupingSupported >= kMaxBlockGroupSamples) {
        KELT_ERROR("Unsupported BlockGroupCount %d", caps.MaxGroupingSupported);
        return kNoBlockGroupLimit;
    }
    return static_cast<uint8_t>(caps.MaxGroupingSupported);
}

} // namespace

CBusResourceManager* CKeltHw::Kelt_GetD2dBusResourceManager()
{
    KELT_TRACE_FUNCTION();

    // Made on first use. A failed creation leaves the pointer null, so the next call tries again.
    // `ManagerOf` reads the pointer without creating anything, so this must have succeeded before
    // a payload can go on a peripheral link.
    if (m_pD2dBusResourceManager == nullptr) {
        m_pD2dBusResourceManager = MakePool<CBusResourceManager>().release();
    }
    if (m_pD2dBusResourceManager == nullptr) {
        KELT_ERROR("Failed to create D2DBusResourceManager Instance");
    }
    return m_pD2dBusResourceManager;
}

void CKeltHw::Kelt_FreeD2dBusResourceManager()
{
    KELT_TRACE_FUNCTION();

    // The static pointer is null before the manager is destroyed at the end of the scope. A second
    // call finds nothing to free, and a later get makes a new manager.
    const PoolPtr<CBusResourceManager> manager(std::exchange(m_pD2dBusResourceManager, nullptr));
}

// The manager of the payload's lane, or null.
//
// The links that share a manager change their clocks and power down each on its own, so the payloads'
// records are the truth about its columns. It is set from them, at this link's frame, for each use.
CBusResourceManager* CKeltHw::ManagerOf(const KELT_PAYLOAD_PARAMS& payload)
{
    if (!IsPeripheralLink(payload.LaneId)) {
        return m_pBusResourceManager.get();
    }

    CBusResourceManager* const shared = m_pD2dBusResourceManager;
    // Uses the staged shape and the next clock, not those in force, because new columns are meant
    // for the frame after the bank switch.
    if (shared == nullptr || !NT_SUCCESS(shared->Reinitialize(m_NextRows, m_NextCols, m_NextClockFreq, m_FrameRate))) {
        KELT_ERROR("[SW%d]D2D Resource Manager is NOT initialized", m_LinkId);
        return nullptr;
    }
    ForEachDescriptor(*m_pKeltDevCtx, m_LinkId, [&](const IDmaDescriptor& descriptor) {
        KELT_PAYLOAD_PARAMS& held = *descriptor.m_pPayloadParams;
        // A payload that is about to be released still has `Allocated` set, so it is put back here
        // first and the manager has its columns to give up.
        if (held.Allocated && IsPeripheralLink(held.LaneId)) {
            shared->ReconfigureTransportParams(&held);
        }
    });
    return shared;
}

// A port that has declared nothing accepts any stream, and leaves the payload as it is.
NTSTATUS CKeltHw::Kelt_CheckConfiguredStreamParamsWithDPCaps(uint8_t device, uint8_t dataPort,
                                                             KELT_PAYLOAD_PARAMS* payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, payload, "_pPayloadParams", STATUS_INVALID_PARAMETER);
    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child == nullptr || child->pKeltPeripheralCaps == nullptr) {
        return status;
    }
    const CDataPortCapabilities& caps = child->DataPort[dataPort].pKeltDataPortCaps;
    if (!caps) {
        KELT_WARN("DPCaps for DP%d are NULL", dataPort);
        return status;
    }

    KELT_INFO("[SW%d]Parsing DPCaps for PeripheralId:%d DP%d", m_LinkId, device, dataPort);
    if (!HasWordLength(caps.WordLengthsSupported(), payload->WordLength)) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "WordLength 0x%x is NOT supported (Supported are 0x%llx)",
                  payload->WordLength, caps.WordLengthsSupported());
    }
    KELT_CHECK(status, CheckChannels(caps, payload->PeripheralChannelMask));

    // Both checks that can refuse the stream come before the first write, so a refused payload
    // keeps its old modes.
    ChooseFlowMode(*caps.PortN(), *payload);
    payload->BlockPackingMode = ChoosePackingMode(*caps.PortN());
    payload->BlockGroupCount = BlockGroupLimit(*caps.PortN());
    return status;
}

NTSTATUS CKeltHw::Kelt_AllocatePayloadParams(KELT_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CBusResourceManager* const manager = ManagerOf(payload);
    // This status ends the search in `Kelt_AllocatePayloadParamsPerLaneOrder`, unlike the two that
    // send it on to the next lane.
    if (manager == nullptr) {
        return status = STATUS_UNSUCCESSFUL;
    }

    const uint8_t lane = payload.LaneNumber();
    if (!IsPeripheralLink(payload.LaneId)) {
        // The control lane needs no bit in the mask. Any other lane does: with mask 0x2, lane 1
        // passes and lane 2 is refused.
        if (lane != kControlLane && !HasBit(m_LaneMask, lane)) {
            KELT_FAIL(status, STATUS_NOT_SUPPORTED, "[SW%d]MultiLane-%d is NOT Enabled", m_LinkId, lane);
        }
        return status = manager->AllocatePayloadParams(payload);
    }

    // On a peripheral link the lane number counts links from zero: with a count of 2, lanes 0 and
    // 1 pass and 2 is refused.
    if (lane >= m_pKeltDevCtx->D2dLinksCount) {
        KELT_FAIL(status, STATUS_NOT_SUPPORTED, "[SW%d]D2D LaneNum-%d is Invalid", m_LinkId, lane);
    }
    status = manager->AllocatePayloadParams(payload);
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("[SW%d]D2D LaneNum-%d Allocation Failed", m_LinkId, lane);
    }
    return status;
}

// The control lane is the last resort.
NTSTATUS CKeltHw::Kelt_AllocatePayloadParamsPerLaneOrder(KELT_PAYLOAD_PARAMS* payload, std::span<const uint32_t> lanes)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, payload, "_pPayloadParams", STATUS_INVALID_PARAMETER);
    // An empty list fails at once, without a try at the control lane.
    if (lanes.empty()) {
        return status;
    }

    bool triedControlLane = false;
    for (const uint32_t& lane : lanes) {
        // Overwrites the caller's lane on each try, so after a failure `LaneId` names the last
        // lane tried.
        payload->LaneId = static_cast<uint8_t>(lane);
        triedControlLane = triedControlLane || payload->LaneId == kControlLane;
        KELT_INFO("Checking with %s Preferred LaneNum:%d", &lane == lanes.data() ? "First" : "Next", payload->LaneId);

        status = Kelt_AllocatePayloadParams(*payload);
        // Only a full or unavailable lane leads on to the next. Success ends the walk, and so does
        // any other failure, which another lane is not asked to make good.
        if (status != STATUS_INSUFFICIENT_RESOURCES && status != STATUS_NOT_SUPPORTED) {
            return Kelt_LogResult("Kelt_AllocatePayloadParams", status, kLogVerbose);
        }
    }
    // `status` is that of the last lane alone. If that lane was full and the control lane has had
    // its turn, there is nothing left to ask. After `STATUS_NOT_SUPPORTED` the control lane is
    // asked, even a second time, and its answer is what the caller gets.
    if (status == STATUS_INSUFFICIENT_RESOURCES && triedControlLane) {
        return status;
    }

    payload->LaneId = kControlLane;
    KELT_INFO("No success with preferred lanes.Checking with ControlLane");
    return status = Kelt_AllocatePayloadParams(*payload);
}

NTSTATUS CKeltHw::Kelt_DeallocatePayloadParams(KELT_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    // `LaneId` must still be the one the columns were allocated on, since it decides which manager
    // is asked to release them.
    CBusResourceManager* const manager = ManagerOf(payload);
    return status = manager != nullptr ? manager->DeallocatePayloadParams(payload) : STATUS_UNSUCCESSFUL;
}

// For when the frame in which the link's payloads had their columns is gone.
void CKeltHw::ForgetColumns()
{
    // Only the records change here. The link's own manager is not told, so its frame must be
    // emptied as well, as `ReinitializeColumns` does.
    ForEachAdmittedPayload(*m_pKeltDevCtx, m_LinkId, [](KELT_PAYLOAD_PARAMS& payload) { payload.Allocated = false; });
}

// Places the link's payloads in an empty frame, at the next clock.
NTSTATUS CKeltHw::RecomputePayloads()
{
    NTSTATUS status = STATUS_SUCCESS;
    ForEachAdmittedPayload(*m_pKeltDevCtx, m_LinkId, [&](KELT_PAYLOAD_PARAMS& payload) {
        // Fetched anew for each payload: lanes differ, and the shared manager has to be rebuilt
        // with the payloads that hold columns by now.
        CBusResourceManager* const manager = ManagerOf(payload);
        KeepFirstFailure(status, manager != nullptr ? manager->RecomputePayloadParams(payload) : STATUS_UNSUCCESSFUL);
    });
    return status;
}

// Puts them back where they were, in an empty frame like the one that they had.
NTSTATUS CKeltHw::RetakeColumns()
{
    NTSTATUS status = STATUS_SUCCESS;
    ForEachAdmittedPayload(*m_pKeltDevCtx, m_LinkId, [&](KELT_PAYLOAD_PARAMS& payload) {
        if (CBusResourceManager* const manager = ManagerOf(payload)) {
            manager->ReconfigureTransportParams(&payload);
        }
        // `ReconfigureTransportParams` is not asked for a status; the flag after the call tells
        // whether the payload has its columns. One failure does not keep the others from being put
        // back.
        KeepFirstFailure(status, payload.Allocated ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    });
    return status;
}

// No port is touched unless every payload fits. After that a port that fails does not stop the others,
// which would be left set up for another clock.
NTSTATUS CKeltHw::RecomputeAndConfigureActiveTransportParams(uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, m_pKeltDevCtx->pDmaHelper, "DmaHelper", STATUS_INVALID_DEVICE_STATE);
    KELT_CHECK(status, RecomputePayloads());

    ForEachDescriptor(*m_pKeltDevCtx, m_LinkId, [&](IDmaDescriptor& descriptor) {
        // `RecomputePayloads` places admitted payloads only, so the others have no new position to
        // write to a port.
        if (descriptor.m_LinkId != m_LinkId || !descriptor.m_pPayloadParams->Admitted) {
            return;
        }
        if (CHwDmaDescriptor* const channel = AsChannel(descriptor)) {
            KeepFirstFailure(status, ReconfigureChannel(*channel, bank));
            // Set even if the channel failed, as is the port's flag below.
            channel->ReconfigurePending = true;
        }
        ForEachPort(descriptor, m_LinkId, [&](const CDmaPayload& carrier, KELT_DATAPORT_INFO& port) {
            // The payload that carries a port need not be the descriptor's own, so its admission
            // is tested separately.
            if (carrier.m_pPayloadParams->Admitted) {
                KeepFirstFailure(
                    status, Kelt_PeripheralReconfigureDataPort(port.PID, port.DPNum, carrier.SelectPort(port), bank));
                port.PendingBankSwitch = true;
            }
        });
    });
    return status;
}
