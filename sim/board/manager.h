// The manager of one link: its enable, clock and banks, and the commands that it puts on the bus.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "board/bulk_port.h"
#include "board/chance.h"
#include "board/command_engine.h"
#include "board/events.h"
#include "board/lag.h"
#include "board/link.h"
#include "board/parent.h"
#include "board/peripheral_model.h"
#include "board/registers.h"
#include "board/rises.h"
#include "board/stream_dma.h"
#include "board/wire.h"

namespace board {

inline bool Overlap(uint64_t first, uint64_t firstBytes, uint64_t second, uint64_t secondBytes)
{
    return first < second + secondBytes && second < first + firstBytes;
}

// What the managers of a board have in common.
struct SharedParts {
    const Config& config;
    RegisterFile& registers;
    ParentBus& parent;
    Wire& wire;
    CommandFaults& faults;
    Chance& chance;
};

// What multi-link synchronisation can hold back.
enum class Operation { Enable, Disable, BusReset, Command };

class Manager final : public Link {
public:
    Manager(unsigned index, const LinkMap& map, const SharedParts& shared);

    // For tests

    unsigned Index() const override { return m_index; }
    Peripheral& Add(const PeripheralConfig& config) override;
    bool IsEnabled() const override { return m_enabled; }
    bool IsClockRunning() const override { return m_enabled && m_registers.Get(m_map.clockStopped) == 0; }
    bool IsWakeArmed() const override;
    uint32_t BusClock() const override;
    FrameShape Shape() const override;
    unsigned Bank() const override { return m_bank; }
    uint64_t Frames() const override;
    unsigned BusResets() const override { return m_busResets; }
    bool AreRingsRunning() const override { return m_commands.AreRingsRunning(); }
    std::vector<DmaChannel> DmaChannels() const override;
    const std::vector<Command>& Commands() const override { return m_commandLog; }
    const std::vector<BankSwitch>& BankSwitches() const override { return m_bankSwitches; }
    const std::vector<BulkTransfer>& BulkTransfers() const override { return m_bulk.Transfers(); }
    const std::vector<BusReset>& BusResetLog() const override { return m_busResetLog; }
    void ClearLogs() override;
    uint64_t CommandCount() const override { return m_commandCount; }
    CommandFaults& Faults() override { return m_faults; }
    void SetStuck(Stuck part, bool stuck) override;
    void DelaySyncCompletion(Duration lag, Occasions when) override;
    void StallRingAfter(uint64_t commands) override;
    void FailBulk(BulkError error, Occasions when, Duration reasonLag, BulkStrike where) override
    {
        m_bulk.Fail(error, when, reasonLag, where);
    }
    void RaiseError(uint32_t reason) override;
    void AfterNextRead(StatusWord word, std::function<void()> action) override;

    // For the chip

    const LinkMap& Map() const { return m_map; }
    // The driver has read this register, and a test may act just after.
    void WasRead(Field read);
    CommandEngine& Engine() { return m_commands; }
    void Perform(Operation operation, const std::optional<SyncPoint>& syncPoint = std::nullopt);
    void UpdateBulkProgress();
    std::optional<std::string> UserOf(uint32_t address, uint32_t bytes) const;

    // The frames that have ended are carried as things were, and the rest as they are after the change.
    template <class Action>
    void Change(Action action)
    {
        CatchUp();
        action();
        Refresh();
    }

    void CatchUp() const { m_shared.wire.CatchUp(); }
    void Refresh();

    // A frame of the shape and clock in force, also while the clock is stopped.
    Ticks FrameLength() const;

    // When the frame in progress and then frames - 1 more have ended, from a wire that has caught up. A stopped
    // clock counts from now.
    Duration EndOfFrames(unsigned frames) const;

    // For its parts and its peripherals

    const Config& BoardConfig() const { return m_shared.config; }
    const Handshakes& Timing() const { return m_shared.config.handshakes; }
    Chance& Chances() { return m_shared.chance; }
    RegisterFile& Registers() { return m_registers; }
    ParentBus& Parent() { return m_shared.parent; }
    Bus& Wiring() { return m_bus; }
    Events& LinkEvents() { return m_events; }
    bool IsStuck(Stuck part) const { return m_stuck.contains(part); }
    uint8_t FrameControl() const;
    bool IsResetting() const { return host::Now() < m_resetEndsAt; } // the bus, with nobody in step

    // When a bank switch that is asked for now takes hold: now, or at the next frame boundary.
    Duration NextFrameBoundary() const;
    // When the one that the command being carried asks for takes hold.
    Duration BankSwitchTime() const { return m_switchTiming.at; }
    uint64_t TakeTurn() { return ++m_turns; }

