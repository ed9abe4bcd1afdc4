// Loading and unloading the driver.
#include "kelt_core.h"

namespace {

void StopTracing()
{
    FreeDebugLogBufferPool();
    Kelt_UnregisterTraceProvider();
}

void Kelt_EvtDriverContextCleanup(WDFOBJECT /*driver*/)
{
    KELT_TRACE_FUNCTION();
    StopTracing();
}

} // namespace

void Kelt_LogDriverVersion(const LogSite& site)
{
    Kelt_Log(site, kLogInfo, "KELT DriverVersion:%s BuildTime:%s,%s", KELT_DRIVER_VERSION, __DATE__, __TIME__);
}

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath)
{
    Kelt_RegisterTraceProvider();
    AllocateDebugLogBufferPool();

    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    // Without a driver object there will be no cleanup callback.
    ScopeExit stopTracing(StopTracing);

    const WDF_DRIVER_CONFIG config{.EvtDriverDeviceAdd = Kelt_EvtDeviceAdd};
    const WDF_OBJECT_ATTRIBUTES attributes{.EvtCleanupCallback = Kelt_EvtDriverContextCleanup};
    WDFDRIVER driver = nullptr;
    KELT_TRY(status, "WdfDriverCreate", WdfDriverCreate(driverObject, registryPath, &attributes, &config, &driver));

    stopTracing.Dismiss();
    Kelt_LogDriverVersion();
    return status;
}
