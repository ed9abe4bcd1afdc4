// The controller's queue and its file objects. A request comes directly, on a file handle, or
// forwarded by a child device; any code may take any of these roads.
#include "kelt_core.h"
#include "kelt_requesttable.h"
#include "performancetimer.h"
#include "public/kelt_ioctls.h"

namespace {

// How long a request waits for a peripheral that may be about to re-attach.
constexpr uint32_t kReattachDelayUs = 1000;

// The class functions that succeed, without any effect, as internal requests.
constexpr uint32_t kFirstInternalFunction = 1;
constexpr uint32_t kLastInternalFunction = 18;
constexpr Field kCodeFunction{13, 2};

NTSTATUS AdmitPeripheral(const KELT_DEVICE_CONTEXT& device, const KELT_CHILD_DEVICE_CONTEXT* child, uint32_t code)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE(status, child, "pKeltChDevCtx", STATUS_UNSUCCESSFUL);
    if (device.Child(child->LinkId, child->DeviceNumber) != child) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d][Dev%02d]ChildDeviceCtx is NOT matching. Rejecting the Req",
                  child->LinkId, child->DeviceNumber);
    }
    if (child->IsAttached()) {
        return status;
    }

    // The controller lock is not held yet, so the work item can bring the peripheral back meanwhile.
    Kelt_DelayMicroseconds(kReattachDelayUs);
    if (!child->IsAttached()) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL,
                  "Can't process IOCTL:%s. Peripheral Device is either disconnected or NOT re-enumerated",
                  Kelt_IoctlCodeToString(code));
    }
    return status;
}

// Checks the road that the request came by. The child is set only when that was through a peripheral.
NTSTATUS Admit(const KELT_DEVICE_CONTEXT& device, WDFREQUEST request, uint32_t code, KELT_CHILD_DEVICE_CONTEXT*& child)
{
    const KELT_DEVICE_CONTEXT_EXT* const forwarder = Kelt_GetRequestContext(request);
    if (forwarder == nullptr) {
        KELT_INFO("Device Interface IOCTL Request");
    } else if (forwarder->ChildType == ChildType_Peripheral) {
        KELT_VERBOSE("Child IOCTL Request from Peripheral device");
        child = Kelt_GetChildDeviceContext(forwarder->ChildDevice);
        return AdmitPeripheral(device, child, code);
    } else if (forwarder->ChildType == ChildType_Aggregator) {
        KELT_VERBOSE("Child IOCTL Request from Aggregator device");
        if (Kelt_GetAggregatorDeviceContext(forwarder->ChildDevice) != device.pKeltAggDevCtx) {
            KELT_ERROR("AggDeviceCtx is NOT matching.Rejecting the Req");
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

bool SenderIsAllowed(const KELT_REQUEST_TYPE& type, WDFREQUEST request)
{
    return type.AllowedSenders != Senders::KernelOnly || WdfRequestGetRequestorMode(request) == KernelMode;
}

// Every request that is served goes through here: the sender's check, then the handler under the lock.
NTSTATUS Serve(KELT_DEVICE_CONTEXT& device, KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
               const KELT_REQUEST_TYPE& type, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (!SenderIsAllowed(type, request)) {
        KELT_FAIL(status, STATUS_ACCESS_DENIED, "IOCTL:%s is NOT allowed from user mode", type.Name);
    }

    const ScopedLock lock(device.ControllerLock);
    return type.Handler(&device, child, request, information);
}

// A stop or a deprepare that is refused because its peripheral has gone still gives up the port, and keeps the
// refusal's status. A peripheral that has come back meanwhile has had its ports restored, and its request is served
// as any other.
NTSTATUS GiveUpWhileGone(KELT_DEVICE_CONTEXT& device, KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                         uint32_t code, uint32_t* information, NTSTATUS refusal)
{
    const KELT_REQUEST_TYPE* const type = Kelt_FindRequestType(code);
    if (type == nullptr || type->WhileGone == nullptr || child == nullptr ||
        device.Child(child->LinkId, child->DeviceNumber) != child || !SenderIsAllowed(*type, request)) {
        return refusal;
    }

    {
        const ScopedLock lock(device.ControllerLock);
        if (!child->IsAttached()) {
            uint32_t unused = 0;
            type->WhileGone(child, request, &unused);
            return refusal;
        }
    }
    return Serve(device, child, request, *type, information);
}

NTSTATUS ServeDeviceControl(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t code, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    KELT_CHILD_DEVICE_CONTEXT* child = nullptr;
    status = Admit(*device, request, code, child);
    if (!NT_SUCCESS(status)) {
        return status = GiveUpWhileGone(*device, child, request, code, information, status);
    }

    KELT_INFO("IOCTL:%s", Kelt_IoctlCodeToString(code));
    const KELT_REQUEST_TYPE* const type = Kelt_FindRequestType(code);
    if (type == nullptr) {
        KELT_FAIL(status, STATUS_NOT_SUPPORTED, "SDCA IOCTL UNKNOWN (0x%X)", code);
    }
    return status = Serve(*device, child, request, *type, information);
}

NTSTATUS ServeInternalDeviceControl(const KELT_DEVICE_CONTEXT* device, uint32_t code)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    KELT_INFO("Internal:%s", Kelt_IoctlCodeToString(code));
    const uint32_t function = kCodeFunction.Get(code);
    if (code != ClassCode(function) || function < kFirstInternalFunction || function > kLastInternalFunction) {
        KELT_FAIL(status, STATUS_NOT_SUPPORTED, "SDCA IOCTL UNKNOWN");
    }
    return status;
}

NTSTATUS OpenFile(WDFDEVICE device, WDFFILEOBJECT file)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_FILE_OBJECT_CONTEXT* const context = Kelt_GetFileObjectContext(file);
    KELT_REQUIRE(status, context, "pKeltFileCtx", STATUS_UNSUCCESSFUL);

    context->pKeltDevCtx = Kelt_GetDeviceContext(device);
    KELT_REQUIRE(status, context->pKeltDevCtx, "pKeltDevCtx", STATUS_UNSUCCESSFUL);
    return status;
}

} // namespace

