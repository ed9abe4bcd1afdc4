// Everything that the controller knows of one link. It is gathered first and written afterwards, so
// that a failure leaves no half-filled record with the caller.
#include <algorithm>

#include "kelt_fileioctl.h"

namespace {

constexpr uint8_t kLinkInOutput = 0xFF;

struct KELT_PERIPHERAL_INFO_RECORD {
    uint32_t DeviceNumber;
    uint64_t DeviceId;
    int32_t PeripheralState;
    uint8_t Capabilities[sizeof(KELT_PERIPHERAL_CAPABILITIES)];
    PoolPtr<KELT_DATAPORT_INFO_RECORD> PortInfo[kDataPorts];
};

struct KELT_CONTROLLER_PERIPHERALS_INFO {
    bool Selected;
    KELT_BUS_INFO Bus;
    uint32_t ChildDeviceCount;
    PoolPtr<KELT_PERIPHERAL_INFO_RECORD> PeripheralInfo[kDeviceNumbers];
};

struct ReportedParameter {
    ConfigParam Param;
    size_t Offset;
    size_t Bytes;
};

#define REPORTED(name) ConfigParam::name, offsetof(KELT_PERIPHERALS_INFO, name), sizeof(KELT_PERIPHERALS_INFO::name)

constexpr ReportedParameter kReportedParameters[] = {
    {REPORTED(SwInterfaceRevision)},
    {REPORTED(ClockStopMode0)},
    {REPORTED(ClockStopMode1)},
    {REPORTED(MaxClockFreq)},
    {REPORTED(DefFrameRate)},
    {REPORTED(DefRowSize)},
    {REPORTED(DefColSize)},
    {REPORTED(DynamicFrameShape)},
    {REPORTED(CommandErrorThreshold)},
    {REPORTED(Enabled)},
    {REPORTED(PowerMode)},
    {REPORTED(WakeUpEnable)},
    {REPORTED(MultiLaneEn)},
    {REPORTED(ClockScales)},
};

#undef REPORTED

// A capability record begins with its size, which is its class driver's word: no more is copied than
// is stored.
NTSTATUS CopyCapabilities(std::span<uint8_t> area, std::span<const uint8_t> record, const char* mismatchMessage)
{
    uint32_t size = 0;
    std::memcpy(&size, record.data(), sizeof(size));
    if (size > area.size()) {
        KELT_ERROR(mismatchMessage, static_cast<uint32_t>(area.size()), size);
        return STATUS_UNSUCCESSFUL;
    }
    return Kelt_CopyMemory(area.data(), area.size(), record.data(), std::min<size_t>(size, record.size()));
}

// Goes on after a record that does not fit, so that each one is reported.
NTSTATUS GatherPeripheral(const KELT_CHILD_DEVICE_CONTEXT& child, PoolPtr<KELT_PERIPHERAL_INFO_RECORD>& record)
{
    record = MakePool<KELT_PERIPHERAL_INFO_RECORD>();
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->DeviceNumber = child.DeviceNumber;
    record->DeviceId = child.DeviceId;
    record->PeripheralState = child.PeripheralState;

    NTSTATUS status = STATUS_SUCCESS;
    if (const KELT_PERIPHERAL_CAPABILITIES* const capabilities = child.pKeltPeripheralCaps.get()) {
        status = CopyCapabilities(record->Capabilities,
                                  {reinterpret_cast<const uint8_t*>(capabilities), sizeof(*capabilities)},
                                  "Mismatch in PeripheralCaps Size. Received:%d, Expected:%d");
    }

    for (uint32_t port = 0; port < kDataPorts; ++port) {
        const CDataPortCapabilities& capabilities = child.DataPort[port].pKeltDataPortCaps;
        if (!capabilities) {
            continue;
        }
        record->PortInfo[port] = MakePool<KELT_DATAPORT_INFO_RECORD>();
        if (record->PortInfo[port] == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        KeepFirstFailure(status, CopyCapabilities(record->PortInfo[port]->Capabilities, capabilities.Bytes(),
                                                  "Mismatch in DPCaps Size. Received:%d, Expected:%d"));
    }
    return status;
}

NTSTATUS Kelt_RetrievePeripheralsInfo(const KELT_DEVICE_CONTEXT& device, KELT_CONTROLLER_PERIPHERALS_INFO& snapshot,
                                      uint32_t link)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_CHECK(status, device.pKeltHAL->Kelt_HalIsControllerSelected(&snapshot.Selected, link));
    if (snapshot.Selected) {
        status = device.pKeltHAL->Kelt_HalGetBusInfo(link, &snapshot.Bus);
    }
    snapshot.ChildDeviceCount = device.LinkInfo[link].ChildDeviceCount;

    for (uint32_t number = 0; number < kDeviceNumbers; ++number) {
        if (const KELT_CHILD_DEVICE_CONTEXT* const child = device.Child(link, number)) {
            const NTSTATUS gathered = GatherPeripheral(*child, snapshot.PeripheralInfo[number]);
            if (gathered == STATUS_INSUFFICIENT_RESOURCES) {
                return status = gathered;
            }
            KeepFirstFailure(status, gathered);
        }
    }
    return status;
}

void WriteParameters(const CRequestBuffer& output, const CSdwLinkConfigs& configs)
{
    for (const ReportedParameter& parameter : kReportedParameters) {
        const uint32_t value = configs.ConfigParamRead(parameter.Param);
        if (parameter.Bytes == sizeof(uint8_t)) {
            output.Write(parameter.Offset, static_cast<uint8_t>(value));
        } else {
            output.Write(parameter.Offset, value);
        }
    }
}

void WritePort(const CRequestBuffer& output, size_t entry, const KELT_DATAPORT_INFO_RECORD* record)
{
    output.Write<uint8_t>(entry + offsetof(KELT_DATAPORT_INFO_ENTRY, Present), record != nullptr);
    if (record != nullptr) {
        output.Write(entry + offsetof(KELT_DATAPORT_INFO_ENTRY, Record), *record);
    }
}

void WritePeripheral(const CRequestBuffer& output, size_t entry, const KELT_PERIPHERAL_INFO_RECORD* record)
{
    using Entry = KELT_PERIPHERAL_INFO_ENTRY;
    output.Write<uint32_t>(entry + offsetof(Entry, Present), record != nullptr);
    if (record == nullptr) {
        return;
    }

    output.Write<uint32_t>(entry + offsetof(Entry, Size), sizeof(Entry));
    output.Write(entry + offsetof(Entry, DeviceNumber), record->DeviceNumber);
    output.Write(entry + offsetof(Entry, DeviceId), record->DeviceId);
    output.Write(entry + offsetof(Entry, PeripheralState), record->PeripheralState);
    output.Write(entry + offsetof(Entry, Capabilities), record->Capabilities);
    for (uint32_t port = 0; port < kDataPorts; ++port) {
        WritePort(output, entry + offsetof(Entry, Ports) + port * sizeof(KELT_DATAPORT_INFO_ENTRY),
                  record->PortInfo[port].get());
    }
}

// Field by field: whatever lies between them stays the caller's.
void WriteSnapshot(const CRequestBuffer& output, const KELT_CONTROLLER_PERIPHERALS_INFO& snapshot)
{
    using Info = KELT_PERIPHERALS_INFO;
    output.Write<uint32_t>(offsetof(Info, Selected), snapshot.Selected);
    output.Write(offsetof(Info, FrameRows), snapshot.Bus.Rows);
    output.Write(offsetof(Info, FrameColumns), snapshot.Bus.Columns);
    output.Write(offsetof(Info, BusClock), snapshot.Bus.ClockFrequency);
    output.Write(offsetof(Info, GSyncRole), snapshot.Bus.Role);
    output.Write(offsetof(Info, ChildDeviceCount), snapshot.ChildDeviceCount);
    for (uint32_t number = 0; number < kDeviceNumbers; ++number) {
        WritePeripheral(output, offsetof(Info, Peripherals) + number * sizeof(KELT_PERIPHERAL_INFO_ENTRY),
                        snapshot.PeripheralInfo[number].get());
    }
}

NTSTATUS ReadRequestedLink(WDFREQUEST request, uint32_t& link)
{
    NTSTATUS status = STATUS_SUCCESS;
    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_DIAGNOSTIC_HEADER), kFileInputLabel));
    if (input.Length() != sizeof(KELT_PERIPHERALS_INFO)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER,
                  "[FileIoctl]Input Buffer size mismatch expected %Iu received %Iu!!!", sizeof(KELT_PERIPHERALS_INFO),
                  size_t{input.Length()});
    }

    const auto header = input.Read<KELT_DIAGNOSTIC_HEADER>();
    if (header.Size != sizeof(KELT_PERIPHERALS_INFO)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Input Buffer size mismatch expected %Iu received %d!!!",
                  sizeof(KELT_PERIPHERALS_INFO), header.Size);
    }
    if (header.Version != kDiagnosticRecordVersion) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Invalid Peripheral Info Version");
    }
    link = header.Link;
    return link < kMaxLinks ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

} // namespace

