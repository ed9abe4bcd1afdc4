// Which messages reach the kernel debugger and which an ETW consumer, and in what form.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fixture.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;

// A code that the driver does not handle. It appears in the text of the expected error, so the two
// must change together.
constexpr uint32_t kUnknownCode = 0x610083;
// Bits 63 and 62, which belong to the first and second channel that the manifest declares.
constexpr uint64_t kDebugKeyword = 0x8000000000000000;
constexpr uint64_t kSystemKeyword = 0x4000000000000000;

// What the manifest says of each event's channel. A manifest compiler gives the channels their
// keywords in the order in which they are declared, from bit 63 down; an imported System channel
// has the value 8.
struct ManifestChannel {
    uint8_t value;
    uint64_t keyword;
};

// Reads the manifest in two passes, the channels first, because an event names its channel by the
// chid declared there. If the file cannot be opened the map comes back empty, so a caller must
// check its size.
std::map<uint16_t, ManifestChannel> ChannelsOfEvents()
{
    std::ifstream file(KELT_MANIFEST);
    std::stringstream text;
    text << file.rdbuf();
    const std::string manifest = text.str();

    std::map<std::string, ManifestChannel> channels;
    // The raw strings need the delimiter re, as the pattern itself contains a parenthesis followed
    // by a quote, which would end a plain one.
    const std::regex declaration(R"re(<(importChannel|channel) chid="(\w+)"([^>]*)>)re");
    const std::regex value(R"re(value="(\d+)")re");
    for (std::sregex_iterator it(manifest.begin(), manifest.end(), declaration), end; it != end; ++it) {
        const std::smatch& match = *it;
        // A named copy, because the match in number points into the string that was searched, and
        // is read further down.
        const std::string attributes = match[3];
        std::smatch number;
        const bool imported = match[1] == "importChannel";
        if (!imported && !std::regex_search(attributes, number, value)) {
            ADD_FAILURE() << "channel " << match[2] << " has no value";
            continue;
        }
        const uint8_t channelValue = imported ? 8 : static_cast<uint8_t>(std::stoul(number[1]));
        // The right side of an assignment is evaluated first, so size() does not yet count the new
        // entry: the first channel gets 63 - 0, the second 63 - 1.
        channels[match[2]] = {channelValue, uint64_t{1} << (63 - channels.size())};
    }

    std::map<uint16_t, ManifestChannel> events;
    const std::regex event(R"re(<event value="(\d+)"[^>]*channel="(\w+)")re");
    for (std::sregex_iterator it(manifest.begin(), manifest.end(), event), end; it != end; ++it) {
        // An event that names an undeclared channel makes at() throw, rather than getting a
        // keyword of zero.
        events[static_cast<uint16_t>(std::stoul((*it)[1]))] = channels.at((*it)[2]);
    }
    return events;
}

class Tracing : public MachineTest {
protected:
    Tracing() : MachineTest({}) {}

    // One request, which gives two information messages and an error.
    void SendUnknownRequest()
    {
        // Drops what the boot or an earlier request left, so that a test can compare the whole
        // list.
        trace.Clear();
        machine.controller.DeviceControl(kUnknownCode);
    }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        for (const host::DebuggerLine& line : trace.Lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }

    // Each as its id and its fields.
    std::vector<std::string> Events() const
    {
        std::vector<std::string> events;
        for (const host::EtwEvent& event : trace.Events()) {
            std::string text = std::to_string(event.descriptor.Id) + " ";
            // One field is a text alone, as in "5 Failed to ...". With two, the level comes before
            // the text, as in "3 2 SDCA ...". An exit has its status as a third, so 0xC00000BB
            // ends the line as 3221225659.
            text += event.fields.size() == 1 ? event.Text(0) : std::to_string(event.Number(0)) + " " + event.Text(1);
            events.push_back(event.fields.size() == 3 ? text + " " + std::to_string(event.Number(2)) : text);
        }
        return events;
    }

    host::Trace& trace = machine.system.Tracing();
};

TEST_F(Tracing, IsSilentUntilAskedFor)
{
    ASSERT_OK(machine.Boot());
    machine.controller.DeviceControl(kUnknownCode);

    EXPECT_THAT(trace.Lines(), IsEmpty());
    EXPECT_THAT(trace.Events(), IsEmpty());
}

TEST_F(Tracing, TheDebuggerGetsErrorsAndMarkedMessages)
{
    // With the information bit clear, only the mark lets an information message through.
    machine.system.DriverKey().Set("EnableDbgLogs", 1).Set("SdwLogMask", 0x10002);
    ASSERT_OK(BootAndHold());
    EXPECT_THAT(Lines(), Contains(MatchesRegex(R"(\|08\|kelt_power\.cpp::Kelt_EvtDeviceD0Entry::[0-9]+::First boot)"
                                               "\n")));

    // Of the three messages, the two for information are unmarked and must be missing here.
    SendUnknownRequest();
    ASSERT_THAT(Lines(),
                ElementsAre(MatchesRegex(R"(\|02\|kelt_dispatch\.cpp::\w+::[0-9]+::SDCA IOCTL UNKNOWN \(0x610083\))"
                                         "\n")));
    EXPECT_EQ(trace.Lines()[0].component, 79U);
    EXPECT_EQ(trace.Lines()[0].importance, 2U);
}

