// The class requests that prepare, start, stop and deprepare a data port.
//
// A port is programmed from the payload of the stream that carries it, never from the class driver's
// record: the record only names the stream's endpoint and the port's channels.
#include "kelt_dmahelper.h"
#include "kelt_ioctl.h"

namespace {

// A trigger names no channels, and stands for the first two.
constexpr uint32_t kTriggerChannelMask = 0x3;

// What messages show for a connection, which has no id.
constexpr uint32_t kD2dDescriptorId = 255;

// The port, as the link's manager knows it.

NTSTATUS Kelt_PeripheralPrepareDataPort(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort,
                                        const KELT_PAYLOAD_PARAMS* payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = HalOf(child).Kelt_HalPeripheralPrepareDataPort(child.DeviceNumber, dataPort, payload, child.LinkId);
}

NTSTATUS Kelt_PeripheralDeprepareDataPort(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort,
                                          uint32_t channelMask)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = HalOf(child).Kelt_HalPeripheralDeprepareDataPort(child.DeviceNumber, dataPort, channelMask,
                                                                     child.LinkId);
}

NTSTATUS Kelt_PeripheralStartDataPort(const KELT_CHILD_DEVICE_CONTEXT& child, IDmaDescriptor* descriptor,
                                      uint32_t dataPort, uint32_t channelMask, uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = HalOf(child).Kelt_HalPeripheralStartDataPort(descriptor, child.DeviceNumber, dataPort, channelMask,
                                                                 child.LinkId, commitId);
}

NTSTATUS Kelt_PeripheralStopDataPort(const KELT_CHILD_DEVICE_CONTEXT& child, IDmaDescriptor* descriptor,
                                     uint32_t dataPort, uint32_t channelMask, uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = HalOf(child).Kelt_HalPeripheralStopDataPort(descriptor, child.DeviceNumber, dataPort, channelMask,
                                                                child.LinkId, commitId);
}

// The port's stream, by the endpoint that its last prepare or deprepare named.

IDmaDescriptor* FindDescriptor(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort)
{
    const uint32_t endpoint = child.DataPort[dataPort].PrepareRecord.Port.EndpointId;
    return child.pKeltDevCtx->pDmaHelper->FindDmaDescriptorOfDataPort(endpoint, child.LinkId, child.DeviceNumber,
                                                                      dataPort);
}

uint32_t IdOf(const IDmaDescriptor& descriptor)
{
    return descriptor.IsD2dDescriptor() ? kD2dDescriptorId
                                        : static_cast<const CHwDmaDescriptor&>(descriptor).m_DescriptorId;
}

// How a request reports each kind of descriptor.
struct FoundMessages {
    const char* Connection;
    const char* Channel;
};

constexpr FoundMessages kFoundForPrepare{"[SW%d][Dev%02d]PrepareDataPort D2D Desc for DP:0x%02x",
                                         "[SW%d][Dev%02d]PrepareDataPort DescId is 0x%02x for DP:0x%02x"};
constexpr FoundMessages kFoundForPrepareTrigger{"[SW%d][Dev%02d]PrepareTrigger D2D Desc for DP:0x%02x",
                                                "[SW%d][Dev%02d]PrepareTrigger DescId is 0x%02x,DP:0x%02x"};
constexpr FoundMessages kFoundForDeprepareTrigger{"[SW%d][Dev%02d]DeprepareTrigger D2D Desc DP:0x%02x",
                                                  "[SW%d][Dev%02d]DeprepareTrigger DescId is 0x%02x DP:0x%02x"};

