// Asking the ACPI driver, and reading its answers. No length in an answer is believed until it has
// been held against what encloses it; one that does not fit gives STATUS_ACPI_INVALID_DATA.
#pragma once

#include <span>
#include <string_view>

#include "platform/acpi.h"
#include "platform/framework.h"

class CAcpiArguments;

// One argument, known to lie inside its buffer. A string is known to end there too.
class CAcpiArgument {
public:
    uint16_t Type() const { return m_Type; }
    size_t DataLength() const { return m_Data.size(); }

    // Each of these is for an argument of its type.
    uint32_t Integer32() const;
    uint64_t Integer64() const; // of an integer that is as long
    const char* String() const { return reinterpret_cast<const char*>(m_Data.data()); }
    std::span<const uint8_t> Buffer() const { return m_Data; }
    CAcpiArguments Elements() const;

private:
    friend class CAcpiArguments;

    uint16_t m_Type = ACPI_METHOD_ARGUMENT_BUFFER;
    std::span<const uint8_t> m_Data;
};

// The arguments of a package, or of a whole answer, that have not been taken yet.
class CAcpiArguments {
public:
    explicit CAcpiArguments(std::span<const uint8_t> bytes = {}) : m_Bytes(bytes) {}

    bool IsEmpty() const { return m_Bytes.empty(); }

    // Fails when there is none left.
    NTSTATUS Take(CAcpiArgument& argument);

private:
    std::span<const uint8_t> m_Bytes;
};

// The entries of an enumeration that have not been taken yet.
class CAcpiChildren {
public:
    explicit CAcpiChildren(uint32_t count = 0, std::span<const uint8_t> bytes = {}) : m_Count(count), m_Bytes(bytes) {}

    uint32_t Count() const { return m_Count; }

    // The path is followed by its terminator.
    NTSTATUS Take(std::string_view& path);

private:
    uint32_t m_Count;
    std::span<const uint8_t> m_Bytes;
};

// A question to the ACPI driver below a device. It owns the answer, so it must outlive the reading.
class CAcpiQuery {
public:
    explicit CAcpiQuery(WDFDEVICE device) : m_Device(device) {}
    ~CAcpiQuery() { DeleteOutput(); }

    CAcpiQuery(const CAcpiQuery&) = delete;
    CAcpiQuery& operator=(const CAcpiQuery&) = delete;

    // Evaluates the object of that name or path.
    NTSTATUS GetAcpiMethod(const char* name, CAcpiArguments& result);

    // Lists the paths of the _DSD objects of the device and of those below it.
    NTSTATUS EnumerateDsdObjects(CAcpiChildren& result);

private:
    struct Request;

    NTSTATUS Ask(const Request& request, const WDF_MEMORY_DESCRIPTOR& input);
    NTSTATUS Send(const Request& request, const WDF_MEMORY_DESCRIPTOR& input);
    NTSTATUS CreateOutput(uint32_t bytes);
    void DeleteOutput();

    WDFDEVICE m_Device;
    WDFMEMORY m_Memory = nullptr;
    std::span<uint8_t> m_Output;
};
