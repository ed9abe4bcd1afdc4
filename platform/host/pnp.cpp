// The controller's life: load, add, start, stop, system sleep, removal and unload.
#include <mutex>
#include <utility>

#include "host/internal/nodes.h"

namespace host::internal {

// The timer does no power work itself. It notes that idling is due and leaves the transition to
// the power job.
ControllerNode::ControllerNode(ParentDriver& parentDriver, AcpiDriver& acpiDriver)
    : parent(parentDriver), acpi(acpiDriver), m_idleTimer([this] {
          m_idleDue = true;
          m_powerJob.Enqueue();
      })
{
    if (TheKernel().powerPolicy != nullptr) {
        Fail("a second controller is created while one lives");
    }
    TheKernel().powerPolicy = this;
    // There is no device yet, so the node counts as gone until Add clears this.
    m_gone = true;
}

ControllerNode::~ControllerNode()
{
    TheKernel().powerPolicy = nullptr;
}

NTSTATUS ControllerNode::Load(DRIVER_INITIALIZE* entry)
{
    // A second load is refused until Unload resets the flag. A failed DriverEntry gets there by
    // itself, through the Unload below.
    if (std::exchange(m_loaded, true)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Kelt");
    const NTSTATUS status = CallDriver("DriverEntry", entry, reinterpret_cast<DRIVER_OBJECT*>(this), &registryPath);
    if (!NT_SUCCESS(status)) {
        Unload();
    }
    return status;
}

void ControllerNode::Unload()
{
    if (!m_loaded) {
        return;
    }
    // The driver may refuse an orderly removal, but an unload goes ahead and takes the device away
    // by surprise.
    if (!NT_SUCCESS(Remove())) {
        SurpriseRemove();
    }
    // Both jobs must be finished before the driver object goes, since their work may still reach
    // the driver.
    m_powerJob.Flush();
    m_pnpJob.Flush();
    if (Objects().driver != nullptr) {
        Objects().Delete(*Objects().driver);
    }
    m_loaded = false;
    // Checked after the driver's tree is deleted, because its cleanup callbacks and destructors
    // may still give back memory.
    TheKernel().pool.VerifyEmpty();
    VerifyNoTraceProvider();
    parent.VerifyNothingLeft();
}

NTSTATUS ControllerNode::Add()
{
    const std::scoped_lock turn(pnpTurn);
    ObjectTable& objects = Objects();
    if (objects.driver == nullptr || device != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Callbacks, queue and flags of an earlier device must not leak into the new one, as the node
    // itself is reused.
    setup = {};
    power.state = WdfPowerDeviceD3Final;
    m_gone = m_failed = m_asleep = m_idle = m_idleDue = m_wakeDue = false;
    m_state = DeviceState::Added;
    // These two have no parent either, so deleting the driver's device does not take them along.
    // DeleteDevice removes each one.
    physicalDevice = objects.Create<Device>(nullptr, nullptr, *this, Device::Role::Physical).As<WDFDEVICE>();
    busDevice = objects.Create<Device>(nullptr, nullptr, *this, Device::Role::Bus).As<WDFDEVICE>();

    auto* const init = objects.Create<DeviceInit>(nullptr, nullptr, *this, false).As<WDFDEVICE_INIT*>();
    const NTSTATUS status = CallDriver("EvtDriverDeviceAdd", objects.driver->config.EvtDriverDeviceAdd,
                                       objects.driver->As<WDFDRIVER>(), init);
    // An init object that is still in the table was not used up by the callback, whether that
    // succeeded or failed, so it is deleted here.
    if (Object* const unused = objects.Find(init)) {
        objects.Delete(*unused);
    }
    if (!NT_SUCCESS(status)) {
        // The callback may have created a device before it failed, hence the full teardown.
        return FailDevice(status, Removal::FailedStart);
    }
    if (device == nullptr) {
        Fail("EvtDriverDeviceAdd succeeded without creating a device");
    }
    return status;
}

NTSTATUS ControllerNode::Start()
{
    const std::scoped_lock turn(pnpTurn);
    if (m_state != DeviceState::Added && m_state != DeviceState::Stopped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const Hold hold(*this);
    m_state = DeviceState::Started;
    // Set before the callback, so that a failed EvtDevicePrepareHardware is still followed by
    // EvtDeviceReleaseHardware during the teardown.
    m_prepared = true;
    NTSTATUS status =
        CallDriver("EvtDevicePrepareHardware", setup.callbacks.EvtDevicePrepareHardware, device, nullptr, nullptr);
    if (NT_SUCCESS(status)) {
        status = Revive();
    }
    return NT_SUCCESS(status) ? status : FailDevice(status, Removal::FailedStart);
}

// The device object stays and Start may follow. As the hardware is released here, that Start
// prepares it again.
NTSTATUS ControllerNode::Stop()
{
    const std::scoped_lock turn(pnpTurn);
    if (!IsRunning()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = Suspend(PowerActionNone, WdfPowerDeviceD3Final);
    if (NT_SUCCESS(status)) {
        m_state = DeviceState::Stopped;
        status = ReleaseHardware();
    }
    return NT_SUCCESS(status) ? status : FailDevice(status, Removal::Surprise);
}

NTSTATUS ControllerNode::SleepSystem(POWER_ACTION action, WDF_POWER_DEVICE_STATE target)
{
    const std::scoped_lock turn(pnpTurn);
    if (!IsRunning()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const NTSTATUS status = Suspend(action, target);
    // The state remains Started and the hardware stays prepared, so m_asleep is what tells sleep
    // from running. ResumeSystem requires both, and powers up without preparing again.
    m_asleep = true;
    return NT_SUCCESS(status) ? status : FailDevice(status, Removal::Surprise);
}

NTSTATUS ControllerNode::ResumeSystem()
{
    const std::scoped_lock turn(pnpTurn);
    if (m_state != DeviceState::Started || !m_asleep) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const Hold hold(*this);
    m_asleep = false;
    const NTSTATUS status = Revive();
    return NT_SUCCESS(status) ? status : FailDevice(status, Removal::Surprise);
}

// An idle device is woken first: it has to be disarmed, and to hear of the real target.
NTSTATUS ControllerNode::Suspend(POWER_ACTION action, WDF_POWER_DEVICE_STATE target)
{
    const Hold hold(*this);
    if (const NTSTATUS status = AwaitD0(); !NT_SUCCESS(status)) {
        return status;
    }
    // Stays set for the whole sleep. Revive or TearDown resets it.
    m_action = action;
    // Children pause while the controller still has power; Revive goes the other way, controller
    // first.
    for (ChildNode* child : AllChildren()) {
        child->Pause(target);
    }
    return PowerDown(target);
}

NTSTATUS ControllerNode::Revive()
{
    const NTSTATUS status = PowerUp();
    if (NT_SUCCESS(status)) {
        for (ChildNode* child : AllChildren()) {
            child->Resume();
        }
        LookForNewChildren();
    }
    // Reset after a failed power-up too. The children then stay paused, and the caller fails the
    // device.
    m_action = PowerActionNone;
    return status;
}

// Returns a failure just when a live device's driver or one of its children refuses; the device
// then goes on as before.
NTSTATUS ControllerNode::Remove()
{
    const std::scoped_lock turn(pnpTurn);
    if (device == nullptr) {
        return STATUS_SUCCESS;
    }
    const Hold hold(*this);
    if (!IsRunning() || !NT_SUCCESS(AwaitD0())) {
        // A device that does not run or cannot be woken is still asked, but being gone it cannot
        // refuse: the test below goes on to the teardown whatever the answer.
        m_gone = true;
    }
    if (m_failed) {
        TearDown(Removal::Surprise);
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = QueryRemove();
    if (NT_SUCCESS(status) || m_gone) {
        TearDown(Removal::Orderly);
        return STATUS_SUCCESS;
    }
    // The query is ended for each child, asked or not. If the second of three refuses, the third
    // was not asked, and neither was the driver's EvtDeviceQueryRemove.
    for (ChildNode* child : AllChildren()) {
        child->EndQuery();
    }
    return status;
}

NTSTATUS ControllerNode::QueryRemove()
{
    for (ChildNode* child : AllChildren()) {
        if (const NTSTATUS status = child->QueryRemove(); !NT_SUCCESS(status)) {
            return status;
        }
    }
    return CallDriver("EvtDeviceQueryRemove", setup.callbacks.EvtDeviceQueryRemove, device);
}

void ControllerNode::SurpriseRemove()
{
    const std::scoped_lock turn(pnpTurn);
    if (device != nullptr) {
        TearDown(Removal::Surprise);
    }
}

NTSTATUS ControllerNode::FailDevice(NTSTATUS status, Removal removal)
{
    // Set before the teardown, which reads it at its end to choose between Failed and Absent. The
    // caller must hold pnpTurn. The status is passed through, so that callers can return the
    // result directly.
    m_failed = true;
    TearDown(removal);
    return status;
}

// A device that is idle when it vanishes is not woken: it is released as it is.
void ControllerNode::TearDown(Removal removal)
{
    m_gone = true;
    Reconsider();
    for (ChildNode* child : AllChildren()) {
        if (removal == Removal::Orderly) {
            child->FinishRemove();
        } else {
            child->Vanish();
        }
    }
    // Power work that is already queued must finish before the state is examined below, or it
    // could overlap with the last power-down.
    m_powerJob.Flush();
    if (removal == Removal::Surprise) {
        CallDriver("EvtDeviceSurpriseRemoval", setup.callbacks.EvtDeviceSurpriseRemoval, device);
    }
    // After a failed transition the state is D3Final already, so EvtDeviceD0Exit is not called a
    // second time.
    if (power.IsInD0()) {
        PowerDown(WdfPowerDeviceD3Final);
    }
    ReleaseHardware();
    DeleteDevice();
    m_action = PowerActionNone;
    m_state = m_failed ? DeviceState::Failed : DeviceState::Absent;
}

NTSTATUS ControllerNode::ReleaseHardware()
{
    // Pairs each prepare with one release. A teardown after Stop finds the flag cleared and does
    // not call the driver again.
    if (!std::exchange(m_prepared, false)) {
        return STATUS_SUCCESS;
    }
    return CallDriver("EvtDeviceReleaseHardware", setup.callbacks.EvtDeviceReleaseHardware, device, nullptr);
}

void ControllerNode::DeleteDevice()
{
    const auto isQuiet = [this] { return m_visitors.empty() && TheKernel().interruptsRunning == 0; };
    Wait("the device's last callers", isQuiet);
    while (!m_files.empty()) {
        Close(m_files.back());
        // Closing a file may bring in new callers, so quiet is awaited again before the next file
        // or the deletion.
        Wait("the device's last callers", isQuiet);
    }
    if (device != nullptr) {
        parent.ControllerRemoved();
    }
    // The driver's device goes first, so its cleanup callbacks still find the other two. Add may
    // have failed before there was a device; Find then returns null and the handle is skipped.
    for (WDFDEVICE* handle : {&device, &physicalDevice, &busDevice}) {
        if (Object* const object = Objects().Find(*handle)) {
            Objects().Delete(*object);
        }
        *handle = nullptr;
    }
    // A work item may have added more while the device was going away.
    for (ChildNode* child : AllChildren()) {
        child->FinishRemove();
    }
    if (m_driverHolds != 0) {
        Fail("the device is deleted with a WdfDeviceStopIdle that was never balanced");
    }
}

ChildNode& ControllerNode::NewChild()
{
    // Children are held by pointer, so the reference returned here and the walks in progress
    // survive growth of the list.
    return *m_children.emplace_back(std::make_unique<ChildNode>(*this));
}

// A copy, since the driver may add children during a walk.
std::vector<ChildNode*> ControllerNode::AllChildren() const
{
    std::vector<ChildNode*> children;
    children.reserve(m_children.size());
    for (const auto& child : m_children) {
        children.push_back(child.get());
    }
    return children;
}

void ControllerNode::DoPnpWork()
{
    const std::scoped_lock turn(pnpTurn);
    // A failure noted outside a PnP operation leaves the device in place; it is torn down here,
    // under pnpTurn.
    if (m_failed && device != nullptr) {
        TearDown(Removal::Surprise);
    }
    for (ChildNode* child : AllChildren()) {
        // Asked anew for each child, since the controller may stop running during the walk.
        if (IsRunning()) {
            child->ArriveIfDue();
        }
    }
}

} // namespace host::internal