void Kelt_EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t /*outputLength*/, size_t /*inputLength*/,
                             uint32_t code)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    uint32_t information = 0;
    status = ServeDeviceControl(Kelt_GetDeviceContext(WdfIoQueueGetDevice(queue)), request, code, &information);
    WdfRequestCompleteWithInformation(request, status, information);
}

// A child has no controller context, so on a child's queue this refuses every code.
void Kelt_EvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t /*outputLength*/,
                                     size_t /*inputLength*/, uint32_t code)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    status = ServeInternalDeviceControl(Kelt_GetDeviceContext(WdfIoQueueGetDevice(queue)), code);
    WdfRequestCompleteWithInformation(request, status, 0);
}

// There is nothing to read.
void Kelt_EvtIoRead(WDFQUEUE /*queue*/, WDFREQUEST request, size_t /*length*/)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    WDFMEMORY memory = nullptr;
    status = WdfRequestRetrieveOutputMemory(request, &memory);
    if (NT_SUCCESS(status)) {
        KELT_DEBUG("WdfRequestRetrieveOutputMemory Passed");
    }
    WdfRequestCompleteWithInformation(request, status, 0);
}

// What is written is taken and dropped.
void Kelt_EvtIoWrite(WDFQUEUE /*queue*/, WDFREQUEST request, size_t length)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    WDFMEMORY memory = nullptr;
    status = WdfRequestRetrieveInputMemory(request, &memory);
    WdfRequestCompleteWithInformation(request, status, length);
}

void Kelt_EvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    status = OpenFile(device, file);
    WdfRequestComplete(request, status);
}

void Kelt_EvtFileCleanup(WDFFILEOBJECT /*file*/)
{
    KELT_TRACE_FUNCTION();
}

void Kelt_EvtFileClose(WDFFILEOBJECT file)
{
    KELT_TRACE_FUNCTION();

    if (KELT_FILE_OBJECT_CONTEXT* const context = Kelt_GetFileObjectContext(file)) {
        context->pKeltDevCtx = nullptr;
    }
}
