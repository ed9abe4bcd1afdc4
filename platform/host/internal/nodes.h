// Devices as the Plug and Play manager knows them. A node outlives its device object, so a sender or a
// test can go on holding it.
#pragma once

#include <deque>

#include "host/controller.h"
#include "host/internal/kernel.h"

namespace host::internal {

class ChildNode;
class ControllerNode;
class Node;

// What the driver sets up before it creates a device, and adds afterwards.
struct DeviceSetup {
    struct QueryInterface {
        GUID type;
        uint16_t version;
        std::vector<uint8_t> record;
    };

    DeviceDescription description;
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_FILEOBJECT_CONFIG files;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    bool forwardsToParent = false;
    std::vector<QueryInterface> queryInterfaces;
    WDFQUEUE queue = nullptr;
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDFIOTARGET ioTarget = nullptr;
};

struct DeviceInit : Object {
    static constexpr ObjectKind kKind = ObjectKind::DeviceInit;

    DeviceInit(ControllerNode& owner, bool forChild) : controller(owner), isChild(forChild) {}
    bool DriverMustDelete() const override { return true; }

    ControllerNode& controller;
    const bool isChild;
    DeviceSetup setup;
};

struct Device : Object {
    static constexpr ObjectKind kKind = ObjectKind::Device;

    // The last two belong to the parent's driver: the controller's physical device, and its parent.
    enum class Role { Controller, UnreportedChild, Child, Physical, Bus };

    Device(ControllerNode& owner, Role initialRole) : controller(owner), role(initialRole) {}
    bool DriverMayDelete() const override { return role == Role::UnreportedChild; }
    bool DriverMustDelete() const override { return role == Role::UnreportedChild; }

    ControllerNode& controller;
    Role role;
    Node* node = nullptr;
};

// A request on its way. It lives on its sender's stack, and its sender's thread makes the calls into
// the driver.
class Transfer {
public:
    explicit Transfer(const Request& request);

    // Calls the driver with the request, and waits until it is completed or forwarded.
    template <class Present>
    void HandToDriver(Node* queueOwner, const Present& present)
    {
        m_queueOwner = queueOwner;
        m_withDriver = true;
        present(m_handle);
        Wait("the driver to complete a request", [this] { return !m_withDriver; });
    }

    void Forward() { m_withDriver = false; }
    void Complete(NTSTATUS status, size_t information = 0);

    const Request& Sent() const { return m_request; }
    Node* QueueOwner() const { return m_queueOwner; }
    bool IsWithDriver() const { return m_withDriver; }
    const std::optional<Completion>& Outcome() const { return m_outcome; }

    NTSTATUS Retrieve(bool output, size_t minimum, void*& buffer, size_t& bytes) const;

private:
    uint32_t Method() const;

    const Request& m_request;
    WDFREQUEST m_handle;
    std::unique_ptr<uint8_t[]> m_copy;
    Node* m_queueOwner = nullptr;
    bool m_withDriver = false;
    std::optional<Completion> m_outcome;
};

// What the controller and its children share: a power state, and a sequential queue that runs in D0.
class Node {
public:
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node() = default;

    // Whether requests are refused from now on.
    virtual bool IsGone() const { return m_gone; }

    // Returns once the request is completed or forwarded.
    void Serve(Transfer& transfer);

    WDFDEVICE device = nullptr;
    DeviceSetup setup;
    PowerStatus power;

protected:
    // After a failure of either, the device is down and gone.
    NTSTATUS PowerUp();
    NTSTATUS PowerDown(WDF_POWER_DEVICE_STATE target);

    bool m_gone = false;

private:
    void Present(Transfer& transfer, WDFREQUEST request) const;
    NTSTATUS EndTransition(WDF_POWER_DEVICE_STATE state, NTSTATUS status);

    std::deque<const Transfer*> m_waiting;
    bool m_requestInFlight = false;
};

class ChildNode final : public Node, public Child {
public:
    explicit ChildNode(ControllerNode& controller) : m_controller(controller) {}

    bool IsGone() const override;
    bool NeedsParent() const { return (m_users != 0 && !m_gone) || !power.IsDown(); }

    // It will arrive once the driver's callback that is running now has returned.
    void Report();

    // These are steps of a Plug and Play operation, which the caller has begun.
    void ArriveIfDue();
    void Pause(WDF_POWER_DEVICE_STATE target);
    void Resume();
    NTSTATUS QueryRemove();
    void EndQuery();
    void FinishRemove();
    void Vanish();

    const DeviceDescription& Description() const override { return setup.description; }
    const PowerStatus& Power() const override { return power; }
    bool IsPresent() const override { return m_arrived && !m_gone; }
    NTSTATUS HoldInD0() override;
    void ReleaseFromD0() override;
    NTSTATUS Remove() override;
    void SurpriseRemove() override;
    NTSTATUS QueryInterface(const GUID& type, INTERFACE* interface, uint16_t size, uint16_t version) override;
    Completion Send(const Request& request) override;

private:
    void Tell(ChildEvent event);