TEST_F(Tracing, AConsumerGetsEntriesMessagesAndExitsWhileItListens)
{
    ASSERT_OK(BootAndHold());
    trace.EnableConsumer(4, kDebugKeyword);
    SendUnknownRequest();

    // The 8 or 2 after the id is the driver's own level, carried as a field. The ETW level in the
    // descriptor is something else, and is what the consumer's level is compared with.
    ASSERT_THAT(Events(), ElementsAre("1 8 Kelt_EvtIoDeviceControl", "3 8 Device Interface IOCTL Request",
                                      "3 8 IOCTL:UNKNOWN IOCTL", "3 2 SDCA IOCTL UNKNOWN (0x610083)",
                                      "2 8 Kelt_EvtIoDeviceControl " + std::to_string(0xC00000BB)));
    const EVENT_DESCRIPTOR& event = trace.Events()[0].descriptor;
    EXPECT_EQ(std::tuple(event.Channel, event.Level, event.Keyword), std::tuple(16, 4, kDebugKeyword));

    // At level 3 even the error is withheld, since the events go out at ETW level 4.
    trace.EnableConsumer(3, kDebugKeyword);
    SendUnknownRequest();
    EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(Tracing, TheMaskAlsoGovernsEntriesAndExits)
{
    // Entries and exits count as level 8, so a mask with just the error bit removes them along
    // with the information messages.
    machine.system.DriverKey().Set("SdwLogMask", 0x2);
    ASSERT_OK(BootAndHold());
    trace.EnableConsumer();
    SendUnknownRequest();

    EXPECT_THAT(Events(), ElementsAre("3 2 SDCA IOCTL UNKNOWN (0x610083)"));
}

TEST_F(Tracing, TheSystemChannelGetsOnlyWhatIsFatalOrLost)
{
    trace.EnableConsumer(2, kSystemKeyword);
    // The armed failure hits the allocation of the debug message buffer, as the expected text
    // shows. The number depends on how many allocations DriverEntry makes before that one. Loading
    // succeeds all the same.
    machine.system.PoolFault().Arm(5);
    ASSERT_OK(machine.controller.Load(DriverEntry));
    ASSERT_THAT(Events(), ElementsAre("5 Failed to allocate memory for debug message buffer."));
    EXPECT_EQ(trace.Events()[0].descriptor.Channel, 8);

    trace.Clear();
    // A link that never reports itself enabled supplies the fatal message. The device still
    // starts, so the log is the only sign of it here.
    Link().SetStuck(board::Stuck::EnableStatus);
    ASSERT_OK(machine.controller.Add());
    ASSERT_OK(machine.controller.Start());
    EXPECT_THAT(Events(), Contains("5 Failed to alloc mem for debug logs!!"));
    EXPECT_THAT(Events(), Contains(testing::HasSubstr("Failed to Enable Controller")));
    EXPECT_THAT(Events(), testing::Each(testing::StartsWith("5 ")));
}

TEST_F(Tracing, EachEventCarriesTheChannelAndKeywordThatTheManifestGivesIt)
{
    const std::map<uint16_t, ManifestChannel> manifest = ChannelsOfEvents();
    // Guards the loop below: with an empty or half-read manifest, the lookups would fail for the
    // wrong reason.
    ASSERT_EQ(manifest.size(), 5U) << "the manifest at " KELT_MANIFEST " was not read";

    // A lost debug buffer writes to System; a request writes entries, messages and exits to Debug.
    trace.EnableConsumer();
    machine.system.PoolFault().Arm(5);
    ASSERT_OK(machine.controller.Load(DriverEntry));
    ASSERT_OK(machine.controller.Add());
    ASSERT_OK(machine.controller.Start());
    machine.controller.DeviceControl(kUnknownCode);

    std::set<uint16_t> written;
    for (const host::EtwEvent& event : trace.Events()) {
        const EVENT_DESCRIPTOR& descriptor = event.descriptor;
        ASSERT_TRUE(manifest.contains(descriptor.Id)) << "event " << descriptor.Id << " is not in the manifest";
        const ManifestChannel& channel = manifest.at(descriptor.Id);
        EXPECT_EQ(descriptor.Channel, channel.value) << "event " << descriptor.Id;
        EXPECT_EQ(descriptor.Keyword, channel.keyword) << "event " << descriptor.Id;
        written.insert(descriptor.Id);
    }
    // Without this the loop would also pass if nothing had been written. Event 4 is in the
    // manifest but is not raised by this run.
    EXPECT_THAT(written, ElementsAre(1, 2, 3, 5));
}

TEST_F(Tracing, ALongMessageIsCutToItsBuffer)
{
    machine.SetControllerProperty(std::string(400, 'k'), 1);
    Messages messages(machine);
    ASSERT_OK(machine.Boot());

    // The words before the name take 34 characters, and 34 + 221 = 255, which with the terminating
    // zero fills a buffer of 256. The other 179 characters of the name are dropped.
    EXPECT_THAT(messages.Texts(), Contains("Failed to find PackageHandler for " + std::string(221, 'k')));
}

TEST_F(Tracing, ATimerReportsItsDuration)
{
    machine.AddCodec(0);
    machine.system.DriverKey().Set("SdwLogMask", 0x20);
    Messages messages(machine);
    ASSERT_OK(machine.Boot());

    EXPECT_TRUE(messages.Contain("EnumTimer:START"));
    // The pattern takes 10 to 9999 microseconds and no leading zero, so a duration that was never
    // measured and came out as 0 would not match.
    EXPECT_THAT(messages.Texts(), Contains(MatchesRegex("EnumTimer:END:[1-9][0-9]{1,3}us")));
}

} // namespace
