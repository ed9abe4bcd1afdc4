// The driver framework's objects, and the calls that the driver makes on them.
//
// A configuration record starts out with the framework's defaults, so a caller names only what it
// changes.
#pragma once

#include "platform/kernel.h"

// Handles

using WDFOBJECT = void*;
using WDFDRIVER = struct WDFDRIVER_T*;
using WDFDEVICE = struct WDFDEVICE_T*;
using WDFQUEUE = struct WDFQUEUE_T*;
using WDFREQUEST = struct WDFREQUEST_T*;
using WDFFILEOBJECT = struct WDFFILEOBJECT_T*;
using WDFMEMORY = struct WDFMEMORY_T*;
using WDFKEY = struct WDFKEY_T*;
using WDFIOTARGET = struct WDFIOTARGET_T*;
using WDFWORKITEM = struct WDFWORKITEM_T*;
using WDFWAITLOCK = struct WDFWAITLOCK_T*;
using WDFCMRESLIST = struct WDFCMRESLIST_T*;

// Opaque to the driver, which fills it in through calls and then hands it to WdfDeviceCreate.
struct WDFDEVICE_INIT;

// WdfFalse is 0, so a zero-filled record would say no where it meant to leave the choice open. The
// records below therefore start at WdfUseDefault.
enum WDF_TRI_STATE { WdfFalse, WdfTrue, WdfUseDefault };

// Objects and their contexts. A context comes zero-filled and is freed with its object.

struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    const char* ContextName;
    size_t ContextSize;
};

enum WDF_EXECUTION_LEVEL { WdfExecutionLevelInheritFromParent = 1 };
enum WDF_SYNCHRONIZATION_SCOPE { WdfSynchronizationScopeInheritFromParent = 1 };

using EVT_WDF_OBJECT_CONTEXT_CLEANUP = void(WDFOBJECT object);

// Passed when an object is created. A child is deleted along with its parent, so the choice of
// parent decides how long the object lives.
struct WDF_OBJECT_ATTRIBUTES {
    // Runs when the object is being deleted, while its context can still be used.
    EVT_WDF_OBJECT_CONTEXT_CLEANUP* EvtCleanupCallback = nullptr;
    WDF_EXECUTION_LEVEL ExecutionLevel = WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
    // Null leaves the choice of parent to the framework.
    WDFOBJECT ParentObject = nullptr;
    // Null gives the object no context. The macros below supply a single inline record for each
    // type, so its address is the same in every source file.
    const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo = nullptr;
};

inline constexpr const WDF_OBJECT_ATTRIBUTES* WDF_NO_OBJECT_ATTRIBUTES = nullptr;

// Null when the object has no context of that type.
extern "C" void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type);
// Adds a context to an object that already exists, with the type named in the attributes.
extern "C" NTSTATUS WdfObjectAllocateContext(WDFOBJECT object, const WDF_OBJECT_ATTRIBUTES* attributes, void** context);
extern "C" void WdfObjectDelete(WDFOBJECT object);

// The name is pasted together, so Type must be a plain identifier without a namespace: Foo gives
// &WDF_Foo_TYPE_INFO. The accessor declared below takes any handle, because WDFOBJECT is void*, so
// the compiler does not notice a handle of the wrong kind.
#define WDF_GET_CONTEXT_TYPE_INFO(Type) (&WDF_##Type##_TYPE_INFO)

