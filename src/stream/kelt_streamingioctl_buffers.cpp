// The streaming driver's requests for a stream's ring buffer and its notification event.
#include "kelt_handlers.h"
#include "kelt_streamcontrol.h"
#include "kelt_streamrequest.h"

namespace {

NTSTATUS BorrowBuffer(const KELT_DEVICE_CONTEXT& device, uint32_t bytes, PoolPtr<KELT_STREAM_BUFFER>& buffer)
{
    using Outcome = CSharedMemory::Outcome;

    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE(status, device.pKeltOruHwResourceInterface, "pOruBusResourceInterface", STATUS_UNSUCCESSFUL);
    buffer = MakePool<KELT_STREAM_BUFFER>();
    const Outcome outcome =
        buffer != nullptr ? buffer->Memory.Borrow(*device.pKeltOruHwResourceInterface, bytes) : Outcome::NoRecord;
    if (outcome == Outcome::NoRecord) {
        return Kelt_LogNull("pOruMemReq", STATUS_UNSUCCESSFUL);
    }
    if (outcome == Outcome::NoBaseAddress) {
        return Kelt_LogNull("pOruSystemAddress", STATUS_UNSUCCESSFUL);
    }
    if (outcome == Outcome::NoVirtualAddress) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW]Failed to get OruSystemAddress");
    }

    // The parent may have changed the size that was asked for, and the ring takes that size.
    const CSharedMemory& loan = buffer->Memory;
    if (outcome == Outcome::ShortGrant || loan->GrantedSize < loan->RequestedSize) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, "[SW]Fewer than the 0x%x bytes of the buffer were lent",
                  bytes);
    }
    KELT_REQUIRE(status, loan->pMdl, "pMdl", STATUS_INSUFFICIENT_RESOURCES);
    KELT_INFO("BaseAddress=0x%x,ActualSize=0x%x", loan->BaseAddress, loan->GrantedSize);
    KELT_DEBUG("Physical Address=0x%X%08X", kPhysicalAddressHigh.Get(loan->PhysicalAddress),
               kPhysicalAddressLow.Get(loan->PhysicalAddress));
    return status;
}

void DescribeBuffer(const CSharedMemory& loan, const CRequestBuffer& output)
{
    output.Write(offsetof(KELT_DMA_BUFFER_INFO, pMdl), loan->pMdl);
    output.Write(offsetof(KELT_DMA_BUFFER_INFO, BufferSize), loan->RequestedSize);
    output.Write(offsetof(KELT_DMA_BUFFER_INFO, ByteOffset), MmGetMdlByteOffset(loan->pMdl));
    output.Write<uint32_t>(offsetof(KELT_DMA_BUFFER_INFO, Reserved), 0);
}

} // namespace

NTSTATUS Kelt_StreamingIoctlAllocControllerDmaBuffer(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                     uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_DMA_BUFFER)));
    const auto wanted = input.Read<KELT_DMA_BUFFER>();
    if (!Kelt_IsHeaderAccepted(wanted, input)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Parameter: KeltDmaBufferLength=%d, Size=%d, Version=%d",
                  input.Length(), wanted.Size, wanted.Version);
    }
    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(KELT_DMA_BUFFER_INFO), "WdfRequestRetrieveOutputBuffer"));
    if (!Kelt_IsHeaderAccepted(output.Read<KELT_RECORD_HEADER>(), output)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Parameter: KeltDmaBufferLength=%d, Size=%d",
                  input.Length(), wanted.Size);
    }
    KELT_CHECK(status, Kelt_CheckStreamHandle(*device, wanted.DmaContainer,
                                              "DmaContainer:0x%p is called for ConfigControllerBuffer"));

    CDmaContainer& stream = *static_cast<CDmaContainer*>(wanted.DmaContainer);
    if (stream.m_pBuffer != nullptr) {
        KELT_FAIL(status, STATUS_RESOURCE_IN_USE, "DmaContainer:0x%p already has a buffer", &stream);
    }
    if (wanted.BufferSize == 0) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "BufferSize received as 0.Failing Dma request");
    }
    PoolPtr<KELT_STREAM_BUFFER> buffer;
    KELT_CHECK(status, BorrowBuffer(*device, wanted.BufferSize, buffer));

    *information = input.Length();
    KELT_CHECK(status, CStreamControl(*device, stream).AttachBuffer(*buffer));
    DescribeBuffer(buffer->Memory, output);
    stream.m_pBuffer = std::move(buffer);
    return status;
}

NTSTATUS Kelt_StreamingIoctlFreeControllerDmaBuffer(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                    uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CHandleRequest handle;
    KELT_CHECK(status, handle.Retrieve(*device, request, "DmaBuffer:0x%p is called for ClearControllerBuffer"));
    CStreamControl(*device, handle.Stream()).DetachBuffer();
    device->pDmaHelper->RetireBuffer(std::move(handle.Stream().m_pBuffer));
    *information = handle.Length();
    return status;
}

NTSTATUS Kelt_StreamingIoctlRegisterBufferNotificationEvent(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                            uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_NOTIFICATION_EVENT_PARAMS),
                                           "WdfRequestRetrieveInputBuffer (with NotificationEventParams=0x%x)"));
    const auto params = input.Read<KELT_NOTIFICATION_EVENT_PARAMS>();
    if (!Kelt_IsHeaderAccepted(params, input)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Parameter: KeltNotificationEventLength=%d, Size=%d",
                  input.Length(), params.Size);
    }
    KELT_CHECK(status, Kelt_CheckStreamHandle(*device, params.DmaContainer,
                                              "DmaContainer:0x%p is called for RegisterNotificationEvent"));

    static_cast<CDmaContainer*>(params.DmaContainer)
        ->RegisterNotificationEvent(params.NotificationEvent, params.NotificationValue);
    *information = input.Length();
    return status;
}

NTSTATUS Kelt_StreamingIoctlUnregisterBufferNotificationEvent(KELT_DEVICE_CONTEXT* device, WDFREQUEST request,
                                                              uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CHandleRequest handle;
    KELT_CHECK(status,
               handle.Retrieve(*device, request, "DmaContainer:0x%p is called for UnregisterNotification Event"));
    handle.Stream().UnregisterNotificationEvent();
    *information = handle.Length();
    return status;
}
