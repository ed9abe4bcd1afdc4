// The board's firmware: a tree of ACPI objects, and the ACPI driver that serves them.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/hardware.h"

namespace board {

class AcpiObject {
public:
    // NOLINTBEGIN(google-explicit-constructor): so that a table of properties reads as its source would

    // An integer takes 32 bits if it fits them.
    template <std::integral T>
    AcpiObject(T value) : AcpiObject(Integer(static_cast<uint64_t>(value)))
    {
    }
    AcpiObject(const char* text) : AcpiObject(String(text)) {}
    // NOLINTEND(google-explicit-constructor)

    static AcpiObject Integer(uint64_t value);
    static AcpiObject Integer64(uint64_t value);
    static AcpiObject String(std::string_view text);
    static AcpiObject Buffer(std::vector<uint8_t> bytes);
    static AcpiObject Package(const std::vector<AcpiObject>& elements);
    static AcpiObject Uuid(const GUID& uuid);

    // The whole output of its evaluation: a package's elements, or the object itself.
    std::vector<uint8_t> Evaluate() const;

private:
    AcpiObject(uint16_t type, std::vector<uint8_t> data, uint32_t elements = 0);

    void AppendTo(std::vector<uint8_t>& bytes) const;

    uint16_t m_type;
    std::vector<uint8_t> m_data;
    uint32_t m_elements;
};

struct Property {
    std::string key;
    AcpiObject value;
};
using Properties = std::vector<Property>;

inline constexpr GUID kDevicePropertiesUuid{
    0xDAFFD814, 0x6EBA, 0x4D8C, {0x8A, 0x91, 0xBC, 0x9B, 0xBF, 0x4A, 0xA3, 0x01}};
inline constexpr GUID kHierarchicalDataUuid{
    0xDBB8E3E6, 0x5886, 0x4BA6, {0x87, 0x95, 0x13, 0x19, 0xF5, 0x2A, 0x96, 0x6B}};

// A package of packages, each a key and its value.
AcpiObject PropertyPackage(const Properties& properties);

// A _DSD: the properties under their UUID and then, if there are any, the names of sub-property packages
// under theirs.
AcpiObject DeviceSpecificData(const Properties& properties, const Properties& subproperties = {});

// It starts out with a controller that has an empty _DSD, and no children.
class Firmware final : public host::AcpiDriver {
public:
    static constexpr std::string_view kControllerPath = "\\_SB_.PCI0.ORU_.KELT";

    struct Query {
        uint32_t code;
        std::string name; // of the object to evaluate, as the driver gave it, or an enumeration's filter
        size_t outputBytes;
    };

    struct Answer {
        NTSTATUS status;
        std::vector<uint8_t> bytes; // whatever does not fit the output is cut
    };

    Firmware();

    // Each of these two writes the controller's _DSD anew. A link gets a package "LNKn" and a key that
    // names it; listing it in "mipi-sdw-manager-list" is up to the controller's properties.
    Firmware& SetController(Properties properties);
    Firmware& SetLink(uint32_t link, const Properties& properties);

    // Adds a device below the controller, with an _ADR and a _DSD, and returns its name.
    std::string AddPeripheral(uint32_t link, uint64_t deviceId, const Properties& properties = {});

    // A path is absolute, or relative to the controller. Objects are listed in the order of their first
    // definition.
    Firmware& Define(std::string_view path, AcpiObject object);
    Firmware& Undefine(std::string_view path);

    // The hook gets every answer just before the driver does, an overflow answer too, and may change it.
    void SetTamper(std::function<void(const Query&, Answer&)> tamper) { m_tamper = std::move(tamper); }

    // What the ACPI driver makes of a whole output: that, or an overflow answer that asks for its size.
    static Answer Fit(const Query& query, std::vector<uint8_t> output);

    NTSTATUS InternalControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                             size_t& bytesReturned) override;

private:
    struct NamedObject {
        std::string path;
        AcpiObject object;
    };

    std::vector<NamedObject>::iterator Find(std::string_view path);
    Firmware& DefineControllerData();
    Answer Evaluate(const Query& query);
    Answer Enumerate(const Query& query) const;

    std::vector<NamedObject> m_objects;
    Properties m_controller;
    std::map<uint32_t, std::string> m_linkPackages;
    uint32_t m_peripherals = 0;
    std::function<void(const Query&, Answer&)> m_tamper;
};

} // namespace board
