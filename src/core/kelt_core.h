// What the files of the driver's core offer each other: mostly the controller's framework callbacks.
#pragma once

#include "kelt_device.h"

// kelt_main
void Kelt_LogDriverVersion(const LogSite& site = LogSite::Here());

// kelt_device
EVT_WDF_DRIVER_DEVICE_ADD Kelt_EvtDeviceAdd;

// kelt_resources
EVT_WDF_DEVICE_PREPARE_HARDWARE Kelt_EvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE Kelt_EvtDeviceReleaseHardware;
EVT_WDF_DEVICE_SURPRISE_REMOVAL Kelt_EvtDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP Kelt_EvtDeviceCleanupCallback;

// kelt_registry. The links' configuration objects must exist.
void Kelt_ReadDebugParams(KELT_DEVICE_CONTEXT& device);

// kelt_power
EVT_WDF_DEVICE_D0_ENTRY Kelt_EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED Kelt_EvtDeviceD0EntryPostInterruptsEnabled;
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED Kelt_EvtDeviceD0ExitPreInterruptsDisabled;
EVT_WDF_DEVICE_D0_EXIT Kelt_EvtDeviceD0Exit;

// kelt_devicehelper. Each takes the controller lock.
NTSTATUS Kelt_DeviceInitHw(KELT_DEVICE_CONTEXT& device, bool firstBoot);
NTSTATUS Kelt_DeviceInitController(KELT_DEVICE_CONTEXT& device, bool firstBoot);
NTSTATUS Kelt_DeviceDeinitController(KELT_DEVICE_CONTEXT& device, bool isFinal);
NTSTATUS Kelt_DeviceDeinitHw(KELT_DEVICE_CONTEXT& device, bool isFinal);

// kelt_dispatch
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL Kelt_EvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_READ Kelt_EvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE Kelt_EvtIoWrite;
EVT_WDF_DEVICE_FILE_CREATE Kelt_EvtDeviceFileCreate;
EVT_WDF_FILE_CLEANUP Kelt_EvtFileCleanup;
EVT_WDF_FILE_CLOSE Kelt_EvtFileClose;

struct KELT_FILE_OBJECT_CONTEXT {
    KELT_DEVICE_CONTEXT* pKeltDevCtx; // from the create until the close
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(KELT_FILE_OBJECT_CONTEXT, Kelt_GetFileObjectContext)