// NOLINTBEGIN(bugprone-macro-parentheses): a type cannot stand in parentheses
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(Type, Accessor)                                          \
    inline constexpr WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##Type##_TYPE_INFO{#Type, sizeof(Type)};      \
    inline Type* Accessor(WDFOBJECT object)                                                         \
    {                                                                                               \
        return static_cast<Type*>(WdfObjectGetTypedContextWorker(object, &WDF_##Type##_TYPE_INFO)); \
    }
// NOLINTEND(bugprone-macro-parentheses)

// The driver

using DRIVER_INITIALIZE = NTSTATUS(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS(WDFDRIVER driver, WDFDEVICE_INIT* deviceInit);

struct WDF_DRIVER_CONFIG {
    // Called once for each device that the driver is to serve; it turns the init it is given into
    // a device.
    EVT_WDF_DRIVER_DEVICE_ADD* EvtDriverDeviceAdd = nullptr;
};

// C linkage keeps the name unmangled, so that the driver's definition and the code that calls it
// meet at link time.
extern "C" DRIVER_INITIALIZE DriverEntry;
extern "C" NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driverObject, const UNICODE_STRING* registryPath,
                                    const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config,
                                    WDFDRIVER* driver);

// Plug and Play and power

enum WDF_POWER_DEVICE_STATE : uint32_t {
    // The values count up from 0 here, so D0 is 1 and D3 is 4. Do not take the number in the name
    // for the value.
    WdfPowerDeviceInvalid,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    // The device is being removed or shut down, so nothing need be kept for a return to D0.
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
};

using EVT_WDF_DEVICE_D0_ENTRY = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
using EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = EVT_WDF_DEVICE_D0_ENTRY;
using EVT_WDF_DEVICE_D0_EXIT = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
using EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = EVT_WDF_DEVICE_D0_EXIT;
using EVT_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
using EVT_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS(WDFDEVICE device, WDFCMRESLIST translated);
using EVT_WDF_DEVICE_QUERY_REMOVE = NTSTATUS(WDFDEVICE device);
using EVT_WDF_DEVICE_SURPRISE_REMOVAL = void(WDFDEVICE device);

// On the way up the order is prepare hardware, D0 entry, then the call after interrupts are
// enabled. The way down mirrors it: before interrupts are disabled, D0 exit, release hardware.
// Idling repeats only the power part. A callback left null is skipped.
struct WDF_PNPPOWER_EVENT_CALLBACKS {
    EVT_WDF_DEVICE_D0_ENTRY* EvtDeviceD0Entry = nullptr;
    EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED* EvtDeviceD0EntryPostInterruptsEnabled = nullptr;
    EVT_WDF_DEVICE_D0_EXIT* EvtDeviceD0Exit = nullptr;
    EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED* EvtDeviceD0ExitPreInterruptsDisabled = nullptr;
    EVT_WDF_DEVICE_PREPARE_HARDWARE* EvtDevicePrepareHardware = nullptr;
    EVT_WDF_DEVICE_RELEASE_HARDWARE* EvtDeviceReleaseHardware = nullptr;
    // The device is already gone, so there is no status with which to refuse.
    EVT_WDF_DEVICE_SURPRISE_REMOVAL* EvtDeviceSurpriseRemoval = nullptr;
    // A failure status refuses the removal, and the device stays in use.
    EVT_WDF_DEVICE_QUERY_REMOVE* EvtDeviceQueryRemove = nullptr;
};

struct WDF_DEVICE_PNP_CAPABILITIES {
    WDF_TRI_STATE LockSupported = WdfUseDefault;
    WDF_TRI_STATE EjectSupported = WdfUseDefault;
    WDF_TRI_STATE Removable = WdfUseDefault;
    WDF_TRI_STATE DockDevice = WdfUseDefault;
    WDF_TRI_STATE UniqueID = WdfUseDefault;
    WDF_TRI_STATE SilentInstall = WdfUseDefault;
    WDF_TRI_STATE SurpriseRemovalOK = WdfUseDefault;
    WDF_TRI_STATE HardwareDisabled = WdfUseDefault;
    WDF_TRI_STATE NoDisplayInUI = WdfUseDefault;
    // UINT32_MAX means that no value is given, which leaves 0 free as a real address.
    uint32_t Address = UINT32_MAX;
    uint32_t UINumber = UINT32_MAX;
};

struct WDF_DEVICE_POWER_CAPABILITIES {
    WDF_TRI_STATE DeviceD1 = WdfUseDefault;
    WDF_TRI_STATE DeviceD2 = WdfUseDefault;
    // PowerDeviceMaximum is no real state; it marks that the driver has not chosen one.
    DEVICE_POWER_STATE DeviceWake = PowerDeviceMaximum;
    DEVICE_POWER_STATE IdealDxStateForSx = PowerDeviceMaximum;
};

enum WDF_POWER_POLICY_S0_IDLE_CAPABILITIES { IdleCannotWakeFromS0 = 1, IdleCanWakeFromS0 };
enum WDF_POWER_POLICY_S0_IDLE_USER_CONTROL { IdleDoNotAllowUserControl = 1, IdleAllowUserControl };
enum WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE {
    // Only here does IdleTimeout set the delay itself. The system picks it in the next mode, and
    // takes the value as a mere hint in the last.
    DriverManagedIdleTimeout,
    SystemManagedIdleTimeout,
    SystemManagedIdleTimeoutWithHint,
};

struct WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
    // A device that must notice outside activity while idle has to change this, or nothing but a
    // request will bring it back.
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps = IdleCannotWakeFromS0;
    DEVICE_POWER_STATE DxState = PowerDeviceMaximum;
    uint32_t IdleTimeout = 0; // milliseconds
    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings = IdleAllowUserControl;
    WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType = DriverManagedIdleTimeout;
};

// Devices

enum WDF_DEVICE_IO_TYPE { WdfDeviceIoBuffered = 2 };

struct WDF_IO_TYPE_CONFIG {
    WDF_DEVICE_IO_TYPE ReadWriteIoType = WdfDeviceIoBuffered;
    // Buffered control requests use one system buffer for input and output. Read all the input
    // that is still needed before writing any output, which overwrites it.
    WDF_DEVICE_IO_TYPE DeviceControlIoType = WdfDeviceIoBuffered;
};

enum WDF_FILEOBJECT_CLASS { WdfFileObjectWdfCannotUseFsContexts = 4 };

using EVT_WDF_DEVICE_FILE_CREATE = void(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file);
using EVT_WDF_FILE_CLOSE = void(WDFFILEOBJECT file);
using EVT_WDF_FILE_CLEANUP = void(WDFFILEOBJECT file);

struct WDF_FILEOBJECT_CONFIG {
    // Returns nothing, so the result of the open is given by completing the request.
    EVT_WDF_DEVICE_FILE_CREATE* EvtDeviceFileCreate = nullptr;
    // Comes after cleanup, when no request on the file remains.
    EVT_WDF_FILE_CLOSE* EvtFileClose = nullptr;
    // Comes when the last handle is closed. Requests sent through the file may still be pending.
    EVT_WDF_FILE_CLEANUP* EvtFileCleanup = nullptr;
    WDF_FILEOBJECT_CLASS FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
};

struct WDF_QUERY_INTERFACE_CONFIG {
    // An interface that extends INTERFACE must set Size to its full size, or its own members are
    // left behind.
    const INTERFACE* Interface = nullptr; // copied, Size bytes of it
    const GUID* InterfaceType = nullptr;
};

extern "C" {

// The calls on an init belong before WdfDeviceCreate, which uses it up.
void WdfDeviceInitSetDeviceType(WDFDEVICE_INIT* init, uint32_t deviceType);
void WdfDeviceInitSetPnpPowerEventCallbacks(WDFDEVICE_INIT* init, const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
void WdfDeviceInitSetIoTypeEx(WDFDEVICE_INIT* init, const WDF_IO_TYPE_CONFIG* config);
NTSTATUS WdfDeviceInitAssignName(WDFDEVICE_INIT* init, const UNICODE_STRING* name);
// The attributes are for the file objects, so a context named here comes with each file that is
// opened.
void WdfDeviceInitSetFileObjectConfig(WDFDEVICE_INIT* init, const WDF_FILEOBJECT_CONFIG* config,
                                      const WDF_OBJECT_ATTRIBUTES* attributes);
DEVICE_OBJECT* WdfFdoInitWdmGetPhysicalDevice(WDFDEVICE_INIT* init);

// Success consumes the init and clears the caller's pointer.
NTSTATUS WdfDeviceCreate(WDFDEVICE_INIT** init, const WDF_OBJECT_ATTRIBUTES* attributes, WDFDEVICE* device);
// The reference string tells apart several interfaces of the same class on one device, and may be
// null.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* guid, const UNICODE_STRING* reference);
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device, const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS* settings);
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, const WDF_DEVICE_PNP_CAPABILITIES* capabilities);
void WdfDeviceSetPowerCapabilities(WDFDEVICE device, const WDF_DEVICE_POWER_CAPABILITIES* capabilities);
NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE device, const WDF_QUERY_INTERFACE_CONFIG* config);
// Lets a power callback tell a system going to sleep from a device that merely idles.
POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE device);
WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device);
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device);
WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(DEVICE_OBJECT* deviceObject);
// The size and version state what the caller was built for. An interface obtained here normally
// carries a reference, which the caller gives back through the interface's own dereference
// routine.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE device, const GUID* type, INTERFACE* interface, uint16_t size,
                                 uint16_t version, void* interfaceSpecificData);

