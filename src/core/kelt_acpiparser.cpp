// The properties of the controller and of its links.
#include "kelt_acpiparser.h"

#include <cstring>

namespace {

constexpr GUID kDevicePropertiesUuid{0xDAFFD814, 0x6EBA, 0x4D8C, {0x8A, 0x91, 0xBC, 0x9B, 0xBF, 0x4A, 0xA3, 0x01}};
constexpr GUID kHierarchicalDataUuid{0xDBB8E3E6, 0x5886, 0x4BA6, {0x87, 0x95, 0x13, 0x19, 0xF5, 0x2A, 0x96, 0x6B}};

// The controller's own in its _DSD, and a link's in that link's sub-properties.
constexpr const char* kInterfaceRevisionKey = "mipi-sdw-sw-interface-revision";

// What a key's value is.
enum class Value {
    InterfaceRevision,
    ManagerList,
    AggregationManagerList,
    AggregationMasterId,
    D2dLinksCount,
    PdoHwIdRevision,
    LinkObjectName,
    LinkParameter,
    ClockScales,
    ClockFrequencies,
};

NTSTATUS ReadValue(KELT_DSD_PROPERTY property, CAcpiArgument& value, uint32_t& type)
{
    const NTSTATUS status = property.Rest.Take(value);
    return NT_SUCCESS(status) ? GetMethodArgumentValue(value, type) : status;
}

} // namespace

NTSTATUS ParseGuid(const CAcpiArgument& buffer, DsdKind& kind)
{
    kind = DsdKind::Foreign;
    GUID uuid;
    if (buffer.DataLength() != sizeof(uuid)) {
        return STATUS_ACPI_INVALID_ARGTYPE;
    }

    std::memcpy(&uuid, buffer.Buffer().data(), sizeof(uuid));
    if (uuid == kDevicePropertiesUuid) {
        kind = DsdKind::DeviceProperties;
    } else if (uuid == kHierarchicalDataUuid) {
        kind = DsdKind::HierarchicalData;
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetMethodArgumentValue(const CAcpiArgument& argument, uint32_t& type)
{
    const bool isKnown = argument.Type() <= ACPI_METHOD_ARGUMENT_PACKAGE;
    type = isKnown && argument.Type() != ACPI_METHOD_ARGUMENT_BUFFER ? argument.Type() : kNoValueType;
    return isKnown ? STATUS_SUCCESS : STATUS_ACPI_INVALID_ARGTYPE;
}

struct CAcpiParser::Key {
    const char* Name;
    NTSTATUS (CAcpiParser::*Handler)(const Property& property, const Key& key);
    Value Meaning;
    ConfigParam Param; // of a link's parameter
    uint32_t Link;     // of a link's object

    static constexpr Key OfController(const char* name, Value meaning)
    {
        return {name, &CAcpiParser::DsdMethodArgDeviceProperties, meaning};
    }

    static constexpr Key LinkObject(const char* name, uint32_t link)
    {
        return {name, &CAcpiParser::DsdMethodArgLinkSubProperties, Value::LinkObjectName, {}, link};
    }

    static constexpr Key OfLink(const char* name, ConfigParam param)
    {
        return {name, &CAcpiParser::MethodArgControllerProperties, Value::LinkParameter, param};
    }

    static constexpr Key ListOfLink(const char* name, Value meaning)
    {
        return {name, &CAcpiParser::MethodArgControllerProperties, meaning};
    }
};

const CAcpiParser::Key* CAcpiParser::GetPackageHandler(const char* name)
{
    static constexpr Key kKeyTable[] = {
        Key::OfController(kInterfaceRevisionKey, Value::InterfaceRevision),
        Key::OfController("mipi-sdw-manager-list", Value::ManagerList),
        Key::OfController("qor-sdw-aggregation-manager-list", Value::AggregationManagerList),
        Key::OfController("qor-sdw-aggregation-master-id", Value::AggregationMasterId),
        Key::OfController("qor-sdw-d2d-links-count", Value::D2dLinksCount),
        Key::OfController("qor-sdw-pdo-hwid-revision", Value::PdoHwIdRevision),
        Key::LinkObject("mipi-sdw-link-0-subproperties", 0),
        Key::LinkObject("mipi-sdw-link-1-subproperties", 1),
        Key::LinkObject("mipi-sdw-link-2-subproperties", 2),
        Key::LinkObject("mipi-sdw-link-3-subproperties", 3),
        Key::OfLink("mipi-sdw-clock-stop-mode0-supported", ConfigParam::ClockStopMode0),
        Key::OfLink("mipi-sdw-clock-stop-mode1-supported", ConfigParam::ClockStopMode1),
        Key::OfLink("mipi-sdw-max-clock-frequency", ConfigParam::MaxClockFreq),
        Key::ListOfLink("mipi-sdw-supported-clock-scales", Value::ClockScales),
        Key::ListOfLink("mipi-sdw-clock-frequencies-supported", Value::ClockFrequencies),
        Key::OfLink("mipi-sdw-default-frame-rate", ConfigParam::DefFrameRate),
        Key::OfLink("mipi-sdw-default-frame-row-size", ConfigParam::DefRowSize),
        Key::OfLink("mipi-sdw-default-frame-col-size", ConfigParam::DefColSize),
        Key::OfLink("mipi-sdw-dynamic-frame-shape", ConfigParam::DynamicFrameShape),
        Key::OfLink("mipi-sdw-command-error-threshold", ConfigParam::CommandErrorThreshold),
        Key::OfLink("qor-sdw-enable", ConfigParam::Enabled),
        Key::OfLink("qor-sdw-wakeup-enable", ConfigParam::WakeUpEnable),
        Key::OfLink("qor-sdw-power-mode", ConfigParam::PowerMode),
        Key::OfLink("qor-sdw-multi-lane-enable", ConfigParam::MultiLaneEn),
        Key::OfLink("qor-sdw-corb-rirb-enable", ConfigParam::RegCommandPriority),
        Key::OfLink("qor-sdw-bra-enable", ConfigParam::BRAEnable),
    };

    for (const Key& key : kKeyTable) {
        if (std::string_view(name) == key.Name) {
            return &key;
        }
    }
    KELT_ERROR("Failed to find PackageHandler for %s", name);
    return nullptr;
}

NTSTATUS CAcpiParser::GetKeltDsdConfiguration()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CAcpiQuery query(m_Device.WdfDevice);
    CAcpiArguments dsd;
    status = query.GetAcpiMethod("_DSD", dsd);
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("GetAcpiMethod Failed!!");
        return status;
    }
    return status = ReportFailure("EvaluteDeviceSpecificDataObject failed Status:0x%x",
                                  EvaluteDeviceSpecificDataObject(dsd));
}

