// The framework's calls that create and describe devices, and those that reach the drivers below.
#include "host/internal/nodes.h"

namespace host::internal {
namespace {

// Stands between the handle that the driver gets and the AcpiDriver below. WdfDeviceCreate makes
// one as a child object of the controller's device.
struct IoTarget : Object {
    static constexpr ObjectKind kKind = ObjectKind::IoTarget;

    explicit IoTarget(AcpiDriver& below) : acpi(below) {}

    AcpiDriver& acpi;
};

DeviceSetup& EnterInit(WDFDEVICE_INIT* init, const char* call)
{
    return EnterPassive<DeviceInit>(init, call).setup;
}

// For the calls that apply only to a child: the init that describes the controller itself has
// isChild false and ends in Fail.
DeviceInit& EnterChildInit(WDFDEVICE_INIT* init, const char* call)
{
    auto& object = EnterPassive<DeviceInit>(init, call);
    if (!object.isChild) {
        Fail(Format("%s is given the init of a device that is no child", call));
    }
    return object;
}

// CallFails is asked before the field is touched, so a failed call leaves the former text. A
// repeated call replaces it.
NTSTATUS Assign(const char* call, std::string& field, const UNICODE_STRING* text)
{
    if (CallFails(call)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    field = Narrow(*text);
    return STATUS_SUCCESS;
}

// Keeps call order and duplicates. As in Assign, a failure leaves the list as it was.
template <class T>
NTSTATUS Append(const char* call, std::vector<T>& list, T item)
{
    if (CallFails(call)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    list.push_back(std::move(item));
    return STATUS_SUCCESS;
}

// The span covers the caller's own buffer, so what is written through it lands there without a
// copy. No descriptor gives an empty span.
std::span<uint8_t> BytesOf(const WDF_MEMORY_DESCRIPTOR* memory)
{
    return memory != nullptr ? std::span(static_cast<uint8_t*>(memory->Buffer), memory->Length) : std::span<uint8_t>();
}

} // namespace

// WdfDeviceCreate gives its devices a node; a device without one belongs to the parent's driver
// and is refused. Callers bound to PASSIVE_LEVEL call RequirePassive themselves.
Node& EnterNode(WDFDEVICE device, const char* call)
{
    Node* const node = Enter<Device>(device, call).node;
    if (node == nullptr) {
        Fail(Format("%s is given a device of the parent's driver", call));
    }
    return *node;
}

ControllerNode& EnterController(WDFDEVICE device, const char* call)
{
    const auto& object = Enter<Device>(device, call);
    if (object.role != Device::Role::Controller) {
        Fail(Format("%s is given a device that is not the controller", call));
    }
    return object.controller;
}

} // namespace host::internal

using namespace host::internal;

void WdfDeviceInitSetDeviceType(WDFDEVICE_INIT* init, uint32_t deviceType)
{
    EnterInit(init, __func__).description.deviceType = deviceType;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(WDFDEVICE_INIT* init, const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks)
{
    EnterInit(init, __func__).callbacks = *callbacks;
}

// Buffered is the only type there is.
void WdfDeviceInitSetIoTypeEx(WDFDEVICE_INIT* init, const WDF_IO_TYPE_CONFIG* /*config*/)
{
    EnterInit(init, __func__);
}

NTSTATUS WdfDeviceInitAssignName(WDFDEVICE_INIT* init, const UNICODE_STRING* name)
{
    return Assign(__func__, EnterInit(init, __func__).description.name, name);
}

void WdfDeviceInitSetFileObjectConfig(WDFDEVICE_INIT* init, const WDF_FILEOBJECT_CONFIG* config,
                                      const WDF_OBJECT_ATTRIBUTES* attributes)
{
    DeviceSetup& setup = EnterInit(init, __func__);
    setup.files = *config;
    // Without attributes, defaults replace whatever an earlier call had set.
    setup.fileAttributes = attributes != nullptr ? *attributes : WDF_OBJECT_ATTRIBUTES{};
}

DEVICE_OBJECT* WdfFdoInitWdmGetPhysicalDevice(WDFDEVICE_INIT* init)
{
    // The DEVICE_OBJECT pointer is a device handle under another type, and
    // WdfWdmDeviceGetWdfDeviceHandle looks it up as such.
    return reinterpret_cast<DEVICE_OBJECT*>(Enter<DeviceInit>(init, __func__).controller.physicalDevice);
}

WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(DEVICE_OBJECT* deviceObject)
{
    return Enter<Device>(deviceObject, __func__).As<WDFDEVICE>();
}

// Turns an init into a device. On failure the init is untouched and still the caller's to free; on
// success its setup has moved into the node, the init is deleted and the caller's pointer is null.
NTSTATUS WdfDeviceCreate(WDFDEVICE_INIT** init, const WDF_OBJECT_ATTRIBUTES* attributes, WDFDEVICE* device)
{
    auto& source = EnterPassive<DeviceInit>(*init, __func__);
    *device = nullptr;
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ControllerNode& controller = source.controller;
    // A child gets a new node from the controller, while the controller's device uses the
    // ControllerNode that already exists. The controller's object hangs below the driver, a
    // child's below the device that WdfPdoInitAllocate was given.
    Node& node = source.isChild ? static_cast<Node&>(controller.NewChild()) : controller;
    auto& object = Objects().Create<Device>(source.isChild ? source.parent : Objects().driver, attributes, controller,
                                            source.isChild ? Device::Role::UnreportedChild : Device::Role::Controller);
    object.node = &node;
    node.device = object.As<WDFDEVICE>();
    node.setup = std::move(source.setup);
    if (!source.isChild) {
        // Must follow the move above, which overwrites the whole setup, ioTarget included.
        node.setup.ioTarget = Objects().Create<IoTarget>(&object, nullptr, controller.acpi).As<WDFIOTARGET>();
    }
    // Deleted last, because source is read up to here.
    Objects().Delete(source);
    *init = nullptr;
    *device = node.device;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* guid, const UNICODE_STRING* /*reference*/)
{
    RequirePassive(__func__);
    return Append(__func__, EnterNode(device, __func__).setup.description.interfaces, *guid);
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE device, const WDF_DEVICE_PNP_CAPABILITIES* capabilities)
{
    EnterNode(device, __func__).setup.description.pnpCapabilities = *capabilities;
}

void WdfDeviceSetPowerCapabilities(WDFDEVICE device, const WDF_DEVICE_POWER_CAPABILITIES* capabilities)
{
    EnterNode(device, __func__).setup.description.powerCapabilities = *capabilities;
}

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE device, const WDF_QUERY_INTERFACE_CONFIG* config)
{
    RequirePassive(__func__);
    const INTERFACE& header = *config->Interface;
    const auto* const record = reinterpret_cast<const uint8_t*>(&header);
    // Size counts the whole record, header included, and that many bytes are copied from its
    // start. With Size 48, a query to the child must later ask for exactly 48 bytes and the same
    // version.
    return Append(__func__, EnterNode(device, __func__).setup.queryInterfaces,
                  {*config->InterfaceType, header.Version, {record, record + header.Size}});
}

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE device)
{
    return Enter<Device>(device, __func__).controller.SystemPowerAction();
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device)
{
    return EnterNode(device, __func__).setup.queue;
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device)
{
    return EnterNode(device, __func__).setup.ioTarget;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE device, const GUID* type, INTERFACE* interface, uint16_t size,
                                 uint16_t version, void* interfaceSpecificData)
{
    const auto& object = EnterPassive<Device>(device, __func__);
    // The parent's bus device may ask as well as the controller; both end at the same
    // ParentDriver.
    if (object.role != Device::Role::Controller && object.role != Device::Role::Bus) {
        host::Fail("WdfFdoQueryForInterface is given a physical device");
    }
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return object.controller.parent.QueryInterface(*type, interface, size, version, interfaceSpecificData);
}

NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET target, WDFREQUEST /*request*/, uint32_t code,
                                                   const WDF_MEMORY_DESCRIPTOR* input,
                                                   const WDF_MEMORY_DESCRIPTOR* output, const void* /*options*/,
                                                   uintptr_t* bytesReturned)
{
    host::AcpiDriver& acpi = EnterPassive<IoTarget>(target, __func__).acpi;
    size_t bytes = 0;
    // When CallFails says so, the AcpiDriver is not called and the count stays 0, which is still
    // written if the caller gave a place for it.
    const NTSTATUS status = CallFails(__func__) ? STATUS_INSUFFICIENT_RESOURCES
                                                : acpi.InternalControl(code, BytesOf(input), BytesOf(output), bytes);
    if (bytesReturned != nullptr) {
        *bytesReturned = bytes;
    }
    return status;
}