// Keeps the device from idling until WdfDeviceResumeIdle. STATUS_SUCCESS: it is in D0 and will not
// idle. STATUS_PENDING: it is down, or on its way down or up, and will come to D0. Both take the
// reference; a failure does not.
NTSTATUS WdfDeviceStopIdle(WDFDEVICE device, bool waitForD0);
// Drops one reference. After two successful stops, the first resume still keeps the device up and
// the second lets it idle. Calling it after a failed stop would upset the count.
void WdfDeviceResumeIdle(WDFDEVICE device);

// Child devices

WDFDEVICE_INIT* WdfPdoInitAllocate(WDFDEVICE parent);
// Only for an init that never became a device; after a successful create it is no longer the
// caller's.
void WdfDeviceInitFree(WDFDEVICE_INIT* init);
// May be called several times, with the most specific ID first.
NTSTATUS WdfPdoInitAddHardwareID(WDFDEVICE_INIT* init, const UNICODE_STRING* id);
NTSTATUS WdfPdoInitAssignDeviceID(WDFDEVICE_INIT* init, const UNICODE_STRING* id);
NTSTATUS WdfPdoInitAddCompatibleID(WDFDEVICE_INIT* init, const UNICODE_STRING* id);
// Tells apart children of one parent that share a device ID.
NTSTATUS WdfPdoInitAssignInstanceID(WDFDEVICE_INIT* init, const UNICODE_STRING* id);
NTSTATUS WdfPdoInitAddDeviceText(WDFDEVICE_INIT* init, const UNICODE_STRING* description,
                                 const UNICODE_STRING* location, uint32_t locale);
