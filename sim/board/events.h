// A link's state-change and error registers, and the interrupt that they raise.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>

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

// The driver finds changes by comparing what it reads with what it read before, and clears events
// by writing 0 to all of them. So a change waits while the interrupt for the one before is served.
class Events {
public:
    Events(Manager& manager, const EventMap& map);

    // The statuses as they last were on the bus; the registers may be behind. Their alerts count as told.
    const DeviceStatuses& AnswerPing();

    void Report(const DeviceStatuses& statuses);
    void Raise(Event event, uint32_t errors = 0);
    bool IsWaiting(Event event) const;
    bool IsUnmasked(Event event) const;
    void InterruptServed();

    void WriteStatus(Field status, uint32_t value);
    void WriteMask(Field mask, uint32_t value);

private:
    struct Change {
        DeviceStatuses statuses;
        Event event;
        uint32_t errors;
    };

    void MakeChanges();
    bool Make(const Change& change);
    bool ListensToPeripherals() const;

    Manager& m_manager;
    RegisterFile& m_registers;
    const EventMap& m_map;

    DeviceStatuses m_statuses{};
    std::bitset<kDeviceNumbers> m_awaitsPing; // in an alert that no PING has shown
    std::deque<Change> m_changes;
    bool m_awaitsService = false;
};

} // namespace board
