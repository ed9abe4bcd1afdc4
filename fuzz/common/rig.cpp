// The machine that a script describes.
#include "rig.h"

#include <bit>

#include "environment.h"
#include "messages.h"
#include "oruidentifiers.h"

using namespace std::chrono_literals;

namespace fuzz {

namespace {

// These sizes share out lines of 64 bytes. The links' line holds four shares of 16. The codecs'
// line spends 1 byte on the seed, 1 on the count and at most 5 times 12 on codecs, 62 in all. With
// larger shares the last codecs would read only zeros.
constexpr size_t kBoardBytes = 16;
constexpr size_t kLinkBytes = 16;
constexpr size_t kCodecBytes = 12;
constexpr size_t kMaxCodecs = 5;
constexpr size_t kPinConfigs = 40;
constexpr size_t kOakChannels = 8;

// The three are picked together because two bits pass in a clock cycle: 2 * 12000000 / (50 * 10)
// is 48000 frames a second.
struct Timing {
    uint32_t clock;
    uint32_t rows;
    uint32_t columns;
};

// Each gives 48000 frames a second.
constexpr Timing kTimings[] = {{12'000'000, 50, 10}, {12'000'000, 125, 4}, {12'000'000, 250, 2}, {6'000'000, 125, 2},
                               {12'288'000, 64, 8},  {9'600'000, 50, 8},   {24'000'000, 100, 10}};

board::Config BoardOf(Choices choices)
{
    using enum board::Generation;
    board::Config config{.generation = choices.Among({Oak, Maple, Cedar, Birch, Oak})};
    // The byte is drawn before the generation is looked at, so the choices after it stay in place
    // when a mutation changes the generation.
    if (choices.OneIn(4) && config.generation == Oak) {
        config.revision = kOakVariant1;
    }
    if (choices.OneIn(8)) {
        config.pinConfig = choices.Below(kPinConfigs);
    }
    if (choices.OneIn(8)) {
        config.subVendorId = kLegacyIdSubsystems[0].SubVendorId;
        config.subSystemId = kLegacyIdSubsystems[0].SubSystemId;
    }
    if (choices.OneIn(8)) {
        config.transmitChannels -= choices.Below(kOakChannels);
        config.receiveChannels -= choices.Below(kOakChannels);
    }
    return config;
}

} // namespace

Rig::Rig(Script& script) : Machine(BoardOf(script.board.Take(kBoardBytes)), {.seed = script.codecs.Byte()})
{
    // Both take the line by reference and read on where the board's 16 bytes end. A target may go
    // on drawing from what they leave.
    ConfigureController(script.board);
    ConfigureTracing(script.board);
    for (unsigned link = 0; link < board.LinkCount(); ++link) {
        ConfigureLink(link, script.links.Take(kLinkBytes));
    }
    // A byte of 0 gives 3 codecs, 2 gives 5 and 3 gives 1, so there is never a rig without one.
    for (size_t codecs = 1 + (2 + script.codecs.Byte()) % kMaxCodecs; codecs > 0; --codecs) {
        PlugCodec(script.codecs.Take(kCodecBytes));
    }
}

sim::Codec* Rig::CodecAt(unsigned link, unsigned device)
{
    for (sim::Codec& codec : Codecs()) {
        if (codec.HasDriver() && codec.Link() == link && codec.Number() == device) {
            return &codec;
        }
    }
    return nullptr;
}

void Rig::ConfigureController(Choices& choices)
{
    const uint32_t allLinks = (1U << board.LinkCount()) - 1;
    // Links and master are drawn for every generation, though only Oak uses them, to keep the
    // later bytes in step.
    const uint32_t links = choices.Among({allLinks, 0U, 0U, 0x3U, 0x6U & allLinks, 0xDU & allLinks});
    const bool lastIsMaster = choices.OneIn(4);
    if (links != 0 && board.Configuration().generation == board::Generation::Oak) {
        // The master is the highest or the lowest link of the mask: for 0x6 that is link 2 or link
        // 1. An empty mask has neither, hence the test for 0.
        Synchronise(links, lastIsMaster ? std::bit_width(links) - 1 : std::countr_zero(links));
    }
    SetControllerProperty("qor-sdw-d2d-links-count", choices.Among({3, 0, 2}));
    SetControllerProperty("qor-sdw-pdo-hwid-revision", choices.Below(3));

    for (const char* name : {"GSyncSymmetricDma", "GSyncBSForAll", "GSyncMasterIntrEnable"}) {
        system.DriverKey().Set(name, !choices.OneIn(4));
    }
    system.DriverKey().Set("EnableSplitDma ", choices.OneIn(2));
}

// Formatting every message is slow, and reaches code and arguments that are otherwise passed over.
void Rig::ConfigureTracing(Choices& choices)
{
    system.Tracing().SetLineSink([](const host::DebuggerLine&) {});
    // Drawn even when narrating, so that a replay with narration reads the same bytes for
    // everything after it.
    const bool traces = choices.OneIn(16);
    if (IsNarrating()) {
        sim::ConsumeMessages(system.Tracing(), sim::PrintMessage);
    } else if (traces) {
        sim::ConsumeMessages(system.Tracing(), [](const std::string&) {});
    }
    if (traces || IsNarrating()) {
        system.DriverKey().Set("SdwLogMask", UINT32_MAX);
    }
}

void Rig::ConfigureLink(unsigned link, Choices choices)
{
    if (!choices.OneIn(4)) {
        EnableLink(link);
    }
    SetLinkProperty(link, "qor-sdw-power-mode", choices.Among({2, 1, 0, 1}));
    SetLinkProperty(link, "qor-sdw-wakeup-enable", !choices.OneIn(2));
    SetLinkProperty(link, "mipi-sdw-clock-stop-mode0-supported", !choices.OneIn(4));
    SetLinkProperty(link, "mipi-sdw-clock-stop-mode1-supported", choices.OneIn(2));
    SetLinkProperty(link, "qor-sdw-corb-rirb-enable", choices.OneIn(2));
    SetLinkProperty(link, "qor-sdw-bra-enable", !choices.OneIn(4));
    SetLinkProperty(link, "mipi-sdw-dynamic-frame-shape", choices.OneIn(3));

    const Timing& timing = choices.OneIn(3) ? choices.From(kTimings) : kTimings[0];
    SetLinkProperty(link, "mipi-sdw-max-clock-frequency", timing.clock);
    SetLinkProperty(link, "mipi-sdw-default-frame-row-size", timing.rows);
    SetLinkProperty(link, "mipi-sdw-default-frame-col-size", timing.columns);
    if (choices.OneIn(2)) {
        // The last pick repeats 2, so the list can also hold a duplicate.
        SetLinkProperty(link, "mipi-sdw-supported-clock-scales",
                        board::AcpiObject::Package({1, 2, choices.Among({4, 8, 16, 2})}));
    }
}

void Rig::PlugCodec(Choices choices)
{
    // The remainder folds the pick onto the links there are: 3 becomes link 1 on a board with two.
    // Several codecs may share a link, and one may land on a link that was left off.
    const unsigned link = choices.Among({0, 0, 1, 1, 0, 2, 3}) % board.LinkCount();
    board::PeripheralConfig config = NewPeripheral();
    // Sinks get ports 1, 3 and 5 and sources 2, 4 and 6, so no number is used twice.
    config.sinkPorts = {kFirstSinkPort, kFirstSinkPort + 2, kFirstSinkPort + 4};
    config.sourcePorts = {kFirstSourcePort, kFirstSourcePort + 2, kFirstSourcePort + 4};
    config.lanes = {{.lane = 1, .managerLane = 1}, {.lane = 2, .wire = "a"}, {.lane = 3, .wire = "b"}};
    config.bulkPort = !choices.OneIn(4);
    config.paging = !choices.OneIn(8);
    config.clockStopMode1 = !choices.OneIn(2);
    config.clockStopPrepareTime = choices.Among({40us, 0us, 1500us});
    config.needsChannelPrepare = !choices.OneIn(3);

    sim::Codec& codec = AddCodec(link, config);
    codec.declares = !choices.OneIn(8);
    codec.listens = !choices.OneIn(8);
    codec.preferredLanes = choices.Among<Bytes>({{}, {}, {0}, {1, 0}, {0, 1}, {1}, {2, 0}, {3, 2, 1, 0}});
    codec.sdcaRevision = choices.Among({0x1000, 0, 0x0801});
}

bool IsNarrating()
{
    // Asked once and kept, so the answer cannot change between the runs of one process.
    static const bool narrating = sim::TraceIsWanted();
    return narrating;
}

void Narrate(const std::string& text)
{
    if (IsNarrating()) {
        sim::PrintMessage(">>> " + text);
    }
}

} // namespace fuzz
