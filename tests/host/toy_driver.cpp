// The toy driver's callbacks.
#include "toy_driver.h"

namespace host {
namespace {

// The driver's callbacks are plain functions that capture nothing, so they find their toy here.
// The constructor sets it, which means that one toy at a time can be in use.
Toy* gToy = nullptr;

// Goes from the child's queue to its device, on to the parent and to the parent's default queue.
// With send and forget the child does not get the request back, so the parent's handler has to
// complete it.
void Forward(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, uint32_t)
{
    const WDF_REQUEST_FORWARD_OPTIONS options{WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET};
    WDFQUEUE parentQueue = WdfDeviceGetDefaultQueue(WdfPdoGetParent(WdfIoQueueGetDevice(queue)));
    EXPECT_EQ(WdfRequestForwardToParentDeviceIoQueue(request, parentQueue, &options), STATUS_SUCCESS);
}

} // namespace

Toy::Toy(SystemOptions options) : system(std::move(options))
{
    // Must come before the controller adds the device, because AddDevice already stores its handle
    // through this pointer.
    gToy = this;
    controller.Load([](DRIVER_OBJECT* driver, UNICODE_STRING* path) {
        const WDF_DRIVER_CONFIG config{AddDevice};
        return WdfDriverCreate(driver, path, nullptr, &config, nullptr);
    });
    EXPECT_EQ(controller.Add(), STATUS_SUCCESS);
}

// Every callback ends up here: it is written to the diary first, and then its hook runs, if the
// test has set one. The hook's status becomes the callback's result, which is how a test makes a
// callback fail. Callbacks that return nothing drop it.
NTSTATUS Toy::Note(WDFOBJECT device, std::string name, WDF_POWER_DEVICE_STATE state)
{
    // Indexed by the power state's value. The default argument is 0 and adds nothing.
    constexpr const char* kStates[] = {"", "(D0)", "(D1)", "(D2)", "(D3)", "(final)", "(hibernation)"};
    name.insert(0, device == gToy->device ? "" : "child-");
    gToy->m_diary += (gToy->m_diary.empty() ? "" : " ") + name + kStates[state];
    // The key has the child's prefix but not the state, so a hook for "up" runs for the parent
    // whatever state it comes from, and the child needs "child-up".
    const auto hook = gToy->hooks.find(name);
    return hook != gToy->hooks.end() ? hook->second() : STATUS_SUCCESS;
}

// Serves the parent and the child alike and differs only in the handler for requests. The
// callbacks have to be set on init before WdfDeviceCreate, which takes init over.
WDFDEVICE Toy::CreateDevice(WDFDEVICE_INIT* init, EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* onControl)
{
    const WDF_PNPPOWER_EVENT_CALLBACKS callbacks{
        .EvtDeviceD0Entry = [](WDFDEVICE self, WDF_POWER_DEVICE_STATE state) { return Note(self, "up", state); },
        .EvtDeviceD0Exit = [](WDFDEVICE self, WDF_POWER_DEVICE_STATE state) { return Note(self, "down", state); },
        .EvtDevicePrepareHardware = [](WDFDEVICE self, WDFCMRESLIST, WDFCMRESLIST) { return Note(self, "prepare"); },
        .EvtDeviceReleaseHardware = [](WDFDEVICE self, WDFCMRESLIST) { return Note(self, "release"); },
        .EvtDeviceSurpriseRemoval = [](WDFDEVICE self) { Note(self, "surprise"); },
        .EvtDeviceQueryRemove = [](WDFDEVICE self) { return Note(self, "query"); },
    };
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    const WDF_OBJECT_ATTRIBUTES attributes{[](WDFOBJECT self) { Note(self, "cleanup"); }};
    WDFDEVICE created = nullptr;
    WdfDeviceCreate(&init, &attributes, &created);
    const WDF_IO_QUEUE_CONFIG queue{.DefaultQueue = true, .EvtIoDeviceControl = onControl};
    WdfIoQueueCreate(created, &queue, nullptr, nullptr);
    return created;
}

NTSTATUS Toy::AddDevice(WDFDRIVER, WDFDEVICE_INIT* init)
{
    const WDF_FILEOBJECT_CONFIG files{.EvtFileClose = [](WDFFILEOBJECT) { Note(gToy->device, "close"); }};
    WdfDeviceInitSetFileObjectConfig(init, &files, nullptr);
    // Notes the request before passing it to the test's handler, which must see to its completion.
    gToy->device = CreateDevice(init, [](WDFQUEUE, WDFREQUEST request, size_t, size_t, uint32_t) {
        Note(gToy->device, "request");
        gToy->onRequest(request);
    });
    WdfDeviceCreateDeviceInterface(gToy->device, &kToyInterface, nullptr);
    const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle{.IdleCaps = IdleCanWakeFromS0, .IdleTimeout = 10};
    return WdfDeviceAssignS0IdleSettings(gToy->device, &idle);
}

void Toy::AddChild()
{
    WDFDEVICE_INIT* const init = WdfPdoInitAllocate(device);
    // Without this permission, Forward could not pass the child's requests on.
    WdfPdoInitAllowForwardingRequestToParent(init);
    WdfFdoAddStaticChild(device, CreateDevice(init, Forward));
}

Child& Toy::StartWithChild()
{
    // Adds the child from within the parent's own power-up, so it exists by the time the start has
    // finished.
    hooks["up"] = [this] {
        AddChild();
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(controller.Start(), STATUS_SUCCESS);
    // Left in place, the hook would add another child each time the device wakes from idle.
    hooks.erase("up");
    // Lets the child's own start run to its end, so that its callbacks are in the diary before
    // that is emptied.
    Settle();
    Diary();
    return *controller.Children().at(0);
}

} // namespace host
