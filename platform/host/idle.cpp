// Idling and waking. These transitions run on the power manager's own thread; a Plug and Play operation
// keeps clear of them by holding the device in D0 before it makes its own.
#include <algorithm>
#include <set>

#include "host/internal/nodes.h"

namespace host::internal {
namespace {

constexpr std::chrono::milliseconds kDefaultIdleTimeout{5000};

Duration TimeoutOf(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings)
{
    // The setting is in milliseconds, and zero selects the default: 200 gives 200 ms, 0 gives 5 s.
    return settings.IdleTimeout != 0 ? std::chrono::milliseconds(settings.IdleTimeout) : kDefaultIdleTimeout;
}

} // namespace

bool ControllerNode::IsNeeded() const
{
    return m_holds != 0 || m_driverHolds != 0 ||
           std::any_of(m_children.begin(), m_children.end(), [](const auto& child) { return child->NeedsParent(); });
}

// Compares what is wanted with the present state and starts or cancels the idle timer, or queues a
// wake. It makes no transition itself; DoPowerWork does, on the power manager's task.
void ControllerNode::Reconsider()
{
    const bool needed = IsNeeded();
    const auto& settings = setup.description.idleSettings;
    if (needed || m_gone || !power.IsInD0() || !settings) {
        m_idleTimer.Cancel();
        // Also calls off an idle power-down that is due but has not begun.
        m_idleDue = false;
    } else if (!m_idleTimer.IsPending() && !m_idleDue) {
        // A timer that is already pending keeps its time, so repeated calls do not put idling off.
        m_idleTimer.StartAt(Now() + TimeoutOf(*settings));
    }
    // Once asked for, a wake happens, even if whoever asked has lost interest by then.
    if (m_idle && !m_gone && (needed || m_wakeDue)) {
        m_wakeDue = true;
        m_powerJob.Enqueue();
    }
}

// Makes at most one transition per run. The closing Reconsider queues the next one if the needs
// changed meanwhile.
void ControllerNode::DoPowerWork()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (m_idleDue) {
        m_idleDue = false;
        // Set before powering down, so a hold or wake signal that arrives during the transition is
        // noted as a wake and served afterwards.
        m_idle = true;
        status = PowerDown(WdfPowerDeviceD3);
    } else if (m_wakeDue && !m_gone) {
        m_wakeDue = false;
        // Cleared before powering up, so needs that arise during the transition do not ask for a
        // second wake.
        m_idle = false;
        status = PowerUp();
    }
    if (!NT_SUCCESS(status)) {
        // The device is gone after a failed transition; the Plug and Play job takes over from
        // here.
        m_failed = true;
        m_pnpJob.Enqueue();
    }
    Reconsider();
}

void ControllerNode::OnWakeSignal()
{
    const auto& settings = setup.description.idleSettings;
    if (m_idle && settings && settings->IdleCaps == IdleCanWakeFromS0) {
        m_wakeDue = true;
        Reconsider();
    }
}

// Asks for power but does not wait for it; AwaitD0 does that.
void ControllerNode::AddHold()
{
    ++m_holds;
    Reconsider();
}

void ControllerNode::DropHold()
{
    // The count is unsigned, so one release too many would wrap around and hold the device in D0
    // for good.
    if (m_holds == 0) {
        Fail("the controller is released from D0 more often than it was held");
    }
    --m_holds;
    Reconsider();
}

NTSTATUS ControllerNode::AwaitD0()
{
    // A device that goes away also ends the wait, or its callers would be stuck.
    Wait("the controller's power", [this] { return m_gone || power.IsInD0(); });
    return m_gone ? STATUS_POWER_STATE_INVALID : STATUS_SUCCESS;
}

NTSTATUS ControllerNode::StopIdle(bool waitForD0)
{
    if (m_gone && !power.IsInD0()) {
        return STATUS_POWER_STATE_INVALID;
    }
    // Counted before Reconsider, which would otherwise see no need for a wake.
    ++m_driverHolds;
    Reconsider();
    if (power.IsInD0()) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = waitForD0 ? AwaitD0() : STATUS_PENDING;
    // STATUS_PENDING counts as success, so the hold stays and the driver must balance it. A
    // failure gives the hold back here, and the driver must not call WdfDeviceResumeIdle for it.
    if (!NT_SUCCESS(status)) {
        ResumeIdle();
    }
    return status;
}

void ControllerNode::ResumeIdle()
{
    if (m_driverHolds == 0) {
        Fail("WdfDeviceResumeIdle has no WdfDeviceStopIdle to balance");
    }
    --m_driverHolds;
    Reconsider();
}

size_t ControllerNode::HeldBackgroundTasks() const
{
    if (IsRunning() || m_gone || pnpTurn.IsTaken()) {
        return 0;
    }
    // A task can be among the visitors several times but counts once: with A, A and B, where B is
    // a Caller, the result is 1.
    std::set<const Task*> held(m_visitors.begin(), m_visitors.end());
    std::erase_if(held, [](const Task* task) { return task->kind == TaskKind::Caller; });
    return held.size();
}

} // namespace host::internal

using namespace host::internal;

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device, const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS* settings)
{
    ControllerNode& controller = EnterController(device, __func__);
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Refused settings leave the former ones in force.
    if (settings->IdleCaps == IdleCanWakeFromS0 && !controller.canWakeFromS0) {
        return STATUS_POWER_STATE_INVALID;
    }
    controller.setup.description.idleSettings = *settings;
    controller.Reconsider();
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceStopIdle(WDFDEVICE device, bool waitForD0)
{
    // Waiting may block, which needs passive level; without it the call returns at once.
    if (waitForD0) {
        RequirePassive(__func__);
    }
    return EnterController(device, __func__).StopIdle(waitForD0);
}

void WdfDeviceResumeIdle(WDFDEVICE device)
{
    EnterController(device, __func__).ResumeIdle();
}
