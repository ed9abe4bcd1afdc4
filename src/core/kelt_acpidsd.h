// The form of a _DSD: UUIDs, each followed by a package of {key, value} packages.
#pragma once

#include "debug.h"
#include "kelt_acpi.h"

// What the last UUID says of the packages after it.
enum class DsdKind { Foreign, DeviceProperties, HierarchicalData };

struct KELT_DSD_PROPERTY {
    const char* Key;
    CAcpiArguments Rest; // what follows the key
    DsdKind Kind;
    uint32_t Link; // to which a link's key applies
};

// A success that ends a walk: what was looked for has been found.
inline constexpr NTSTATUS kStatusWalkDone = 0xFF;

// The type under which a buffer is reported where a value should be.
inline constexpr uint32_t kNoValueType = 0xFFFF;

// A buffer that is not a UUID makes what follows foreign.
NTSTATUS ParseGuid(const CAcpiArgument& buffer, DsdKind& kind);

// Fails for a type that ACPI does not have.
NTSTATUS GetMethodArgumentValue(const CAcpiArgument& argument, uint32_t& type);

constexpr bool EndsWalk(NTSTATUS status)
{
    return !NT_SUCCESS(status) || status == kStatusWalkDone;
}

// Hands each package, with its kind, to `visit`. Returns the status of the last step.
template <typename Visit>
NTSTATUS WalkDsd(CAcpiArguments dsd, Visit visit)
{
    NTSTATUS status = STATUS_SUCCESS;
    DsdKind kind = DsdKind::Foreign;
    while (!dsd.IsEmpty()) {
        CAcpiArgument argument;
        if (const NTSTATUS taken = dsd.Take(argument); !NT_SUCCESS(taken)) {
            return taken;
        }
        if (argument.Type() == ACPI_METHOD_ARGUMENT_BUFFER) {
            status = ParseGuid(argument, kind);
        } else if (argument.Type() == ACPI_METHOD_ARGUMENT_PACKAGE) {
            status = visit(argument, kind);
            if (EndsWalk(status)) {
                break;
            }
        }
    }
    return status;
}

// Hands each element that begins with a key to `visit`, and passes over the others.
template <typename Visit>
NTSTATUS WalkProperties(const CAcpiArgument& package, DsdKind kind, uint32_t link, Visit visit)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (CAcpiArguments elements = package.Elements(); !elements.IsEmpty() && !EndsWalk(status);) {
        CAcpiArgument element;
        KELT_CHECK(status, elements.Take(element));
        CAcpiArguments fields = element.Elements();
        if (element.Type() != ACPI_METHOD_ARGUMENT_PACKAGE || fields.IsEmpty()) {
            continue;
        }

        CAcpiArgument key;
        KELT_CHECK(status, fields.Take(key));
        if (key.Type() == ACPI_METHOD_ARGUMENT_STRING) {
            status = visit(KELT_DSD_PROPERTY{key.String(), fields, kind, link});
        }
    }
    return status;
}

// Reports a failure with a message that takes the status, and passes the status on.
inline NTSTATUS ReportFailure(const char* message, NTSTATUS status, const LogSite& site = LogSite::Here())
{
    if (!NT_SUCCESS(status)) {
        Kelt_Log(site, kLogError, message, status);
    }
    return status;
}
