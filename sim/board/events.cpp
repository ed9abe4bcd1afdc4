// State changes, events and errors, latched as they come.
#include "board/events.h"

#include <utility>

#include "board/manager.h"

namespace board {

namespace {

constexpr unsigned kDevicesInWord = 8;
constexpr uint32_t kChangedBits = 0x11111111;
constexpr uint32_t kEventBits = 0xFFFF0000;

} // namespace

Events::Events(Manager& manager, const EventMap& map, Latching requests, Signalling signalling)
    : m_manager(manager), m_registers(manager.Registers()), m_map(map), m_requests(requests), m_signalling(signalling)
{
}

// A nibble shows the live status, and its changed bit stays set from the first change until it is cleared.
void Events::Report(const DeviceStatuses& statuses)
{
    const bool wasPending = IsPending();
    bool unmasked = false;
    for (unsigned device = 0; device < statuses.size(); ++device) {
        if (statuses[device] == m_statuses[device]) {
            continue;
        }
        m_awaitsPing[device] = ShowsAlert(statuses[device]);
        const unsigned word = device / kDevicesInWord;
        const unsigned changedBit = 4 * (device % kDevicesInWord);
        m_registers.Set(m_map.status[word].Part(changedBit + 2, changedBit + 1),
                        static_cast<uint32_t>(statuses[device]));
        m_registers.Set(m_map.status[word].Bit(changedBit), 1);
        unmasked = unmasked || m_registers.Get(m_map.mask[word].Bit(changedBit)) != 0;
    }
    m_statuses = statuses;
    if (unmasked) {
        InterruptIfNew(wasPending);
    }
}

void Events::Raise(Event event, uint32_t errors)
{
    const bool wasPending = IsPending();
    m_registers.Set(m_map.status[1], m_registers.Get(m_map.status[1]) | static_cast<uint32_t>(event));
    m_registers.Set(m_map.errorReason, m_registers.Get(m_map.errorReason) | errors);
    if (IsUnmasked(event) || (errors & m_registers.Get(m_map.errorMask)) != 0) {
        InterruptIfNew(wasPending);
    }
}

void Events::Request()
{
    m_awaitsPing[0] = true;
    Raise(Event::PeripheralRequest);
}

bool Events::IsUnmasked(Event event) const
{
    return (m_registers.Get(m_map.mask[1]) & static_cast<uint32_t>(event)) != 0;
}

void Events::InterruptIfLevel()
{
    if (m_signalling == Signalling::Level && IsPending()) {
        Interrupt();
    }
}

// An edge fires only as the line rises, and the line is up while anything unmasked is pending.
void Events::InterruptIfNew(bool wasPending)
{
    if (m_signalling == Signalling::Level || !wasPending) {
        Interrupt();
    }
}

bool Events::IsPending() const
{
    const uint32_t changes = (m_registers.Get(m_map.status[0]) & m_registers.Get(m_map.mask[0]) & kChangedBits) |
                             (m_registers.Get(m_map.status[1]) & m_registers.Get(m_map.mask[1]));
    const uint32_t errors = m_registers.Get(m_map.errorReason) & m_registers.Get(m_map.errorMask);
    return (changes & (kChangedBits | kEventBits)) != 0 || errors != 0;
}

void Events::Interrupt()
{
    m_manager.Interrupt(m_map.interrupt);
}

void Events::WriteStatus(Field status, uint32_t value)
{
    const uint32_t eventBits = status.offset == m_map.status[1].offset ? kEventBits : 0;
    const uint32_t cleared = (value & kChangedBits & ~eventBits) | (~value & eventBits);
    m_registers.Set(status, m_registers.Get(status) & ~cleared);
}

bool Events::ListensToPeripherals() const
{
    return m_registers.Get(m_map.mask[0]) != 0 && IsUnmasked(Event::PeripheralRequest);
}

void Events::WriteMask(Field mask, uint32_t value)
{
    const bool pending = IsPending();
    const bool listened = ListensToPeripherals();
    m_registers.Set(mask, value);
    if (!pending && IsPending()) {
        Interrupt();
    }

    // Held by level, a request stands until a PING has shown the alert, so it is heard once somebody listens.
    if (m_requests == Latching::Level && !listened && ListensToPeripherals() && m_awaitsPing.any() &&
        m_manager.IsClockRunning()) {
        Raise(Event::PeripheralRequest);
    }
}

} // namespace board
