// A link's state-change and error registers, and the interrupt that they raise.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>

#include "board/peripheral_model.h"
#include "board/registers.h"

namespace board {

class Manager;

inline constexpr size_t kDeviceNumbers = 12;

using DeviceStatuses = std::array<DeviceStatus, kDeviceNumbers>;

// The bits from 16 up of the second state-change register.
enum class Event : uint32_t {
    None = 0,
    Wake = 1U << 16,
    BulkDone = 1U << 18,
    PeripheralRequest = 1U << 19,
    SyncEnable = 1U << 20,
    SyncDisable = 1U << 21,
    SyncBankSwitch = 1U << 22,
    SyncBusReset = 1U << 24,
};

// Each change latches at its own time, masked or not; a mask only keeps it from interrupting. By level, the interrupt
// stays asserted while an unmasked status is pending, so a service that leaves one behind is followed by another. By
// edge, it fires as the first unmasked status rises, and nothing more while any is pending.
class Events {
public:
    Events(Manager& manager, const EventMap& map, Latching requests, Signalling signalling);

    // A PING has been answered: the alerts that the manager has seen count as told.
    void PingAnswered() { m_awaitsPing.reset(); }

    // What the manager has seen of the bus in its own PINGs.
    const DeviceStatuses& Seen() const { return m_statuses; }
    void Report(const DeviceStatuses& statuses);
    void Raise(Event event, uint32_t errors = 0);

    // A newcomer's request (PREQ), which stands until a PING has shown device 0.
    void Request();
    bool IsUnmasked(Event event) const;

    // By level, the line is raised again while an unmasked status is pending.
    void InterruptServed() { InterruptIfLevel(); }
    void InterruptEnabled() { InterruptIfLevel(); }

    void WriteStatus(Field status, uint32_t value);
    void WriteMask(Field mask, uint32_t value);

private:
    bool IsPending() const;
    void Interrupt();
    void InterruptIfLevel();
    void InterruptIfNew(bool wasPending);
    bool ListensToPeripherals() const;

    Manager& m_manager;
    RegisterFile& m_registers;
    const EventMap& m_map;
    const Latching m_requests;
    const Signalling m_signalling;

    DeviceStatuses m_statuses{};              // seen
    std::bitset<kDeviceNumbers> m_awaitsPing; // in an alert that no PING has shown
};

} // namespace board
