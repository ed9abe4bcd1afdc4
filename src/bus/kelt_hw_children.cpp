// Creating the child devices, and choosing the identifiers by which class drivers find them.
#include <algorithm>

#include "kelt_hw.h"
#include "oruidentifiers.h"

namespace {

constexpr uint8_t kSdcaClass = 1;
constexpr uint32_t kInboxHwIdRevision = 0x10000;
constexpr uint32_t kLegacySdcaVersion = 0x10;
constexpr uint32_t kAggregatorInstance = 1;
constexpr uint32_t kLocaleEnglishUs = 0x409;
constexpr uint32_t kHexadecimal = 16;

constexpr uint64_t kDeviceIdMask = (uint64_t{1} << 8 * kDeviceIdBytes) - 1;

// The SDCA interface revision that the firmware gives for a peripheral.
constexpr Field kSdcaMajor{15, 12};
constexpr Field kSdcaMinor{11, 8};
constexpr Field kSdcaRevision{7, 0};

enum class IdMode { Inbox, Legacy, Plain };

IdMode IdModeOf(const KELT_DEVICE_CONTEXT& controller)
{
    if (controller.PdoHwIdRevision == kInboxHwIdRevision) {
        return IdMode::Inbox;
    }
    const bool listed = std::ranges::any_of(kLegacyIdSubsystems, [&](PciSubsystem subsystem) {
        return subsystem.SubVendorId == controller.SubVendorId && subsystem.SubSystemId == controller.SubSystemId;
    });
    return controller.PdoHwIdRevision == kNoPdoHwIdRevision && listed ? IdMode::Legacy : IdMode::Plain;
}

void LogIdMode(uint32_t link, IdMode mode)
{
    if (mode == IdMode::Inbox) {
        KELT_INFO("[SW%d]Creating Inbox Compatible ID", link);
    } else {
        KELT_INFO("[SW%d]Creating Non-Inbox Compatible ID", link);
    }
}

// 0 when the firmware does not list the peripheral.
uint32_t SdcaRevisionOf(const KELT_LINK_INFO& link, uint64_t deviceId)
{
    for (const KELT_ACPI_CHILD_RECORD& record : std::span(link.AcpiChildRecord, link.AcpiChildCount)) {
        if ((record.Adr & kDeviceIdMask) == deviceId) {
            const uint32_t revision = record.SdcaInterfaceRevision;
            KELT_INFO("Device:0x%llx,KeltClassVersion:%d.%dr%d", record.Adr, kSdcaMajor.Get(revision),
                      kSdcaMinor.Get(revision), kSdcaRevision.Get(revision));
            return revision;
        }
    }
    return 0;
}

// A child device in the making. Whatever there is of it is undone unless it gets published.
class CChildBuilder {
public:
    explicit CChildBuilder(WDFDEVICE parent) : m_Parent(parent), m_Init(WdfPdoInitAllocate(parent)) {}

    ~CChildBuilder()
    {
        if (m_Init != nullptr) {
            WdfDeviceInitFree(m_Init);
        }
        if (m_Device != nullptr) {
            WdfObjectDelete(m_Device);
        }
    }

    CChildBuilder(const CChildBuilder&) = delete;
    CChildBuilder& operator=(const CChildBuilder&) = delete;

    WDFDEVICE_INIT* Init() const { return m_Init; }
    WDFDEVICE Device() const { return m_Device; }

    // One identifier is at hand at a time: the calls below use the one that was formatted last.
    const UNICODE_STRING* Id() const { return &m_Id; }

    template <typename... Args>
    NTSTATUS FormatId(const char16_t* format, Args... arguments)
    {
        return RtlUnicodeStringPrintf(&m_Id, format, arguments...);
    }

    NTSTATUS AddHardwareId()
    {
        return Kelt_LogResult("WdfPdoInitAddHardwareID", WdfPdoInitAddHardwareID(m_Init, &m_Id));
    }

    NTSTATUS AddCompatibleId()
    {
        return Kelt_LogResult("WdfPdoInitAddCompatibleID", WdfPdoInitAddCompatibleID(m_Init, &m_Id));
    }

