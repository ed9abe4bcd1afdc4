// A peripheral: its attachment to the bus, its control registers, its ports and its memory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "board/data_port.h"
#include "board/memory.h"
#include "board/peripheral.h"

namespace board {

class Manager;

// The registers that the manager acts on too.
inline constexpr uint32_t kScpCtrl = 0x44;
inline constexpr uint8_t kClockStopNow = 0x02;
inline constexpr std::array<uint32_t, 2> kScpFrameCtrl{0x60, 0x70};

// Registers lie below, memory from here up.
inline constexpr uint32_t kFirstMemoryAddress = 0x1000;

// The last only on device 0, where the unnumbered drive their bits together.
enum class DeviceStatus : uint8_t { Absent, Attached, Alert, AttachedAndAlert };

inline bool ShowsAlert(DeviceStatus status)
{
    return (static_cast<uint8_t>(status) & static_cast<uint8_t>(DeviceStatus::Alert)) != 0;
}

class PeripheralModel final : public Peripheral {
public:
    PeripheralModel(Manager& manager, Wire& wire, const PeripheralConfig& config);

    // For tests

    const PeripheralConfig& Configuration() const override { return m_config; }
    unsigned LinkIndex() const override;
    void Plug() override;
    void Unplug() override;
    bool IsPlugged() const override { return m_plugged; }
    unsigned DeviceNumber() const override { return m_number; }
    unsigned Bank() const override { return m_bank; }
    uint32_t BusClock() const override;
    unsigned UnpreparedClockStops() const override { return m_unpreparedClockStops; }
    uint8_t Peek(uint32_t address) const override;
    std::vector<uint8_t> Peek(uint32_t address, size_t bytes) const override;
    void Poke(uint32_t address, uint8_t value) override;
    void Poke(uint32_t address, std::span<const uint8_t> bytes) override;
    uint64_t ControlValue(uint32_t address) const override { return m_memory.ControlValue(address); }
    void SetControl(const MultiByteControl& control, uint64_t value) override { m_memory.SetControl(control, value); }
    void RaiseInterrupt(uint8_t bits) override;
    void RaisePortInterrupt(unsigned port, uint8_t bits) override;
    bool IsAlerting() const override;
    void WithdrawInterrupt() override;
    CommandFaults& Faults() override { return m_faults; }
    void SetClockStopPrepareTime(Duration time) override { m_config.clockStopPrepareTime = time; }
    void SetChannelPrepareTime(Duration time) override { m_config.channelPrepareTime = time; }
    bool IsPortRunning(unsigned port) const override { return PortAt(port).RunningLayout().has_value(); }
    void Feed(unsigned port, SampleSource source) override;
    std::vector<Sample> Heard(unsigned port, unsigned channel) const override;
    void ForgetHeard() override;

    // For the manager, which catches up before these and refreshes after them

    DeviceStatus Status() const;
    bool IsAttached() const { return m_attached; }

    // A newcomer asks to be numbered once, as it attaches.
    bool TakeRequest() { return std::exchange(m_asks, false); }

    // Of several unnumbered peripherals the one that attached first, with the lowest turn, answers.
    uint64_t Turn() const { return m_turn; }

    uint32_t FullAddress(uint16_t address) const;

    // A register that it lacks gives nothing, or false.
    std::optional<uint8_t> Read(uint32_t address);
    bool Write(uint32_t address, uint8_t value);

    void BusWasReset();
    void LinkWasDisabled();
    void ClockWasStopped();
    bool TakeWakeRequest();

    // A bank switch takes hold with the manager's, at its frame boundary.
    void SwitchBankIfDue();

    // Joins a running bus, and puts its ports on the wire as its registers say.
    void Refresh();
    Duration NextChange() const;

    bool IsBulkPortEnabled() const;
    std::optional<Layout> BulkLayout() const;

private:
    DataPort& PortAt(unsigned port);
    const DataPort& PortAt(unsigned port) const;
    void AddPort(unsigned port, bool isSource);

    bool Has(uint32_t address) const;
    uint8_t PeekControl(uint32_t address) const;
    void WriteControl(uint32_t address, uint8_t value);
    void WriteSystemControl(uint8_t value);
    void SwitchBank(unsigned bank, uint8_t frameControl);

    uint32_t InterruptCascade() const;
    void RequestWake();
    bool IsInFrame() const;
    void LoseNumber();
    Duration SynchronisationDelay() const;
    void Synchronise();

    Manager& m_manager;
    Wire& m_wire;
    PeripheralConfig m_config;
    Lanes m_lanes{};
    std::map<unsigned, DataPort> m_ports;
    Memory m_memory;
    CommandFaults m_faults;

    bool m_plugged = false;
    bool m_attached = false;
    bool m_late = false;                  // it came to a link that was already up, and has no number yet
    bool m_asks = false;                  // it has come late, and its request is still to be raised
    std::optional<Duration> m_attachesAt; // it follows a running clock, and is in step from then
    Duration m_waitsToAttach{};           // from when it started to follow it
    uint64_t m_turn = 0;
    unsigned m_number = 0;
    unsigned m_bank = 0;
    uint8_t m_frameControl = 0;

    // A bank switch that waits for the manager's frame boundary.
    struct PendingSwitch {
        unsigned bank = 0;
        uint8_t frameControl = 0;
        Duration at{};
    };
    std::optional<PendingSwitch> m_pendingSwitch;

    std::array<uint8_t, 0x100> m_control{};
    uint8_t m_interruptStatus = 0;
    uint8_t m_systemControl = 0;
    Duration m_clockStopReadyAt{};
    unsigned m_unpreparedClockStops = 0;

    // An interrupt has come that nobody has asked about yet.
    bool m_wantsWake = false;
};

} // namespace board
