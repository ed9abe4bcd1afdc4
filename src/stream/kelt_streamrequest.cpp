// The checks of a streaming request's handle and ports, and the beginning and end of a stream.
#include "kelt_streamrequest.h"

#include "kelt_streamcontrol.h"

NTSTATUS Kelt_CheckStreamHandle(const KELT_DEVICE_CONTEXT& device, const void* handle, const char* calledFor,
                                const HandleRefusal& refusal, const LogSite& site)
{
    if (handle == nullptr) {
        return Kelt_LogNull("pDmaContainer", STATUS_UNSUCCESSFUL, site);
    }
    if (!device.pDmaHelper->IsValidDmaContainer(handle)) {
        Kelt_Log(site, kLogError, refusal.Message, handle);
        return refusal.Status;
    }
    if (calledFor != nullptr) {
        Kelt_Log(site, kLogInfo, calledFor, handle);
    }
    if (static_cast<const CDmaContainer*>(handle)->DescriptorCount() == 0) {
        Kelt_Log(site, kLogError, "[SW]No DmaDesc allocated");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHandleRequest::Retrieve(const KELT_DEVICE_CONTEXT& device, WDFREQUEST request, const char* calledFor,
                                  const HandleRefusal& refusal, const LogSite& site)
{
    const NTSTATUS status = m_Input.RetrieveInput(request, sizeof(void*));
    return NT_SUCCESS(status) ? Kelt_CheckStreamHandle(device, m_Input.Address(), calledFor, refusal, site) : status;
}

NTSTATUS Kelt_CheckEndpoint(uint8_t endpoint)
{
    if (endpoint >= kMaxEndpoints) {
        KELT_ERROR("EndpointId:%d is invalid", endpoint);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Kelt_CheckLinkOfPort(const KELT_DATAPORT_INFO& port)
{
    if (port.CID >= kMaxLinks) {
        KELT_ERROR("Invalid ControllerId:%d", port.CID);
        return STATUS_INVALID_PARAMETER_1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Kelt_CheckPeripheralOfPort(const KELT_DATAPORT_INFO& port)
{
    if (!IsDeviceNumber(port.PID)) {
        KELT_DEBUG("Invalid PeripheralID:%d", port.PID);
        return STATUS_INVALID_PARAMETER_1;
    }
    if (port.DPNum == kBulkPort || port.DPNum >= kDataPorts) {
        KELT_ERROR("Invalid DataPortNumber:%d", port.DPNum);
        return STATUS_INVALID_PARAMETER_1;
    }
    return STATUS_SUCCESS;
}

// A channel that another stream has configured fills that stream's ring instead.
NTSTATUS Kelt_CheckCaptureRing(const CDmaContainer& stream)
{
    uint32_t writers = 0;
    for (const CDmaDescriptor& node : stream.m_Descriptors) {
        const CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        if (channel.m_Direction == DmaDirection_Receive && channel.m_pPayloadParams == nullptr) {
            ++writers;
        }
    }
    if (writers > 1) {
        KELT_ERROR("Capture of DmaContainer:0x%p needs %d DmaDescriptors", &stream, writers);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

CInputDmaList::~CInputDmaList()
{
    for (KELT_DATAPORT_INFO& port : m_Ports) {
        KELT_DEBUG("DataPortInfo:0x%p is removed from InputDmaList:0x%p", &port, &m_Ports);
        m_Ports.Remove(port);
    }
}

NTSTATUS CInputDmaList::Add(const KELT_DATAPORT_INFO& port)
{
    PoolPtr<KELT_DATAPORT_INFO> copy = MakePool<KELT_DATAPORT_INFO>(port);
    if (copy == nullptr) {
        return Kelt_LogNull("pDataPortInfo", STATUS_NO_MEMORY);
    }
    m_Ports.Append(std::move(copy));
    return STATUS_SUCCESS;
}

CStreamAllocation::~CStreamAllocation()
{
    if (m_pStream == nullptr) {
        return;
    }
    CStreamControl control(m_Device, *m_pStream);
    control.Deconfigure(Allocations::One);
    if (!control.IsAllocated()) {
        m_pStream->RollBackSharedChannels();
        Kelt_DestroyStream(m_Device, *m_pStream);
    }
}

NTSTATUS CStreamAllocation::Create(uint8_t endpoint, uint32_t direction, const KELT_STREAM_FORMAT& format)
{
    PoolPtr<CDmaContainer> stream = MakePool<CDmaContainer>(*m_Device.pDmaHelper);
    if (stream == nullptr) {
        return Kelt_LogNull("pDmaContainer", STATUS_INSUFFICIENT_RESOURCES);
    }
    KELT_INFO("DmaContainer:0x%p is created for EP:%d", stream.get(), endpoint);
    m_pStream = &m_Device.pDmaHelper->InsertDmaContainer(std::move(stream));

    const bool transmits = direction == DmaDirection_Transmit;
    return Kelt_LogResult(
        "pDmaContainer->Initialize",
        m_pStream->Initialize(endpoint, transmits ? DmaDirection_Transmit : DmaDirection_Receive, format));
}

NTSTATUS CStreamAllocation::Build(const CInputDmaList& input, const char* step) const
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRY(status, step, m_pStream->BuildAndAllocateDmaDescriptors(input.Ports()));
    if (m_pStream->m_Descriptors.IsEmpty()) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "DmaContainer:0x%p No DmaDesc allocated", m_pStream);
    }
    return status;
}

void Kelt_DestroyStream(KELT_DEVICE_CONTEXT& device, CDmaContainer& stream)
{
    const void* const handle = &stream;
    device.pDmaHelper->RemoveDmaContainer(stream);
    KELT_DEBUG("DmaContainer:0x%p is destroyed", handle);
}