WDFDEVICE_INIT* WdfPdoInitAllocate(WDFDEVICE parent)
{
    RequirePassive(__func__);
    ControllerNode& controller = EnterController(parent, __func__);
    if (CallFails(__func__)) {
        return nullptr;
    }
    // The init is created below the controller's device, which WdfDeviceCreate later takes as the
    // parent of the child's object. The last argument marks it as a child's.
    return Objects().Create<DeviceInit>(Objects().Find(parent), nullptr, controller, true).As<WDFDEVICE_INIT*>();
}

void WdfDeviceInitFree(WDFDEVICE_INIT* init)
{
    Objects().Delete(EnterChildInit(init, __func__));
}

NTSTATUS WdfPdoInitAddHardwareID(WDFDEVICE_INIT* init, const UNICODE_STRING* id)
{
    return Append(__func__, EnterChildInit(init, __func__).setup.description.hardwareIds, Narrow(*id));
}

NTSTATUS WdfPdoInitAssignDeviceID(WDFDEVICE_INIT* init, const UNICODE_STRING* id)
{
    return Assign(__func__, EnterChildInit(init, __func__).setup.description.deviceId, id);
}

NTSTATUS WdfPdoInitAddCompatibleID(WDFDEVICE_INIT* init, const UNICODE_STRING* id)
{
    return Append(__func__, EnterChildInit(init, __func__).setup.description.compatibleIds, Narrow(*id));
}

