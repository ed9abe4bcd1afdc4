// The streaming driver's requests that make, switch and end a stream.
#include "kelt_handlers.h"
#include "kelt_streamcontrol.h"
#include "kelt_streamrequest.h"

namespace {

constexpr ConfigureStyle kConfigureStyle{
    .Shared = "[SW%d]Active Streams on DMADescId:0x%02x are %d(EP:%d)",
    .Unconfigured = "[SW%d]No existing PayloadParams found on DMADescId:0x%02x EP:%d",
    .Failed = "[SW%d]Kelt_HalConfigureControllerDmaDescriptor is failed to DMADescId:0x%02x",
    .StopsAtFailure = true,
};

constexpr const char* kLeftOverGroup = "[SW]Not expected to have valid KeltCommitGroup 0x%p";

constexpr size_t PortEntryOffset(size_t index)
{
    return offsetof(KELT_DMA_CONFIG, DataPorts) + index * sizeof(KELT_DMA_DATAPORT_ENTRY);
}

KELT_DATAPORT_INFO PortOf(const KELT_DMA_DATAPORT_ENTRY& entry)
{
    KELT_DATAPORT_INFO port{};
    port.CID = entry.CID;
    port.LID = entry.LID;
    port.PID = entry.PID;
    port.DPNum = entry.DPNum;
    port.FuncNum = entry.FuncNum;
    port.FuncType = entry.FuncType;
    port.ChOrder = entry.ChOrder;
    port.ChCount = entry.ChCount;
    port.ChMask = entry.ChMask;
    port.SR = entry.SR;
    port.BPS = entry.BPS;
    port.Flags = entry.Flags & ~kPortIsDormant; // only the build makes placeholders
    return port;
}

NTSTATUS ReadPorts(const CRequestBuffer& input, uint32_t count, CInputDmaList& ports)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t index = 0; index < count; ++index) {
        const KELT_DATAPORT_INFO port = PortOf(input.Read<KELT_DMA_DATAPORT_ENTRY>(PortEntryOffset(index)));
        KELT_CHECK(status, Kelt_CheckLinkOfPort(port));
        KELT_DEBUG(kPortLogRule);
        KELT_DEBUG(
            "[DMA][DPInfo]CID:%d,LID:%d,PID:%d,DPNum:%d,FuncNum:%d,FuncType:%d,ChCount:%d,ChOrder:0x%x,ChMask:0x%08x,SR:%d,BPS:%d,Flags:0x%08x",
            port.CID, port.LID, port.PID, port.DPNum, port.FuncNum, port.FuncType, port.ChCount, port.ChOrder,
            port.ChMask, port.SR, port.BPS, port.Flags);
        KELT_DEBUG(kPortLogRule);
        KELT_CHECK(status, Kelt_CheckPeripheralOfPort(port));
        KELT_CHECK(status, ports.Add(port));
    }
    return status;
}

// Field by field: the rest of the record stays as the caller left it.
void DescribeStream(const CDmaContainer& stream, const CRequestBuffer& output)
{
    output.Write<const void*>(offsetof(KELT_DMA_RESP_PARAMS, DmaContainer), &stream);
    output.Write<uint8_t>(offsetof(KELT_DMA_RESP_PARAMS, GSync), stream.m_GSync);
    output.Write<uint8_t>(offsetof(KELT_DMA_RESP_PARAMS, SplitDma), stream.m_SplitDma);
    output.Write<uint32_t>(offsetof(KELT_DMA_RESP_PARAMS, DmaCount), stream.m_Descriptors.Count());
    KELT_DEBUG("[DMA]GlobalCount:%d,DmaCount:%d", stream.DescriptorCount(), stream.m_Descriptors.Count());

    size_t entry = offsetof(KELT_DMA_RESP_PARAMS, DmaDescriptors);
    for (const CDmaDescriptor& node : stream.m_Descriptors) {
        const CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        output.Write(entry + offsetof(KELT_DMA_RESP_DESCRIPTOR, Controller), static_cast<uint8_t>(channel.m_LinkId));
        output.Write(entry + offsetof(KELT_DMA_RESP_DESCRIPTOR, DMADescId), channel.m_DescriptorId);
        output.Write(entry + offsetof(KELT_DMA_RESP_DESCRIPTOR, Direction), channel.m_Direction);
        KELT_DEBUG("[DMA]EP:%d Controller:%d DMADescId(%s):%x", stream.m_Endpoint, channel.m_LinkId,
                   Kelt_ChannelUseString(channel), channel.m_DescriptorId);
        entry += sizeof(KELT_DMA_RESP_DESCRIPTOR);
    }
    if (!stream.m_D2dDescriptors.IsEmpty()) {
        KELT_DEBUG("[DMA]D2dDmaCount:%d", stream.m_D2dDescriptors.Count());
    }
}

