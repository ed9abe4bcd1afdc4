// The two requests that the ACPI driver serves for us, and their buffer formats.
#pragma once

#include "platform/kernel.h"

inline constexpr uint32_t IOCTL_ACPI_EVAL_METHOD_EX = 0x32C018;
inline constexpr uint32_t IOCTL_ACPI_ENUM_CHILDREN = 0x32C020;

// In memory these read "AeiA", "AeoB", "AeiH" and "AeiG".
inline constexpr uint32_t ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX = 0x41696541;
inline constexpr uint32_t ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE = 0x426F6541;
inline constexpr uint32_t ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE = 0x48696541;
inline constexpr uint32_t ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE = 0x47696541;

inline constexpr uint16_t ACPI_METHOD_ARGUMENT_INTEGER = 0;
inline constexpr uint16_t ACPI_METHOD_ARGUMENT_STRING = 1;
inline constexpr uint16_t ACPI_METHOD_ARGUMENT_BUFFER = 2;
inline constexpr uint16_t ACPI_METHOD_ARGUMENT_PACKAGE = 3;

inline constexpr uint32_t ENUM_CHILDREN_NAME_IS_FILTER = 4;

// Arguments follow each other without alignment, each taking 4 + max(DataLength, 4) bytes. A
// package's data is its elements, as arguments.
struct ACPI_METHOD_ARGUMENT {
    uint16_t Type;
    uint16_t DataLength;
    uint8_t Data[4];
};
static_assert(sizeof(ACPI_METHOD_ARGUMENT) == 8);

struct ACPI_EVAL_INPUT_BUFFER_EX {
    uint32_t Signature;
    char MethodName[256];
};
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER_EX) == 260);

struct ACPI_EVAL_OUTPUT_BUFFER {
    uint32_t Signature;
    uint32_t Length; // of the whole output; with STATUS_BUFFER_OVERFLOW, the bytes needed
    uint32_t Count;
    ACPI_METHOD_ARGUMENT Argument[1];
};
static_assert(sizeof(ACPI_EVAL_OUTPUT_BUFFER) == 20);

struct ACPI_ENUM_CHILDREN_INPUT_BUFFER {
    uint32_t Signature;
    uint32_t Flags;
    uint32_t NameLength; // with the terminator
    char Name[1];
};
static_assert(sizeof(ACPI_ENUM_CHILDREN_INPUT_BUFFER) == 16);

// Children follow each other without alignment, each taking 8 + NameLength bytes.
struct ACPI_ENUM_CHILD {
    uint32_t Flags;
    uint32_t NameLength; // with the terminator
    char Name[1];
};
static_assert(sizeof(ACPI_ENUM_CHILD) == 12);

struct ACPI_ENUM_CHILDREN_OUTPUT_BUFFER {
    uint32_t Signature;
    uint32_t NumberOfChildren; // with STATUS_BUFFER_OVERFLOW, the bytes needed
    ACPI_ENUM_CHILD Children[1];
};
static_assert(sizeof(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER) == 20);
