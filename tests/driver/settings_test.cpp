// What the driver makes of the registry and the firmware, sound or not.
#include <cstring>

#include "callers/diagnostic_tool.h"
#include "fixture.h"
#include "platform/acpi.h"

namespace {

using board::AcpiObject;
using board::Firmware;
using testing::ElementsAre;

// The address leaves the bits from 48 up at zero, which is where the link's number goes: on link 3
// it reads 0x3300A5C100101. Adding a small number changes only the lowest byte and gives a
// distinct device.
constexpr uint64_t kDeviceId = 0x30'0A5C'1001'01;

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. If a call fails, the test is marked as failed and the caller still
// gets the record, which started out zeroed.
KELT_PERIPHERALS_INFO Snapshot(sim::Machine& machine, uint8_t link)
{
    callers::DiagnosticTool tool;
    KELT_PERIPHERALS_INFO info{};
    EXPECT_OK(tool.Open(machine.controller));
    EXPECT_OK(tool.Snapshot(link, info));
    return info;
}

// The order here is the order of the fourteen numbers in the ElementsAre lists below, so a field
// added or moved here has to be added or moved in each of them.
std::vector<uint32_t> SettingsOf(sim::Machine& machine, uint8_t link)
{
    const KELT_PERIPHERALS_INFO info = Snapshot(machine, link);
    return {info.Enabled,
            info.PowerMode,
            info.WakeUpEnable,
            info.ClockStopMode0,
            info.ClockStopMode1,
            info.MaxClockFreq,
            info.DefFrameRate,
            info.DefRowSize,
            info.DefColSize,
            info.DynamicFrameShape,
            info.MultiLaneEn,
            info.ClockScales,
            info.SwInterfaceRevision,
            info.CommandErrorThreshold};
}

// Apart from the enable, which link 0 has by default, the values differ from what the defaults
// test expects, so a property that was not read shows up. Some come back changed: 0x101 for clock
// stop mode 1 reads as 1, the multi-lane 0x2 as 3, and the package of scales as 3 despite the
// string in it.
const board::Properties kEveryLinkProperty = {
    {"qor-sdw-enable", 1},
    {"qor-sdw-power-mode", 1},
    {"qor-sdw-wakeup-enable", 1},
    {"mipi-sdw-clock-stop-mode0-supported", 0},
    {"mipi-sdw-clock-stop-mode1-supported", 0x101},
    {"mipi-sdw-max-clock-frequency", 12'288'000},
    {"mipi-sdw-default-frame-rate", 96'000},
    {"mipi-sdw-default-frame-row-size", 64},
    {"mipi-sdw-default-frame-col-size", 4},
    {"mipi-sdw-dynamic-frame-shape", 1},
    {"qor-sdw-multi-lane-enable", 0x2},
    {"mipi-sdw-supported-clock-scales", AcpiObject::Package({3, 2, "8", 0})},
    {"mipi-sdw-sw-interface-revision", 0x20001},
    {"mipi-sdw-command-error-threshold", 7},
    {"mipi-sdw-clock-frequencies-supported", AcpiObject::Package({12'288'000})},
    {"a-key-of-someone-else", "is passed over"},
};

class Settings : public EveryBoard {};
ON_EVERY_BOARD(Settings);

TEST_P(Settings, WithoutAnyOnlyTheFirstLinkRunsAtTheDefaults)
{
    // Takes away the registry values, and no firmware property is set either, so that what the
    // snapshot shows can come only from the driver's defaults.
    machine.system.DeleteDriverKey();
    ASSERT_OK(machine.BootOnOwnFirmware());

    EXPECT_THAT(SettingsOf(machine, 0), ElementsAre(1, 2, 0, 1, 0, 12'000'000, 48'000, 50, 10, 0, 1, 1, 0, 0));
    // Link 3 differs from link 0 in its first value alone: it has the same defaults but is not
    // enabled.
    EXPECT_THAT(SettingsOf(machine, 3), ElementsAre(0, 2, 0, 1, 0, 12'000'000, 48'000, 50, 10, 0, 1, 1, 0, 0));
    // The defaults agree with one another: 50 rows by 10 columns at 48,000 frames a second are
    // 24,000,000 bits a second, and SoundWire carries two bits in each clock cycle, hence 12 MHz.
    EXPECT_EQ(Link(0).BusClock(), 12'000'000U);
    EXPECT_EQ(Link(0).Shape(), (board::FrameShape{50, 10}));
    EXPECT_FALSE(Link(1).IsEnabled());
}

TEST_P(Settings, TheRegistryBeatsTheFirmwareWhichBeatsTheDefault)
{
    // The mask 0x3 names links 0 and 1, the two that are given properties.
    machine.firmware.SetController({{"mipi-sdw-manager-list", 0x3}});
    machine.firmware.SetLink(0, kEveryLinkProperty).SetLink(1, kEveryLinkProperty);
    // A string where a number belongs does not count as a registry value: link 0 still shows the
    // firmware's 64 rows, neither an error nor the default 50.
    machine.LinkKey(0).Set("DefRowSize", "of another type");
    // Every value differs from the firmware's, and some show how a number is taken in: Enabled
    // 0x100 reads as 0 and ClockStopMode0 0x102 as 2, the low byte alone. MultiLaneEn 0x4 reads as
    // 5, with bit 0 added, and ClockScales 0 as 1.
    machine.LinkKey(1)
        .Set("Enabled", 0x100)
        .Set("PowerMode", 0)
        .Set("WakeUpEnable", 0)
        .Set("ClockStopMode0", 0x102)
        .Set("ClockStopMode1", 0)
        .Set("MaxClockFreq", 6'000'000)
        .Set("DefFrameRate", 24'000)
        .Set("DefRowSize", 125)
        .Set("DefColSize", 2)
        .Set("DynamicFrameShape", 0)
        .Set("MultiLaneEn", 0x4)
        .Set("ClockScales", 0);
    ASSERT_OK(machine.BootOnOwnFirmware());

    EXPECT_THAT(SettingsOf(machine, 0), ElementsAre(1, 1, 1, 0, 1, 12'288'000, 96'000, 64, 4, 1, 3, 3, 0x20001, 7));
    // The last two numbers are still the firmware's, as the registry key of link 1 was given no
    // value for them.
    EXPECT_THAT(SettingsOf(machine, 1), ElementsAre(0, 0, 0, 2, 0, 6'000'000, 24'000, 125, 2, 0, 5, 1, 0x20001, 7));
    EXPECT_TRUE(Link(0).IsEnabled());
    EXPECT_FALSE(Link(1).IsEnabled());
}

TEST_F(Oak, ReadsTheDriversOwnValuesAsTheyAreSpelt)
{
    // Two names that differ only in a trailing space. The driver reads the one with the space, so
    // the message shows 1 and not 2, with two spaces before "is". GSyncBSForAll again counts by
    // its low byte, so 0x100 gives 0.
    machine.system.DriverKey()
        .Set("EnableSplitDma", 2)
        .Set("EnableSplitDma ", 1)
        .Set("GSyncBSForAll", 0x100)
        .SetRaw("DriverVersion", {REG_SZ, [] {
                                      // 128 zeroed bytes with a 'v' in every even one make 64
                                      // UTF-16 characters and no terminator. The logged version
                                      // must end after the 64th by the value's length, since no
                                      // zero follows to end it.
                                      std::vector<uint8_t> unterminated(128);
                                      for (size_t at = 0; at < unterminated.size(); at += 2) {
                                          unterminated[at] = 'v';
                                      }
                                      return unterminated;
                                  }()});
    Messages messages(machine);
    ASSERT_OK(machine.Boot());

    EXPECT_THAT(messages.Texts(), testing::IsSupersetOf<std::string>({"DriverVersion: " + std::string(64, 'v'),
                                                                      "[DevConfig]EnableSplitDMA  is 0x1",
                                                                      "[DevConfig]GSyncBSForAll is 0x0"}));
}

// Takes the properties as raw objects, not as key and value pairs, so that a test can build one
// that has a key and no value, or no fields at all.
AcpiObject Dsd(const GUID& uuid, const std::vector<AcpiObject>& properties)
{
    return AcpiObject::Package({AcpiObject::Uuid(uuid), AcpiObject::Package(properties)});
}

TEST(Firmware, DecidesWhichLinkAKeyAppliesTo)
{
    const AcpiObject rows = board::PropertyPackage({{"mipi-sdw-default-frame-row-size", 125}});
    const AcpiObject list = board::PropertyPackage({{"mipi-sdw-manager-list", 0x3}});
    const AcpiObject link = board::PropertyPackage({{"mipi-sdw-link-1-subproperties", "LNK1"}});
    const AcpiObject properties = AcpiObject::Uuid(board::kDevicePropertiesUuid);
    const AcpiObject hierarchy = AcpiObject::Uuid(board::kHierarchicalDataUuid);
    // A row count of 125 means that the key reached that link, and 50 that the link kept its
    // default. LNK1 is defined in every case, so a 50 for link 1 also shows that nothing led the
    // driver to it.
    const struct {
        const char* what;
        std::vector<AcpiObject> dsd;
        uint32_t rowsByLink[2];
    } kCases[] = {
        {"a link's key in the controller's own data", {properties, rows}, {125, 50}},
        {"before any UUID", {rows, properties, list}, {50, 50}},
        {"under a foreign UUID", {properties, AcpiObject::Uuid({1, 2, 3, {}}), rows}, {50, 50}},
        {"a listed link", {properties, list, hierarchy, link}, {50, 125}},
        {"a link listed too late", {hierarchy, link, properties, list}, {50, 50}},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.what);
        sim::Machine machine({});

        // It also names itself, which must not be followed.
        machine.firmware.Define("LNK1", AcpiObject::Package({hierarchy, link, properties, rows}));
        machine.firmware.Define("_DSD", AcpiObject::Package(test.dsd));
        ASSERT_OK(machine.BootOnOwnFirmware());

        EXPECT_EQ(Snapshot(machine, 0).DefRowSize, test.rowsByLink[0]);
        EXPECT_EQ(Snapshot(machine, 1).DefRowSize, test.rowsByLink[1]);
    }
}

using Edit = std::function<void(Firmware&)>;
using Change = std::function<void(Firmware::Answer&)>;

// The type of the value sets how many bytes are overwritten: 0U replaces four, while Put<uint16_t>
// replaces two and leaves the field beside it as it was. The lambda holds copies, because it runs
// during the boot, long after this call has returned.
template <typename T>
Change Put(size_t offset, T value)
{
    return [=](Firmware::Answer& answer) { std::memcpy(&answer.bytes.at(offset), &value, sizeof(value)); };
}

// Changes only answers that match in code, in the end of the name and in status. The status tells
// apart the two answers to one question: the overflow that states the size needed, and the success
// that carries the data. Each can thus be spoilt while the other stays sound.
Edit Tampering(uint32_t code, std::string name, NTSTATUS status, const Change& change)
{
    return [=](Firmware& firmware) {
        firmware.SetTamper([=](const Firmware::Query& query, Firmware::Answer& answer) {
            if (query.code == code && query.name.ends_with(name) && answer.status == status) {
                change(answer);
            }
        });
    };
}

Edit Defining(const char* path, const AcpiObject& object)
{
    return [=](Firmware& firmware) { firmware.Define(path, object); };
}

TEST(Firmware, ThatIsMalformedGivesAStatus)
{
    const auto inDsd = [](const Change& change, NTSTATUS status = STATUS_SUCCESS) {
        return Tampering(IOCTL_ACPI_EVAL_METHOD_EX, "_DSD", status, change);
    };
    // Spoils the list of children and not the evaluated _DSD. In that list the count is at 4, and
    // the first child's name length at 12.
    const auto inList = [](const Change& change, NTSTATUS status = STATUS_SUCCESS) {
        return Tampering(IOCTL_ACPI_ENUM_CHILDREN, "_DSD", status, change);
    };
    const auto property = [](const std::vector<AcpiObject>& fields, const GUID& uuid = board::kDevicePropertiesUuid) {
        return Defining("_DSD", Dsd(uuid, {AcpiObject::Package(fields)}));
    };
    // Whatever size the driver offers, the answer wants one byte more, so no retry can succeed.
    // The boot ends only if the driver gives up by itself.
    const Edit askForEverMore = [](Firmware& firmware) {
        firmware.SetTamper([](const Firmware::Query& query, Firmware::Answer& answer) {
            answer.status = STATUS_BUFFER_OVERFLOW;
            Put(4, static_cast<uint32_t>(query.outputBytes + 1))(answer);
        });
    };

    // In the sound _DSD the UUID is at 12, the properties at 32, the first of them at 36 and its key at 40.
    const struct {
        const char* what;
        Edit edit;
        // Cases that name no status expect this one. Their numbers sit just past a limit: a length
        // of 11 is one less than the 12-byte header, and 35 cuts the argument header at 32 to 35.
        // A key length of 8 keeps "mipi-sdw" without its terminator. For the list, 0x15555557
        // entries of 12 bytes come to 2^32 + 20, which 32 bits would hold as 20.
        NTSTATUS status = STATUS_ACPI_INVALID_DATA;
    } kCases[] = {
        {"nothing wrong", [](Firmware&) {}, STATUS_SUCCESS},
        {"no _DSD", [](Firmware& firmware) { firmware.Undefine("_DSD"); }, STATUS_OBJECT_NAME_NOT_FOUND},
        {"a wrong signature", inDsd(Put(0, 0U))},
        {"a length beyond the buffer", inDsd(Put(4, 0x10000U))},
        {"a length within the header", inDsd(Put(4, 11U))},
        {"a length that cuts an argument", inDsd(Put(4, 35U))},
        {"a package beyond the output", inDsd(Put<uint16_t>(34, 0xFFFF))},
        {"a property beyond its package", inDsd(Put<uint16_t>(38, 60))},
        {"a key beyond its property", inDsd(Put<uint16_t>(42, 40))},
        {"a key that does not end", inDsd(Put<uint16_t>(42, 8))},
        {"an overflow that asks for no more", inDsd(Put(4, 20U), STATUS_BUFFER_OVERFLOW)},
        {"an overflow that asks for gigabytes", inDsd(Put(4, UINT32_MAX), STATUS_BUFFER_OVERFLOW)},
        {"overflows without end", askForEverMore},
        {"a controller's key without a value", property({"mipi-sdw-manager-list"})},
        {"a link's key without a value", property({"qor-sdw-enable"})},
        {"a link without a name", property({"mipi-sdw-link-0-subproperties"}, board::kHierarchicalDataUuid)},
        {"a name too long", property({"mipi-sdw-link-0-subproperties", AcpiObject::String(std::string(256, 'A'))},
                                     board::kHierarchicalDataUuid)},
        {"an unknown key without a value", property({"unknown"}), STATUS_SUCCESS},
        {"a property without a key", property({}), STATUS_SUCCESS},
        {"a string for a number", property({"qor-sdw-enable", "1"}), STATUS_ACPI_INVALID_ARGTYPE},
        {"a buffer for a number", property({"mipi-sdw-manager-list", AcpiObject::Buffer({1})}),
         STATUS_ACPI_INVALID_ARGTYPE},
        {"a string among link 1's frequencies",
         [](Firmware& firmware) {
             firmware.SetLink(1, {{"mipi-sdw-clock-frequencies-supported", AcpiObject::Package({"fast"})}});
         },
         STATUS_ACPI_INVALID_ARGTYPE},
        {"a list with a wrong signature", inList(Put(0, 0U))},
        {"more children than entries", inList(Put(4, UINT32_MAX))},
        {"a child's name beyond the list", inList(Put(12, UINT32_MAX - 4))},
        {"a child's name that does not end", inList(Put(12, 4U))},
        {"a list's overflow that asks for nothing", inList(Put(4, 0U), STATUS_BUFFER_OVERFLOW)},
        {"a list's overflow that would wrap", inList(Put(4, 0x15555557U), STATUS_BUFFER_OVERFLOW)},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.what);
        sim::Machine machine({});
        // The manager list has to stay the first property, since the offsets in the cases are
        // those of this _DSD. The peripheral gives the list of children an entry to spoil.
        machine.firmware.SetController({{"mipi-sdw-manager-list", 0x3}, {"qor-sdw-d2d-links-count", 0}});
        machine.firmware.AddPeripheral(0, kDeviceId);
        // Comes after the sound firmware is set up, so that a case which defines or removes _DSD
        // acts on the finished one.
        test.edit(machine.firmware);

        EXPECT_STATUS(machine.BootOnOwnFirmware(), test.status);
    }
}

TEST(Firmware, AChildThatIsMalformedCostsOnlyItselfThoughListedLast)
{
    const AcpiObject address = AcpiObject::Integer64(kDeviceId + 1);
    // Builds an edit that adds one child with the given _DSD, and with an _ADR only if there is
    // one. The inner lambda copies its arguments, as the temporaries in the table are gone by the
    // time it runs.
    const auto child = [&](const std::string& name, const std::optional<AcpiObject>& adr, const AcpiObject& dsd) {
        return [=](Firmware& firmware) {
            firmware.Define(name + "._DSD", dsd);
            if (adr) {
                firmware.Define(name + "._ADR", *adr);
            }
        };
    };
    const AcpiObject dsd = board::DeviceSpecificData({{"mipi-sdw-sdca-interface-revision", 0x2000}});
    // The 240-letter name is too long only as part of a path: 21 characters before it and 5 for
    // "._DSD" make 266, more than the 256 that an ACPI method name may take. The address 5 << 48
    // names link 5.
    const struct {
        Edit edit;
        const char* message;
    } kCases[] = {
        {child("LAST", {}, dsd), "GetAcpiMethod Failed for \\_SB_.PCI0.ORU_.KELT.LAST._DSD method!!"},
        {child(std::string(240, 'L'), address, dsd), "GetAcpiMethod Failed for"},
        {child("LAST", AcpiObject::Integer64(5ULL << 48), dsd), "Invalid LinkID for device 0x5000000000000"},
        {child("LAST", AcpiObject::Integer(1), dsd), "Unable to find the ADR value"},
        {child("LAST", AcpiObject("1"), dsd), "Unknown Argument type(1)"},
        {child("LAST", address,
               Dsd(board::kDevicePropertiesUuid, {AcpiObject::Package({"mipi-sdw-sdca-interface-revision"})})),
         "EvaluteDeviceSpecificDataObject failed Status:0xc014000f"},
        {child("DEEP.DOWN", address, dsd), "Found 3 Acpi Child devices"},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.message);
        sim::Machine machine({});
        // The sound child has the same key twice, and only the first value, 0x1000, is to be
        // taken.
        machine.firmware.AddPeripheral(
            0, kDeviceId, {{"mipi-sdw-sdca-interface-revision", 0x1000}, {"mipi-sdw-sdca-interface-revision", 0x3000}});
        // Added after the sound child, so that a failure comes last, where it could most easily
        // become the status of the whole boot.
        test.edit(machine.firmware);
        Messages messages(machine);

        EXPECT_OK(machine.BootOnOwnFirmware());
        EXPECT_TRUE(messages.Contain(test.message));
        // One line in all rules out two things: that the second value of the sound child was read,
        // and that the 0x2000 of the malformed one was.
        EXPECT_EQ(messages.Count("[ACPI]mipi-sdw-sdca-interface-revision : "), 1U);
        EXPECT_TRUE(messages.Contain("[ACPI]mipi-sdw-sdca-interface-revision : 0x1000"));
    }
}

TEST_F(Oak, ATwelfthChildOfALinkAndAFifthMasterAreDropped)
{
    // Ids count from 0, so 4 would be the fifth master. It is refused with a message, and the boot
    // still succeeds.
    machine.firmware.SetController({{"qor-sdw-aggregation-master-id", 4}});
    // Eleven children fit on a link. The twelfth has the address kDeviceId + 11, which ends in 0C,
    // and with link 3 in front it is the 0x3300A5C10010C of the message.
    for (uint64_t child = 0; child < 12; ++child) {
        machine.firmware.AddPeripheral(3, kDeviceId + child);
    }
    Messages messages(machine);
    ASSERT_OK(machine.BootOnOwnFirmware());

    EXPECT_EQ(messages.Count("Invalid LinkID for device"), 1U);
    EXPECT_TRUE(messages.Contain("Invalid LinkID for device 0x3300A5C10010C"));
    EXPECT_TRUE(messages.Contain("Invalid AggMasterId value: 4.Must be between 0-4"));
}

} // namespace