    // Nothing without channels, or packed by channel.
    std::optional<Layout> LiveLayout(const Banked<TransportMap>& banks);

    // Says whether the interrupt is enabled.
    bool Interrupt(const InterruptMap& interrupt);

    // The peripherals that answer to the device number.
    std::vector<PeripheralModel*> Reached(unsigned device);

    // Fills in the command's answer, and its data for a read.
    void Execute(Command& command, bool wellFormed, const std::optional<SyncPoint>& syncPoint);
    DeviceStatuses AnswerPing();
    void CompleteSynchronised(Event event);

private:
    // When the command being carried would switch the bank, and for a synchronised switch the frame start that puts
    // the links of its set in step; and a switch that waits for its time.
    struct SwitchTiming {
        Duration at{};
        std::optional<Ticks> inStepFrom;
    };
    struct PendingSwitch {
        unsigned bank = 0;
        bool answered = false;
        SwitchTiming timing;
    };

    void Enable();
    void Disable();
    void ResetBus();
    void EndReset(ResetEnding cut);
    void FollowRequests();
    void ReportPeripherals();
    Duration KeptAfter(unsigned frames) const;
    void Keep(unsigned device, DeviceStatus status, Duration at);
    void KeepPing(const DeviceStatuses& shown, Duration shownAt);
    const DeviceStatuses& LiveAt(Duration time) const;
    void ShowStatuses(const DeviceStatuses& statuses, bool asked);
    void WakeIfAsked();
    void RaiseCompletions();
    SwitchTiming SwitchTimingOf(const std::optional<SyncPoint>& syncPoint) const;
    Field WordOf(StatusWord word) const;
    void SwitchBankIfDue();
    void ScheduleNextChange();

    Answer Send(Command& command);
    void CheckFifos() const;
    void FollowBroadcast(const Command& command);
    void SwitchBank(unsigned bank, const std::optional<Ticks>& inStepFrom);
    void StopClock();
    void FollowClockRequests();

    const unsigned m_index;
    const LinkMap& m_map;
    const SharedParts m_shared;
    RegisterFile& m_registers;
    Bus& m_bus;
    Rises m_rises;

    bool m_enabled = false;
    LaggingStatus m_enableStatus;
    bool m_resetting = false; // since the request, until it is taken back
    Duration m_resetEndsAt{};
    std::optional<Duration> m_resetBegan; // the reset under way, until it is logged
    unsigned m_bank = 0;
    uint8_t m_latchedFrameSize = 0;
    std::optional<Duration> m_clockStopsAt;    // a stop that the peripherals have been told of
    std::optional<Duration> m_resumesAt;       // a resume request that is being served
    std::optional<Duration> m_enableResumesAt; // a stopped clock that an enable is starting
    std::optional<Duration> m_wakeAt;          // a wake that has been asked for, and is yet to be signalled

    SwitchTiming m_switchTiming;
    std::optional<PendingSwitch> m_pendingSwitch;

    // Changes of the peripherals' statuses that the manager is yet to see in its PINGs, and the requests with
    // them: each is due in the PING that shows its newcomer, in order, one for those that one PING shows.
    struct StatusChange {
        Duration came{};
        Duration at{};
        unsigned device = 0;
        DeviceStatus status{};
    };
    DeviceStatuses m_lastStatuses{};
    std::vector<StatusChange> m_statusChanges;
    struct Request {
        Duration came{};
        Duration at{};
    };
    std::vector<Request> m_requests;

    // What the peripherals have driven on the bus lately, each from when it began.
    std::deque<std::pair<Duration, DeviceStatuses>> m_live;

    // Completion bits of synchronised operations that have fired, each with the time that it rises.
    std::vector<std::pair<Duration, Event>> m_completions;
    Occasions m_lateCompletions = Next(0);
    Duration m_completionLag{};
    std::set<Stuck> m_stuck;
    CommandFaults m_faults;

    std::deque<PeripheralModel> m_peripherals;
    uint64_t m_turns = 0;

    Events m_events;
    CommandEngine m_commands;
    BulkPort m_bulk;
    std::deque<StreamDma> m_dma;
    host::Timer m_timer;

    std::array<std::function<void()>, 3> m_afterRead; // by status word
    uint64_t m_commandCount = 0;
    unsigned m_busResets = 0;
    std::vector<Command> m_commandLog;
    std::vector<BankSwitch> m_bankSwitches;
    std::vector<BusReset> m_busResetLog;
};

} // namespace board