    NTSTATUS AssignDeviceId()
    {
        NTSTATUS status = STATUS_SUCCESS;
        KELT_TRY(status, "WdfPdoInitAssignDeviceID", WdfPdoInitAssignDeviceID(m_Init, &m_Id));
        KELT_INFO("DeviceID = %wZ", Id());
        return status;
    }

    NTSTATUS FormatIdAsNumber(uint64_t number)
    {
        return Kelt_LogResult("RtlIntegerToUnicodeString", RtlInt64ToUnicodeString(number, kHexadecimal, &m_Id));
    }

    NTSTATUS AssignInstanceId()
    {
        NTSTATUS status = STATUS_SUCCESS;
        KELT_TRY(status, "WdfPdoInitAssignInstanceID", WdfPdoInitAssignInstanceID(m_Init, &m_Id));
        KELT_INFO("InstanceID = %wZ", Id());
        return status;
    }

    NTSTATUS AddText(const char16_t* descriptionText)
    {
        UNICODE_STRING description;
        UNICODE_STRING location;
        RtlInitUnicodeString(&description, descriptionText);
        RtlInitUnicodeString(&location, u"Qor Soundwire Controller");

        NTSTATUS status = STATUS_SUCCESS;
        KELT_TRY(status, "WdfPdoInitAddDeviceText",
                 WdfPdoInitAddDeviceText(m_Init, &description, &location, kLocaleEnglishUs));
        WdfPdoInitSetDefaultLocale(m_Init, kLocaleEnglishUs);
        return status;
    }

    NTSTATUS CreateDevice(const WDF_PNPPOWER_EVENT_CALLBACKS& callbacks, const WDF_OBJECT_ATTRIBUTES& attributes)
    {
        WdfDeviceInitSetPnpPowerEventCallbacks(m_Init, &callbacks);
        WdfPdoInitAllowForwardingRequestToParent(m_Init);
        return Kelt_LogResult("WdfDeviceCreate", WdfDeviceCreate(&m_Init, &attributes, &m_Device));
    }

    // Gives the device its power capabilities and its queue, and hands it to the parent.
    NTSTATUS Publish(EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* forward, WDFQUEUE* queue)
    {
        const WDF_DEVICE_POWER_CAPABILITIES powerCapabilities;
        WdfDeviceSetPowerCapabilities(m_Device, &powerCapabilities);

        const WDF_IO_QUEUE_CONFIG config{
            .DefaultQueue = true,
            .EvtIoDeviceControl = forward,
            .EvtIoInternalDeviceControl = Kelt_EvtIoInternalDeviceControl,
        };
        NTSTATUS status = STATUS_SUCCESS;
        KELT_TRY(status, "WdfIoQueueCreate", WdfIoQueueCreate(m_Device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue));
        KELT_TRY(status, "WdfFdoAddStaticChild", WdfFdoAddStaticChild(m_Parent, m_Device));
        m_Device = nullptr;
        return status;
    }

private:
    static constexpr size_t kIdCharacters = 200;

    WDFDEVICE m_Parent;
    WDFDEVICE_INIT* m_Init;
    WDFDEVICE m_Device = nullptr;
    char16_t m_IdText[kIdCharacters] = {};
    UNICODE_STRING m_Id{.Length = 0, .MaximumLength = sizeof(m_IdText), .Buffer = m_IdText};
};

// What a peripheral's identifiers are made of.
struct PeripheralIdentity {
    PeripheralIdentity(const KELT_DEVICE_CONTEXT& controller, uint32_t link, uint64_t deviceId)
        : Link(link),
          Version(kIdVersion.Get(deviceId)),
          Unique(kIdUnique.Get(deviceId)),
          Manufacturer(kIdManufacturer.Get(deviceId)),
          Part(kIdPart.Get(deviceId)),
          SubSystem(controller.SubSystemId),
          SubVendor(controller.SubVendorId),
          SdcaRevision(SdcaRevisionOf(controller.LinkInfo[link], deviceId))
    {
    }

