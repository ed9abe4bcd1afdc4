// The child devices' callbacks. A child serves no request itself: it names itself in the request and
// forwards it to the controller.
#include "kelt_device.h"

namespace {

constexpr uint32_t kExtendedAddressLinkShift = 48;

// What differs between the messages of entering and of leaving D0.
struct PowerMessages {
    const char* Child;
    const char* NoChild;
    const char* LowPower;
    const char* Final;
    const char* Hibernation;
    const char* Other;
};

constexpr PowerMessages kD0EntryMessages{
    .Child = "[SW%d][Pdo]MFD Child DeviceId:0x%llx, Dev:%d ",
    .NoChild = "[Pdo]Failed to get ChildDeviceContext from Device handle",
    .LowPower = "[Pdo]Previous Device State :D%d",
    .Final = "[Pdo]First boot",
    .Hibernation = "[Pdo]Previous Device State :WdfPowerDevicePrepareForHibernation",
    .Other = "[Pdo]PreviousState=%d",
};

constexpr PowerMessages kD0ExitMessages{
    .Child = "[SW%d][Pdo]MFD Child DeviceId:0x%llx,Dev:%d ",
    .NoChild = "[SW][Pdo]Failed to get ChildDeviceContext from Device handle",
    .LowPower = "[Pdo]Target Power State:D%d",
    .Final = "[Pdo]D3 Final",
    .Hibernation = "[Pdo]Target Device State:WdfPowerDevicePrepareForHibernation",
    .Other = "[Pdo]TargetState=%d",
};

NTSTATUS LogPowerTransition(WDFDEVICE device, WDF_POWER_DEVICE_STATE state, const PowerMessages& messages)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (const KELT_CHILD_DEVICE_CONTEXT* child = Kelt_GetChildDeviceContext(device)) {
        KELT_REQUIRE(status, Kelt_GetDeviceContext(child->ParentDevice), "pKeltDevCtx", STATUS_UNSUCCESSFUL);
        KELT_INFO(messages.Child, child->LinkId, child->DeviceId, child->DeviceNumber);
    } else {
        KELT_ERROR(messages.NoChild);
    }

    switch (state) {
    case WdfPowerDeviceD1:
    case WdfPowerDeviceD2:
    case WdfPowerDeviceD3:
        KELT_INFO(messages.LowPower, state - WdfPowerDeviceD0);
        break;
    case WdfPowerDeviceD3Final:
        KELT_INFO(messages.Final);
        break;
    case WdfPowerDevicePrepareForHibernation:
        KELT_INFO(messages.Hibernation);
        break;
    default:
        KELT_WARN(messages.Other, state);
        break;
    }
    return status;
}

// Drops all that the class driver gave. Once this has returned, none of its code runs on our threads.
NTSTATUS LetGoOfClassDriver(KELT_CHILD_DEVICE_CONTEXT& child)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_DEVICE_CONTEXT* const controller = Kelt_GetDeviceContext(child.ParentDevice);
    KELT_REQUIRE(status, controller, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    {
        const ScopedLock lock(controller->ControllerLock);
        child.FreeCapabilities();
        child.InterruptCallback = nullptr;
        child.InterruptContext = nullptr;
        child.NotificationCallback = nullptr;
        child.NotificationContext = nullptr;
    }

    // Without the lock, which a callback's own requests need.
    child.CallsUnderWay.WaitForNone();
    return status;
}

// The request stays ours only if this fails.
NTSTATUS TryToForward(WDFREQUEST request, KELT_CHILD_TYPE type)
{
    NTSTATUS status = STATUS_SUCCESS;
    const WDFDEVICE device = WdfIoQueueGetDevice(WdfRequestGetIoQueue(request));
    if (type == ChildType_Aggregator) {
        KELT_REQUIRE(status, Kelt_GetAggregatorDeviceContext(device), "pKeltAggDevCtx", STATUS_UNSUCCESSFUL);
    } else {
        KELT_REQUIRE(status, Kelt_GetChildDeviceContext(device), "pKeltChDevCtx", STATUS_UNSUCCESSFUL);
    }

    const WDF_OBJECT_ATTRIBUTES attributes{.ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(KELT_DEVICE_CONTEXT_EXT)};
    void* context = nullptr;
    WdfObjectAllocateContext(request, &attributes, &context);
    KELT_REQUIRE(status, context, "pKeltDevCtxExt", STATUS_UNSUCCESSFUL);
    *static_cast<KELT_DEVICE_CONTEXT_EXT*>(context) = {.ChildType = type, .ChildDevice = device};

    const WDF_REQUEST_FORWARD_OPTIONS options{.Flags = WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET};
    return WdfRequestForwardToParentDeviceIoQueue(request, WdfDeviceGetDefaultQueue(WdfPdoGetParent(device)), &options);
}