NTSTATUS CAcpiParser::EvaluteDeviceSpecificDataObject(CAcpiArguments dsd)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    return status = WalkDsd(dsd, [this](const CAcpiArgument& package, DsdKind kind) {
               return ReportFailure("GetDeviceProperties failed Status:0x%x", GetDeviceProperties(package, kind));
           });
}

// A link's key in the controller's own _DSD applies to link 0.
NTSTATUS CAcpiParser::GetDeviceProperties(const CAcpiArgument& package, DsdKind kind)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const auto apply = [this](const Property& property) {
        const Key* const key = GetPackageHandler(property.Key);
        if (key == nullptr) {
            return STATUS_SUCCESS;
        }
        return ReportFailure("MethodArgPkgHandler failed Status:0x%x", (this->*key->Handler)(property, *key));
    };
    return status = WalkProperties(package, kind, 0, apply);
}

NTSTATUS CAcpiParser::EvaluteLinkDeviceSpecificDataObject(CAcpiArguments dsd, uint32_t link)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    static constexpr Key kRevision = Key::OfLink(kInterfaceRevisionKey, ConfigParam::SwInterfaceRevision);
    const auto apply = [this](const Property& property) {
        const bool isRevision = std::string_view(property.Key) == kRevision.Name;
        const Key* const key = isRevision ? &kRevision : GetPackageHandler(property.Key);
        if (key == nullptr) {
            KELT_INFO("[ACPI]%s NOT FOUND", property.Key);
            return STATUS_SUCCESS;
        }
        return (this->*key->Handler)(property, *key);
    };

    m_LinksBeingWalked |= Bit(link);
    status = WalkDsd(
        dsd, [&](const CAcpiArgument& package, DsdKind kind) { return WalkProperties(package, kind, link, apply); });
    m_LinksBeingWalked &= ~Bit(link);
    return status;
}

NTSTATUS CAcpiParser::DsdMethodArgDeviceProperties(const Property& property, const Key& key)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    if (property.Kind != DsdKind::DeviceProperties) {
        return status;
    }

    CAcpiArgument argument;
    uint32_t type = kNoValueType;
    KELT_CHECK(status, ReadValue(property, argument, type));
    if (type != ACPI_METHOD_ARGUMENT_INTEGER) {
        KELT_FAIL(status, STATUS_ACPI_INVALID_ARGTYPE, "Invalid ArgValueType:0x%x", type);
    }

    const uint32_t value = argument.Integer32();
    switch (key.Meaning) {
    case Value::InterfaceRevision:
        m_SwInterfaceRevision = value;
        KELT_INFO("[ACPI]%s : 0x%08x", key.Name, m_SwInterfaceRevision);
        break;
    case Value::ManagerList:
        m_ManagerList = value;
        KELT_INFO("[ACPI]%s : 0x%x", key.Name, value);
        break;
    case Value::AggregationManagerList:
        m_Device.AggregationManagerList = value;
        KELT_INFO("[ACPI]%s : 0x%x", key.Name, value);
        break;
    case Value::D2dLinksCount:
        m_Device.D2dLinksCount = static_cast<uint16_t>(value);
        KELT_INFO("[ACPI]%s : %d", key.Name, value);
        break;
    case Value::AggregationMasterId:
        KELT_INFO("[ACPI]%s : %d", key.Name, value);
        if (value < kMaxLinks) {
            m_Device.AggMasterId = static_cast<uint16_t>(value);
        } else {
            KELT_ERROR("Invalid AggMasterId value: %d.Must be between 0-%d", value, kMaxLinks);
        }
        break;
    case Value::PdoHwIdRevision:
        KELT_INFO("[ACPI]%s : 0x%8x", key.Name, value);
        if (value != 0) {
            m_Device.PdoHwIdRevision = value;
        }
        break;
    default:
        break;
    }
    return status;
}

