// The streaming driver's older requests. They never switch banks: what they stage takes effect when
// the peripherals' ports are started or stopped.
#include "kelt_handlers.h"
#include "kelt_streamcontrol.h"
#include "kelt_streamrequest.h"
#include "public/kelt_legacystreaming.h"

namespace {

constexpr ConfigureStyle kConfigureStyle{
    .Shared = "[SW%d]Active Streams on DMADescId:0x%02x are %d",
    .Unconfigured = "[SW%d]No existing PayloadParams found on DMADescId:0x%02x",
    .Failed = "[SW%d]Kelt_ConfigureControllerDmaDescriptor is failed to DMADescId:0x%02x",
    .StopsAtFailure = false,
};

constexpr size_t EntryOffset(size_t index)
{
    return offsetof(KELT_DMA_CONFIG_PARAMS, Peripherals) + index * sizeof(KELT_DMA_PERIPHERAL_ENTRY);
}

constexpr size_t LengthFor(size_t peripheralCount)
{
    return EntryOffset(peripheralCount) - sizeof(KELT_DMA_PERIPHERAL_ENTRY::Reserved);
}

// The list of port numbers may be counted past its two bytes. It still ends inside the record, which
// is longer by four bytes for each peripheral.
KELT_DATAPORT_INFO ReadPort(const CRequestBuffer& input, const KELT_DMA_CONFIG_PARAMS& config, size_t index)
{
    KELT_DATAPORT_INFO port{};
    port.CID = input.Read<uint8_t>(EntryOffset(index) + offsetof(KELT_DMA_PERIPHERAL_ENTRY, CID));
    port.LID = input.Read<uint8_t>(EntryOffset(index) + offsetof(KELT_DMA_PERIPHERAL_ENTRY, LID));
    port.PID = input.Read<uint8_t>(EntryOffset(index) + offsetof(KELT_DMA_PERIPHERAL_ENTRY, PID));
    port.DPNum = index < config.DataPortNumberCount
                     ? input.Read<uint8_t>(offsetof(KELT_DMA_CONFIG_PARAMS, DataPortNumbers) + index)
                     : config.DefaultDataPortNumber;
    port.FuncNum = kNoFunction;
    port.FuncType = kNoFunction;
    return port;
}

NTSTATUS CheckConfig(const CRequestBuffer& input, const KELT_DMA_CONFIG_PARAMS& config)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (config.PeripheralCount == 0) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "PeripheralCount received as 0.Failing Dma request");
    }
    if (input.Length() < LengthFor(config.PeripheralCount)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (config.PeripheralCount > 1 && ReadPort(input, config, 1).CID != config.Peripherals[0].CID) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER,
                  "Peripherals connected to different Controllers are NOT supported for Aggregation!!");
    }
    return Kelt_CheckEndpoint(config.EndpointId);
}

NTSTATUS ReadPorts(const CRequestBuffer& input, const KELT_DMA_CONFIG_PARAMS& config, const CRequestBuffer& output,
                   CInputDmaList& ports)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (size_t index = 0; index < config.PeripheralCount; ++index) {
        const KELT_DATAPORT_INFO port = ReadPort(input, config, index);
        KELT_CHECK(status, Kelt_CheckLinkOfPort(port));
        KELT_CHECK(status, Kelt_CheckPeripheralOfPort(port));
        if (index < sizeof(KELT_DMA_CONTEXT::PeripheralDataPorts)) {
            output.Write(offsetof(KELT_DMA_CONTEXT, PeripheralDataPorts) + index, port.DPNum);
        }
        KELT_DEBUG(kPortLogRule);
        KELT_DEBUG("[DMA]DPInfo:CID:%d,LID:%d,PID:%d,DPNum:%d", port.CID, port.LID, port.PID, port.DPNum);
        KELT_DEBUG(kPortLogRule);
        KELT_CHECK(status, ports.Add(port));
    }
    return status;
}

