// A whole computer: the driver between the host layer and a board, with its callers on top.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/firmware.h"
#include "callers/aggregator.h"
#include "callers/streaming_driver.h"
#include "codec.h"
#include "host/controller.h"
#include "host/system.h"

namespace sim {

inline constexpr board::Generation kGenerations[] = {board::Generation::Birch, board::Generation::Cedar,
                                                     board::Generation::Maple, board::Generation::Oak};

// Destroying it removes the device and unloads the driver, and the verifier then looks for what is left.
class Machine {
public:
    explicit Machine(const board::Config& config, const host::SystemOptions& options = {});
    ~Machine();

    // Plugs a peripheral in, before the boot or after it. Without a configuration it gets a part number
    // of its own. Before the boot this also has the firmware enable the link, with all its lanes.
    Codec& AddCodec(unsigned link, const board::PeripheralConfig& config);
    Codec& AddCodec(unsigned link) { return AddCodec(link, NewPeripheral()); }
    board::PeripheralConfig NewPeripheral();
    std::deque<Codec>& Codecs() { return m_codecs; }

    // What the firmware will say at the boot.
    void EnableLink(unsigned link);
    void SetLinkProperty(unsigned link, const std::string& key, const board::AcpiObject& value);
    void SetControllerProperty(const std::string& key, const board::AcpiObject& value);
    void Synchronise(uint32_t links, unsigned master); // also gives the master's link an aggregator

    // The link's registry values.
    host::RegistryKey& LinkKey(unsigned link);

    // Loads the driver, adds and starts its device, and lets the class drivers load. The first form
    // writes the firmware from the above; the second takes it as it stands.
    NTSTATUS Boot();
    NTSTATUS BootOnOwnFirmware();

    // The streaming driver has to hear of these, since they end its streams.
    NTSTATUS Stop();
    NTSTATUS Remove();
    void SurpriseRemove();

    void RunFor(host::Duration duration);

    // Lets the controller go idle, and says whether it did.
    [[nodiscard]] bool WaitForIdle();

    bool HasAggregator() const { return m_aggregator.has_value(); }
    callers::Aggregator& Aggregator();

    host::System system;
    board::Board board;
    board::Firmware firmware;
    host::Controller controller;
    callers::StreamingDriver streaming;

private:
    using Properties = std::map<std::string, board::AcpiObject>;

    void WriteFirmware();
    void TellClassDriver(host::Child& child, host::ChildEvent event);
    void LoadClassDriver(host::Child& child);

    Properties m_controllerProperties;
    std::vector<Properties> m_linkProperties;
    std::deque<Codec> m_codecs;
    std::optional<callers::Aggregator> m_aggregator;
    unsigned m_parts = 0;
};

} // namespace sim