    ControllerNode& m_controller;
    bool m_due = false;
    bool m_arrived = false;
    bool m_paused = false;
    bool m_heldForRemoval = false;
    uint32_t m_users = 0;
};

// Lets one task at a time through, for std::scoped_lock.
class Turnstile {
public:
    explicit Turnstile(const char* name) : m_name(name) {}

    void lock() // NOLINT(readability-identifier-naming)
    {
        RequirePassive(m_name);
        Wait(m_name, [this] { return !m_taken; });
        m_taken = true;
    }
    void unlock() { m_taken = false; } // NOLINT(readability-identifier-naming)
    bool IsTaken() const { return m_taken; }

private:
    const char* m_name;
    bool m_taken = false;
};

class ControllerNode final : public Node, public PowerPolicy {
public:
    // A caller that is inside the device. The device object is not deleted before it has left.
    class Visit {
    public:
        explicit Visit(ControllerNode& controller);
        ~Visit();

    private:
        ControllerNode& m_controller;
    };

    // Wakes the device, and keeps it from idling.
    class Hold {
    public:
        explicit Hold(ControllerNode& controller) : m_controller(controller) { m_controller.AddHold(); }
        ~Hold() { m_controller.DropHold(); }

    private:
        ControllerNode& m_controller;
    };

    ControllerNode(ParentDriver& parentDriver, AcpiDriver& acpiDriver);
    ~ControllerNode() override;

    // Plug and Play: pnp.cpp

    NTSTATUS Load(DRIVER_INITIALIZE* entry);
    void Unload();
    NTSTATUS Add();
    NTSTATUS Start();
    NTSTATUS Stop();
    NTSTATUS Remove();
    void SurpriseRemove();
    NTSTATUS SleepSystem(POWER_ACTION action, WDF_POWER_DEVICE_STATE target);
    NTSTATUS ResumeSystem();

    DeviceState State() const { return m_state; }
    bool IsRunning() const { return m_state == DeviceState::Started && !m_asleep && !m_gone; }
    POWER_ACTION SystemPowerAction() const { return m_action; }

    ChildNode& NewChild();
    std::vector<ChildNode*> AllChildren() const;
    void LookForNewChildren() { m_pnpJob.Enqueue(); }

    // Idling: idle.cpp

    void AddHold();
    void DropHold();
    NTSTATUS AwaitD0();
    NTSTATUS StopIdle(bool waitForD0);
    void ResumeIdle();

    // To be called when something has begun or ceased to need the device.
    void Reconsider();

    void OnWakeSignal() override;
    size_t HeldBackgroundTasks() const override;

    // Requests and files: requests.cpp

    Completion Send(const Request& request, ChildNode* child);
    NTSTATUS Open(const GUID& interface, WDFFILEOBJECT& file);
    void Close(WDFFILEOBJECT file);
    bool IsOpen(WDFFILEOBJECT file) const;

    ParentDriver& parent;
    AcpiDriver& acpi;
    Turnstile pnpTurn{"another Plug and Play operation"};
    WDFDEVICE physicalDevice = nullptr;
    WDFDEVICE busDevice = nullptr;
    bool canWakeFromS0 = true;
    std::function<void(Child&, ChildEvent)> childListener;

private:
    enum class Removal { Orderly, Surprise, FailedStart };

    NTSTATUS Refusal() const;
    NTSTATUS Suspend(POWER_ACTION action, WDF_POWER_DEVICE_STATE target);
    NTSTATUS Revive();
    NTSTATUS QueryRemove();
    NTSTATUS ReleaseHardware();
    NTSTATUS FailDevice(NTSTATUS status, Removal removal);
    void TearDown(Removal removal);
    void DeleteDevice();
    void DoPnpWork();

    bool IsNeeded() const;
    void DoPowerWork();

    bool m_loaded = false;
    DeviceState m_state = DeviceState::Absent;
    bool m_prepared = false;
    bool m_failed = false;
    bool m_asleep = false;
    POWER_ACTION m_action = PowerActionNone;
    std::vector<std::unique_ptr<ChildNode>> m_children;
    std::vector<WDFFILEOBJECT> m_files;
    std::vector<const Task*> m_visitors; // a task may be there more than once

    uint32_t m_holds = 0;
    uint32_t m_driverHolds = 0;
    bool m_idleDue = false;
    bool m_idle = false; // from the beginning of an idle power-down to that of the next power-up
    bool m_wakeDue = false;
    Timer m_idleTimer;
    Job m_powerJob{"the power manager", TaskKind::Background, [this] { DoPowerWork(); }};
    Job m_pnpJob{"the Plug and Play manager", TaskKind::Background, [this] { DoPnpWork(); }};
};

// Begins a platform call on one of the driver's own devices, or on the controller only.
Node& EnterNode(WDFDEVICE device, const char* call);
ControllerNode& EnterController(WDFDEVICE device, const char* call);

} // namespace host::internal
