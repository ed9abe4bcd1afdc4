// The controller's power callbacks. Each turns the framework's state into a first boot or a resume,
// or into a final or a passing power-down.
#include <iterator>

#include "kelt_core.h"

namespace {

constexpr bool IsLowPowerState(WDF_POWER_DEVICE_STATE state)
{
    return state >= WdfPowerDeviceD1 && state <= WdfPowerDeviceD3;
}

constexpr uint32_t StateNumber(WDF_POWER_DEVICE_STATE state)
{
    return state - WdfPowerDeviceD0;
}

const char* Kelt_PowerActionName(POWER_ACTION action)
{
    static constexpr const char* kNames[] = {
        "PowerSystemWorking",     "PowerActionReserved",  "PowerActionSleep",
        "PowerActionHibernate",   "PowerActionShutdown",  "PowerActionShutdownReset",
        "PowerActionShutdownOff", "PowerActionWarmEject", "PowerActionDisplayOff",
    };
    return action < std::size(kNames) ? kNames[action] : "UnKnown PowerAction";
}

} // namespace

NTSTATUS Kelt_EvtDeviceD0Entry(WDFDEVICE handle, WDF_POWER_DEVICE_STATE previousState)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_DEVICE_CONTEXT* const device = Kelt_GetDeviceContext(handle);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);
    device->Power = PowerPhase::ComingUp;

    Kelt_LogDriverVersion();
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(handle);
    KELT_INFO("Transitioning from System State: %d(%s)", action, Kelt_PowerActionName(action));

    if (IsLowPowerState(previousState)) {
        KELT_LOG(kLogInfo | kLogAlways, "Resume from State: D%d", StateNumber(previousState));
        status = Kelt_DeviceInitHw(*device, /*firstBoot=*/false);
    } else if (previousState == WdfPowerDeviceD3Final) {
        KELT_LOG(kLogInfo | kLogAlways, "First boot");
        status = Kelt_DeviceInitHw(*device, /*firstBoot=*/true);
    }

    if (!NT_SUCCESS(status)) {
        device->Power = PowerPhase::Down;
    }
    return status;
}

// A link that does not start must not take the others with it, so this succeeds whatever they do.
NTSTATUS Kelt_EvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE handle, WDF_POWER_DEVICE_STATE previousState)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_DEVICE_CONTEXT* const device = Kelt_GetDeviceContext(handle);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    if (IsLowPowerState(previousState)) {
        KELT_INFO("Previous Power State :D%d", StateNumber(previousState));
        Kelt_DeviceInitController(*device, /*firstBoot=*/false);
    } else if (previousState == WdfPowerDeviceD3Final) {
        KELT_INFO("Previous Device State: WdfPowerDeviceD3Final");
        Kelt_DeviceInitController(*device, /*firstBoot=*/true);
    } else if (previousState == WdfPowerDevicePrepareForHibernation) {
        KELT_INFO("Previous Device State: WdfPowerDevicePrepareForHibernation");
    }

    device->Power = PowerPhase::Up;
    return status;
}

// The power goes whether or not every link has stopped, so this succeeds whatever they do.
NTSTATUS Kelt_EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE handle, WDF_POWER_DEVICE_STATE targetState)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_DEVICE_CONTEXT* const device = Kelt_GetDeviceContext(handle);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);
    device->Power = PowerPhase::Down;

    if (IsLowPowerState(targetState)) {
        KELT_INFO("Target Power State: D%d", StateNumber(targetState));
        Kelt_DeviceDeinitController(*device, /*isFinal=*/false);
    } else if (targetState == WdfPowerDeviceD3Final) {
        KELT_INFO("Target Device State: WdfPowerDeviceD3Final");
        Kelt_DeviceDeinitController(*device, /*isFinal=*/true);
    } else if (targetState == WdfPowerDevicePrepareForHibernation) {
        KELT_INFO("Target Device State: WdfPowerDevicePrepareForHibernation");
    }
    return status;
}

NTSTATUS Kelt_EvtDeviceD0Exit(WDFDEVICE handle, WDF_POWER_DEVICE_STATE targetState)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_DEVICE_CONTEXT* const device = Kelt_GetDeviceContext(handle);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);

    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(handle);
    KELT_INFO("Transitioning into System State: %d(%s)", action, Kelt_PowerActionName(action));

    if (IsLowPowerState(targetState)) {
        KELT_LOG(kLogInfo | kLogAlways, "Target Device State: D%d", StateNumber(targetState));
        status = Kelt_DeviceDeinitHw(*device, /*isFinal=*/false);
    } else if (targetState == WdfPowerDeviceD3Final) {
        KELT_LOG(kLogInfo | kLogAlways, "Target Device State: WdfPowerDeviceD3Final");
        status = Kelt_DeviceDeinitHw(*device, /*isFinal=*/true);
    } else if (targetState == WdfPowerDevicePrepareForHibernation) {
        KELT_LOG(kLogInfo | kLogAlways, "Target Device State: WdfPowerDevicePrepareForHibernation");
    }
    return status;
}