    uint32_t Link;
    uint32_t Version;
    uint32_t Unique;
    uint32_t Manufacturer;
    uint32_t Part;
    uint32_t SubSystem;
    uint32_t SubVendor;
    uint32_t SdcaRevision;
};

template <typename... Args>
NTSTATUS AddHardwareId(CChildBuilder& child, uint32_t link, const char16_t* format, Args... arguments)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, child.FormatId(format, arguments...));
    KELT_CHECK(status, child.AddHardwareId());
    KELT_INFO("[SW%d]HardwareID = %wZ", link, child.Id());
    return status;
}

// The hardware identifier that tells this peripheral from every other. Its format begins with the prefix's fields.
template <typename... Prefix>
NTSTATUS AddFullHardwareId(CChildBuilder& child, const PeripheralIdentity& id, const char16_t* format, Prefix... prefix)
{
    return AddHardwareId(child, id.Link, format, prefix..., id.Manufacturer, id.Part, id.Version, id.Link, id.Unique,
                         id.SubSystem, id.SubVendor);
}

NTSTATUS AddCompatibleId(CChildBuilder& child, uint32_t link, const char16_t* text)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, child.FormatId(text));
    KELT_CHECK(status, child.AddCompatibleId());
    KELT_INFO("[SW%d]CompatibleID = %wZ", link, child.Id());
    return status;
}

NTSTATUS AddInboxIds(CChildBuilder& child, const PeripheralIdentity& id)
{
    // No class driver knows a version below 1.0.
    uint32_t major = kSdcaMajor.Get(id.SdcaRevision);
    uint32_t minor = kSdcaMinor.Get(id.SdcaRevision);
    if (10 * major + minor < 10) {
        major = 1;
        minor = 0;
    }

    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, AddHardwareId(child, id.Link, u"SOUNDWIRE\\SDCA_PERIPHERAL_%01X%01X&MAN_%04X&PART_%04X&VER_%02X",
                                     major, minor, id.Manufacturer, id.Part, id.Version));
    KELT_CHECK(status, AddFullHardwareId(child, id,
                                         u"SOUNDWIRE\\SDCA_PERIPHERAL_%01X%01X&MAN_%04X&PART_%04X&VER_%02X"
                                         u"&CID_%02X&LID_00&UID_%02X&SUBSYS_%04X%04X",
                                         major, minor));
    KELT_CHECK(status, child.AssignDeviceId());
    return AddCompatibleId(child, id.Link, u"SOUNDWIRE\\SDCA_PERIPHERAL");
}

NTSTATUS AddPlainIds(CChildBuilder& child, const PeripheralIdentity& id)
{
    constexpr const char16_t* kFormat =
        u"SOUNDWIRE\\SDCA&MAN_%04X&PART_%04X&VER_%02X&CID_%02X&LID_00&UID_%02X&SUBSYS_%04X%04X";

    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, AddFullHardwareId(child, id, kFormat));
    KELT_CHECK(status, child.AssignDeviceId());
    return AddCompatibleId(child, id.Link, u"SOUNDWIRE\\SDCA");
}

NTSTATUS AddLegacyIds(CChildBuilder& child, const PeripheralIdentity& id)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, child.FormatId(u"SOUNDWIRE\\SDCA_%02X&PART_%04X", kLegacySdcaVersion, id.Part));
    KELT_CHECK(status, child.AddHardwareId());
    KELT_INFO("[SW%d][Legacy]HardwareID = %wZ", id.Link, child.Id());

    KELT_CHECK(status, child.FormatId(u"SOUNDWIRE\\SDCA_%02X", kLegacySdcaVersion));
    KELT_CHECK(status, child.AddCompatibleId());
    KELT_INFO("[Legacy]CompatibleID = %wZ", child.Id());
    return status;
}

NTSTATUS AddClasslessIds(CChildBuilder& child, const PeripheralIdentity& id)
{
    constexpr const char16_t* kFormat =
        u"SOUNDWIRE\\MAN_%04X&PART_%04X&VER_%02X&CID_%02X&LID_00&UID_%02X&SUBSYS_%04X%04X";

    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status, AddFullHardwareId(child, id, kFormat));
    return AddCompatibleId(child, id.Link, u"SOUNDWIRE");
}

