// A tool's access to any peripheral's registers, by list and in bulk.
#include "kelt_fileioctl.h"
#include "kelt_ioctlhelper.h"

namespace {

struct RegisterList {
    uint8_t Link;
    uint8_t Device;
    std::span<KELT_REGISTER_ENTRY> Entries; // in the system's copy of the input
    KELT_CHILD_DEVICE_CONTEXT* pRingTarget; // null where the list goes by single commands
};

NTSTATUS ReadList(const CRequestBuffer& input, bool isWrite, RegisterList& list)
{
    NTSTATUS status = STATUS_SUCCESS;
    constexpr size_t kEntriesOffset = offsetof(KELT_REGISTER_INFO, Entries);
    const auto info = input.Read<KELT_REGISTER_INFO>();
    const KELT_DIAGNOSTIC_HEADER& header = info.Header;

    if (header.Size != input.Length()) {
        KELT_FAIL(status, isWrite ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_OVERFLOW,
                  "[FileIoctl]Buffer size and Register size does not match !!!");
    }
    if (header.Version != kDiagnosticRecordVersion) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Invalid Register Info Version");
    }
    if (info.Count != (input.Length() - kEntriesOffset) / sizeof(KELT_REGISTER_ENTRY)) {
        const char* const message = isWrite ? "[FileIoctl]Buffer size and Register count to Write does not match !!!"
                                            : "[FileIoctl]Buffer size and Register count to Read does not match !!!";
        KELT_FAIL(status, STATUS_BUFFER_OVERFLOW, message);
    }
    if (header.Link >= kMaxLinks) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Invalid Controller Number:%d", header.Link);
    }
    if (header.Device >= kDeviceNumbers) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Invalid Device Number:%d", header.Device);
    }

    list = {header.Link, header.Device, input.Array<KELT_REGISTER_ENTRY>(kEntriesOffset, info.Count)};
    return status;
}

void ReadEntry(const CKeltHAL& hal, const RegisterList& list, KELT_REGISTER_ENTRY& entry)
{
    entry.Status = hal.Kelt_HalPeripheralReadRegister(list.Device, entry.Address, &entry.Value, list.Link);
    if (NT_SUCCESS(entry.Status)) {
        KELT_DEBUG("[FileIoctl]Read from Address 0x%08X is 0x%X", entry.Address, entry.Value);
    } else {
        KELT_ERROR("[FileIoctl]Read from Address 0x%08X is failed", entry.Address);
    }
}

void WriteEntry(const CKeltHAL& hal, const RegisterList& list, KELT_REGISTER_ENTRY& entry)
{
    entry.Status = hal.Kelt_HalPeripheralWriteRegister(list.Device, entry.Address, entry.Value, list.Link,
                                                       /*ssp=*/false, kCommitNow);
    if (NT_SUCCESS(entry.Status)) {
        KELT_DEBUG("[FileIoctl]Write to Address 0x%08X is 0x%X", entry.Address, entry.Value);
    } else {
        KELT_ERROR("[FileIoctl]Write to Address 0x%08X is failed", entry.Address);
    }
}

// Single commands reach any device number, even 0; the rings need a peripheral with a child device.
NTSTATUS ChoosePath(const KELT_DEVICE_CONTEXT& device, RegisterList& list)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (device.LinkInfo[list.Link].pLinkConfigs->IsSet(ConfigParam::RegCommandPriority)) {
        list.pRingTarget = device.Child(list.Link, list.Device);
        KELT_REQUIRE(status, list.pRingTarget, "pChildDevice", STATUS_UNSUCCESSFUL);
    }
    return status;
}