NTSTATUS FindPayload(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort, uint32_t channelMask,
                     const FoundMessages& found, const KELT_PAYLOAD_PARAMS*& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    IDmaDescriptor* const descriptor = FindDescriptor(child, dataPort);
    KELT_REQUIRE(status, descriptor, "pDmaDescriptor", STATUS_UNSUCCESSFUL);

    if (descriptor->IsD2dDescriptor()) {
        KELT_DEBUG(found.Connection, child.LinkId, child.DeviceNumber, dataPort);
    } else {
        KELT_DEBUG(found.Channel, child.LinkId, child.DeviceNumber, IdOf(*descriptor), dataPort);
    }
    payload = descriptor->GetPayloadParams(child.LinkId, child.DeviceNumber, dataPort, channelMask);
    KELT_REQUIRE(status, payload, "pPayloadParams", STATUS_UNSUCCESSFUL);
    return status;
}

// Preparing

NTSTATUS ProgramPort(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort, uint32_t channelMask,
                     const FoundMessages& found)
{
    NTSTATUS status = STATUS_SUCCESS;
    const KELT_PAYLOAD_PARAMS* payload = nullptr;
    KELT_CHECK(status, FindPayload(child, dataPort, channelMask, found, payload));
    KELT_TRY(status, "Kelt_PeripheralPrepareDataPort", Kelt_PeripheralPrepareDataPort(child, dataPort, payload));
    return status;
}

void LogPrepareRecord(const KELT_CHILD_DEVICE_CONTEXT& child, const KELT_PREPARE_DATAPORT_RECORD& record)
{
    KELT_LOG(kLogDebug | kLogAlways,
             "[SW%d][Dev%02d]ModeBitMask=0x%x,ChannelMask=0x%02x,EndpointId=0x%02x,DataPort=0x%02x", child.LinkId,
             child.DeviceNumber, record.ModeBitMask, record.ChannelMask, record.EndpointId, record.DataPort);
}

// The slot keeps the record also when the port cannot be prepared.
// A port that is prepared and started plays from its live bank, whose transport a prepare would rewrite
// under it: with another stream's placement, the stream that it carries breaks. It is stopped or
// de-prepared first.
NTSTATUS RefuseIfPlaying(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (child.DataPort[dataPort].Prepared && HasBit(child.ActiveDataPorts, dataPort)) {
        KELT_FAIL(status, STATUS_INVALID_DEVICE_STATE,
                  "[SW%d][Dev%02d]DataPort 0x%x is playing, so it is not prepared again", child.LinkId,
                  child.DeviceNumber, dataPort);
    }
    return status;
}

NTSTATUS PreparePort(KELT_CHILD_DEVICE_CONTEXT& child, const KELT_PREPARE_DATAPORT_RECORD& record)
{
    KELT_DATAPORT_SLOT& slot = child.DataPort[record.DataPort];
    if (slot.Prepared) {
        KELT_WARN("[SW%d][Dev%02d]DataPort 0x%x already Prepared!!!", child.LinkId, child.DeviceNumber,
                  record.DataPort);
    }
    slot.PrepareRecord.Port = record;

    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, ProgramPort(child, record.DataPort, record.ChannelMask, kFoundForPrepare));
    slot.Prepared = true;
    return status;
}

// Starting and stopping

struct PortSwitch {
    const char* Step;
    decltype(&Kelt_PeripheralStartDataPort) Apply;
};

constexpr PortSwitch kStart{"Kelt_PeripheralStartDataPort", Kelt_PeripheralStartDataPort};
constexpr PortSwitch kStop{"Kelt_PeripheralStopDataPort", Kelt_PeripheralStopDataPort};

struct SwitchRequest {
    PortSwitch Switch;
    const char* Received;
    const char* NotPrepared;
    const char* Found;
};

constexpr SwitchRequest kStartRequest{
    .Switch = kStart,
    .Received = "[SW%d][Dev%02d]StartDataPort DP:0x%02x",
    .NotPrepared = "[SW%d][Dev%02d]StartDP called w/o PREPARE DP. Hence rejecting the req",
    .Found = "[SW%d][Dev%02d]StartDataPort DescId is 0x%02x for DP:0x%02x",
};

