// The class requests that read and write a peripheral: lists of registers, lists of audio controls,
// and ranges of memory.
//
// A list succeeds as a whole once its record is accepted, and reports in each entry's own status.
#include "kelt_ioctl.h"
#include "kelt_ioctlhelper.h"

namespace {

// Lists

struct ListMessages {
    const char* Accepted;
    const char* Mismatch;
};

constexpr ListMessages kReadRegisters{"[SW%d][Dev%02d]Kelt_SDCAIoctlReadRegisters::RegisterCount=%d (Pri:0x%d)",
                                      "Buffer size and Register count to Read does not match !!!"};
constexpr ListMessages kWriteRegisters{"[SW%d][Dev%02d]Kelt_SDCAIoctlWriteRegisters::RegisterCount=%d (Pri:0x%d)",
                                       "Buffer size and Register count to Write does not match !!!"};
constexpr ListMessages kWriteRegisters2{"[SW%d][Dev%02d]Kelt_SDCAIoctlWriteRegisters2::RegisterCount=%d (Pri:0x%d)",
                                        kWriteRegisters.Mismatch};
constexpr ListMessages kReadControls{"[SW%d][Dev%02d]Kelt_SDCAIoctlReadAudioControls::RegisterCount=%d (Pri:0x%d)",
                                     "Buffer size and Control count to Read does not match !!!"};
constexpr ListMessages kWriteControls{"[SW%d][Dev%02d]Kelt_SDCAIoctlWriteAudioControls::RegisterCount=%d (Pri:0x%d)",
                                      "Buffer size and Control count to Write does not match !!!"};
constexpr ListMessages kWriteControls2{"[SW%d][Dev%02d]Kelt_SDCAIoctlWriteAudioControls2::RegisterCount=%d (Pri:0x%d)",
                                       kWriteControls.Mismatch};

// A list's record, which ends in its first entry.
template <typename List, typename Entry>
class CInputList : public CInputRecord<List> {
public:
    // Bytes too few for one more entry may follow the last.
    NTSTATUS Accept(const KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, const ListMessages& messages)
    {
        NTSTATUS status = STATUS_SUCCESS;
        KELT_REQUIRE_CHILD(status, child);
        KELT_CHECK(status, this->Retrieve(request));

        const List& list = **this;
        if (list.Count != (this->Length() - kHeaderBytes) / sizeof(Entry)) {
            KELT_FAIL(status, STATUS_INFO_LENGTH_MISMATCH, messages.Mismatch);
        }
        KELT_DEBUG(messages.Accepted, child->LinkId, child->DeviceNumber, list.Count, list.Priority);
        return status;
    }

