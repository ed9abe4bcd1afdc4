// The ACPI driver's two requests, and the bounds of what they return.
#include "kelt_acpi.h"

#include <algorithm>
#include <cstring>

#include "debug.h"
#include "kelt_pool.h"

namespace {

// Both outputs begin with a signature and one number, which after an overflow is the bytes needed.
struct OutputHeader {
    uint32_t Signature;
    uint32_t Number;
};

constexpr uint32_t kFirstOutputBytes = sizeof(ACPI_EVAL_OUTPUT_BUFFER);
static_assert(kFirstOutputBytes == sizeof(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER));

// Sound firmware is satisfied by the second buffer, and asks for a few kilobytes.
constexpr uint32_t kMaxAttempts = 8;
constexpr uint32_t kMaxBytesNeeded = 1024 * 1024;

// Nothing in an answer is aligned.
template <typename T>
T Load(const uint8_t* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

bool IsTerminated(std::span<const uint8_t> text)
{
    return std::ranges::find(text, 0) != text.end();
}

NTSTATUS Malformed(const char* what, const LogSite& site = LogSite::Here())
{
    Kelt_Log(site, kLogError, "[ACPI]Malformed %s", what);
    return STATUS_ACPI_INVALID_DATA;
}

} // namespace

// Every argument has room for four bytes, whatever its length.
uint32_t CAcpiArgument::Integer32() const
{
    return Load<uint32_t>(m_Data.data());
}

uint64_t CAcpiArgument::Integer64() const
{
    return Load<uint64_t>(m_Data.data());
}

CAcpiArguments CAcpiArgument::Elements() const
{
    return CAcpiArguments(m_Data);
}

NTSTATUS CAcpiArguments::Take(CAcpiArgument& argument)
{
    if (m_Bytes.size() < sizeof(ACPI_METHOD_ARGUMENT)) {
        return Malformed("data: an argument is missing");
    }

    constexpr size_t kDataOffset = offsetof(ACPI_METHOD_ARGUMENT, Data);
    const auto header = Load<ACPI_METHOD_ARGUMENT>(m_Bytes.data());
    const size_t bytes = std::max(kDataOffset + header.DataLength, sizeof(header));
    if (bytes > m_Bytes.size()) {
        return Malformed("data: an argument overruns its package");
    }

    const std::span<const uint8_t> data = m_Bytes.subspan(kDataOffset, header.DataLength);
    if (header.Type == ACPI_METHOD_ARGUMENT_STRING && !IsTerminated(data)) {
        return Malformed("data: a string does not end");
    }
    argument.m_Type = header.Type;
    argument.m_Data = data;
    m_Bytes = m_Bytes.subspan(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS CAcpiChildren::Take(std::string_view& path)
{
    constexpr size_t kNameOffset = offsetof(ACPI_ENUM_CHILD, Name);
    if (m_Bytes.size() < kNameOffset) {
        return Malformed("child list: an entry is missing");
    }

    const auto nameLength = Load<uint32_t>(m_Bytes.data() + offsetof(ACPI_ENUM_CHILD, NameLength));
    const std::span<const uint8_t> rest = m_Bytes.subspan(kNameOffset);
    if (nameLength > rest.size() || !IsTerminated(rest.first(nameLength))) {
        return Malformed("child list: a name does not end");
    }
    path = reinterpret_cast<const char*>(rest.data());
    m_Bytes = rest.subspan(nameLength);
    --m_Count;
    return STATUS_SUCCESS;
}

struct CAcpiQuery::Request {
    uint32_t Code;
    uint32_t OutputSignature;
    const char* FailureMessage;
    uint32_t (*GrownBytes)(WDFDEVICE device, uint32_t bytes, uint32_t needed);
};

NTSTATUS CAcpiQuery::GetAcpiMethod(const char* name, CAcpiArguments& result)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    static constexpr Request kEvaluate{
        .Code = IOCTL_ACPI_EVAL_METHOD_EX,
        .OutputSignature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE,
        .FailureMessage = "[Device:0x%p]WdfIoTargetSendInternalIoctlSynchronously Failed Status:0x%x",
        .GrownBytes = [](WDFDEVICE, uint32_t, uint32_t needed) { return needed; },
    };

    ACPI_EVAL_INPUT_BUFFER_EX input{.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX};
    if (!NT_SUCCESS(RtlStringCbCopyA(input.MethodName, sizeof(input.MethodName), name))) {
        return status = Malformed("name: it is too long");
    }
    KELT_CHECK(status, Ask(kEvaluate, {&input, sizeof(input)}));

    constexpr size_t kArgumentsOffset = offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument);
    const uint32_t length = Load<OutputHeader>(m_Output.data()).Number;
    if (length < kArgumentsOffset || length > m_Output.size()) {
        return status = Malformed("output: its length is not that of its buffer");
    }
    result = CAcpiArguments(m_Output.first(length).subspan(kArgumentsOffset));
    return status;
}

NTSTATUS CAcpiQuery::EnumerateDsdObjects(CAcpiChildren& result)
{
    static constexpr Request kEnumerate{
        .Code = IOCTL_ACPI_ENUM_CHILDREN,
        .OutputSignature = ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE,
        .FailureMessage = "[Device: 0x%p] WdfIoTargetSendInternalIoctlSynchronously Failed Status:0x%x",
        .GrownBytes =
            [](WDFDEVICE device, uint32_t bytes, uint32_t needed) {
                KELT_INFO("[Device:0x%p]ACPI_EVAL_OUTPUT_BUFFER_SIZE is LOW", device);
                return bytes + uint32_t{sizeof(ACPI_ENUM_CHILD)} * (needed - 1);
            },
    };
    static constexpr char kFilter[] = "_DSD";
    constexpr uint32_t kInputBytes = sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER) + sizeof(kFilter);

