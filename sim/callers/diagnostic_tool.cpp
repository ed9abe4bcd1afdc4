// A diagnostic tool.
#include "callers/diagnostic_tool.h"

#include "callers/record.h"
#include "kelt_ioctls.h"
#include "oruidentifiers.h"

namespace callers {

namespace {

// The size covers the whole request, trailing entries or data included, so callers that build a
// Record pass its Size() and not that of the fixed part.
KELT_DIAGNOSTIC_HEADER HeaderFor(DiagnosticTool::Peripheral peripheral, uint32_t size)
{
    return {.Size = size, .Version = kDiagnosticRecordVersion, .Link = peripheral.link, .Device = peripheral.device};
}

} // namespace

NTSTATUS DiagnosticTool::Open(host::Controller& controller)
{
    return controller.Open(GUID_DEVINTERFACE_KELT, m_file);
}

host::Completion DiagnosticTool::Send(uint32_t code, host::Input input, host::Output output)
{
    // While m_file is empty, as it is before Open, the request is not sent and the caller gets
    // STATUS_NO_SUCH_DEVICE.
    return m_file ? m_file->DeviceControl(code, input, output, UserMode) : host::Completion{STATUS_NO_SUCH_DEVICE};
}

NTSTATUS DiagnosticTool::InterfaceVersion(uint32_t& version)
{
    return Send(IOCTL_QOR_SDW_RETRIEVE_IOCTL_VERSION_INFO, In(kPrivateIoctlVersion), Out(version)).status;
}

NTSTATUS DiagnosticTool::Controllers(KELT_CONTROLLERS_INFO& info)
{
    info = {.Size = sizeof(info), .Version = kDiagnosticRecordVersion};
    return Send(IOCTL_QOR_SDW_RETRIEVE_CONTROLLERS_INFO, {}, Out(info)).status;
}

NTSTATUS DiagnosticTool::Snapshot(uint8_t link, KELT_PERIPHERALS_INFO& info)
{
    // The record is input as well as output: it carries the link to the driver. Assigning it whole
    // also zeroes the fields not named here, so nothing is left from an earlier snapshot.
    info = {.Size = sizeof(info), .Version = kDiagnosticRecordVersion, .Link = link};
    return Send(IOCTL_QOR_SDW_RETRIEVE_PERIPHERALS_INFO, In(info), Out(info)).status;
}

NTSTATUS DiagnosticTool::ReadRegisters(Peripheral peripheral, std::span<KELT_REGISTER_ENTRY> entries)
{
    // Each result starts with its entry's own value and status, so an entry that the request
    // leaves alone comes back unchanged.
    std::vector<KELT_REGISTER_RESULT> results;
    for (const KELT_REGISTER_ENTRY& entry : entries) {
        results.push_back({entry.Value, entry.Status});
    }
    // An empty list sends no output buffer at all, whatever RegisterResultBytes would give for
    // zero.
    const size_t resultBytes = results.empty() ? 0 : RegisterResultBytes(results.size());
    const NTSTATUS status = SendList(IOCTL_QOR_SDW_READ_REGISTERS, peripheral, entries, {results.data(), resultBytes});

    // The results are copied back whatever the status, since a request that fails may still have
    // reported on some entries.
    for (size_t index = 0; index < entries.size(); ++index) {
        entries[index].Value = results[index].Value;
        entries[index].Status = results[index].Status;
    }
    return status;
}

NTSTATUS DiagnosticTool::WriteRegisters(Peripheral peripheral, std::span<const KELT_REGISTER_ENTRY> entries)
{
    return SendList(IOCTL_QOR_SDW_WRITE_REGISTERS, peripheral, entries);
}

NTSTATUS DiagnosticTool::SendList(uint32_t code, Peripheral peripheral, std::span<const KELT_REGISTER_ENTRY> entries,
                                  host::Output output)
{
    // A Record is never shorter than its type, so an empty list still goes out with a complete
    // header and a Count of zero.
    Record<KELT_REGISTER_INFO, KELT_REGISTER_ENTRY> request(offsetof(KELT_REGISTER_INFO, Entries), entries);
    request->Header = HeaderFor(peripheral, request.Size());
    request->Count = static_cast<uint32_t>(entries.size());
    return Send(code, request.Input(), output).status;
}

NTSTATUS DiagnosticTool::BulkRead(Peripheral peripheral, uint32_t address, std::span<uint8_t> bytes)
{
    // The request can name itself here because sizeof needs only its type, not its value.
    const KELT_MEMORY_INFO request{HeaderFor(peripheral, sizeof(request)), address,
                                   static_cast<uint32_t>(bytes.size())};
    // The answer begins as a copy of the caller's bytes. Those that the driver does not write
    // return as they were, even after a failure.
    Record<KELT_BULK_READ_OUTPUT, uint8_t> answer(offsetof(KELT_BULK_READ_OUTPUT, Data), bytes);
    answer->Size = answer.Size();
    answer->Version = kDiagnosticRecordVersion;

    const NTSTATUS status = Send(IOCTL_QOR_SDW_BULK_READ_REGISTERS, In(request), answer.Output()).status;
    answer.CopyEntriesTo(bytes);
    return status;
}

NTSTATUS DiagnosticTool::BulkWrite(Peripheral peripheral, uint32_t address, std::span<const uint8_t> bytes)
{
    Record<KELT_BULK_WRITE_INPUT, uint8_t> request(offsetof(KELT_BULK_WRITE_INPUT, Data), bytes);
    // The byte count is given apart from the header's size: for very short data the record is
    // padded to its type's full length, so the size alone would not tell how much to write.
    request->Memory = {HeaderFor(peripheral, request.Size()), address, static_cast<uint32_t>(bytes.size())};
    return Send(IOCTL_QOR_SDW_BULK_WRITE_REGISTERS, request.Input()).status;
}

} // namespace callers
