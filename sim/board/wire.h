// The wire: lanes of bit slots, the ports that drive and sample them, and the frames of each link.
//
// Nothing happens by itself. Catching up carries every frame that has ended, so a change that is
// made just afterwards holds from the start of the frame in progress.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/link.h"

namespace board {

// A bit slot of every bus clock is a whole number of these.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 768'000'000'000>>;

inline Duration RoundUp(Ticks time)
{
    return std::chrono::ceil<Duration>(time);
}

constexpr uint64_t DivideRoundingUp(uint64_t dividend, uint64_t divisor)
{
    return (dividend + divisor - 1) / divisor;
}

inline constexpr unsigned kMaxColumns = 16;
inline constexpr unsigned kMaxChannels = 8;

struct Lane {
    std::string name;
    bool carriesControl = false;

    // For each slot of a frame: the stamp of the last frame in which it was driven, above its bit.
    std::vector<uint64_t> slots;
};

// Where a port's samples lie, as its own registers say.
struct Layout {
    Lane* lane = nullptr;
    unsigned wordLength = 1;
    unsigned channels = 1; // a mask
    unsigned blockGroup = 1;
    unsigned interval = 1;
    unsigned offset = 0;
    unsigned firstColumn = 0;
    unsigned lastColumn = 0;

    unsigned ChannelCount() const { return static_cast<unsigned>(std::popcount(channels)); }

    friend bool operator==(const Layout&, const Layout&) = default;
};

class Wire;

struct Frame {
    Wire& wire;
    uint64_t stamp;
    uint64_t firstSlot; // counted from the last bank switch
    uint64_t endSlot;
    unsigned columns;
};

// One end of a stream. The words of a window are its samples in turn, each with its channels rising.
class Port {
public:
    Port(std::string name, bool isSource) : m_name(std::move(name)), m_isSource(isSource) {}
    Port(const Port&) = delete;
    virtual ~Port() = default;

    const std::string& Name() const { return m_name; }
    bool IsSource() const { return m_isSource; }
    const std::optional<Layout>& RunningLayout() const { return m_layout; }
    uint64_t WindowStart() const { return m_windowStart; }
    std::string Describe() const;

    // Whether anything becomes of it when no source is on the wire.
    virtual bool MovesAlone() const { return m_isSource; }

protected:
    // A source's words for the window that opens. A window that is cut short is fetched again.
    virtual void Fetch(std::span<Sample> words) = 0;

    // The window is over. For a sink these are the words it heard, with 0 in the slots that nobody drove.
    virtual void Complete(std::span<const Sample> words, bool driven) = 0;

private:
    friend class Bus;

    struct Bit {
        uint16_t slot; // within the window
        uint16_t word;
        uint8_t shift;
    };

    // Drops the open window, and waits for the first one that begins at or after the slot.
    void Begin(uint64_t slot);

    // A window whose bits have all been carried counts, although its time is not up.
    void End();

    void Carry(const Frame& frame);
    void Open(unsigned columns);
    std::vector<Bit> Schedule(unsigned column, unsigned columns) const;
    void Drive(const Frame& frame, const Bit& bit);
    void Listen(const Frame& frame, const Bit& bit);

    const std::string m_name;
    const bool m_isSource;
    std::optional<Layout> m_layout;

    // By the column in which the window begins.
    std::array<std::optional<std::vector<Bit>>, kMaxColumns> m_schedules;

    uint64_t m_windowStart = 0;
    const std::vector<Bit>* m_openSchedule = nullptr;
    size_t m_bitsCarried = 0;
    std::vector<Sample> m_words;
    bool m_driven = false;
};

// The frames of one link, and the ports that count their slots by them.
class Bus {
public:
    explicit Bus(unsigned link) : m_link(link) {}

    Lane& ManagerLane(unsigned lane);

    // A clock of 0 stands still. A new shape restarts the windows.
    void SetTiming(FrameShape shape, uint32_t clock);
    void RestartWindows();
    void MoveFrameStart(Ticks start) { m_frameStart = start; }

    // Without a layout the port stops. Nothing happens when it stays the same.
    void Run(Port& port, const std::optional<Layout>& layout);

    bool IsRunning() const { return m_frameLength != Ticks::zero(); }
    FrameShape Shape() const { return m_shape; }
    unsigned FrameSlots() const { return m_shape.rows * m_shape.columns; }
    uint64_t Frames() const { return m_frames; }
    Ticks FrameLength() const { return m_frameLength; }
    Ticks FrameStart() const { return m_frameStart; }
    Ticks FrameEnd() const { return m_frameStart + m_frameLength; }

    // When the frames will have carried all that lies before the slot.
    Ticks TimeOfSlot(uint64_t slot) const;

    // The start of the first frame that begins at the time or after it; a time that has been rounded up to the
    // nanosecond from a frame's start counts as that start. Without a clock, the time itself.
    Ticks NextFrameStart(Duration time) const;

private:
    friend class Wire;

    bool IsMoving() const;
    bool HasFrameToCarry(Ticks now) const { return IsRunning() && FrameEnd() <= now; }
    void SkipTo(Ticks now);
    void Carry(Wire& wire, uint64_t stamp, bool sources);
    void Advance(int64_t frames);

    const unsigned m_link;
    std::map<unsigned, Lane> m_lanes;
    std::vector<Port*> m_ports;

    FrameShape m_shape;
    Ticks m_frameLength{};
    Ticks m_frameStart{};
    uint64_t m_firstSlot = 0;
    uint64_t m_frames = 0;
};

class Wire {
public:
    Bus& AddBus() { return m_buses.emplace_back(static_cast<unsigned>(m_buses.size())); }
    Lane& SharedLane(const std::string& name);

    void CatchUp();

    void TolerateClashes(bool tolerate) { m_toleratesClashes = tolerate; }
    uint64_t Clashes() const { return m_clashes; }
    void Clash(const Lane& lane, unsigned row, unsigned column);

    void TolerateLiveTransportWrites(bool tolerate) { m_toleratesLiveTransportWrites = tolerate; }
    uint64_t LiveTransportWrites() const { return m_liveTransportWrites; }
    void LiveTransportWrite(const Port& port, uint32_t address, uint8_t value);

private:
    void CarryFramesInStepWith(const Bus& lead);

    std::deque<Bus> m_buses;
    std::map<std::string, Lane> m_sharedLanes;
    std::vector<Bus*> m_inStep;
    uint64_t m_stamp = 0;
    bool m_toleratesClashes = false;
    uint64_t m_clashes = 0;
    bool m_toleratesLiveTransportWrites = false;
    uint64_t m_liveTransportWrites = 0;
};

} // namespace board