// Leaves each entry's outcome in it.
NTSTATUS RunList(const KELT_DEVICE_CONTEXT& device, const RegisterList& list, bool isWrite)
{
    // An entry that is never carried out must not keep the status that the caller gave it.
    for (KELT_REGISTER_ENTRY& entry : list.Entries) {
        entry.Status = STATUS_UNSUCCESSFUL;
        entry.Value = isWrite ? entry.Value : 0;
    }

    if (list.pRingTarget != nullptr) {
        return Kelt_ConfigureAndEnableCorbRirb(*list.pRingTarget, list.Entries, isWrite);
    }

    for (KELT_REGISTER_ENTRY& entry : list.Entries) {
        if (device.pKeltHAL == nullptr) {
            KELT_ERROR("[FileIoctl]HAL Object isn't found");
        } else if (isWrite) {
            WriteEntry(*device.pKeltHAL, list, entry);
        } else {
            ReadEntry(*device.pKeltHAL, list, entry);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckMemoryVersion(uint8_t version)
{
    if (version != kDiagnosticRecordVersion) {
        KELT_ERROR("[FileIoctl]Invalid Memory Info Version");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckBulkLimit(uint32_t bytes)
{
    if (bytes > kMaxMemoryBytes) {
        KELT_ERROR("Bulk DMA Max supported size is 512KB");
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckBulkLength(uint32_t length, size_t room, NTSTATUS beyondRoom)
{
    if (length == 0 || length > room) {
        KELT_ERROR("[FileIoctl]Invalid Length %u for a Buffer with room for %Iu", length, room);
        return length == 0 ? STATUS_INVALID_PARAMETER : beyondRoom;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FindBulkTarget(const KELT_DEVICE_CONTEXT& device, const KELT_DIAGNOSTIC_HEADER& header,
                        KELT_CHILD_DEVICE_CONTEXT*& child)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (header.Link >= kMaxLinks) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Invalid Controller Number");
    }
    if (header.Device >= kDeviceNumbers) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Invalid Device Number");
    }
    child = device.Child(header.Link, header.Device);
    KELT_REQUIRE(status, child, "pKeltChDevCtx", STATUS_UNSUCCESSFUL);
    return status;
}

} // namespace

NTSTATUS Kelt_FileIoctlReadRegisters(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "_pKeltDevCtx", STATUS_INVALID_DEVICE_REQUEST);

    CRequestBuffer input;
    RegisterList list = {};
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_REGISTER_INFO), kFileInputLabel));
    KELT_CHECK(status, ReadList(input, /*isWrite=*/false, list));

    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(uint32_t), kFileOutputLabel));
    KELT_DEBUG("[FileIoctl]Kelt_SDCAIoctlReadRegisters::RegisterCount=%d", static_cast<uint32_t>(list.Entries.size()));
    const size_t resultBytes = RegisterResultBytes(list.Entries.size());
    if (output.Length() != resultBytes) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER,
                  "[FileIoctl]Output Buffer size mismatch expected %Iu received %Iu!!!", resultBytes,
                  size_t{output.Length()});
    }

    KELT_CHECK(status, ChoosePath(*device, list));
    status = RunList(*device, list, /*isWrite=*/false);

    size_t result = 0;
    for (const KELT_REGISTER_ENTRY& entry : list.Entries) {
        output.Write(result + offsetof(KELT_REGISTER_RESULT, Value), entry.Value);
        output.Write(result + offsetof(KELT_REGISTER_RESULT, Status), entry.Status);
        result += sizeof(KELT_REGISTER_RESULT);
    }
    *information = output.Length();
    return status;
}

NTSTATUS Kelt_FileIoctlWriteRegisters(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "_pKeltDevCtx", STATUS_INVALID_DEVICE_REQUEST);

    CRequestBuffer input;
    RegisterList list = {};
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_REGISTER_INFO), kFileInputLabel));
    KELT_CHECK(status, ReadList(input, /*isWrite=*/true, list));
    KELT_DEBUG("[FileIoctl]Kelt_SDCAIoctWriteRegisters::RegisterCount=%d", static_cast<uint32_t>(list.Entries.size()));
    KELT_CHECK(status, ChoosePath(*device, list));

    // The caller never sees the entries again, so the request's own status must tell of a failure.
    KELT_CHECK(status, RunList(*device, list, /*isWrite=*/true));
    if (status == STATUS_TIMEOUT) {
        return status = STATUS_IO_TIMEOUT;
    }
    for (const KELT_REGISTER_ENTRY& entry : list.Entries) {
        KELT_CHECK(status, entry.Status);
    }
    *information = input.Length();
    return status;
}

