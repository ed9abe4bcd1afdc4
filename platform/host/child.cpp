// A child device, from its arrival to its removal. It is in D0 only while it has users.
#include <cstring>
#include <mutex>
#include <utility>

#include "host/internal/nodes.h"

namespace host::internal {

bool ChildNode::IsGone() const
{
    return m_gone || m_controller.IsGone();
}

// Counts the user before waiting, so the controller already sees the demand when it reconsiders,
// and takes the count back itself on failure. Callers therefore release only after success.
NTSTATUS ChildNode::HoldInD0()
{
    RequirePassive("HoldInD0");
    const ControllerNode::Visit visit(m_controller);
    ++m_users;
    m_controller.Reconsider();
    Wait("a child's power",
         [this] { return IsGone() || (!m_paused && !power.changing && m_controller.power.IsInD0()); });

    NTSTATUS status = IsGone() ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
    // Another holder may have powered the child up during the wait, so only a child that is still
    // down is powered here.
    if (NT_SUCCESS(status) && !power.IsInD0()) {
        status = PowerUp();
    }
    if (!NT_SUCCESS(status)) {
        ReleaseFromD0();
    }
    return status;
}

void ChildNode::ReleaseFromD0()
{
    if (m_users == 0) {
        Fail("a child is released from D0 more often than it was held");
    }
    // In Pause, with no other user, the count goes from 1 to 0 after the power-down to the target
    // state, so IsInD0 is false here and no second power-down follows. A child that is gone is
    // left to FinishRemove, which takes it to D3Final.
    if (--m_users == 0 && power.IsInD0() && !IsGone()) {
        PowerDown(WdfPowerDeviceD3);
    }
    m_controller.Reconsider();
}

void ChildNode::Report()
{
    const auto makeDue = [this] {
        m_due = true;
        m_controller.LookForNewChildren();
    };
    Task& self = CurrentTask();
    self.afterCallback.push_back({self.callbackDepth, makeDue});
}

void ChildNode::Tell(ChildEvent event)
{
    if (m_controller.childListener) {
        m_controller.childListener(*this, event);
    }
}

void ChildNode::ArriveIfDue()
{
    // The due flag is used up even when the hold fails; the child then stays unarrived and the
    // listener hears nothing.
    if (std::exchange(m_due, false) && NT_SUCCESS(HoldInD0())) {
        m_arrived = true;
        Tell(ChildEvent::Arrived);
        ReleaseFromD0();
    }
}

void ChildNode::Pause(WDF_POWER_DEVICE_STATE target)
{
    if (m_arrived && NT_SUCCESS(HoldInD0())) {
        // The listener is told while m_paused is still false, because a HoldInD0 from there would
        // otherwise wait for Resume. Setting it before the power-down keeps new holders waiting.
        Tell(ChildEvent::Pausing);
        m_paused = true;
        PowerDown(target);
        ReleaseFromD0();
    }
}

void ChildNode::Resume()
{
    // m_paused must be clear before HoldInD0, which waits for exactly that.
    if (std::exchange(m_paused, false) && NT_SUCCESS(HoldInD0())) {
        Tell(ChildEvent::Resumed);
        ReleaseFromD0();
    }
}

// A success can leave a hold in m_heldForRemoval, so EndQuery has to follow, directly or through
// FinishRemove. A paused child is not held, since that would wait for Resume; it is marked gone,
// and the driver's refusal is then overridden.
NTSTATUS ChildNode::QueryRemove()
{
    if (!m_arrived) {
        return STATUS_SUCCESS;
    }
    // A child that cannot be brought to D0 can neither serve a last request nor refuse to go.
    m_heldForRemoval = !m_paused && NT_SUCCESS(HoldInD0());
    if (!m_heldForRemoval) {
        m_gone = true;
    }
    Tell(ChildEvent::Removing);
    const NTSTATUS status = CallDriver("EvtDeviceQueryRemove", setup.callbacks.EvtDeviceQueryRemove, device);
    return m_gone ? STATUS_SUCCESS : status;
}

void ChildNode::EndQuery()
{
    if (std::exchange(m_heldForRemoval, false)) {
        ReleaseFromD0();
    }
}

void ChildNode::FinishRemove()
{
    // Set first: waiters in HoldInD0 then give up with STATUS_NO_SUCH_DEVICE, and the release in
    // EndQuery cannot start a power-down to D3.
    m_gone = true;
    m_arrived = false;
    Wait("a child's power", [this] { return !power.changing; });
    if (power.IsInD0()) {
        PowerDown(WdfPowerDeviceD3Final);
    }
    EndQuery();
    m_controller.Reconsider();
}

void ChildNode::Vanish()
{
    m_gone = true;
    if (m_arrived) {
        Tell(ChildEvent::SurpriseRemoved);
        Wait("a child's power", [this] { return !power.changing; });
        CallDriver("EvtDeviceSurpriseRemoval", setup.callbacks.EvtDeviceSurpriseRemoval, device);
    }
    FinishRemove();
}

NTSTATUS ChildNode::Remove()
{
    const std::scoped_lock turn(m_controller.pnpTurn);
    const NTSTATUS status = QueryRemove();
    if (NT_SUCCESS(status)) {
        FinishRemove();
    } else {
        EndQuery();
    }
    return status;
}

void ChildNode::SurpriseRemove()
{
    const std::scoped_lock turn(m_controller.pnpTurn);
    Vanish();
}

// The first entry of the type decides: if its record has 48 bytes, a size of 40 gives
// STATUS_INVALID_PARAMETER even when a later entry would fit. On success the caller owns the
// reference taken through the copy.
NTSTATUS ChildNode::QueryInterface(const GUID& type, INTERFACE* interface, uint16_t size, uint16_t version)
{
    if (IsGone()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    for (const DeviceSetup::QueryInterface& offered : setup.queryInterfaces) {
        if (offered.type != type) {
            continue;
        }
        if (size != offered.record.size() || version != offered.version) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(interface, offered.record.data(), size);
        CallDriver("InterfaceReference", interface->InterfaceReference, interface->Context);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

Completion ChildNode::Send(const Request& request)
{
    return IsGone() ? Completion{STATUS_NO_SUCH_DEVICE} : m_controller.Send(request, this);
}

} // namespace host::internal
