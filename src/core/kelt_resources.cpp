// Binding the controller to its resources, and letting go of them.
#include "kelt_acpiparser.h"
#include "kelt_core.h"
#include "kelt_dmahelper.h"
#include "kelt_hal.h"

namespace {

NTSTATUS PrepareLinks(KELT_DEVICE_CONTEXT& device)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        KeInitializeEvent(&device.GSyncOpCompletionEvent[link], SynchronizationEvent, false);
        PoolPtr<CSdwLinkConfigs>& configs = device.LinkInfo[link].pLinkConfigs;
        configs = MakePool<CSdwLinkConfigs>(link);
        KELT_REQUIRE(status, configs, "pLinkConfigs", STATUS_INSUFFICIENT_RESOURCES);
    }
    return status;
}

NTSTATUS BindToParent(KELT_DEVICE_CONTEXT& device)
{
    NTSTATUS status = STATUS_SUCCESS;
    PoolPtr<COruBusResourceInterfaceV2>& parent = device.pKeltOruHwResourceInterface;
    parent = MakePool<COruBusResourceInterfaceV2>(device.WdfDevice);
    KELT_REQUIRE(status, parent, "pKeltDevCtx->pKeltOruHwResourceInterface", STATUS_INSUFFICIENT_RESOURCES);

    parent->Interface.CallbackContext = &device;
    parent->Interface.InterruptCallback = Kelt_OruInterruptCallback;
    KELT_CHECK(status, parent->Initialize());

    device.RegisterBase = parent->Interface.RegisterBase;
    return status;
}

NTSTATUS ReadFirmware(KELT_DEVICE_CONTEXT& device)
{
    NTSTATUS status = STATUS_SUCCESS;
    device.AggMasterId = kNoAggMaster;
    device.PdoHwIdRevision = kNoPdoHwIdRevision;

    const PoolPtr<CAcpiParser> parser = MakePool<CAcpiParser>(device);
    if (parser == nullptr) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, "Failed to get object for AcpiParser..");
    }
    KELT_TRY_VERBOSE(status, "GetKeltDsdConfiguration", parser->GetKeltDsdConfiguration());
    KELT_TRY_VERBOSE(status, "ParseKeltChildDevices", parser->ParseKeltChildDevices());
    return status;
}

// Returns only when no interrupt is being served any more by the previous target.
void RouteInterrupts(KELT_DEVICE_CONTEXT& device, const CKeltHAL* target)
{
    const ScopedLock lock(device.InterruptLock);
    device.pInterruptTarget = target;
}

// Callers ought to take down what they set up. What they left is freed with the context.
void ReportLeftovers(const KELT_DEVICE_CONTEXT& device)
{
    if (device.pKeltCommitGroup != nullptr) {
        KELT_WARN("[SW]Not expected to have valid KeltCommitGroupt 0x%p", device.pKeltCommitGroup.get());
    }
    for (const auto& map : device.pAggConnectionMap) {
        if (map != nullptr) {
            KELT_WARN("This is NOT expected. Connection map should have been deleted..");
        }
    }
    for (const auto& group : device.pSdcaCommitGroup) {
        if (group == nullptr) {
            continue;
        }
        KELT_WARN("This is NOT expected. Commit groups should have been deleted..");
        if (group->pKeltCommitCtrlGroup != nullptr) {
            KELT_WARN("This is NOT expected. Commit Controls group is not deleted");
        }
    }
    if (device.pDmaHelper != nullptr) {
        KELT_WARN("Not expected to have valid DmaHelper 0x%p", device.pDmaHelper.get());
    }
}

} // namespace

// The registers and the interrupt come from the parent's interface, not from the resource lists.
// Release follows a failure too, so nothing is undone here.
NTSTATUS Kelt_EvtDevicePrepareHardware(WDFDEVICE handle, WDFCMRESLIST /*raw*/, WDFCMRESLIST /*translated*/)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_DEVICE_CONTEXT* const device = Kelt_GetDeviceContext(handle);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    KELT_CHECK(status, PrepareLinks(*device));
    device->pDmaHelper = MakePool<CDmaHelper>(device);
    KELT_REQUIRE(status, device->pDmaHelper, "pDmaHelper", STATUS_INSUFFICIENT_RESOURCES);

    Kelt_ReadDebugParams(*device);
    KELT_CHECK(status, BindToParent(*device));
    KELT_CHECK(status, ReadFirmware(*device));

    device->pKeltHAL = MakePool<CKeltHAL>(device, device->RevisionId);
    KELT_REQUIRE(status, device->pKeltHAL, "pKeltDevCtx->pKeltHAL", STATUS_INSUFFICIENT_RESOURCES);
    KELT_TRY_VERBOSE(status, "HALInitialize", device->pKeltHAL->Initialize());

    RouteInterrupts(*device, device->pKeltHAL.get());
    return status;
}

NTSTATUS Kelt_EvtDeviceReleaseHardware(WDFDEVICE handle, WDFCMRESLIST /*translated*/)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_DEVICE_CONTEXT* const device = Kelt_GetDeviceContext(handle);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    RouteInterrupts(*device, nullptr);

    // This waits for the managers' work items, which take the controller lock.
    if (device->pKeltHAL != nullptr) {
        device->pKeltHAL->Deinitialize();
    }

    const ScopedLock lock(device->ControllerLock);
    device->pKeltHAL.reset();

    // The streams give their memory back through the parent's interface, so they go before it.
    device->pDmaHelper.reset();
    if (device->pKeltOruHwResourceInterface != nullptr) {
        device->pKeltOruHwResourceInterface->Deinitialize();
        device->pKeltOruHwResourceInterface.reset();
    }
    for (KELT_LINK_INFO& link : device->LinkInfo) {
        link.pLinkConfigs.reset();
    }
    return status;
}

// Release and cleanup follow, and do the work.
void Kelt_EvtDeviceSurpriseRemoval(WDFDEVICE handle)
{
    KELT_TRACE_FUNCTION();

    if (Kelt_GetDeviceContext(handle) == nullptr) {
        Kelt_LogNull("pKeltDevCtx", STATUS_UNSUCCESSFUL);
    }
}

void Kelt_EvtDeviceCleanupCallback(WDFOBJECT object)
{
    KELT_TRACE_FUNCTION();

    KELT_DEVICE_CONTEXT* const device = Kelt_GetDeviceContext(object);
    if (device == nullptr) {
        Kelt_LogNull("pKeltDevCtx", STATUS_UNSUCCESSFUL);
        return;
    }
    ReportLeftovers(*device);

    // A stream looks through the commit groups as it goes, so the streams go first.
    device->pDmaHelper.reset();
    device->~KELT_DEVICE_CONTEXT();
}