constexpr SwitchRequest kStopRequest{
    .Switch = kStop,
    .Received = "[SW%d][Dev%02d]StopDataPort: DP:0x%02x",
    .NotPrepared = "[SW%d][Dev%02d]StopDP called w/o PREPARE DP.Hence rejecting the req",
    .Found = "[SW%d][Dev%02d]StopDataPort DescId is 0x%02x for DP:0x%02x",
};

constexpr SwitchRequest kStartRequest2{
    .Switch = kStart,
    .Received = "[SW%d][Dev%02d]StartDataPort2: DP:0x%02x CommitId:0x%02x",
    .NotPrepared = "[SW%d][Dev%02d]StartDP2 called w/o PREPARE DP.Hence rejecting the req",
    .Found = "[SW%d][Dev%02d]StartDataPort2 DescId is 0x%02x for DP:0x%02x",
};

constexpr SwitchRequest kStopRequest2{
    .Switch = kStop,
    .Received = "[SW%d][Dev%02d]StopDataPort2: DP:0x%02x CommitId:0x%02x",
    .NotPrepared = "[SW%d][Dev%02d]StopDP2 called w/o PREPARE DP.Hence rejecting the req",
    .Found = "[SW%d][Dev%02d]StopDataPort2 DescId is 0x%02x for DP:0x%02x",
};

NTSTATUS SwitchPort(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort, uint32_t commitId,
                    const SwitchRequest& kind)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, Kelt_CheckDataPortNumber(child, dataPort));

    const KELT_DATAPORT_SLOT& slot = child.DataPort[dataPort];
    if (!slot.Prepared) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, kind.NotPrepared, child.LinkId, child.DeviceNumber);
    }
    IDmaDescriptor* const descriptor = FindDescriptor(child, dataPort);
    KELT_REQUIRE(status, descriptor, "pDmaDescriptor", STATUS_UNSUCCESSFUL);
    KELT_DEBUG(kind.Found, child.LinkId, child.DeviceNumber, IdOf(*descriptor), dataPort);

    KELT_TRY(status, kind.Switch.Step,
             kind.Switch.Apply(child, descriptor, dataPort, slot.PrepareRecord.Port.ChannelMask, commitId));
    return status;
}

// What a start's or a stop's record names, in either form.
struct PortRecord {
    uint32_t DataPort = 0;
    uint32_t CommitId = kCommitNow;
    uint32_t Length = 0;
};

// Reads and checks the record of one form. A request that is served is traced as received, by that text.
using RetrievePortRecord = NTSTATUS (*)(const KELT_CHILD_DEVICE_CONTEXT& child, WDFREQUEST request,
                                        const char* received, PortRecord& port);

// The first form's record is the port's number alone.
NTSTATUS RetrievePortNow(const KELT_CHILD_DEVICE_CONTEXT& child, WDFREQUEST request, const char* received,
                         PortRecord& port)
{
    NTSTATUS status = STATUS_SUCCESS;
    CInputRecord<uint32_t> dataPort;
    KELT_CHECK(status, dataPort.Retrieve(request));
    if (dataPort.Length() != sizeof(*dataPort)) {
        KELT_FAIL(status, STATUS_INFO_LENGTH_MISMATCH,
                  "[SDCAIoctl]Input Buffer size does not match Received %Iu expected %lu  !!!",
                  size_t{dataPort.Length()}, uint32_t{sizeof(*dataPort)});
    }
    if (received != nullptr) {
        KELT_INFO(received, child.LinkId, child.DeviceNumber, *dataPort);
    }
    port = {.DataPort = *dataPort, .CommitId = kCommitNow, .Length = dataPort.Length()};
    return status;
}

NTSTATUS RetrievePortAtCommit(const KELT_CHILD_DEVICE_CONTEXT& child, WDFREQUEST request, const char* received,
                              PortRecord& port)
{
    NTSTATUS status = STATUS_SUCCESS;
    CInputRecord<KELT_DATAPORT_COMMIT_RECORD> record;
    KELT_CHECK(status, record.Retrieve(request));
    if (received != nullptr) {
        KELT_INFO(received, child.LinkId, child.DeviceNumber, record->DataPort, record->CommitId);
    }
    if (record->CommitId >= kCommitGroupSlots) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d][Dev%02d]Invalid CommitId %lu", child.LinkId,
                  child.DeviceNumber, record->CommitId);
    }
    port = {.DataPort = record->DataPort, .CommitId = record->CommitId, .Length = record.Length()};
    return status;
}