KELT_STREAM_FORMAT FormatOf(const KELT_DMA_CONFIG_PARAMS& config)
{
    return {
        .m_nSampleRate = config.SampleRate,
        .m_nChannels = config.Channels,
        .m_nValidChannels = config.ValidChannels,
        .m_nWordLength = config.WordLength,
        .m_ChannelMask = config.ChannelMask,
        .m_Flags = config.Flags,
    };
}

// A stream of the endpoint that serves every port of the request is taken as it is, whatever else the
// request says. One that lacks a port would leave that port without a channel, so the request builds a
// stream of its own, where a port that another stream's channel carries still joins that channel.
NTSTATUS FindOrBuildStream(const CDmaHelper& helper, const KELT_DMA_CONFIG_PARAMS& config, const CInputDmaList& ports,
                           CStreamAllocation& allocation)
{
    NTSTATUS status = STATUS_SUCCESS;
    helper.DumpDmaContainersList();

    CDmaContainer* const reusable = helper.Containers().Find([&](const CDmaContainer& stream) {
        const auto isMissing = [&](const KELT_DATAPORT_INFO& port) {
            return !stream.IsDataPortPresent(port.CID, port.PID, port.DPNum);
        };
        return stream.m_Endpoint == config.EndpointId && ports.Ports().Find(isMissing) == nullptr;
    });
    if (reusable != nullptr) {
        KELT_INFO("DmaContainer:0x%p is reusable for EP:%d", reusable, config.EndpointId);
        allocation.Reuse(*reusable);
        return status;
    }
    KELT_CHECK(status, allocation.Create(config.EndpointId, config.Direction, FormatOf(config)));
    return allocation.Build(ports, "pDmaContainer->BuildAndAllocateDmaDescriptors");
}

void DescribeStream(const CDmaContainer& stream, const CRequestBuffer& output)
{
    const CHwDmaDescriptor& channel = *stream.m_Descriptors.First()->m_pHwDmaDescriptor;
    output.Write<uint8_t>(offsetof(KELT_DMA_CONTEXT, Allocated), 1);
    output.Write<const void*>(offsetof(KELT_DMA_CONTEXT, DmaContainer), &stream);
    output.Write(offsetof(KELT_DMA_CONTEXT, DMADescId), channel.m_DescriptorId);
    KELT_DEBUG("[DMA]GlobalCount:%d", stream.DescriptorCount());
    KELT_DEBUG("[DMA]EP:%d Controller:%d DMADescId(%s):%x, pHwDmaDescriptor:0x%p", stream.m_Endpoint, channel.m_LinkId,
               Kelt_ChannelUseString(channel), channel.m_DescriptorId, &channel);
    KELT_DEBUG("[DMA]D2dDmaCount:%d", stream.m_D2dDescriptors.Count());
}

NTSTATUS AllocateStream(KELT_DEVICE_CONTEXT& device, const KELT_DMA_CONFIG_PARAMS& config, const CRequestBuffer& input,
                        const CRequestBuffer& output, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    CInputDmaList ports;
    CStreamAllocation allocation(device);
    KELT_CHECK(status, ReadPorts(input, config, output, ports));
    KELT_CHECK(status, FindOrBuildStream(*device.pDmaHelper, config, ports, allocation));
    KELT_CHECK(status, Kelt_CheckCaptureRing(allocation.Stream()));
    DescribeStream(allocation.Stream(), output);

    *information = input.Length();
    CStreamControl control(device, allocation.Stream());
    KELT_CHECK(status, control.ConfigureChannels(kConfigureStyle));
    KELT_CHECK(status, control.EnableOrUndo());
    allocation.Keep();
    return status;
}

NTSTATUS RetrieveContext(WDFREQUEST request, CRequestBuffer& input, void*& handle)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_DMA_CONTEXT)));
    handle = input.Read<KELT_DMA_CONTEXT>().DmaContainer;
    KELT_REQUIRE(status, handle, "pDmaContainer", STATUS_UNSUCCESSFUL);
    return status;
}

