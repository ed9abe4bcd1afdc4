// How a manager takes commands, from its immediate registers and its ring, and gives their responses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board/events.h"
#include "board/registers.h"
#include "board/wire.h"

namespace board {

class Manager;

// Where the commands of synchronised links meet.
struct SyncPoint {
    Ticks frameStart; // of the frame from which they hold
    Duration answerTime;
    Ticks frameLength{};          // of the held link that sets their pace
    unsigned laterBoundaries = 0; // that a bank switch among them waits beyond the first after its answer

    // The first boundary of their frames in step after the time; without a clock, the time itself.
    Ticks BoundaryAfter(Duration time) const
    {
        if (frameLength == Ticks::zero() || Ticks(time) < frameStart) {
            return std::max(frameStart, Ticks(time));
        }
        return frameStart + frameLength * ((Ticks(time) - frameStart) / frameLength + 1);
    }
};

// The device statuses as they lie in a PING's response.
uint64_t PingWord(const DeviceStatuses& statuses);

class CommandEngine {
public:
    CommandEngine(Manager& manager, const CommandMap& map);

    // The immediate command is taken from its registers, and waits until it is launched.
    void Post();
    void Launch(const std::optional<SyncPoint>& syncPoint = std::nullopt);

    void WriteStatus(uint32_t value);
    void WriteCommandRingPointer(uint32_t value);
    void WriteResponseRingPointer(uint32_t value);

    // Acts on the registers and the clock as they are now.
    void Refresh();

    void StallRingAfter(uint64_t commands) { m_ringAllowance = commands; }
    bool AreRingsRunning() const { return IsRunning(m_map.commandRing) || IsRunning(m_map.responseRing); }
    std::optional<std::string> UserOf(uint32_t address, uint32_t bytes) const;

private:
    struct Pending {
        uint64_t word = 0;
        bool fromRing = false;
        bool launched = false;
        bool orphaned = false; // its ring has been stopped, so its response has nowhere to go
        std::optional<SyncPoint> syncPoint;
    };

    void FollowRingResets();
    void StartNext();
    std::optional<Pending> TakeFromRing();
    void Abandon(std::optional<Pending>& pending);
    void Complete();
    void Respond(const Pending& pending, std::optional<uint64_t> response);

    bool IsRunning(const RingMap& ring) const;
    uint32_t Entries(const RingMap& ring) const;
    std::span<uint8_t> NextEntry(const RingMap& ring, Field pointer, const char* name);

    Manager& m_manager;
    RegisterFile& m_registers;
    const CommandMap& m_map;

    // Pointer resets that are under way: each ends at its time.
    std::optional<Duration> m_commandRingResetEndsAt;
    std::optional<Duration> m_responseRingResetEndsAt;
    host::Timer m_resetTimer;

    std::optional<Pending> m_posted;
    std::optional<Pending> m_onBus;
    bool m_completing = false;
    host::Timer m_timer;

    uint64_t m_ringAllowance = kForever;
    bool m_ringHung = false; // waiting for a response that does not come
};

} // namespace board