    std::span<Entry> Entries() const { return this->template Array<Entry>(kHeaderBytes, (*this)->Count); }

private:
    static constexpr size_t kHeaderBytes = sizeof(List) - sizeof(Entry);
};

// Registers

NTSTATUS ReadRegister(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t address, uint8_t& value, const char* failed)
{
    const NTSTATUS status =
        HalOf(child).Kelt_HalPeripheralReadRegister(child.DeviceNumber, address, &value, child.LinkId);
    if (NT_SUCCESS(status)) {
        KELT_DEBUG("Read from Address 0x%08X is 0x%X", address, value);
    } else {
        KELT_ERROR(failed, address);
    }
    return status;
}

NTSTATUS WriteRegister(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t address, uint8_t value, uint32_t commitId)
{
    const NTSTATUS status = HalOf(child).Kelt_HalPeripheralWriteRegister(child.DeviceNumber, address, value,
                                                                         child.LinkId, /*ssp=*/false, commitId);
    if (NT_SUCCESS(status)) {
        KELT_DEBUG("Address 0x%08X is written with 0x%X value successfully", address, value);
    } else {
        KELT_ERROR("Address 0x%08X is failed to write 0x%X value", address, value);
    }
    return status;
}

NTSTATUS AccessRegisters(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information, bool isWrite)
{
    NTSTATUS status = STATUS_SUCCESS;
    CInputList<KELT_REGISTER_LIST, KELT_REGISTER_ENTRY> list;
    KELT_CHECK(status, list.Accept(child, request, isWrite ? kWriteRegisters : kReadRegisters));
    *information = list.Length();

    if (ShouldUseRings(*child, list->Count)) {
        KELT_INFO("[SW%d][Dev%02d]Using CORB RIRB command interface", child->LinkId, child->DeviceNumber);
        return Kelt_ConfigureAndEnableCorbRirb(*child, list.Entries(), isWrite);
    }
    for (KELT_REGISTER_ENTRY& entry : list.Entries()) {
        entry.Status = isWrite ? WriteRegister(*child, entry.Address, entry.Value, kCommitNow)
                               : ReadRegister(*child, entry.Address, entry.Value, "Read from Address 0x%08X is failed");
    }
    return status;
}

// Audio controls. The manager refuses a size or a commit id that is out of range.

void WriteControls(const KELT_CHILD_DEVICE_CONTEXT& child, std::span<KELT_AUDIO_CONTROL> controls, uint32_t commitId)
{
    for (KELT_AUDIO_CONTROL& control : controls) {
        control.Status = HalOf(child).Kelt_HalPeripheralWriteAudioControl(
            child.DeviceNumber, control.Address, control.Value, control.ValueSize, child.LinkId, commitId);
    }
}

// Memory

// Below this, setting up a bulk transfer costs more than the commands that it saves.
constexpr uint32_t kMinBulkBytes = 11;

struct MemoryAccess {
    bool IsWrite;
    const char* Accepted;
    const char* TooLong;
    const char* UsingRings;
};

constexpr MemoryAccess kMemoryRead{
    .IsWrite = false,
    .Accepted = "[SW%d][Dev%02d]Kelt_SDCAIoctlReadMemory::BuffSize=%d (Pri:0x%d)",
    .TooLong = "Bulk Read DMA Max supported size is 512KB",
    .UsingRings = "[SW%d][Dev%02d]Using CORB RIRB command interface for memory read",
};

constexpr MemoryAccess kMemoryWrite{
    .IsWrite = true,
    .Accepted = "[SW%d][Dev%02d]Kelt_SDCAIoctlWriteMemory::BuffSize=%d (Pri:0x%d)",
    .TooLong = "Bulk Write DMA Max supported size is 512KB",
    .UsingRings = "[SW%d][Dev%02d]Using CORB RIRB command interface for memory write",
};

NTSTATUS MoveByteByByte(const KELT_CHILD_DEVICE_CONTEXT& child, const KELT_MEMORY_RANGE& range, bool isWrite)
{
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t address = range.Address;
    for (uint8_t& byte : range.Data) {
        KeepFirstFailure(status, isWrite ? WriteRegister(child, address, byte, kCommitNow)
                                         : ReadRegister(child, address, byte, "Failed to read from Address 0x%08X"));
        ++address;
    }
    return status;
}

// By the fastest way that both the peripheral and its link allow.
NTSTATUS MoveRange(KELT_CHILD_DEVICE_CONTEXT& child, const KELT_MEMORY_RANGE& range, const MemoryAccess& access)
{
    constexpr int32_t kNoCapabilities = -1;
    const int32_t bulkSupported =
        child.pKeltPeripheralCaps != nullptr ? child.pKeltPeripheralCaps->DataPort0Supported : kNoCapabilities;
    const auto bytes = static_cast<uint32_t>(range.Data.size());

    if (bulkSupported > 0 && IsLinkSettingOn(child, ConfigParam::BRAEnable) && bytes >= kMinBulkBytes) {
        return Kelt_ConfigureAndEnableBRA(child, range, access.IsWrite);
    }
    if (ShouldUseRings(child, bytes)) {
        KELT_INFO(access.UsingRings, child.LinkId, child.DeviceNumber);
        return Kelt_ConfigureAndEnableCorbRirbMemory(child, range, access.IsWrite);
    }
    KELT_WARN("[SW%d][Dev%02d]Not using BRA.BRASupported=%d,BuffSize=0x%x", child.LinkId, child.DeviceNumber,
              bulkSupported, bytes);
    return MoveByteByByte(child, range, access.IsWrite);
}

NTSTATUS AccessMemory(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information,
                      const MemoryAccess& access)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_MEMORY_REQUEST> record;
    KELT_CHECK(status, record.Retrieve(request));
    if (!record.Holds(sizeof(*record) - sizeof(record->Data), record->BufferSize)) {
        KELT_FAIL(status, STATUS_INFO_LENGTH_MISMATCH, "[SW%d]Buffer size does not match. Recieved %d BufferSize %d!!!",
                  child->LinkId, record.Length(), record->BufferSize);
    }
    KELT_DEBUG(access.Accepted, child->LinkId, child->DeviceNumber, record->BufferSize, record->Priority);
    if (record->BufferSize > kMaxMemoryBytes) {
        KELT_FAIL(status, STATUS_BUFFER_OVERFLOW, access.TooLong);
    }

    *information = record.Length();
    const std::span<uint8_t> data = record.Bytes(offsetof(KELT_MEMORY_REQUEST, Data), record->BufferSize);
    return MoveRange(*child, {record->Address, data}, access);
}

} // namespace

NTSTATUS Kelt_SDCAIoctlReadRegisters(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = AccessRegisters(child, request, information, /*isWrite=*/false);
}

NTSTATUS Kelt_SDCAIoctlWriteRegisters(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = AccessRegisters(child, request, information, /*isWrite=*/true);
}

// Never takes the rings, however long the list.
NTSTATUS Kelt_SDCAIoctlWriteRegisters2(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CInputList<KELT_REGISTER_LIST_2, KELT_REGISTER_ENTRY> list;
    KELT_CHECK(status, list.Accept(child, request, kWriteRegisters2));
    for (KELT_REGISTER_ENTRY& entry : list.Entries()) {
        entry.Status = WriteRegister(*child, entry.Address, entry.Value, list->CommitId);
    }
    *information = list.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlReadAudioControls(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CInputList<KELT_AUDIO_CONTROL_LIST, KELT_AUDIO_CONTROL> list;
    KELT_CHECK(status, list.Accept(child, request, kReadControls));
    for (KELT_AUDIO_CONTROL& control : list.Entries()) {
        control.Status = HalOf(*child).Kelt_HalPeripheralReadAudioControl(
            child->DeviceNumber, control.Address, &control.Value, control.ValueSize, child->LinkId);
    }
    *information = list.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlWriteAudioControls(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CInputList<KELT_AUDIO_CONTROL_LIST, KELT_AUDIO_CONTROL> list;
    KELT_CHECK(status, list.Accept(child, request, kWriteControls));
    WriteControls(*child, list.Entries(), kCommitNow);
    *information = list.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlWriteAudioControls2(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CInputList<KELT_AUDIO_CONTROL_LIST_2, KELT_AUDIO_CONTROL> list;
    KELT_CHECK(status, list.Accept(child, request, kWriteControls2));
    WriteControls(*child, list.Entries(), list->CommitId);
    *information = list.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlReadMemory(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = AccessMemory(child, request, information, kMemoryRead);
}

NTSTATUS Kelt_SDCAIoctlWriteMemory(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    const CPerformanceTimer timer(__func__, kLogDebug);
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = AccessMemory(child, request, information, kMemoryWrite);
}