// Names the text to fall back on when none was added for the locale asked for.
void WdfPdoInitSetDefaultLocale(WDFDEVICE_INIT* init, uint32_t locale);
// Needed before the child is created if its requests are to go to a queue of the parent.
void WdfPdoInitAllowForwardingRequestToParent(WDFDEVICE_INIT* init);
// Takes a child that has already been created. If this fails, the caller still has to delete it.
NTSTATUS WdfFdoAddStaticChild(WDFDEVICE parent, WDFDEVICE child);
WDFDEVICE WdfPdoGetParent(WDFDEVICE child);

} // extern "C"

// Queues and requests

enum WDF_IO_QUEUE_DISPATCH_TYPE { WdfIoQueueDispatchSequential = 1 };

using EVT_WDF_IO_QUEUE_IO_READ = void(WDFQUEUE queue, WDFREQUEST request, size_t length);
using EVT_WDF_IO_QUEUE_IO_WRITE = EVT_WDF_IO_QUEUE_IO_READ;
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void(WDFQUEUE queue, WDFREQUEST request, size_t outputLength,
                                                size_t inputLength, uint32_t code);
using EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL;

struct WDF_IO_QUEUE_CONFIG {
    // The next request is delivered only when the driver has completed the current one or passed
    // it on, so one request that is never completed stalls the queue.
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType = WdfIoQueueDispatchSequential;
    // A power-managed queue holds requests back while the device is out of D0, and their arrival
    // wakes an idle device.
    WDF_TRI_STATE PowerManaged = WdfUseDefault;
    // When false, the framework completes empty reads and writes itself, and the handlers do not
    // see them.
    bool AllowZeroLengthRequests = false;
    bool DefaultQueue = false;
    EVT_WDF_IO_QUEUE_IO_READ* EvtIoRead = nullptr;
    EVT_WDF_IO_QUEUE_IO_WRITE* EvtIoWrite = nullptr;
    EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoDeviceControl = nullptr;
    // These come from other drivers in the kernel, not from applications.
    EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL* EvtIoInternalDeviceControl = nullptr;
};

// The framework completes the request, so the driver must not touch it once it has been forwarded.
inline constexpr uint32_t WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET = 1;