NTSTATUS WdfPdoInitAssignInstanceID(WDFDEVICE_INIT* init, const UNICODE_STRING* id)
{
    return Assign(__func__, EnterChildInit(init, __func__).setup.description.instanceId, id);
}

// There is room for one text: a second call, even with another locale, replaces the first. If the
// text cannot be assigned, location and locale keep their values too.
NTSTATUS WdfPdoInitAddDeviceText(WDFDEVICE_INIT* init, const UNICODE_STRING* description,
                                 const UNICODE_STRING* location, uint32_t locale)
{
    host::DeviceDescription& child = EnterChildInit(init, __func__).setup.description;
    const NTSTATUS status = Assign(__func__, child.text, description);
    if (NT_SUCCESS(status)) {
        child.location = location != nullptr ? Narrow(*location) : "";
        child.textLocale = locale;
    }
    return status;
}

void WdfPdoInitSetDefaultLocale(WDFDEVICE_INIT* init, uint32_t locale)
{
    EnterChildInit(init, __func__).setup.description.defaultLocale = locale;
}

void WdfPdoInitAllowForwardingRequestToParent(WDFDEVICE_INIT* init)
{
    EnterChildInit(init, __func__).setup.forwardsToParent = true;
}

NTSTATUS WdfFdoAddStaticChild(WDFDEVICE parent, WDFDEVICE child)
{
    EnterController(parent, __func__);
    auto& object = Enter<Device>(child, __func__);
    if (object.role != Device::Role::UnreportedChild) {
        host::Fail("WdfFdoAddStaticChild is given a device that is no new child");
    }
    if (CallFails(__func__)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new role makes a second add of the same device end in Fail. After a failed call the role
    // is unchanged, so the driver can try again.
    object.role = Device::Role::Child;
    // The cast holds because WdfDeviceCreate gives the UnreportedChild role only to devices whose
    // node came from NewChild.
    static_cast<ChildNode*>(object.node)->Report();
    return STATUS_SUCCESS;
}

WDFDEVICE WdfPdoGetParent(WDFDEVICE child)
{
    const auto& object = Enter<Device>(child, __func__);
    if (object.role == Device::Role::Controller || object.role == Device::Role::Bus) {
        host::Fail("WdfPdoGetParent is given a device that is no child");
    }
    // A physical device's parent is the bus device, or null where HasParentDevice is false. For a
    // child it is the object below which it was created.
    if (object.role == Device::Role::Physical) {
        return object.controller.parent.HasParentDevice() ? object.controller.busDevice : nullptr;
    }
    return object.parent->As<WDFDEVICE>();
}