NTSTATUS AddPeripheralIds(CChildBuilder& child, const PeripheralIdentity& id, uint8_t deviceClass, IdMode mode)
{
    if (deviceClass != kSdcaClass) {
        return AddClasslessIds(child, id);
    }
    if (mode == IdMode::Legacy) {
        return AddLegacyIds(child, id);
    }
    LogIdMode(id.Link, mode);
    return mode == IdMode::Inbox ? AddInboxIds(child, id) : AddPlainIds(child, id);
}

NTSTATUS AddAggregatorIds(CChildBuilder& child, IdMode mode)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_CHECK(status,
               child.FormatId(mode == IdMode::Inbox ? u"SOUNDWIRE\\SDCA_AGGREGATOR" : u"SOUNDWIRE\\AGGREGATOR"));
    KELT_CHECK(status, child.AddHardwareId());
    KELT_INFO("HardwareID = %wZ", child.Id());
    KELT_CHECK(status, child.AssignDeviceId());
    KELT_CHECK(status, child.AddCompatibleId());
    KELT_INFO("CompatibleID = %wZ", child.Id());

    KELT_CHECK(status, child.FormatId(u"%02d", kAggregatorInstance));
    return child.AssignInstanceId();
}

constexpr WDF_PNPPOWER_EVENT_CALLBACKS kPeripheralCallbacks{
    .EvtDeviceD0Entry = Kelt_EvtChildDeviceD0Entry,
    .EvtDeviceD0Exit = Kelt_EvtChildDeviceD0Exit,
    .EvtDeviceSurpriseRemoval = Kelt_EvtChildDeviceSurpriseRemoval,
    .EvtDeviceQueryRemove = Kelt_EvtChildDeviceQueryRemove,
};
constexpr WDF_OBJECT_ATTRIBUTES kPeripheralAttributes{
    .EvtCleanupCallback = Kelt_EvtChildDeviceCleanup,
    .ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(KELT_CHILD_DEVICE_CONTEXT),
};

constexpr WDF_PNPPOWER_EVENT_CALLBACKS kAggregatorCallbacks{.EvtDeviceQueryRemove = Kelt_EvtChildDeviceQueryRemove};
constexpr WDF_OBJECT_ATTRIBUTES kAggregatorAttributes{
    .ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(KELT_AGGREGATOR_DEVICE_CONTEXT),
};
constexpr WDF_DEVICE_PNP_CAPABILITIES kAggregatorCapabilities{
    .EjectSupported = WdfTrue,
    .Removable = WdfFalse,
    .SurpriseRemovalOK = WdfTrue,
    .NoDisplayInUI = WdfFalse,
};

// The interface lives as long as its device, so its holders need not be counted.
void IgnoreInterfaceReference(void* /*context*/) {}

} // namespace

