// State changes, events and errors, made one at a time.
#include "board/events.h"

#include <algorithm>

#include "board/manager.h"

namespace board {

namespace {

constexpr unsigned kDevicesInWord = 8;
constexpr uint32_t kChangedBits = 0x11111111;
constexpr uint32_t kEventBits = 0xFFFF0000;

} // namespace

Events::Events(Manager& manager, const EventMap& map) : m_manager(manager), m_registers(manager.Registers()), m_map(map)
{
}

const DeviceStatuses& Events::AnswerPing()
{
    m_awaitsPing.reset();
    return m_statuses;
}

void Events::Report(const DeviceStatuses& statuses)
{
    if (statuses == m_statuses) {
        return;
    }
    for (size_t device = 0; device < statuses.size(); ++device) {
        if (statuses[device] != m_statuses[device]) {
            m_awaitsPing[device] = statuses[device] == DeviceStatus::Alert;
        }
    }
    m_statuses = statuses;
    Raise(Event::None);
}

void Events::Raise(Event event, uint32_t errors)
{
    m_changes.push_back({m_statuses, event, errors});
    MakeChanges();
}

bool Events::IsWaiting(Event event) const
{
    return std::any_of(m_changes.begin(), m_changes.end(), [=](const Change& change) { return change.event == event; });
}

bool Events::IsUnmasked(Event event) const
{
    return (m_registers.Get(m_map.mask[1]) & static_cast<uint32_t>(event)) != 0;
}

void Events::InterruptServed()
{
    m_awaitsService = false;
    MakeChanges();
}

void Events::MakeChanges()
{
    while (!m_changes.empty() && !m_awaitsService && !m_manager.Parent().IsServingInterrupt()) {
        const bool unmasked = Make(m_changes.front());
        m_changes.pop_front();
        m_awaitsService = unmasked && m_manager.Interrupt(m_map.interrupt);
    }
}

// Says whether any of it is unmasked.
bool Events::Make(const Change& change)
{
    bool unmasked = IsUnmasked(change.event) || (change.errors & m_registers.Get(m_map.errorMask)) != 0;
    m_registers.Set(m_map.status[1], m_registers.Get(m_map.status[1]) | static_cast<uint32_t>(change.event));
    m_registers.Set(m_map.errorReason, m_registers.Get(m_map.errorReason) | change.errors);

    for (unsigned device = 0; device < change.statuses.size(); ++device) {
        const unsigned word = device / kDevicesInWord;
        const unsigned changedBit = 4 * (device % kDevicesInWord);
        const Field status = m_map.status[word].Part(changedBit + 2, changedBit + 1);
        if (m_registers.Get(status) != static_cast<uint32_t>(change.statuses[device])) {
            m_registers.Set(status, static_cast<uint32_t>(change.statuses[device]));
            m_registers.Set(m_map.status[word].Bit(changedBit), 1);
            unmasked = unmasked || m_registers.Get(m_map.mask[word].Bit(changedBit)) != 0;
        }
    }
    return unmasked;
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
    const bool listened = ListensToPeripherals();
    m_registers.Set(mask, value);

    // A peripheral keeps asking for a PING until one has shown its alert, so it is heard once somebody listens.
    if (!listened && ListensToPeripherals() && m_awaitsPing.any() && m_manager.IsClockRunning()) {
        Raise(Event::PeripheralRequest);
    }
}

} // namespace board
