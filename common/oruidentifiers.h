// The values that identify the co-processor, its drivers and their interfaces.
#pragma once

#include "platform/kernel.h"

// PCI revision identifiers of the co-processor.
inline constexpr uint8_t kBirchRevisions[] = {0x10};
inline constexpr uint8_t kCedarRevisions[] = {0x20, 0x21};
inline constexpr uint8_t kMapleRevisions[] = {0x30, 0x31, 0x32};

inline constexpr uint8_t kOakVariant1 = 0x40;
inline constexpr uint8_t kOakVariant2 = 0x41;
inline constexpr uint8_t kOakVariant3 = 0x42;
inline constexpr uint8_t kOakVariant4 = 0x43;

// Only the variants whose pads are known are driven.
inline constexpr uint8_t kOakRevisions[] = {kOakVariant1, kOakVariant4};

struct PciSubsystem {
    uint16_t SubVendorId;
    uint16_t SubSystemId;
};

// Machines whose class drivers bind to the legacy form of the peripheral identifiers.
inline constexpr PciSubsystem kLegacyIdSubsystems[] = {{0x5A17, 0x0C42}};

inline constexpr GUID GUID_DEVINTERFACE_KELT{
    0xC83131A6, 0xCF61, 0x4445, {0xB3, 0xB9, 0x90, 0x68, 0xEA, 0x8B, 0x3D, 0xAF}};
inline constexpr GUID GUID_ORU_BUS_RESOURCE_INTERFACE{
    0xF56EFA4E, 0x6563, 0x4DD3, {0x83, 0x8A, 0x71, 0x42, 0xA5, 0x4A, 0xEB, 0x0B}};
inline constexpr GUID GUID_KELT_TRACE_PROVIDER{
    0x7786889C, 0x4F02, 0x4A31, {0x9C, 0x7A, 0x58, 0xD9, 0x34, 0xBD, 0x12, 0x4D}};
