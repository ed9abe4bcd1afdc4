// The peripherals that the firmware lists below the controller.
#include <optional>

#include "kelt_acpiparser.h"

namespace {

constexpr std::string_view kSdcaRevisionKey = "mipi-sdw-sdca-interface-revision";
constexpr std::string_view kAdrName = "_ADR";
constexpr Field kAdrLink{51, 48};

// Where "_DSD" stands in the path, if that is the _DSD of a device directly below the controller.
std::optional<size_t> FindChildDsd(std::string_view path)
{
    constexpr std::string_view kController = ".KELT.";
    const size_t controller = path.find(kController);
    if (controller == path.npos || path.find("KELT._DSD") != path.npos) {
        return std::nullopt;
    }
    const size_t dot = path.find('.', controller + kController.size());
    if (dot == path.npos || path.find("._DSD", dot) != dot) {
        return std::nullopt;
    }
    return dot + 1;
}

// Gives the link only if that has room for one more child.
std::optional<uint32_t> EvaluateChildDeviceAddress(const KELT_DEVICE_CONTEXT& device, CAcpiArguments output,
                                                   uint64_t& address)
{
    KELT_TRACE_FUNCTION();

    std::optional<uint32_t> link;
    for (CAcpiArgument argument; !output.IsEmpty() && NT_SUCCESS(output.Take(argument));) {
        if (argument.Type() != ACPI_METHOD_ARGUMENT_INTEGER) {
            KELT_INFO("Unknown Argument type(%d)", argument.Type());
            continue;
        }
        if (argument.DataLength() != sizeof(address)) {
            KELT_INFO("Unable to find the ADR value");
            continue;
        }

        address = argument.Integer64();
        KELT_INFO("[ACPI]DeviceAdress: 0x%012I64X", address);
        link = kAdrLink.Get(address);
        if (*link >= kMaxLinks || device.LinkInfo[*link].AcpiChildCount >= kLastDevice) {
            KELT_ERROR("Invalid LinkID for device 0x%012I64X", address);
            link.reset();
        }
    }
    return link;
}

std::optional<uint32_t> ReadChildAddress(const KELT_DEVICE_CONTEXT& device, std::string_view dsdPath, size_t dsdOffset,
                                         uint64_t& address)
{
    const size_t bytes = dsdPath.size() + 1;
    const auto adrPath = MakePoolBlock<char[]>(bytes);
    if (adrPath == nullptr) {
        KELT_ERROR("Failed to allocate Memory for AddressMethod");
        return std::nullopt;
    }
    if (!NT_SUCCESS(Kelt_CopyMemory(adrPath.get(), bytes, dsdPath.data(), dsdPath.size())) ||
        !NT_SUCCESS(Kelt_CopyMemory(&adrPath[dsdOffset], bytes - dsdOffset, kAdrName.data(), kAdrName.size()))) {
        return std::nullopt;
    }

    CAcpiQuery query(device.WdfDevice);
    CAcpiArguments output;
    if (!NT_SUCCESS(query.GetAcpiMethod(adrPath.get(), output))) {
        KELT_ERROR("GetAcpiMethod Failed for %s method!!", dsdPath.data());
        return std::nullopt;
    }
    return EvaluateChildDeviceAddress(device, output, address);
}

// The first revision that a child gives holds.
NTSTATUS ChildDsdMethodArgDeviceProperties(KELT_DSD_PROPERTY property, KELT_ACPI_CHILD_RECORD& record)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    if (property.Kind != DsdKind::DeviceProperties) {
        return status;
    }

    CAcpiArgument value;
    KELT_CHECK(status, property.Rest.Take(value));
    uint32_t type = kNoValueType;
    if (!NT_SUCCESS(GetMethodArgumentValue(value, type))) {
        KELT_FAIL(status, STATUS_ACPI_INVALID_ARGTYPE, "Invalid ArgValueType:0x%x", type);
    }
    if (type == ACPI_METHOD_ARGUMENT_INTEGER) {
        record.SdcaInterfaceRevision = value.Integer32();
        KELT_INFO("[ACPI]%s : 0x%0X", property.Key, record.SdcaInterfaceRevision);
        status = kStatusWalkDone;
    }
    return status;
}

NTSTATUS GetChildDeviceProperties(const CAcpiArgument& package, DsdKind kind, uint32_t link,
                                  KELT_ACPI_CHILD_RECORD& record)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const auto apply = [&](const KELT_DSD_PROPERTY& property) {
        if (property.Key != kSdcaRevisionKey) {
            KELT_INFO("Unable to find PackageHandler for %s", property.Key);
            return STATUS_SUCCESS;
        }
        return ReportFailure("MethodArgPkgHandler failed Status:0x%x",
                             ChildDsdMethodArgDeviceProperties(property, record));
    };
    return status = WalkProperties(package, kind, link, apply);
}

NTSTATUS EvaluteChildDeviceSpecificDataObject(CAcpiArguments dsd, uint32_t link, KELT_ACPI_CHILD_RECORD& record)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const auto walk = [&](const CAcpiArgument& package, DsdKind kind) {
        return ReportFailure("GetDeviceProperties failed Status:0x%x",
                             GetChildDeviceProperties(package, kind, link, record));
    };
    return status = WalkDsd(dsd, walk);
}

void ParseChild(KELT_DEVICE_CONTEXT& device, std::string_view dsdPath, size_t dsdOffset)
{
    KELT_INFO("[ACPI]Codec Device: %s", dsdPath.data());
    KELT_ACPI_CHILD_RECORD record = {};
    const std::optional<uint32_t> link = ReadChildAddress(device, dsdPath, dsdOffset, record.Adr);
    if (!link) {
        return;
    }

    CAcpiQuery query(device.WdfDevice);
    CAcpiArguments dsd;
    if (!NT_SUCCESS(query.GetAcpiMethod(dsdPath.data(), dsd))) {
        KELT_ERROR("GetAcpiMethod Failed for %s method!!", dsdPath.data());
        return;
    }

    // The child counts even when its properties make no sense.
    ReportFailure("EvaluteDeviceSpecificDataObject failed Status:0x%x",
                  EvaluteChildDeviceSpecificDataObject(dsd, *link, record));
    KELT_LINK_INFO& linkInfo = device.LinkInfo[*link];
    linkInfo.AcpiChildRecord[linkInfo.AcpiChildCount++] = record;
}

} // namespace

NTSTATUS CAcpiParser::ParseKeltChildDevices()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CAcpiQuery query(m_Device.WdfDevice);
    CAcpiChildren children;
    KELT_CHECK(status, query.EnumerateDsdObjects(children));

    KELT_INFO("Found %d Acpi Child devices", children.Count());
    while (children.Count() != 0) {
        std::string_view path;
        KELT_CHECK(status, children.Take(path));
        if (const std::optional<size_t> dsdOffset = FindChildDsd(path)) {
            ParseChild(m_Device, path, *dsdOffset);
        }
    }
    return status;
}
