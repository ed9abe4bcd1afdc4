// A whole computer.
#include "machine.h"

#include <algorithm>

#include "callers/record.h"
#include "host/verifier.h"

using namespace std::chrono_literals;

namespace sim {

namespace {

constexpr unsigned kPartShift = 8;
// The link's number goes above an id of at most 48 bits: id 0x300A5C410001 on link 1 becomes
// 0x1300A5C410001.
constexpr unsigned kAddressLinkShift = 48;
constexpr uint32_t kAllLanes = 0xFF;

// Ample for the idle timeout and a power-down in which every peripheral's handshake runs out.
constexpr auto kIdleLimit = 1s;

uint64_t AddressOf(const Codec& codec)
{
    return uint64_t{codec.Link()} << kAddressLinkShift | codec.Hardware().Configuration().id;
}

// Asks the child device for its bus address through the standard interface. A failed query gives
// no value, which equals no codec's address in LoadClassDriver.
std::optional<uint64_t> AddressOf(host::Child& child)
{
    PNP_EXTENDED_ADDRESS_INTERFACE interface = {};
    if (!NT_SUCCESS(child.QueryInterface(GUID_PNP_EXTENDED_ADDRESS_INTERFACE, &interface.Header, sizeof(interface),
                                         PNP_EXTENDED_ADDRESS_INTERFACE_VERSION))) {
        return std::nullopt;
    }
    uint64_t address = 0;
    interface.QueryExtendedAddress(interface.Header.Context, &address);
    // The query handed out a reference, which is given back only after the address has been read
    // through it.
    interface.Header.InterfaceDereference(interface.Header.Context);
    return address;
}

} // namespace

Machine::Machine(const board::Config& config, const host::SystemOptions& options)
    : system(options),
      board(config),
      controller(board.Parent(), firmware),
      streaming(controller),
      m_linkProperties(board.LinkCount())
{
    // Set last, when all members exist, because the listener reaches the codecs and the
    // aggregator.
    controller.SetChildListener([this](host::Child& child, host::ChildEvent event) { TellClassDriver(child, event); });
}

Machine::~Machine()
{
    streaming.ForgetRings();
    // Runs while the codecs and the aggregator still exist, as the listener may be called during
    // the unloading. They are declared after the controller and so are destroyed before it.
    controller.Unload();
}

board::PeripheralConfig Machine::NewPeripheral()
{
    board::PeripheralConfig config;
    // The counter sits above the lowest byte: the first peripheral keeps the default id, the
    // second adds 0x100, the third 0x200.
    config.id += uint64_t{m_parts++} << kPartShift;
    return config;
}

Codec& Machine::AddCodec(unsigned link, const board::PeripheralConfig& config)
{
    EnableLink(link);
    // Appending to a deque leaves references to its elements valid, so callers may keep the codec
    // they get here.
    return m_codecs.emplace_back(board.LinkAt(link).Add(config));
}

void Machine::EnableLink(unsigned link)
{
    // emplace leaves an existing value alone, so a property set earlier survives AddCodec's call
    // of this method. SetLinkProperty, in contrast, replaces. An unknown link throws from at().
    m_linkProperties.at(link).emplace("qor-sdw-enable", 1);
    m_linkProperties.at(link).emplace("qor-sdw-multi-lane-enable", kAllLanes);
}

void Machine::SetLinkProperty(unsigned link, const std::string& key, const board::AcpiObject& value)
{
    m_linkProperties.at(link).insert_or_assign(key, value);
}

void Machine::SetControllerProperty(const std::string& key, const board::AcpiObject& value)
{
    m_controllerProperties.insert_or_assign(key, value);
}

void Machine::Synchronise(uint32_t links, unsigned master)
{
    // The links are a mask with one bit for each, but the master is a plain link number.
    SetControllerProperty("qor-sdw-aggregation-manager-list", links);
    SetControllerProperty("qor-sdw-aggregation-master-id", master);
}

host::RegistryKey& Machine::LinkKey(unsigned link)
{
    return system.DriverKey().Subkey("SW" + std::to_string(link));
}

void Machine::WriteFirmware()
{
    const auto listed = [](const Properties& properties) {
        board::Properties list;
        for (const auto& [key, value] : properties) {
            list.push_back({key, value});
        }
        return list;
    };
    // A default, used only if the caller has set no list: four links give 0xF.
    m_controllerProperties.emplace("mipi-sdw-manager-list", (1U << board.LinkCount()) - 1);
    firmware.SetController(listed(m_controllerProperties));
    for (unsigned link = 0; link < board.LinkCount(); ++link) {
        firmware.SetLink(link, listed(m_linkProperties[link]));
    }
    // Only codecs added by now are described; one plugged in after the boot is not in the tables.
    for (const Codec& codec : m_codecs) {
        firmware.AddPeripheral(codec.Link(), codec.Hardware().Configuration().id,
                               {{"mipi-sdw-sdca-interface-revision", codec.sdcaRevision}});
    }
}

NTSTATUS Machine::Boot()
{
    WriteFirmware();
    return BootOnOwnFirmware();
}

NTSTATUS Machine::BootOnOwnFirmware()
{
    const NTSTATUS status = callers::InTurn([&] { return controller.Load(DriverEntry); },
                                            [&] { return controller.Add(); }, [&] { return controller.Start(); });
    // Also done after a failure, so that the caller gets the status once the started work has come
    // to rest.
    host::Settle();
    return status;
}

NTSTATUS Machine::Stop()
{
    streaming.ForgetRings();
    return controller.Stop();
}

NTSTATUS Machine::Remove()
{
    streaming.ForgetRings();
    return controller.Remove();
}

void Machine::SurpriseRemove()
{
    streaming.ForgetRings();
    controller.SurpriseRemove();
}

void Machine::RunFor(host::Duration duration)
{
    host::Sleep(duration);
    board.CatchUp();
}

bool Machine::WaitForIdle()
{
    return host::WaitUntil([this] { return controller.Power().IsDown(); }, kIdleLimit);
}

callers::Aggregator& Machine::Aggregator()
{
    if (!m_aggregator) {
        host::Fail("the aggregator has no child device");
    }
    return *m_aggregator;
}

void Machine::TellClassDriver(host::Child& child, host::ChildEvent event)
{
    if (event == host::ChildEvent::Arrived) {
        LoadClassDriver(child);
        return;
    }
    const auto codec = std::ranges::find_if(m_codecs, [&](const Codec& candidate) {
        // HasDriver is tested first, since a codec may not have a class driver yet. Children are
        // told apart by identity, and the aggregator's child matches no codec and is ignored.
        return candidate.HasDriver() && &candidate.Driver().Device() == &child;
    });
    if (codec == m_codecs.end()) {
        return;
    }
    if (event == host::ChildEvent::Pausing) {
        codec->Driver().Pause();
    } else if (event == host::ChildEvent::Resumed) {
        codec->Driver().Resume();
    }
}

void Machine::LoadClassDriver(host::Child& child)
{
    if (child.Description().deviceId.ends_with("AGGREGATOR")) {
        m_aggregator.emplace(child);
        return;
    }
    const std::optional<uint64_t> address = AddressOf(child);
    for (Codec& codec : m_codecs) {
        // A child that matches no codec is left without a class driver.
        if (AddressOf(codec) == address) {
            codec.Arrive(child);
            return;
        }
    }
}

} // namespace sim
