// The driver and its devices, as the Plug and Play and power managers see them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/hardware.h"
#include "host/request.h"
#include "platform/framework.h"

namespace host {

namespace internal {
class ControllerNode;
}

// What the driver has said of a device.
struct DeviceDescription {
    uint32_t deviceType = 0;
    std::string name;
    std::vector<GUID> interfaces;
    std::optional<WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS> idleSettings;
    std::optional<WDF_DEVICE_PNP_CAPABILITIES> pnpCapabilities;
    std::optional<WDF_DEVICE_POWER_CAPABILITIES> powerCapabilities;

    // Of a child only.
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string deviceId;
    std::string instanceId;
    std::string text;
    std::string location;
    uint32_t textLocale = 0;
    uint32_t defaultLocale = 0;
};

struct PowerStatus {
    // During a transition, the state that it began in.
    WDF_POWER_DEVICE_STATE state = WdfPowerDeviceD3Final;
    bool changing = false;

    uint32_t powerDowns = 0; // that have ended well

    bool IsInD0() const { return state == WdfPowerDeviceD0 && !changing; }
    bool IsDown() const { return state != WdfPowerDeviceD0 && !changing; }
};

// A child device. The object lives as long as its Controller, also once the device is gone.
class Child : public Target {
public:
    virtual const DeviceDescription& Description() const = 0;
    virtual const PowerStatus& Power() const = 0;
    virtual bool IsPresent() const = 0;

    // Brings the child, and with it the controller, to D0 and keeps them from idling. Holds count; one
    // that failed needs no release.
    virtual NTSTATUS HoldInD0() = 0;
    virtual void ReleaseFromD0() = 0;

    // Asks the driver first, and returns its refusal.
    virtual NTSTATUS Remove() = 0;
    virtual void SurpriseRemove() = 0;

    virtual NTSTATUS QueryInterface(const GUID& type, INTERFACE* interface, uint16_t size, uint16_t version) = 0;
};

// What the class driver on a child is told, each time before the bus driver hears of it. It may send
// requests from there, but may not start a Plug and Play operation.
enum class ChildEvent {
    Arrived,
    Pausing, // for a stop or a system sleep: from its return until Resumed, requests are held
    Resumed,
    Removing,
    SurpriseRemoved, // requests are already refused
};

enum class DeviceState { Absent, Added, Started, Stopped, Failed };

// The controller's device and the driver that serves it. Each operation blocks until it is done, and
// they take turns when several threads ask. One that does not fit the state gives
// STATUS_INVALID_DEVICE_STATE.
//
// When a start or a power transition fails, the device is released and deleted, and its state is Failed.
class Controller final : public Target {
public:
    Controller(ParentDriver& parent, AcpiDriver& acpi);
    ~Controller() override; // unloads

    NTSTATUS Load(DRIVER_INITIALIZE* entry);

    // Removes the device if it is still there, and has the verifier look for what is left.
    void Unload();

    NTSTATUS Add();
    NTSTATUS Start(); // also after a stop; new children arrive afterwards, so Settle before listing them
    NTSTATUS Stop();
    NTSTATUS Restart();
    NTSTATUS Remove(); // succeeds when there is no device
    void SurpriseRemove();

    NTSTATUS SleepSystem(POWER_ACTION action = PowerActionSleep, WDF_POWER_DEVICE_STATE target = WdfPowerDeviceD3);
    NTSTATUS ResumeSystem();

    // Keeps the device from idling, and wakes it if it is idle. STATUS_PENDING: it is not running, and
    // the hold will apply when it is. Holds count, and each needs its release whatever it returned.
    NTSTATUS HoldInD0();
    void ReleaseFromD0();

    // From now on the platform answers IdleCanWakeFromS0 with STATUS_POWER_STATE_INVALID.
    void RefuseWakeFromS0();

    DeviceState State() const;
    const PowerStatus& Power() const;
    const DeviceDescription& Description() const;

    // Those that have arrived and are not removed, in the order in which the driver added them.
    std::vector<Child*> Children() const;
    void SetChildListener(std::function<void(Child&, ChildEvent)> listener);

    Completion Send(const Request& request) override;

    // Opens a handle through the device interface; destroying it closes it, and so does removal. The
    // handle must not outlive the Controller.
    NTSTATUS Open(const GUID& interface, std::unique_ptr<Target>& file);

private:
    std::unique_ptr<internal::ControllerNode> m_node;
};

} // namespace host
