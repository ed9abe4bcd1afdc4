// Hostile registry values and firmware.
#include "settings.h"

#include "host/verifier.h"
#include "platform/acpi.h"
#include "platform/framework.h"

namespace fuzz {

namespace {

using board::AcpiObject;
using board::Firmware;
using Tamper = std::function<void(const Firmware::Query&, Firmware::Answer&)>;

constexpr size_t kLinks = 4;
constexpr int kDeepestPackage = 4;
constexpr size_t kAnswersAtBoot = 40;

constexpr const char* kDriverValues[] = {"DriverVersion",     "EnableDbgLogs", "SdwLogMask",
                                         "GSyncSymmetricDma", "GSyncBSForAll", "GSyncMasterIntrEnable",
                                         "EnableSplitDma "};

constexpr const char* kLinkValues[] = {"MaxClockFreq",       "DefFrameRate", "DefRowSize",        "DefColSize",
                                       "ClockScales",        "MultiLaneEn",  "DynamicFrameShape", "Enabled",
                                       "PowerMode",          "WakeUpEnable", "ClockStopMode0",    "ClockStopMode1",
                                       "RegCommandPriority", "BRAEnable"};

constexpr const char* kKeys[] = {
    "mipi-sdw-manager-list",
    "qor-sdw-aggregation-manager-list",
    "qor-sdw-aggregation-master-id",
    "qor-sdw-d2d-links-count",
    "qor-sdw-pdo-hwid-revision",
    "mipi-sdw-sw-interface-revision",
    "mipi-sdw-link-0-subproperties",
    "mipi-sdw-link-1-subproperties",
    "mipi-sdw-link-2-subproperties",
    "mipi-sdw-link-3-subproperties",
    "mipi-sdw-clock-stop-mode0-supported",
    "mipi-sdw-clock-stop-mode1-supported",
    "mipi-sdw-max-clock-frequency",
    "mipi-sdw-supported-clock-scales",
    "mipi-sdw-clock-frequencies-supported",
    "mipi-sdw-default-frame-rate",
    "mipi-sdw-default-frame-row-size",
    "mipi-sdw-default-frame-col-size",
    "mipi-sdw-dynamic-frame-shape",
    "mipi-sdw-command-error-threshold",
    "qor-sdw-enable",
    "qor-sdw-wakeup-enable",
    "qor-sdw-power-mode",
    "qor-sdw-multi-lane-enable",
    "qor-sdw-corb-rirb-enable",
    "qor-sdw-bra-enable",
    "mipi-sdw-sdca-interface-revision",
    "%s%n-unknown",
};

constexpr const char* kObjects[] = {"LNK0", "LNK1", "LNK2", "LNK3", "_DSD", "SW00._DSD", "SW00._ADR", "SW01._DSD"};

// Often one that is right for some setting.
uint32_t AnyValue(Choices& choices)
{
    if (choices.OneIn(2)) {
        return choices.Number();
    }
    return choices.Among({1,          0,          2,          3,          4,          6,         8,
                          10,         16,         48,         50,         64,         125,       250,
                          256,        8000,       12000,      24000,      44100,      48000,     96000,
                          192'000,    750'000,    1'500'000,  3'000'000,  4'800'000,  6'000'000, 9'600'000,
                          11'289'600, 12'000'000, 12'288'000, 19'200'000, 24'000'000, 24'576'000});
}

// Some are about as long as the fields that they are copied to.
std::string AnyText(Choices& choices)
{
    if (choices.OneIn(4)) {
        return std::string(choices.Among({0, 63, 64, 65, 255, 256, 511, 512, 3000}), 'A');
    }
    return choices.OneIn(2) ? choices.From(kKeys) : choices.From(kObjects);
}

board::Properties AnyProperties(Choices& choices, int depth);

AcpiObject AnyObject(Choices& choices, int depth = 0)
{
    switch (choices.Below(depth < kDeepestPackage ? 12 : 8)) {
    case 4:
        return AcpiObject::Integer64(uint64_t{choices.Number()} << choices.Among({32, 48, 0}));
    case 5:
        return AcpiObject::String(AnyText(choices));
    case 6:
        return AcpiObject::Buffer(Bytes(choices.Number() % 64, 0xFF));
    case 7:
        return AcpiObject::Uuid(choices.Among({board::kDevicePropertiesUuid, board::kHierarchicalDataUuid}));
    case 8:
    case 9:
    case 10: {
        std::vector<AcpiObject> elements;
        for (int count = choices.Below(5); count > 0; --count) {
            elements.push_back(AnyObject(choices, depth + 1));
        }
        return AcpiObject::Package(elements);
    }
    case 11:
        return board::PropertyPackage(AnyProperties(choices, depth + 1));
    default:
        return AnyValue(choices);
    }
}

board::Properties AnyProperties(Choices& choices, int depth)
{
    board::Properties properties;
    for (int count = choices.Below(4); count > 0; --count) {
        properties.push_back({choices.From(kKeys), AnyObject(choices, depth + 1)});
    }
    return properties;
}

// Its links may name any object, itself among them.
AcpiObject AnyDeviceSpecificData(Choices& choices)
{
    board::Properties links;
    for (int count = choices.Below(4); count > 0; --count) {
        links.push_back({host::Format("mipi-sdw-link-%u-subproperties", choices.Below(kLinks)),
                         AcpiObject::String(AnyText(choices))});
    }
    board::Properties properties = AnyProperties(choices, 0);
    properties.insert(properties.begin(), {"mipi-sdw-manager-list", ~choices.Number()});
    return board::DeviceSpecificData(properties, links);
}

void SetValue(host::RegistryKey& key, const char* name, Choices& choices)
{
    if (!choices.OneIn(4)) {
        const uint32_t value = AnyValue(choices);
        Narrate(host::Format("%s is %u", name, value));
        key.Set(name, value);
        return;
    }
    const uint32_t type = choices.OneIn(2) ? choices.Number() : REG_SZ;
    const size_t bytes = choices.Among({4, 0, 1, 3, 8, 126, 127, 128, 129, 4000});
    key.SetRaw(name, {type, Bytes(bytes, ~choices.Byte())});
}

// More of them than a link has numbers, on any link, some for a peripheral that is really there.
void AddPeripherals(Rig& rig, Choices& choices)
{
    const uint32_t link = choices.Number();
    const uint64_t id = choices.From(rig.Codecs()).Hardware().Configuration().id;
    const uint64_t stride = choices.Among({0, 1, 0x100});
    const int count = choices.Among({1, 2, 12});
    const board::Properties properties = AnyProperties(choices, 0);
    for (int i = 0; i < count; ++i) {
        rig.firmware.AddPeripheral(link, id + i * stride, properties);
    }
}

void DefineStrayObject(Rig& rig, Choices& choices)
{
    std::string path = choices.OneIn(2) ? AnyText(choices) : choices.Among({"ODD0", "ODD0.DEEP", "KELT", ""});
    path += choices.Among({"._DSD", "._ADR"});
    rig.firmware.Define(path, AnyObject(choices));
}

Tamper Replacement(Choices& choices)
{
    const std::string name = choices.From(kObjects);
    const Bytes output = (choices.OneIn(3) ? AnyObject(choices) : AnyDeviceSpecificData(choices)).Evaluate();
    return [=](const Firmware::Query& query, Firmware::Answer& answer) {
        if (query.code == IOCTL_ACPI_EVAL_METHOD_EX && (query.name == name || query.name.ends_with("KELT." + name))) {
            answer = Firmware::Fit(query, output);
        }
    };
}

void Damage(Firmware::Answer& answer, Choices choices)
{
    switch (choices.Below(6)) {
    case 4:
        Resize(answer.bytes, choices);
        break;
    case 5:
        answer.status = choices.Among({STATUS_BUFFER_OVERFLOW, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_TIMEOUT,
                                       STATUS_OBJECT_NAME_NOT_FOUND});
        break;
    default:
        Patch(answer.bytes, choices);
    }
}

// Of one answer, or of all from that one on.
Tamper DamageOfNth(Choices& choices)
{
    const int nth = choices.Below(kAnswersAtBoot);
    const bool lasts = choices.OneIn(8);
    return [=, answers = 0](const Firmware::Query&, Firmware::Answer& answer) mutable {
        if (answers == nth || (lasts && answers > nth)) {
            Damage(answer, choices);
        }
        ++answers;
    };
}

void Apply(Rig& rig, Choices choices, std::vector<Tamper>& tampers)
{
    const uint8_t kind = choices.Below(16);
    const uint8_t link = choices.Among({0, 0, 1, 1, 0, 2, 3}) % rig.board.LinkCount();
    if (kind < 5) {
        SetValue(rig.LinkKey(link), choices.From(kLinkValues), choices);
    } else if (kind == 5) {
        SetValue(rig.system.DriverKey(), choices.From(kDriverValues), choices);
    } else if (kind < 10) {
        const char* const key = choices.From(kKeys);
        const AcpiObject value = AnyObject(choices);
        kind < 8 ? rig.SetLinkProperty(link, key, value) : rig.SetControllerProperty(key, value);
    } else if (kind == 10) {
        choices.OneIn(2) ? DefineStrayObject(rig, choices) : AddPeripherals(rig, choices);
    } else if (kind == 11) {
        tampers.push_back(Replacement(choices));
    } else if (kind < 15) {
        tampers.push_back(DamageOfNth(choices));
    } else if (choices.OneIn(4)) {
        rig.system.DeleteDriverKey();
    }
}

} // namespace

void ApplySettings(Rig& rig, std::span<const Choices> lines)
{
    std::vector<Tamper> tampers;
    for (const Choices& line : lines) {
        Apply(rig, line, tampers);
    }
    rig.firmware.SetTamper([tampers](const Firmware::Query& query, Firmware::Answer& answer) {
        for (const Tamper& tamper : tampers) {
            tamper(query, answer);
        }
    });
}

} // namespace fuzz