// The manager list is tested here, so the firmware must give it before the links' keys.
NTSTATUS CAcpiParser::DsdMethodArgLinkSubProperties(const Property& property, const Key& key)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    // A link's object that leads back to that link would be walked without end.
    if (property.Kind != DsdKind::HierarchicalData || HasBit(m_LinksBeingWalked, key.Link)) {
        return status;
    }

    CAcpiArgument name;
    uint32_t type = kNoValueType;
    KELT_CHECK(status, ReadValue(property, name, type));
    if (type != ACPI_METHOD_ARGUMENT_STRING) {
        return status;
    }
    KELT_INFO("%s : %s", key.Name, name.String());

    CAcpiQuery query(m_Device.WdfDevice);
    CAcpiArguments dsd;
    KELT_CHECK(status, query.GetAcpiMethod(name.String(), dsd));
    if (HasBit(m_ManagerList, key.Link)) {
        status = EvaluteLinkDeviceSpecificDataObject(dsd, key.Link);
    }
    return status;
}

NTSTATUS CAcpiParser::MethodArgControllerProperties(const Property& property, const Key& key)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    if (property.Kind != DsdKind::DeviceProperties) {
        return status;
    }

    CAcpiArgument value;
    uint32_t type = kNoValueType;
    KELT_CHECK(status, ReadValue(property, value, type));
    const bool isList = type == ACPI_METHOD_ARGUMENT_PACKAGE;
    if (!isList && type != ACPI_METHOD_ARGUMENT_INTEGER) {
        KELT_FAIL(status, STATUS_ACPI_INVALID_ARGTYPE, "Invalid ArgValueType:0x%x", type);
    }

    if (!isList && key.Meaning == Value::LinkParameter) {
        const char* const message =
            key.Param == ConfigParam::SwInterfaceRevision ? "[ACPI]%s : 0x%08X" : "[ACPI]%s : %d";
        KELT_INFO(message, key.Name, value.Integer32());
        SetLinkParameter(property, key.Param, value.Integer32());
    } else if (isList && key.Meaning == Value::ClockFrequencies) {
        status = ReportFailure("MethodArgClockFrequenciesSupported:0x%x",
                               MethodArgClockFrequenciesSupported(property, value.Elements()));
    } else if (isList && key.Meaning == Value::ClockScales) {
        status = ReportFailure("MethodArgSupportedClockScales:0x%x",
                               MethodArgSupportedClockScales(property, value.Elements()));
    } else {
        KELT_ERROR("Unsupported key : %s", key.Name);
    }
    return status;
}

void CAcpiParser::SetLinkParameter(const Property& property, ConfigParam param, uint32_t value)
{
    CSdwLinkConfigs* const configs = m_Device.LinkInfo[property.Link].pLinkConfigs.get();
    if (configs == nullptr) {
        KELT_ERROR("No Config Object found for Controller%d", property.Link);
        return;
    }
    configs->SetAcpiValue(param, value);
}

// A scale is a power of two, and so its own bit in the mask.
NTSTATUS CAcpiParser::MethodArgSupportedClockScales(const Property& property, CAcpiArguments scales)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    constexpr uint32_t kFullClock = 1;
    uint32_t mask = kFullClock;
    while (!scales.IsEmpty()) {
        CAcpiArgument element;
        KELT_CHECK(status, scales.Take(element));
        uint32_t type = kNoValueType;
        status = GetMethodArgumentValue(element, type);
        if (type != ACPI_METHOD_ARGUMENT_INTEGER) {
            continue;
        }

        const uint32_t scale = element.Integer32();
        KELT_INFO("[ACPI]%s : %d", property.Key, scale);
        if (CountBits(scale) == 1) {
            mask |= scale;
        } else {
            KELT_INFO("%s Invalid ArgValue:0x%x", property.Key, scale);
        }
    }

    if (mask != kFullClock) {
        KELT_INFO("ClockScalingSupported");
        SetLinkParameter(property, ConfigParam::ClockScales, mask);
    }
    return status;
}

// The frequencies are checked but not used, and link 0's are not looked at.
NTSTATUS CAcpiParser::MethodArgClockFrequenciesSupported(const Property& property, CAcpiArguments frequencies)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    while (property.Link != 0 && !frequencies.IsEmpty()) {
        CAcpiArgument element;
        KELT_CHECK(status, frequencies.Take(element));
        uint32_t type = kNoValueType;
        if (!NT_SUCCESS(GetMethodArgumentValue(element, type)) || type != ACPI_METHOD_ARGUMENT_INTEGER) {
            KELT_INFO("%s Invalid ArgValueType:0x%x", property.Key, type);
            return status = STATUS_ACPI_INVALID_ARGTYPE;
        }
        KELT_INFO("%s : %d", property.Key, element.Integer32());
    }
    return status;
}