NTSTATUS SwitchPortBy(const KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information,
                      RetrievePortRecord retrieve, const SwitchRequest& kind)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE_CHILD(status, child);

    PortRecord port;
    KELT_CHECK(status, retrieve(*child, request, kind.Received, port));
    KELT_CHECK(status, SwitchPort(*child, port.DataPort, port.CommitId, kind));
    *information = port.Length;
    return status;
}

// Giving up a port whose peripheral has gone

void GiveUpStart(KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort)
{
    if (NT_SUCCESS(Kelt_CheckDataPortNumber(child, dataPort))) {
        KELT_INFO("[SW%d][Dev%02d]DP%d is stopped while its peripheral is gone", child.LinkId, child.DeviceNumber,
                  dataPort);
        child.ActiveDataPorts &= ~Bit(dataPort);
    }
}

NTSTATUS GiveUpStartedPort(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, RetrievePortRecord retrieve)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE_CHILD(status, child);

    PortRecord port;
    KELT_CHECK(status, retrieve(*child, request, /*received=*/nullptr, port));
    GiveUpStart(*child, port.DataPort);
    return status;
}

} // namespace

NTSTATUS Kelt_SDCAIoctlPrepareDataPort(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_PREPARE_DATAPORT_RECORD> record;
    KELT_CHECK(status, record.RetrieveSized(request));
    LogPrepareRecord(*child, *record);
    KELT_CHECK(status, Kelt_CheckDataPortNumber(*child, record->DataPort));
    KELT_CHECK(status, RefuseIfPlaying(*child, record->DataPort));

    KELT_CHECK(status, PreparePort(*child, *record));
    *information = record.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlPrepareDataPort2(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_PREPARE_DATAPORT_RECORD_2> record;
    KELT_CHECK(status, record.RetrieveSized(request));
    LogPrepareRecord(*child, record->Port);
    KELT_DEBUG("Dataformat nChannels:%d,Bits:%d,Samples:%d", record->Format.nChannels, record->Format.wBitsPerSample,
               record->Format.nSamplesPerSec);
    KELT_CHECK(status, Kelt_CheckDataPortNumber(*child, record->Port.DataPort));
    KELT_CHECK(status, RefuseIfPlaying(*child, record->Port.DataPort));

    child->DataPort[record->Port.DataPort].PrepareRecord = *record;
    KELT_CHECK(status, PreparePort(*child, record->Port));
    *information = record.Length();
    return status;
}

// Needs no stream: the streaming driver may have destroyed it already.
NTSTATUS Kelt_SDCAIoctlDeprepareDataPort(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_PREPARE_DATAPORT_RECORD> record;
    KELT_CHECK(status, record.RetrieveSized(request));
    KELT_CHECK(status, Kelt_CheckDataPortNumber(*child, record->DataPort));

    KELT_DATAPORT_SLOT& slot = child->DataPort[record->DataPort];
    if (!slot.Prepared) {
        KELT_WARN("[SW%d][Dev%02d]DataPort 0x%x already Deprepared!!!", child->LinkId, child->DeviceNumber,
                  record->DataPort);
    }
    KELT_DEBUG("[SW%d][Dev%02d]DeprepareDataPort DP:0x%02x", child->LinkId, child->DeviceNumber, record->DataPort);
    slot.Prepared = false;
    slot.PrepareRecord.Port = *record;

    KELT_TRY(status, "Kelt_PeripheralDeprepareDataPort",
             Kelt_PeripheralDeprepareDataPort(*child, record->DataPort, record->ChannelMask));
    *information = record.Length();
    return status;
}

// A trigger repeats a prepare or a deprepare on the hardware, and leaves the slot as it is.
NTSTATUS Kelt_SDCAIoctlPrepareTrigger(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_DATAPORT_TRIGGER_RECORD> trigger;
    KELT_CHECK(status, trigger.Retrieve(request));
    KELT_INFO("[SW%d][Dev%02d]PrepareTrigger: DP:0x%02x EP:0x%02x Purpose:0x%x", child->LinkId, child->DeviceNumber,
              trigger->DataPort, trigger->EndpointId, trigger->Purpose);
    KELT_CHECK(status, Kelt_CheckDataPortNumber(*child, trigger->DataPort));
    if (trigger->Purpose != kPrepareTriggerPurpose) {
        KELT_WARN("Purpose %d is NOT handled", trigger->Purpose);
        return status = STATUS_UNSUCCESSFUL;
    }

    KELT_CHECK(status, ProgramPort(*child, trigger->DataPort, kTriggerChannelMask, kFoundForPrepareTrigger));
    *information = trigger.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlDeprepareTrigger(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_DATAPORT_TRIGGER_RECORD> trigger;
    KELT_CHECK(status, trigger.Retrieve(request));
    KELT_INFO("[SW%d][Dev%02d]DeprepareTrigger:DP:0x%02x EP:0x%02x Purpose:0x%x", child->LinkId, child->DeviceNumber,
              trigger->DataPort, trigger->EndpointId, trigger->Purpose);
    KELT_CHECK(status, Kelt_CheckDataPortNumber(*child, trigger->DataPort));

    const KELT_PAYLOAD_PARAMS* payload = nullptr;
    KELT_CHECK(status, FindPayload(*child, trigger->DataPort, kTriggerChannelMask, kFoundForDeprepareTrigger, payload));
    KELT_TRY(status, "Kelt_PeripheralDeprepareDataPort",
             Kelt_PeripheralDeprepareDataPort(*child, trigger->DataPort, payload->PeripheralChannelMask));
    *information = trigger.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlStartDataPort(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SwitchPortBy(child, request, information, RetrievePortNow, kStartRequest);
}

NTSTATUS Kelt_SDCAIoctlStopDataPort(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SwitchPortBy(child, request, information, RetrievePortNow, kStopRequest);
}

NTSTATUS Kelt_SDCAIoctlStartDataPort2(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SwitchPortBy(child, request, information, RetrievePortAtCommit, kStartRequest2);
}

NTSTATUS Kelt_SDCAIoctlStopDataPort2(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SwitchPortBy(child, request, information, RetrievePortAtCommit, kStopRequest2);
}

// A stop or a deprepare that is refused because the peripheral has gone still gives the port up, so that its
// return brings back only what its class driver still holds. Nothing reaches the peripheral: it has lost its
// ports' registers, and they are programmed anew for whatever is started again.

NTSTATUS Kelt_SDCAIoctlGiveUpStartedDataPort(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                             uint32_t* /*information*/)
{
    return GiveUpStartedPort(child, request, RetrievePortNow);
}

NTSTATUS Kelt_SDCAIoctlGiveUpStartedDataPort2(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                              uint32_t* /*information*/)
{
    return GiveUpStartedPort(child, request, RetrievePortAtCommit);
}

NTSTATUS Kelt_SDCAIoctlGiveUpPreparedDataPort(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                              uint32_t* /*information*/)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_PREPARE_DATAPORT_RECORD> record;
    KELT_CHECK(status, record.RetrieveSized(request));
    KELT_CHECK(status, Kelt_CheckDataPortNumber(*child, record->DataPort));
    KELT_INFO("[SW%d][Dev%02d]DP%d is deprepared while its peripheral is gone", child->LinkId, child->DeviceNumber,
              record->DataPort);
    KELT_DATAPORT_SLOT& slot = child->DataPort[record->DataPort];
    slot.Prepared = false;
    slot.PrepareRecord.Port = *record;
    return status;
}