NTSTATUS AllocateStream(KELT_DEVICE_CONTEXT& device, const KELT_DMA_CONFIG& config, const CRequestBuffer& input,
                        const CRequestBuffer& output, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    CInputDmaList ports;
    CStreamAllocation allocation(device);
    KELT_CHECK(status, allocation.Create(config.EndpointId, config.Direction, config.StreamFormat));
    KELT_CHECK(status, ReadPorts(input, config.DataPortCount, ports));
    KELT_CHECK(status, allocation.Build(ports, "BuildAndAllocateDmaDescriptors"));

    CDmaContainer& stream = allocation.Stream();
    if (stream.m_Descriptors.Count() > kMaxStreamDmaDescriptors) {
        KELT_FAIL(status, STATUS_BUFFER_TOO_SMALL, "RespDmaIndex %d exceeds MaxSupported %d", kMaxStreamDmaDescriptors,
                  kMaxStreamDmaDescriptors);
    }
    // Every channel reads the ring from its first sample, so only one can give each port its own channels.
    if (stream.m_SplitDma && stream.m_Descriptors.Count() > 1) {
        KELT_FAIL(status, STATUS_NOT_SUPPORTED, "SplitDma of DmaContainer:0x%p needs %d DmaDescriptors", &stream,
                  stream.m_Descriptors.Count());
    }
    KELT_CHECK(status, Kelt_CheckCaptureRing(stream));

    *information = input.Length();
    CStreamControl control(device, stream);
    status = control.ConfigureChannels(kConfigureStyle);
    if (NT_SUCCESS(status)) {
        status = control.ConfigureConnections();
    }
    DescribeStream(stream, output);
    if (NT_SUCCESS(status)) {
        allocation.Keep();
    }
    return status;
}

// An enable, disable, start or stop. Only the first two change what a bank holds.
struct StreamSwitch {
    const char* CalledFor;
    NTSTATUS (CStreamControl::*Operation)();
    const char* LeftOverGroup; // null where there is nothing to commit
};

NTSTATUS SwitchStream(KELT_DEVICE_CONTEXT& device, WDFREQUEST request, uint32_t* information, const StreamSwitch& kind,
                      const LogSite& site = LogSite::Here())
{
    NTSTATUS status = STATUS_SUCCESS;
    CHandleRequest handle;
    KELT_CHECK(status, handle.Retrieve(device, request, kind.CalledFor, kInvalidHandle, site));

    CStreamControl control(device, handle.Stream());
    if (kind.LeftOverGroup != nullptr) {
        KELT_CHECK(status, control.PrepareCommitGroup(kind.LeftOverGroup));
    }
    status = (control.*kind.Operation)();
    KeepFirstFailure(status, control.Commit(kBankSwitch));
    *information = handle.Length();
    return status;
}

} // namespace

NTSTATUS Kelt_StreamingIoctlAllocateControllerDmaDescriptors(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                             uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_DMA_CONFIG)));
    const auto config = input.Read<KELT_DMA_CONFIG>();
    if (!Kelt_IsHeaderAccepted(config, input)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Parameter: KeltDmaConfigLength=%d, Size=%d",
                  input.Length(), config.Size);
    }

    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(KELT_DMA_RESP_PARAMS), "WdfRequestRetrieveOutputBuffer"));
    if (const auto header = output.Read<KELT_RECORD_HEADER>(); !Kelt_IsHeaderAccepted(header, output)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Parameter: SdwDmaRespParamsLength=%d, Size=%d",
                  output.Length(), header.Size);
    }

    if (config.DataPortCount == 0) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "DataPortCount received as 0.Failing Dma request");
    }
    if (input.Length() < PortEntryOffset(config.DataPortCount)) {
        return status = STATUS_INVALID_PARAMETER;
    }
    KELT_CHECK(status, Kelt_CheckEndpoint(config.EndpointId));
    return status = AllocateStream(*device, config, input, output, information);
}

NTSTATUS Kelt_StreamingIoctlDestroyControllerDmaDescriptors(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                            uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CHandleRequest handle;
    KELT_CHECK(status, handle.Retrieve(*device, request, "DmaContainer:0x%p is called for DestroyControllerDma",
                                       kHandleNotValid));
    CStreamControl control(*device, handle.Stream());
    KELT_CHECK(status, control.PrepareCommitGroup(kLeftOverGroup));

    // A channel left enabled must be off in the live bank before its port is cleared.
    status = control.Quiesce(Allocations::All);
    KeepFirstFailure(status, control.Commit(kDestroyBankSwitch));
    KeepFirstFailure(status, control.Deconfigure(Allocations::All));
    KeepFirstFailure(status, control.Commit(kDestroyBankSwitch));
    Kelt_DestroyStream(*device, handle.Stream());
    *information = handle.Length();
    return status;
}

NTSTATUS Kelt_StreamingIoctlEnableControllerDmaDescriptors(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                           uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = SwitchStream(
               *device, request, information,
               {"DmaContainer:0x%p is called for EnableControllerDma", &CStreamControl::Enable, kLeftOverGroup});
}

NTSTATUS Kelt_StreamingIoctlDisableControllerDmaDescriptors(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                            uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = SwitchStream(*device, request, information,
                                 {"DmaContainer:0x%p is called for DisableControllerDma", &CStreamControl::Disable,
                                  "[SW]Not expected to have valid KeltCommitGroupt 0x%p"});
}

NTSTATUS Kelt_StreamingIoctlStartControllerDmas(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = SwitchStream(*device, request, information,
                                 {"DmaContainer:0x%p is called for StartControllerBuffer", &CStreamControl::Start});
}

NTSTATUS Kelt_StreamingIoctlStopControllerDmas(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = SwitchStream(*device, request, information,
                                 {"DmaContainer:0x%p is called for StopControllerBuffer", &CStreamControl::Stop});
}
