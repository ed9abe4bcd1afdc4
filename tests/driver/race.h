// Many callers at once on a bus that will not keep still. The seed picks the settings, what each
// thread does and when, and the schedule.
#pragma once

#include <random>

#include "audio.h"
#include "callers/diagnostic_tool.h"

// The board of a seed: each behaviour that the registers leave open, drawn from the seed apart from
// everything else that the seed picks.
struct RaceBoard {
    RaceBoard(board::Generation generation, uint64_t seed);
    std::string Describe() const;

    board::Config config;
    host::Duration bulkReasonLag; // of a transfer that the race strikes
};

// The settings that change the power sequences.
struct RaceSettings {
    enum PowerMode : uint32_t { KeepRunning, ClockStop, PowerDown };

    RaceSettings(board::Generation generation, std::mt19937_64& random);

    // To links 0 and 1.
    void Apply(sim::Machine& machine) const;
    std::string Describe() const;

    PowerMode powerMode;
    bool clockStopMode1;
    bool wakes;
    uint32_t synchronisedLinks;
    bool masterCompletion;

    // Synchronised links can have neither.
    bool dynamicShape;
    bool scalesClock;
};

class Race {
public:
    // What happens besides requests, streams, alerts, idling, and peripherals that come and go.
    enum class Upheaval { None, SystemSleep, Restart, ChildRemoval, ControllerRemoval };

    Race(sim::Machine& machine, uint64_t seed, Upheaval upheaval);

    // Gives what went wrong, a line each.
    std::string Run();

private:
    struct Member {
        const char* name;
        sim::Codec& codec;
        bool steady; // nothing is ever done to it, so all that is asked of it must succeed

        unsigned number = 0;
        unsigned departures = 0; // and returns
        bool leftUnseen = false; // while the controller was not listening
        bool inCallback = false;
        bool accessingMemory = false;
        bool removing = false; // from the moment its child's removal begins
        std::optional<size_t> callbacksAtRemoval;

        board::Peripheral& Hardware() const { return codec.Hardware(); }
        callers::ClassDriver& Driver() const { return codec.Driver(); }
        size_t Callbacks() const { return Driver().Interrupts().size() + Driver().Notifications().size(); }
        bool HasInterrupt() const;
    };

    struct StreamPlan {
        KELT_DMA_DIRECTION direction;
        uint8_t endpoint;
        std::vector<Member*> members;

        bool Plays() const { return direction == DmaDirection_Transmit; }
        uint8_t Port() const { return Plays() ? sim::kSinkPort : sim::kSourcePort; }
        Member& First() const { return *members.front(); }
    };

    Member& Add(const char* name, unsigned link, const board::PeripheralConfig& config, bool steady);
    void Boot();
    void PlayRound(bool last);
    void AlertAsItIdles();

    // The threads of a round.
    void SendRequests(Member& member);
    void Diagnose();
    void Stream(const StreamPlan& plan);
    void RaiseAlerts();
    void Roam(Member& member);
    void CauseUpheaval(bool last);

    void AccessRegisters(Member& member, uint32_t address, size_t count);
    void AccessMemory(Member& member, size_t bytes);
    void StrikeABulkTransfer(board::Link& link);
    static bool WasStruck(const board::Link& link, size_t since, unsigned device);
    void AccessControl(Member& member);
    void HoldClock(const Member& member);
    NTSTATUS InOneCommit(const std::vector<Member*>& members, const std::function<NTSTATUS(uint32_t)>& queue);

    std::vector<StreamPlan> PlanStreams();
    sim::Audio NewAudio(const StreamPlan& plan);
    NTSTATUS StartStream(sim::Audio& audio, const StreamPlan& plan);
    void Listen(sim::Audio& audio, const StreamPlan& plan);
    bool WaitPastLongRequests(const std::function<bool()>& condition, host::Duration limit);
    NTSTATUS EndStream(sim::Audio& audio, const StreamPlan& plan);

    void SleepSystem();
    void Restart();
    void RemoveChild(Member& member);
    void RemoveController();
    void HoldOffStreaming();
    void NoteRemoval(Member& member);

    void CheckAlertsAreDelivered();
    void CheckRecovery();
    void CheckRemovedAreLeftAlone();

    // Whether the request succeeded. A failure is a fault unless there was a reason for it.
    bool Succeeded(const Member& member, NTSTATUS status, const char* request);
    void Check(bool holds, const Member& member, const std::string& otherwise);

    uint64_t Pick(uint64_t choices) { return m_random() % choices; }
    bool OneIn(uint64_t choices) { return Pick(choices) == 0; }
    std::vector<uint8_t> PickBytes(size_t count);
    void Linger(host::Duration atMost);
    void AwaitAwkwardMoment();
    static void Await(const std::function<bool()>& condition);

    sim::Machine& m_machine;
    const Upheaval m_upheaval;
    const RaceBoard m_board;
    std::mt19937_64 m_random;
    const RaceSettings m_settings;

    std::deque<Member> m_members;
    Member& m_left;
    Member& m_right;
    Member& m_roamer;
    Member& m_rover;
    Member& m_headset;
    Member& m_dock;
    sim::Codec& m_latecomer; // unknown at the boot
    callers::DiagnosticTool m_tool;

    unsigned m_sleeps = 0; // odd during one
    unsigned m_restarts = 0;
    unsigned m_streamingCalls = 0;
    bool m_streamingHeldOff = false;
    bool m_controllerGoes = false;
    std::string m_faults;
};