struct WDF_REQUEST_FORWARD_OPTIONS {
    uint32_t Flags = 0;
};

extern "C" {

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                          WDFQUEUE* queue);
// With the next call this leads from a request to its queue, and on to the device and its context.
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request);
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request);

// An empty buffer, or one below the minimum, gives STATUS_BUFFER_TOO_SMALL. A failure reports no
// buffer and a length of 0.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, void** buffer, size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, void** buffer, size_t* length);
// The memory belongs to the request, and must not be used after the request is completed.
NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory);
NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory);
NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST request, WDFQUEUE parentQueue,
                                                const WDF_REQUEST_FORWARD_OPTIONS* options);
// Gives up the request and its buffers, so anything still needed must be copied out before. Each
// request is completed once.
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
// For buffered requests the information is the number of output bytes copied back to the caller.
// Too small a count loses data.
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, uintptr_t information);

} // extern "C"

// Memory objects, and requests to the driver below

struct WDF_MEMORY_DESCRIPTOR {
    void* Buffer;
    uint32_t Length;
};

// The buffer lives as long as the memory object, so it is freed by deleting that object or its
// parent, not by itself.
extern "C" NTSTATUS WdfMemoryCreate(const WDF_OBJECT_ATTRIBUTES* attributes, POOL_TYPE poolType, uint32_t tag,
                                    size_t bytes, WDFMEMORY* memory, void** buffer);
// Waits for the driver below, so it belongs at passive level. bytesReturned tells how much of the
// output was filled.
extern "C" NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET target, WDFREQUEST request, uint32_t code,
                                                              const WDF_MEMORY_DESCRIPTOR* input,
                                                              const WDF_MEMORY_DESCRIPTOR* output, const void* options,
                                                              uintptr_t* bytesReturned);

// The registry

extern "C" {

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, uint32_t keyType, uint32_t access,
                                  const WDF_OBJECT_ATTRIBUTES* attributes, WDFKEY* key);
NTSTATUS WdfRegistryOpenKey(WDFKEY parent, const UNICODE_STRING* name, uint32_t access,
                            const WDF_OBJECT_ATTRIBUTES* attributes, WDFKEY* key);
NTSTATUS WdfRegistryQueryULong(WDFKEY key, const UNICODE_STRING* name, uint32_t* value);
// A buffer that is too small gives an overflow status, while valueBytes still reports the full
// size, so the caller can allocate and ask again.
NTSTATUS WdfRegistryQueryValue(WDFKEY key, const UNICODE_STRING* name, uint32_t bufferBytes, void* buffer,
                               uint32_t* valueBytes, uint32_t* valueType);
// Keys are closed one by one; closing a parent key does not stand in for closing one opened below
// it.
void WdfRegistryClose(WDFKEY key);

} // extern "C"

// Work items and wait locks

using EVT_WDF_WORKITEM = void(WDFWORKITEM workItem);

struct WDF_WORKITEM_CONFIG {
    EVT_WDF_WORKITEM* EvtWorkItemFunc = nullptr;
    // When true, the callback is serialized with the other callbacks in the parent's
    // synchronization scope.
    bool AutomaticSerialization = true;
};

extern "C" {

// Deleting a work item flushes it first.
NTSTATUS WdfWorkItemCreate(const WDF_WORKITEM_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                           WDFWORKITEM* workItem);
// Enqueuing an item that is already waiting adds no second run. The callback must therefore handle
// all the work it finds, not one piece for each call.
void WdfWorkItemEnqueue(WDFWORKITEM workItem);
// Waits for a queued run to end. Called from the item's own callback, or while holding a lock that
// the callback takes, it would never return.
void WdfWorkItemFlush(WDFWORKITEM workItem);

NTSTATUS WdfWaitLockCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFWAITLOCK* lock);
// Null waits without limit, 0 only tries, and a negative value is relative in units of 100 ns:
// -10000 waits 1 ms. STATUS_TIMEOUT counts as success, so with a timeout compare against it to
// learn whether the lock was taken.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, const int64_t* timeout);
// Must be called by the thread that acquired the lock, and not after a timeout.
void WdfWaitLockRelease(WDFWAITLOCK lock);

} // extern "C"