void ForwardToController(WDFREQUEST request, KELT_CHILD_TYPE type)
{
    const NTSTATUS status = TryToForward(request, type);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
    }
}

} // namespace

void KELT_CHILD_DEVICE_CONTEXT::FreeCapabilities()
{
    pKeltPeripheralCaps.reset();
    for (KELT_DATAPORT_SLOT& slot : DataPort) {
        slot.pKeltDataPortCaps = {};
    }
}

void Kelt_EvtChildIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, uint32_t)
{
    KELT_TRACE_FUNCTION();
    ForwardToController(request, ChildType_Peripheral);
}

void Kelt_EvtAggChildIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, uint32_t)
{
    KELT_TRACE_FUNCTION();
    ForwardToController(request, ChildType_Aggregator);
}

NTSTATUS Kelt_EvtChildDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (KELT_CHILD_DEVICE_CONTEXT* const child = Kelt_GetChildDeviceContext(device)) {
        child->SurpriseRemoved = false;
    }
    return status = LogPowerTransition(device, previousState, kD0EntryMessages);
}

NTSTATUS Kelt_EvtChildDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = LogPowerTransition(device, targetState, kD0ExitMessages);
}

NTSTATUS Kelt_EvtChildDeviceQueryRemove(WDFDEVICE device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (KELT_CHILD_DEVICE_CONTEXT* child = Kelt_GetChildDeviceContext(device)) {
        KELT_CHECK(status, LetGoOfClassDriver(*child));
        KELT_INFO("[SW%d][Dev%02d]device has been queried for removal", child->LinkId, child->DeviceNumber);
    } else if (const KELT_AGGREGATOR_DEVICE_CONTEXT* aggregator = Kelt_GetAggregatorDeviceContext(device)) {
        KELT_INFO("[SW%d]Aggregator device has been queried for removal", aggregator->LinkId);
    } else {
        KELT_ERROR("Failed to get ChildDeviceContext from Device handle");
    }
    return status;
}

void Kelt_EvtChildDeviceSurpriseRemoval(WDFDEVICE device)
{
    KELT_TRACE_FUNCTION();

    KELT_CHILD_DEVICE_CONTEXT* const child = Kelt_GetChildDeviceContext(device);
    if (child == nullptr) {
        KELT_ERROR("Failed to get ChildDeviceContext from Device handle");
        return;
    }
    child->SurpriseRemoved = true;
    if (NT_SUCCESS(LetGoOfClassDriver(*child))) {
        KELT_INFO("[SW%d][Dev%02d]Peripheral device has been surprise removed", child->LinkId, child->DeviceNumber);
    }
}

// Capabilities can outlast both removal callbacks: a request may still have been on its way.
void Kelt_EvtChildDeviceCleanup(WDFOBJECT object)
{
    if (KELT_CHILD_DEVICE_CONTEXT* child = Kelt_GetChildDeviceContext(object)) {
        std::destroy_at(child);
    }
}

// The address has the form of the peripheral's _ADR.
void Kelt_PeripheralDevQueryExtendedAddress(void* context, uint64_t* extendedAddress)
{
    KELT_TRACE_FUNCTION();

    const KELT_CHILD_DEVICE_CONTEXT* const child = Kelt_GetChildDeviceContext(context);
    if (child == nullptr) {
        constexpr int32_t kUnknownLink = -1;
        KELT_ERROR("[SW%d]Failed to get PeripheralDevContext for ExtendedAddress", kUnknownLink);
        *extendedAddress = 0;
        return;
    }
    *extendedAddress = uint64_t{child->LinkId} << kExtendedAddressLinkShift | child->DeviceId;
    KELT_INFO("Peripheral:%d ExtendedAddress=0x%llx", child->DeviceNumber, *extendedAddress);
}