NTSTATUS CKeltHw::Kelt_CreatePeripheralPdo(uint64_t deviceId, uint8_t deviceNumber, uint8_t deviceClass)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CChildBuilder child(m_pKeltDevCtx->WdfDevice);
    KELT_REQUIRE(status, child.Init(), "pSdwDeviceInit", STATUS_INSUFFICIENT_RESOURCES);
    KELT_INFO("[SW%d]Creating PDO for 0x%llx : %d", m_LinkId, deviceId, deviceNumber);

    const PeripheralIdentity identity(*m_pKeltDevCtx, m_LinkId, deviceId);
    WdfDeviceInitSetDeviceType(child.Init(), FILE_DEVICE_BUS_EXTENDER);
    KELT_CHECK(status, AddPeripheralIds(child, identity, deviceClass, IdModeOf(*m_pKeltDevCtx)));
    KELT_CHECK(status, child.FormatIdAsNumber(deviceId));
    KELT_CHECK(status, child.AssignInstanceId());
    KELT_CHECK(status, child.AddText(u"SDCA Peripheral Device"));
    KELT_CHECK(status, child.CreateDevice(kPeripheralCallbacks, kPeripheralAttributes));

    void* const memory = Kelt_GetChildDeviceContext(child.Device());
    KELT_REQUIRE(status, memory, "pKeltChDevCtx", STATUS_UNSUCCESSFUL);
    auto* const context = ::new (memory) KELT_CHILD_DEVICE_CONTEXT{
        .ChildType = ChildType_Peripheral,
        .Device = child.Device(),
        .ParentDevice = m_pKeltDevCtx->WdfDevice,
        .pKeltDevCtx = m_pKeltDevCtx,
        .DeviceId = deviceId,
        .DeviceNumber = deviceNumber,
        .LinkId = m_LinkId,
    };

    const WDF_DEVICE_PNP_CAPABILITIES capabilities{.Address = static_cast<uint32_t>(deviceId)};
    KELT_INFO("PnPCaps.Address = 0x%x", capabilities.Address);
    WdfDeviceSetPnpCapabilities(child.Device(), &capabilities);

    // A class driver can do without the interface.
    Kelt_AddExtendedAddressInterface(child.Device());

    KELT_CHECK(status, child.Publish(Kelt_EvtChildIoDeviceControl, &context->DefaultQueue));
    LinkInfo().pKeltChDevCtx[deviceNumber] = context;
    ++LinkInfo().ChildDeviceCount;
    return status;
}

NTSTATUS CKeltHw::Kelt_CreateAggregatorPdo()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const IdMode mode = IdModeOf(*m_pKeltDevCtx);
    LogIdMode(m_LinkId, mode);

    CChildBuilder child(m_pKeltDevCtx->WdfDevice);
    KELT_REQUIRE(status, child.Init(), "pSdwDeviceInit", STATUS_INSUFFICIENT_RESOURCES);
    KELT_INFO("[SW0]Creating PDO for Aggregator Device");

    KELT_CHECK(status, AddAggregatorIds(child, mode));
    KELT_CHECK(status, child.AddText(u"SDCA Aggregator Device"));
    KELT_CHECK(status, child.CreateDevice(kAggregatorCallbacks, kAggregatorAttributes));

    void* const memory = Kelt_GetAggregatorDeviceContext(child.Device());
    KELT_REQUIRE(status, memory, "pKeltChDevCtx", STATUS_UNSUCCESSFUL);
    auto* const context = ::new (memory) KELT_AGGREGATOR_DEVICE_CONTEXT{
        .ChildType = ChildType_Aggregator,
        .Device = child.Device(),
        .LinkId = m_LinkId,
        .ParentDevice = m_pKeltDevCtx->WdfDevice,
        .pKeltDevCtx = m_pKeltDevCtx,
    };

    WdfDeviceSetPnpCapabilities(child.Device(), &kAggregatorCapabilities);
    KELT_CHECK(status, child.Publish(Kelt_EvtAggChildIoDeviceControl, &context->DefaultQueue));
    m_pKeltDevCtx->pKeltAggDevCtx = context;
    return status;
}

NTSTATUS CKeltHw::Kelt_AddExtendedAddressInterface(WDFDEVICE child)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_CHILD_DEVICE_CONTEXT* const context = Kelt_GetChildDeviceContext(child);
    if (context == nullptr) {
        return status;
    }

    const INTERFACE header{
        .Size = sizeof(PNP_EXTENDED_ADDRESS_INTERFACE),
        .Version = PNP_EXTENDED_ADDRESS_INTERFACE_VERSION,
        .Context = child,
        .InterfaceReference = IgnoreInterfaceReference,
        .InterfaceDereference = IgnoreInterfaceReference,
    };
    context->ExtendedAddressInterface = {header, Kelt_PeripheralDevQueryExtendedAddress};

    const WDF_QUERY_INTERFACE_CONFIG config{
        .Interface = &context->ExtendedAddressInterface.Header,
        .InterfaceType = &GUID_PNP_EXTENDED_ADDRESS_INTERFACE,
    };
    return status = Kelt_LogResult("WdfDeviceAddQueryInterface", WdfDeviceAddQueryInterface(child, &config));
}
