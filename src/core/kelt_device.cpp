// Creating the controller's device.
#include "kelt_core.h"
#include "kelt_dmahelper.h"
#include "kelt_hal.h"
#include "oruidentifiers.h"

namespace {

constexpr uint32_t kIdleTimeoutMs = 10;

constexpr uint16_t kPciBusInterfaceVersion = 1;
constexpr uint32_t kPciRevisionId = 0x08;
constexpr uint32_t kPciSubVendorId = 0x2C;
constexpr uint32_t kPciSubSystemId = 0x2E;

NTSTATUS DescribeDevice(WDFDEVICE_INIT* init)
{
    NTSTATUS status = STATUS_SUCCESS;
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_BUS_EXTENDER);

    const WDF_PNPPOWER_EVENT_CALLBACKS callbacks{
        .EvtDeviceD0Entry = Kelt_EvtDeviceD0Entry,
        .EvtDeviceD0EntryPostInterruptsEnabled = Kelt_EvtDeviceD0EntryPostInterruptsEnabled,
        .EvtDeviceD0Exit = Kelt_EvtDeviceD0Exit,
        .EvtDeviceD0ExitPreInterruptsDisabled = Kelt_EvtDeviceD0ExitPreInterruptsDisabled,
        .EvtDevicePrepareHardware = Kelt_EvtDevicePrepareHardware,
        .EvtDeviceReleaseHardware = Kelt_EvtDeviceReleaseHardware,
        .EvtDeviceSurpriseRemoval = Kelt_EvtDeviceSurpriseRemoval,
    };
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);

    const WDF_IO_TYPE_CONFIG ioType{.ReadWriteIoType = WdfDeviceIoBuffered, .DeviceControlIoType = WdfDeviceIoBuffered};
    WdfDeviceInitSetIoTypeEx(init, &ioType);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\QORKELT");
    KELT_TRY_VERBOSE(status, "WdfDeviceInitAssignName", WdfDeviceInitAssignName(init, &name));

    const WDF_FILEOBJECT_CONFIG files{
        .EvtDeviceFileCreate = Kelt_EvtDeviceFileCreate,
        .EvtFileClose = Kelt_EvtFileClose,
        .EvtFileCleanup = Kelt_EvtFileCleanup,
        .FileObjectClass = WdfFileObjectWdfCannotUseFsContexts,
    };
    const WDF_OBJECT_ATTRIBUTES fileAttributes{.ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(KELT_FILE_OBJECT_CONTEXT)};
    WdfDeviceInitSetFileObjectConfig(init, &files, &fileAttributes);
    return status;
}

NTSTATUS AssignIdleSettings(WDFDEVICE device)
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings{
        .IdleCaps = IdleCanWakeFromS0,
        .DxState = PowerDeviceMaximum,
        .IdleTimeout = kIdleTimeoutMs,
        .UserControlOfIdleSettings = IdleAllowUserControl,
        .IdleTimeoutType = SystemManagedIdleTimeoutWithHint,
    };
    const NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &settings);
    if (status != STATUS_POWER_STATE_INVALID) {
        return status;
    }

    // The platform cannot wake this device, which may idle all the same.
    settings.IdleCaps = IdleCannotWakeFromS0;
    return WdfDeviceAssignS0IdleSettings(device, &settings);
}

NTSTATUS CreateDefaultQueue(KELT_DEVICE_CONTEXT& device)
{
    const WDF_IO_QUEUE_CONFIG config{
        .DispatchType = WdfIoQueueDispatchSequential,
        .DefaultQueue = true,
        .EvtIoRead = Kelt_EvtIoRead,
        .EvtIoWrite = Kelt_EvtIoWrite,
        .EvtIoDeviceControl = Kelt_EvtIoDeviceControl,
        .EvtIoInternalDeviceControl = Kelt_EvtIoInternalDeviceControl,
    };
    return WdfIoQueueCreate(device.WdfDevice, &config, WDF_NO_OBJECT_ATTRIBUTES, &device.DefaultQueue);
}