NTSTATUS CheckEndpointStreamsConfig(WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_ENDPOINT_STREAMS_CONFIG)));
    if (input.Length() != sizeof(KELT_ENDPOINT_STREAMS_CONFIG)) {
        KELT_FAIL(status, STATUS_BUFFER_TOO_SMALL, "[StreamingIoctl]Input Buffer size does not match !!!");
    }
    const auto config = input.Read<KELT_ENDPOINT_STREAMS_CONFIG>();
    if (config.EndpointId >= kMaxEndpoints) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]EndpointId %d is NOT expected", config.ControllerId,
                  config.EndpointId);
    }
    *information = input.Length();
    return status;
}

} // namespace

NTSTATUS Kelt_StreamingIoctlAllocateControllerDmaDescriptor(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                            uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    const ScopeExit logStreams([&] { device->pDmaHelper->DumpDmaContainersList(); });

    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_DMA_CONFIG_PARAMS)));
    const auto config = input.Read<KELT_DMA_CONFIG_PARAMS>();
    if (config.Size != input.Length()) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Parameter: KeltDmaConfigLength=%d, Size=%d",
                  input.Length(), config.Size);
    }
    KELT_INFO("pKeltDmaConfigParams:0x%p is called for AllocateControllerDmaDescriptor", input.Address());

    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(KELT_DMA_CONTEXT), "WdfRequestRetrieveOutputBuffer"));
    KELT_INFO("pKeltDmaContext:0x%p is called for AllocateControllerDmaDescriptor", output.Address());

    KELT_CHECK(status, CheckConfig(input, config));
    return status = AllocateStream(*device, config, input, output, information);
}

NTSTATUS Kelt_StreamingIoctlDestroyControllerDmaDescriptor(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                           uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CRequestBuffer input;
    void* handle = nullptr;
    KELT_CHECK(status, RetrieveContext(request, input, handle));
    KELT_INFO("pKeltDmaContext:0x%p is called for DestroyControllerDmaDescriptor", input.Address());
    KELT_INFO("DmaContainer:0x%p is called for DestroyControllerDma", handle);
    device->pDmaHelper->DumpDmaContainersList();
    KELT_CHECK(status, Kelt_CheckStreamHandle(*device, handle, nullptr));

    // The channels that are not silenced go on for another allocation, with one enable less.
    CDmaContainer& stream = *static_cast<CDmaContainer*>(handle);
    CStreamControl control(*device, stream);
    status = control.Quiesce(Allocations::One);
    KeepFirstFailure(status, control.Disable());

    // Ports that were stopped first are waiting for this switch. Without it they would stay enabled in
    // the live bank, with no descriptor left to remember them, and send again whenever that bank came back.
    KeepFirstFailure(status, control.Commit(kDestroyBankSwitch));
    control.Deconfigure(Allocations::One);
    if (!control.IsAllocated()) {
        Kelt_DestroyStream(*device, stream);
    }

    *information = input.Length();
    device->pDmaHelper->DumpDmaContainersList();
    return status;
}

NTSTATUS Kelt_StreamingIoctlConfigControllerDmaDescriptor(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                          uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CRequestBuffer input;
    void* handle = nullptr;
    KELT_CHECK(status, RetrieveContext(request, input, handle));
    KELT_CHECK(status, Kelt_CheckStreamHandle(*device, handle, "DmaContainer:0x%p is called for ConfigControllerDma",
                                              kHandleNotValid));
    *information = input.Length();
    return status;
}

NTSTATUS Kelt_StreamingIoctlClearControllerDmaDescriptor(KELT_DEVICE_CONTEXT*, WDFREQUEST request,
                                                         uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CRequestBuffer input;
    void* handle = nullptr;
    KELT_CHECK(status, RetrieveContext(request, input, handle));
    KELT_INFO("pKeltDmaContext:0x%p is called for ClearControllerDmaDescriptor", input.Address());
    *information = input.Length();
    return status;
}

NTSTATUS Kelt_StreamingIoctlSetEndpointStreamsConfig(KELT_DEVICE_CONTEXT*, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = CheckEndpointStreamsConfig(request, information);
}

NTSTATUS Kelt_StreamingIoctlClearEndpointStreamsConfig(KELT_DEVICE_CONTEXT*, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = CheckEndpointStreamsConfig(request, information);
}
