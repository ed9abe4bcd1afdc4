// A device's power transitions and its queue, which take turns.
#include "host/internal/nodes.h"

namespace host::internal {

// The driver is told the state it comes from: power.state keeps its old value until EndTransition,
// so after an Add the first D0 entry sees WdfPowerDeviceD3Final.
NTSTATUS Node::PowerUp()
{
    const WDF_PNPPOWER_EVENT_CALLBACKS& callbacks = setup.callbacks;
    power.changing = true;
    NTSTATUS status = CallDriver("EvtDeviceD0Entry", callbacks.EvtDeviceD0Entry, device, power.state);
    if (NT_SUCCESS(status)) {
        status = CallDriver("EvtDeviceD0EntryPostInterruptsEnabled", callbacks.EvtDeviceD0EntryPostInterruptsEnabled,
                            device, power.state);
        // Only a D0 entry that succeeded is paired with a D0 exit.
        if (!NT_SUCCESS(status)) {
            // The exit's own result is dropped. status still holds the failure of the second
            // callback, and EndTransition acts on that.
            CallDriver("EvtDeviceD0Exit", callbacks.EvtDeviceD0Exit, device, WdfPowerDeviceD3Final);
        }
    }

    // Others may run between the last callback's return and the arrival in D0.
    EnterCall();
    return EndTransition(WdfPowerDeviceD0, status);
}

NTSTATUS Node::PowerDown(WDF_POWER_DEVICE_STATE target)
{
    const WDF_PNPPOWER_EVENT_CALLBACKS& callbacks = setup.callbacks;
    power.changing = true;
    // changing is already set here, so the transition is marked while the request in flight
    // drains. Serve clears m_requestInFlight once HandToDriver returns.
    Wait("the request in flight", [this] { return !m_requestInFlight; });
    const NTSTATUS before = CallDriver("EvtDeviceD0ExitPreInterruptsDisabled",
                                       callbacks.EvtDeviceD0ExitPreInterruptsDisabled, device, target);
    // D0Exit runs even when the earlier callback failed. The first failure wins: if before fails
    // and status succeeds, before is what EndTransition gets.
    const NTSTATUS status = CallDriver("EvtDeviceD0Exit", callbacks.EvtDeviceD0Exit, device, target);
    return EndTransition(target, NT_SUCCESS(before) ? status : before);
}

NTSTATUS Node::EndTransition(WDF_POWER_DEVICE_STATE state, NTSTATUS status)
{
    power.changing = false;
    // A failed transition in either direction ends the same way, in D3Final with the node marked
    // gone, and it is not counted in powerDowns.
    if (!NT_SUCCESS(status)) {
        power.state = WdfPowerDeviceD3Final;
        m_gone = true;
        return status;
    }
    power.state = state;
    power.powerDowns += state != WdfPowerDeviceD0 ? 1 : 0;
    return STATUS_SUCCESS;
}

void Node::Serve(Transfer& transfer)
{
    // Requests are served one at a time in the order of arrival. A caller that finds the node gone
    // leaves from any place in the line, which is why it is erased by value and not popped from
    // the front.
    m_waiting.push_back(&transfer);
    Wait("its request's turn in a queue",
         [&] { return IsGone() || (m_waiting.front() == &transfer && !m_requestInFlight && power.IsInD0()); });
    std::erase(m_waiting, &transfer);
    if (IsGone()) {
        transfer.Complete(STATUS_CANCELLED);
        return;
    }
    m_requestInFlight = true;
    transfer.HandToDriver(this, [&](WDFREQUEST request) { Present(transfer, request); });
    m_requestInFlight = false;
}

void Node::Present(Transfer& transfer, WDFREQUEST request) const
{
    const auto call = [&](const char* name, auto* callback, auto... arguments) {
        if (callback == nullptr) {
            transfer.Complete(STATUS_INVALID_DEVICE_REQUEST);
        } else {
            CallDriver(name, callback, setup.queue, request, arguments...);
        }
    };
    // The length is tested before the callback. A read of 0 bytes on a queue that does not allow
    // them succeeds even if the driver has no EvtIoRead, while a read of 8 bytes then fails with
    // STATUS_INVALID_DEVICE_REQUEST.
    const auto move = [&](const char* name, auto* callback, size_t bytes) {
        if (bytes == 0 && !setup.queueConfig.AllowZeroLengthRequests) {
            transfer.Complete(STATUS_SUCCESS);
        } else {
            call(name, callback, bytes);
        }
    };
    const WDF_IO_QUEUE_CONFIG& config = setup.queueConfig;
    const Request& sent = transfer.Sent();
    switch (sent.kind) {
    case Request::Kind::DeviceControl:
        // The output length goes before the input length, as the callback's signature has it. Both
        // are plain sizes, so a swap would compile.
        return call("EvtIoDeviceControl", config.EvtIoDeviceControl, sent.output.bytes, sent.input.bytes, sent.code);
    case Request::Kind::InternalDeviceControl:
        return call("EvtIoInternalDeviceControl", config.EvtIoInternalDeviceControl, sent.output.bytes,
                    sent.input.bytes, sent.code);
    case Request::Kind::Read:
        return move("EvtIoRead", config.EvtIoRead, sent.output.bytes);
    case Request::Kind::Write:
        return move("EvtIoWrite", config.EvtIoWrite, sent.input.bytes);
    }
}

} // namespace host::internal