NTSTATUS Kelt_FileIoctlBulkReadRegisters(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "_pKeltDevCtx", STATUS_INVALID_DEVICE_REQUEST);

    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_MEMORY_INFO), kFileInputLabel));
    *information = input.Length();
    const auto memory = input.Read<KELT_MEMORY_INFO>();
    if (memory.Header.Size != input.Length()) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Input Buffer size does not match !!!");
    }
    KELT_CHECK(status, CheckMemoryVersion(memory.Header.Version));

    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(KELT_BULK_READ_OUTPUT), kFileOutputLabel));
    *information = output.Length();
    const auto outputHeader = output.Read<KELT_BULK_READ_OUTPUT>();
    if (outputHeader.Size != output.Length()) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Output Buffer size does not match !!!");
    }
    KELT_CHECK(status, CheckMemoryVersion(outputHeader.Version));
    KELT_DEBUG("[FileIoctl]Kelt_SDCAFileIoctlBulkReadRegisters::BuffSize=%d", memory.Length);
    KELT_CHECK(status, CheckBulkLimit(output.Length()));

    constexpr size_t kDataOffset = offsetof(KELT_BULK_READ_OUTPUT, Data);
    const std::span<uint8_t> room = output.Bytes(kDataOffset, output.Length() - kDataOffset);
    KELT_CHILD_DEVICE_CONTEXT* child = nullptr;
    KELT_CHECK(status, FindBulkTarget(*device, memory.Header, child));
    KELT_CHECK(status, CheckBulkLength(memory.Length, room.size(), STATUS_BUFFER_TOO_SMALL));

    const auto data = MakePoolBlock<uint8_t[]>(memory.Length);
    KELT_REQUIRE(status, data, "pSoundWireMemory for bulk read", STATUS_INSUFFICIENT_RESOURCES);
    status = Kelt_ConfigureAndEnableBRA(*child, {memory.Address, {data.get(), memory.Length}}, /*isWrite=*/false);

    // After a failed transfer the caller finds zeros.
    KeepFirstFailure(status, Kelt_CopyMemory(room.data(), room.size(), data.get(), memory.Length));
    return status;
}

NTSTATUS Kelt_FileIoctlBulkWriteRegisters(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "_pKeltDevCtx", STATUS_INVALID_DEVICE_REQUEST);

    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(KELT_BULK_WRITE_INPUT), kFileInputLabel));
    *information = input.Length();
    const auto memory = input.Read<KELT_MEMORY_INFO>(offsetof(KELT_BULK_WRITE_INPUT, Memory));
    if (memory.Header.Size != input.Length()) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Input Buffer size does not match %d %d !!!",
                  memory.Header.Size, input.Length());
    }
    KELT_CHECK(status, CheckMemoryVersion(memory.Header.Version));
    KELT_CHECK(status, CheckBulkLimit(memory.Length));

    constexpr size_t kDataOffset = offsetof(KELT_BULK_WRITE_INPUT, Data);
    const std::span<const uint8_t> present = input.Bytes(kDataOffset, input.Length() - kDataOffset);
    KELT_CHILD_DEVICE_CONTEXT* child = nullptr;
    KELT_CHECK(status, CheckBulkLength(memory.Length, present.size(), STATUS_INVALID_PARAMETER));
    KELT_CHECK(status, FindBulkTarget(*device, memory.Header, child));

    const auto data = MakePoolBlock<uint8_t[]>(memory.Length);
    KELT_REQUIRE(status, data, "pSoundWireMemory for bulk write", STATUS_INSUFFICIENT_RESOURCES);
    KELT_CHECK(status, Kelt_CopyMemory(data.get(), memory.Length, present.data(), memory.Length));
    return status = Kelt_ConfigureAndEnableBRA(*child, {memory.Address, {data.get(), memory.Length}}, /*isWrite=*/true);
}