template <typename Value>
NTSTATUS ReadPciIdentifier(const BUS_INTERFACE_STANDARD& pci, uint32_t offset, Value& value, const char* readMessage,
                           const char* failureMessage, const LogSite& site = LogSite::Here())
{
    if (pci.GetBusData(pci.Header.Context, PCI_WHICHSPACE_CONFIG, &value, offset, sizeof(value)) == 0) {
        Kelt_Log(site, kLogError, failureMessage, STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    Kelt_Log(site, kLogInfo, readMessage, value);
    return STATUS_SUCCESS;
}

// The identifiers are the co-processor's, which is the parent of our physical device.
NTSTATUS Kelt_GetOruHwidInfo(KELT_DEVICE_CONTEXT& device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    WDFDEVICE coprocessor = WdfPdoGetParent(WdfWdmDeviceGetWdfDeviceHandle(device.Pdo));
    if (coprocessor == nullptr) {
        return status;
    }

    BUS_INTERFACE_STANDARD pci = {};
    const ScopeExit dereference([&] {
        if (pci.Header.Context != nullptr) {
            pci.Header.InterfaceDereference(pci.Header.Context);
        }
    });
    status = WdfFdoQueryForInterface(coprocessor, &GUID_BUS_INTERFACE_STANDARD, &pci.Header, sizeof(pci),
                                     kPciBusInterfaceVersion, nullptr);
    if (status != STATUS_SUCCESS) {
        KELT_ERROR("WdfFdoQueryForInterface failed with Status 0x%x", status);
        return status;
    }

    KELT_CHECK(status, ReadPciIdentifier(pci, kPciSubVendorId, device.SubVendorId, "GetBusData OruSubVendorID :0x%x",
                                         "GetBusData failed for SVID with Status 0x%x"));
    KELT_CHECK(status, ReadPciIdentifier(pci, kPciSubSystemId, device.SubSystemId, "GetBusData OruSubSystemID :0x%x",
                                         "GetBusData failed for SSID with Status 0x%x"));
    KELT_CHECK(status, ReadPciIdentifier(pci, kPciRevisionId, device.RevisionId, "GetBusData OruRevisionID :0x%x",
                                         "GetBusData failed with Status 0x%x"));
    return status;
}

} // namespace

// After a failure the framework deletes the device, and with it whatever was made here.
NTSTATUS Kelt_EvtDeviceAdd(WDFDRIVER driver, WDFDEVICE_INIT* init)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_CHECK(status, DescribeDevice(init));
    DEVICE_OBJECT* const pdo = WdfFdoInitWdmGetPhysicalDevice(init);

    const WDF_OBJECT_ATTRIBUTES attributes{.EvtCleanupCallback = Kelt_EvtDeviceCleanupCallback,
                                           .ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(KELT_DEVICE_CONTEXT)};
    WDFDEVICE handle = nullptr;
    KELT_TRY_VERBOSE(status, "WdfDeviceCreate", WdfDeviceCreate(&init, &attributes, &handle));

    // The cleanup callback destroys the context, so it is constructed before anything else can fail.
    void* const memory = Kelt_GetDeviceContext(handle);
    KELT_REQUIRE(status, memory, "pKeltDevCtx", STATUS_UNSUCCESSFUL);
    KELT_DEVICE_CONTEXT& device = *::new (memory) KELT_DEVICE_CONTEXT();
    device.Pdo = pdo;
    device.WdfDevice = handle;
    device.WdfDriver = driver;

    KELT_TRY_VERBOSE(status, "WdfWaitLockCreate", device.ControllerLock.Create(handle));
    KELT_TRY_VERBOSE(status, "WdfDeviceCreateDeviceInterface",
                     WdfDeviceCreateDeviceInterface(handle, &GUID_DEVINTERFACE_KELT, nullptr));
    KELT_TRY_VERBOSE(status, "WdfDeviceAssignS0IdleSettings", AssignIdleSettings(handle));
    KELT_TRY_VERBOSE(status, "WdfIoQueueCreate", CreateDefaultQueue(device));
    KELT_TRY_VERBOSE(status, "Kelt_GetOruHwidInfo", Kelt_GetOruHwidInfo(device));

    KELT_LOG(kLogInfo | kLogAlways, "ORU RevId = 0x%02X", device.RevisionId);
    return status;
}