    NTSTATUS status = STATUS_SUCCESS;
    const auto input = MakePoolBlock<uint8_t[]>(kInputBytes);
    if (input == nullptr) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[Device: 0x%p] Failed to allocate for %d bytes failed", m_Device,
                  kInputBytes);
    }
    constexpr ACPI_ENUM_CHILDREN_INPUT_BUFFER kHeader{.Signature = ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE,
                                                      .Flags = ENUM_CHILDREN_NAME_IS_FILTER,
                                                      .NameLength = sizeof(kFilter)};
    constexpr size_t kNameOffset = offsetof(ACPI_ENUM_CHILDREN_INPUT_BUFFER, Name);
    std::memcpy(&input[0], &kHeader, kNameOffset);
    std::memcpy(&input[kNameOffset], kFilter, sizeof(kFilter));
    KELT_CHECK(status, Ask(kEnumerate, {input.get(), kInputBytes}));

    result = CAcpiChildren(Load<OutputHeader>(m_Output.data()).Number,
                           m_Output.subspan(offsetof(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER, Children)));
    return status;
}

// The size of an answer is learnt from the overflow of a first small buffer.
NTSTATUS CAcpiQuery::Ask(const Request& request, const WDF_MEMORY_DESCRIPTOR& input)
{
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t bytes = kFirstOutputBytes;
    for (uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
        KELT_CHECK(status, CreateOutput(bytes));
        status = Send(request, input);
        if (status != STATUS_BUFFER_OVERFLOW) {
            return status;
        }

        const uint32_t needed = Load<OutputHeader>(m_Output.data()).Number;
        if (needed <= bytes || needed > kMaxBytesNeeded) {
            break;
        }
        bytes = request.GrownBytes(m_Device, bytes, needed);
    }
    return Malformed("overflow: it asks for no buffer that would do");
}

NTSTATUS CAcpiQuery::Send(const Request& request, const WDF_MEMORY_DESCRIPTOR& input)
{
    const WDF_MEMORY_DESCRIPTOR output{m_Output.data(), static_cast<uint32_t>(m_Output.size())};
    const NTSTATUS status = WdfIoTargetSendInternalIoctlSynchronously(WdfDeviceGetIoTarget(m_Device), nullptr,
                                                                      request.Code, &input, &output, nullptr, nullptr);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) {
        KELT_ERROR(request.FailureMessage, m_Device, status);

        // Any other kind of success brings no answer to read.
        return NT_SUCCESS(status) ? STATUS_ACPI_INVALID_DATA : status;
    }
    if (Load<OutputHeader>(m_Output.data()).Signature != request.OutputSignature) {
        KELT_INFO("[Device:0x%p]ACPI_EVAL_OUTPUT_BUFFER signature is incorrect", m_Device);
        return STATUS_ACPI_INVALID_DATA;
    }
    return status;
}

NTSTATUS CAcpiQuery::CreateOutput(uint32_t bytes)
{
    DeleteOutput();

    const WDF_OBJECT_ATTRIBUTES attributes{.ParentObject = m_Device};
    WDFMEMORY memory = nullptr;
    void* buffer = nullptr;
    const NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPoolNx, kObjectTag, bytes, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("[Device: 0x%p] WdfMemoryCreate for %d bytes failed", m_Device, bytes);
        return status;
    }

    // An answer may claim more than it has written.
    std::memset(buffer, 0, bytes);
    m_Memory = memory;
    m_Output = {static_cast<uint8_t*>(buffer), bytes};
    return status;
}

void CAcpiQuery::DeleteOutput()
{
    m_Output = {};
    if (m_Memory != nullptr) {
        WdfObjectDelete(std::exchange(m_Memory, nullptr));
    }
}