NTSTATUS Kelt_FileIoctlRetrievePeripheralsInfo(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "pKeltDevCtx", STATUS_UNSUCCESSFUL);
    KELT_REQUIRE(status, device->pKeltHAL, "pKeltHAL", STATUS_UNSUCCESSFUL);

    uint32_t link = 0;
    KELT_CHECK(status, ReadRequestedLink(request, link));

    using Info = KELT_PERIPHERALS_INFO;
    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(Info), kFileOutputLabel));
    if (output.Read<uint32_t>(offsetof(Info, Size)) < sizeof(KELT_DIAGNOSTIC_HEADER)) {
        KELT_FAIL(status, STATUS_BUFFER_OVERFLOW, "[FileIoctl]Output Buffer size too small to fill header!!!");
    }
    output.Write<uint32_t>(offsetof(Info, Size), sizeof(Info));
    output.Write(offsetof(Info, Version), kDiagnosticRecordVersion);
    output.Write(offsetof(Info, Link), kLinkInOutput);

    KELT_CONTROLLER_PERIPHERALS_INFO snapshot = {};
    KELT_TRY(status, "[FileIoctl]Kelt_RetrievePeripheralsInfo", Kelt_RetrievePeripheralsInfo(*device, snapshot, link));

    WriteParameters(output, *device->LinkInfo[link].pLinkConfigs);
    WriteSnapshot(output, snapshot);
    *information = sizeof(Info);
    return status;
}
