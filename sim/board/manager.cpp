// A link's states, and what each command does on the bus.
#include "board/manager.h"

#include <algorithm>
#include <utility>

#include "host/verifier.h"

namespace board {

namespace {

constexpr uint32_t kPlainClock = 24'000'000;
constexpr uint32_t kAudioClock = 24'576'000;

// Enough to reach back over a frame of the busiest bus.
constexpr size_t kLiveStatesKept = 32;

constexpr Bits kRowCode{7, 3};
constexpr Bits kColumnCode{2, 0};

// A reserved code is carried as the smallest frame.
constexpr std::array<unsigned, 32> kRows{48,  50,  60,  64,  75, 80,  125, 147, 96, 100, 120, 128, 150, 160, 250, 48,
                                         192, 200, 240, 256, 72, 144, 90,  180, 48, 48,  48,  48,  48,  48,  48,  48};

// Device 0 as those that wait there drive it together; a number that two share in a clash shows the higher.
DeviceStatus Together(DeviceStatus shown, DeviceStatus added, bool unnumbered, UnnumberedStatus rule)
{
    if (unnumbered && rule == UnnumberedStatus::Ored) {
        return static_cast<DeviceStatus>(static_cast<uint8_t>(shown) | static_cast<uint8_t>(added));
    }
    return std::max(shown, added);
}

} // namespace

Manager::Manager(unsigned index, const LinkMap& map, const SharedParts& shared)
    : m_index(index),
      m_map(map),
      m_shared(shared),
      m_registers(shared.registers),
      m_bus(shared.wire.AddBus()),
      m_rises(shared.chance, shared.config.handshakes.riseApart),
      m_events(*this, map.events, shared.config.peripheralRequests, shared.config.managerInterrupt),
      m_commands(*this, map.commands),
      m_bulk(*this, map.bulk),
      m_timer([this] { Change([] {}); })
{
    for (const DmaMap& dma : map.dma) {
        m_dma.emplace_back(*this, dma);
    }
}

// For tests

Peripheral& Manager::Add(const PeripheralConfig& config)
{
    PeripheralModel& peripheral = m_peripherals.emplace_back(*this, m_shared.wire, config);
    peripheral.Plug();
    return peripheral;
}

uint64_t Manager::Frames() const
{
    CatchUp();
    return m_bus.Frames();
}

std::vector<DmaChannel> Manager::DmaChannels() const
{
    CatchUp();
    std::vector<DmaChannel> channels;
    for (const StreamDma& dma : m_dma) {
        channels.push_back(dma.Describe());
    }
    return channels;
}

void Manager::ClearLogs()
{
    m_commandLog.clear();
    m_bankSwitches.clear();
    m_busResetLog.clear();
    m_bulk.ClearLog();
}

void Manager::SetStuck(Stuck part, bool stuck)
{
    Change([&] {
        if (stuck) {
            m_stuck.insert(part);
        } else {
            m_stuck.erase(part);
        }
    });
}

void Manager::DelaySyncCompletion(Duration lag, Occasions when)
{
    m_completionLag = lag;
    m_lateCompletions = when;
}

void Manager::RaiseError(uint32_t reason)
{
    m_events.Raise(Event::None, reason);
}

void Manager::AfterNextRead(StatusWord word, std::function<void()> action)
{
    if (!WordOf(word).Exists()) {
        host::Fail("only Oak's links have an interrupt word of their own");
    }
    m_afterRead.at(static_cast<size_t>(word)) = std::move(action);
}

Field Manager::WordOf(StatusWord word) const
{
    switch (word) {
    case StatusWord::StateChanges0To7:
        return m_map.events.status[0];
    case StatusWord::StateChanges8To11:
        return m_map.events.status[1];
    case StatusWord::LinkInterrupts:
        return m_map.interruptWord;
    }
    return {};
}

void Manager::WasRead(Field read)
{
    for (size_t word = 0; word < m_afterRead.size(); ++word) {
        const Field each = WordOf(static_cast<StatusWord>(word));
        if (each.Exists() && each.offset == read.offset) {
            if (const std::function<void()> action = std::exchange(m_afterRead[word], {})) {
                action();
            }
        }
    }
}

void Manager::StallRingAfter(uint64_t commands)
{
    m_commands.StallRingAfter(commands);
    m_commands.Refresh();
}

// The link's state

uint32_t Manager::BusClock() const
{
    const uint32_t base = m_registers.Get(m_map.audioClock) != 0 ? kAudioClock : kPlainClock;
    return base >> m_registers.Get(m_map.clockDivider[m_bank]);
}

uint8_t Manager::FrameControl() const
{
    return m_map.latchesFrameSize ? m_latchedFrameSize : static_cast<uint8_t>(m_registers.Get(m_map.frameSize[m_bank]));
}

FrameShape Manager::Shape() const
{
    return {kRows[kRowCode.Of(FrameControl())], 2 * (kColumnCode.Of(FrameControl()) + 1)};
}

Ticks Manager::FrameLength() const
{
    const FrameShape shape = Shape();
    return Ticks(std::chrono::seconds(1)) / (2 * BusClock()) * (shape.rows * shape.columns);
}

Duration Manager::EndOfFrames(unsigned frames) const
{
    const Ticks rest = FrameLength() * static_cast<int64_t>(frames - 1);
    return RoundUp(m_bus.IsRunning() ? m_bus.FrameEnd() + rest : Ticks(host::Now()) + FrameLength() + rest);
}

Duration Manager::NextFrameBoundary() const
{
    return Timing().startAtFrameBoundary && m_bus.IsRunning() ? RoundUp(m_bus.FrameEnd()) : host::Now();
}

// The links of a synchronised set take hold together, in step with the one that sets their pace: from the start of
// its frame in progress as they are answered, or from its next boundary.
Manager::SwitchTiming Manager::SwitchTimingOf(const std::optional<SyncPoint>& syncPoint) const
{
    if (!syncPoint) {
        return {.at = NextFrameBoundary()};
    }
    if (!Timing().synchronisedSwitchAtFrameBoundary) {
        return {.at = host::Now(), .inStepFrom = syncPoint->frameStart};
    }
    const Ticks boundary = syncPoint->BoundaryAfter(host::Now()) +
                           syncPoint->frameLength * static_cast<int64_t>(syncPoint->laterBoundaries);
    return {.at = RoundUp(boundary), .inStepFrom = boundary};
}

bool Manager::IsWakeArmed() const
{
    return m_registers.AreAllSet(m_map.wakeEnables) && m_events.IsUnmasked(Event::Wake);
}

void Manager::Perform(Operation operation, const std::optional<SyncPoint>& syncPoint)
{
    Event completion = Event::None;
    switch (operation) {
    case Operation::Enable:
        Change([this] { Enable(); });
        completion = Event::SyncEnable;
        break;
    case Operation::Disable:
        Change([this] { Disable(); });
        completion = Event::SyncDisable;
        break;
    case Operation::BusReset:
        Change([this] { ResetBus(); });
        completion = Event::SyncBusReset;
        break;
    case Operation::Command:
        m_commands.Launch(syncPoint); // complete when it is answered
        return;
    }
    if (syncPoint) {
        CompleteSynchronised(completion);
    }
}

void Manager::CompleteSynchronised(Event event)
{
    if (IsStuck(Stuck::SyncCompletion)) {
        return;
    }
    Duration delay = m_lateCompletions.Strikes() ? m_completionLag : Duration{};
    if (const unsigned frames = Timing().completionFrames; frames != 0) {
        delay += RoundUp(FrameLength() * frames);
    }
    if (delay == Duration{}) {
        m_events.Raise(event);
    } else {
        m_completions.emplace_back(host::Now() + delay, event);
        ScheduleNextChange();
    }
}

// The peripherals first, since the bulk port looks at their banks.
void Manager::SwitchBankIfDue()
{
    for (PeripheralModel& peripheral : m_peripherals) {
        peripheral.SwitchBankIfDue();
    }
    if (m_pendingSwitch && host::Now() >= m_pendingSwitch->timing.at) {
        const PendingSwitch due = *std::exchange(m_pendingSwitch, std::nullopt);
        SwitchBank(due.bank, due.timing.inStepFrom);
        if (due.answered) {
            m_bulk.BankSwitched();
        }
    }
}

void Manager::RaiseCompletions()
{
    std::erase_if(m_completions, [this](const std::pair<Duration, Event>& completion) {
        if (host::Now() < completion.first) {
            return false;
        }
        m_events.Raise(completion.second);
        return true;
    });
}

// Where an enable also starts a stopped clock, that takes the frames of a resume, and shows no done bit.
void Manager::Enable()
{
    m_enabled = true;
    if (m_map.enableResumesClock && m_registers.Get(m_map.clockStopped) != 0 && !m_enableResumesAt) {
        m_enableResumesAt = host::Now() + RoundUp(FrameLength() * Timing().clockResumeFrames);
    }
}

void Manager::Disable()
{
    if (!m_enabled) {
        return;
    }
    EndReset(ResetEnding::Disabled);
    m_enabled = false;
    m_clockStopsAt.reset();
    m_enableResumesAt.reset();
    m_pendingSwitch.reset();
    m_bank = 0;
    m_latchedFrameSize = 0;
    for (const Field field : m_map.clearedByDisable) {
        m_registers.Set(field, 0);
    }
    for (PeripheralModel& peripheral : m_peripherals) {
        peripheral.LinkWasDisabled();
    }
}

// A disabled link carries none of it, so that it is over as it begins.
void Manager::ResetBus()
{
    EndReset(ResetEnding::AskedAgain);
    ++m_busResets;
    m_resetting = true;
    m_resetEndsAt = TimeAfter(Timing().busResetTime);
    if (m_enabled) {
        m_resetBegan = host::Now();
    } else {
        m_busResetLog.push_back({.began = host::Now(), .ended = host::Now(), .ending = ResetEnding::Disabled});
    }
    m_clockStopsAt.reset();
    m_bank = 0;
    m_latchedFrameSize = 0;
    for (const Field frameSize : m_map.frameSize) {
        m_registers.Set(frameSize, 0);
    }
    m_bus.RestartWindows();
    for (PeripheralModel& peripheral : m_peripherals) {
        peripheral.BusWasReset();
    }
}

// Whole if its time is over, and else cut short now.
void Manager::EndReset(ResetEnding cut)
{
    if (!m_resetBegan) {
        return;
    }
    const bool whole = !IsResetting();
    m_busResetLog.push_back({.began = *std::exchange(m_resetBegan, std::nullopt),
                             .ended = whole ? m_resetEndsAt : host::Now(),
                             .ending = whole ? ResetEnding::Whole : cut});
}

void Manager::Refresh()
{
    FollowRequests();
    RaiseCompletions();
    SwitchBankIfDue();
    m_bus.SetTiming(Shape(), IsClockRunning() ? BusClock() : 0);

    // First, because a transfer can write a peripheral's registers.
    m_bulk.Refresh();
    for (PeripheralModel& peripheral : m_peripherals) {
        peripheral.Refresh();
    }
    for (StreamDma& dma : m_dma) {
        dma.Refresh();
    }
    CheckFifos();
    m_commands.Refresh();

    // A stopped clock carries no news of the peripherals, but for a wake.
    if (IsClockRunning() || !m_enabled) {
        ReportPeripherals();
    }
    if (m_wakeAt || (!IsClockRunning() && IsWakeArmed())) {
        WakeIfAsked();
    }
    ScheduleNextChange();
}

void Manager::FollowRequests()
{
    // A stuck status keeps its value, but the lag goes on underneath.
    const bool enableStatus = m_enableStatus.Follow(m_enabled, Timing().enableStatusLag);
    if (!IsStuck(Stuck::EnableStatus)) {
        m_registers.Set(m_map.enableStatus, enableStatus);
    }

    const bool resetAsked = m_registers.Get(m_map.resetRequest) != 0;
    if (!resetAsked || !IsResetting()) {
        EndReset(ResetEnding::Withdrawn);
    }
    m_resetting = m_resetting && resetAsked;
    if (!IsStuck(Stuck::BusReset)) {
        m_registers.Set(m_map.resetDone, m_resetting && !IsResetting());
    }

    FollowClockRequests();
}

// A request is served once: a clock that stops under one that was left set stays stopped.
void Manager::FollowClockRequests()
{
    if (m_clockStopsAt && host::Now() >= *m_clockStopsAt) {
        m_clockStopsAt.reset();
        StopClock();
    }

    if (m_registers.Get(m_map.resumeRequest) == 0) {
        m_registers.Set(m_map.resumeDone, 0);
        m_resumesAt.reset();
    } else if (IsStuck(Stuck::ClockResume)) {
        m_resumesAt.reset();
    } else if (m_registers.Get(m_map.resumeDone) == 0) {
        if (!m_resumesAt) {
            m_resumesAt = host::Now() + RoundUp(FrameLength() * Timing().clockResumeFrames);
        }
        if (host::Now() >= *m_resumesAt) {
            m_resumesAt.reset();
            m_registers.Set(m_map.clockStopped, 0);
            m_registers.Set(m_map.resumeDone, 1);
        }
    }

    // A clock that a request has started already leaves the enable nothing to do.
    if (m_enableResumesAt && (host::Now() >= *m_enableResumesAt || m_registers.Get(m_map.clockStopped) == 0)) {
        m_enableResumesAt.reset();
        m_registers.Set(m_map.clockStopped, 0);
    }
}

// Each channel that is enabled moves its samples through a FIFO of its own.
void Manager::CheckFifos() const
{
    for (auto first = m_dma.begin(); first != m_dma.end(); ++first) {
        for (auto second = std::next(first); second != m_dma.end(); ++second) {
            if (first->IsEnabled() && second->IsEnabled() && first->SharesFifoWith(*second)) {
                host::Fail(
                    host::Format("the FIFOs of %s and %s overlap", first->Name().c_str(), second->Name().c_str()));
            }
        }
    }
}

void Manager::ReportPeripherals()
{
    DeviceStatuses statuses{};
    bool asked = false;
    for (PeripheralModel& peripheral : m_peripherals) {
        if (const unsigned device = peripheral.DeviceNumber(); device < statuses.size()) {
            statuses[device] =
                Together(statuses[device], peripheral.Status(), device == 0, BoardConfig().unnumberedStatus);
        }
        asked = peripheral.TakeRequest() || asked;
    }

    if (m_live.empty() || m_live.back().second != statuses) {
        m_live.emplace_back(host::Now(), statuses);
        if (m_live.size() > kLiveStatesKept) {
            m_live.pop_front();
        }
    }

    // Without a clock the manager has no PINGs to wait for, and a disabled link shows nobody at once.
    const unsigned frames = Timing().statusFrames;
    if ((frames == 0 && Timing().requestLeadFrames == 0 && Timing().changeSpreadFrames == 0) || !IsClockRunning()) {
        m_statusChanges.clear();
        m_requests.clear();
        m_lastStatuses = statuses;
        ShowStatuses(statuses, asked);
        return;
    }

    // A device is seen in its own PING; a new number is in force from the next frame, and is seen a frame later. A
    // request may latch some frames before the PING that shows the peripheral that asked.
    const auto lead = static_cast<unsigned>(asked ? Chances().UpTo(Timing().requestLeadFrames) : 0);
    for (unsigned device = 0; device < statuses.size(); ++device) {
        if (statuses[device] != m_lastStatuses[device]) {
            const bool newlyNumbered = device != 0 && m_lastStatuses[device] == DeviceStatus::Absent;
            const unsigned later = device == 0 ? lead : newlyNumbered && frames != 0 ? 1 : 0;
            Keep(device, statuses[device],
                 KeptAfter(frames + later + static_cast<unsigned>(Chances().UpTo(Timing().changeSpreadFrames))));
        }
    }
    m_lastStatuses = statuses;

    // A newcomer's request is seen in the PING that shows it, or before it. One that asks while an earlier request
    // is still to be seen is not in that PING, which may show the link without it: folded into it, it would be raised
    // before the manager could see it, and never when the manager does.
    if (asked) {
        const Duration at = KeptAfter(frames);
        if (m_requests.empty() || m_requests.back().at != at) {
            m_requests.push_back({host::Now(), at});
        }
    }

    DeviceStatuses seen = m_events.Seen();
    std::erase_if(m_statusChanges, [&seen](const StatusChange& change) {
        if (host::Now() < change.at) {
            return false;
        }
        seen[change.device] = change.status;
        return true;
    });
    const bool requestIsDue = !m_requests.empty() && host::Now() >= m_requests.front().at;
    std::erase_if(m_requests, [](const Request& request) { return host::Now() >= request.at; });
    ShowStatuses(seen, requestIsDue);
}

// The manager's PINGs see the bus so many frames on, or now.
Duration Manager::KeptAfter(unsigned frames) const
{
    return frames == 0 ? host::Now() : EndOfFrames(frames);
}

// Each device's changes reach the registers in the order that they came. A state that is yet to reach them when the
// next comes may be missed: the manager's PINGs see only the later.
void Manager::Keep(unsigned device, DeviceStatus status, Duration at)
{
    if (Timing().briefStatesMissed) {
        std::erase_if(m_statusChanges, [device](const StatusChange& earlier) { return earlier.device == device; });
    }
    for (const StatusChange& earlier : m_statusChanges) {
        if (earlier.device == device) {
            at = std::max(at, earlier.at);
        }
    }
    m_statusChanges.push_back({host::Now(), at, device, status});
}

// The driver's PING: what the peripherals drove in the frame that carried it, or as they are as it is answered.
DeviceStatuses Manager::AnswerPing()
{
    const Duration shownAt = Timing().pingShowsItsFrame ? host::Now() - RoundUp(FrameLength()) : host::Now();
    const DeviceStatuses shown = LiveAt(shownAt);
    if (Timing().driverPingsKept && IsClockRunning()) {
        KeepPing(shown, shownAt);
    }
    m_events.PingAnswered();
    return shown;
}

const DeviceStatuses& Manager::LiveAt(Duration time) const
{
    static const DeviceStatuses kNobody{};
    const auto after =
        std::find_if(m_live.rbegin(), m_live.rend(), [time](const auto& state) { return state.first <= time; });
    return after != m_live.rend() ? after->second : m_live.empty() ? kNobody : m_live.front().second;
}

// Kept as the manager's own PINGs are, it overtakes the changes that came before what it shows, and the requests.
void Manager::KeepPing(const DeviceStatuses& shown, Duration shownAt)
{
    DeviceStatuses seen = m_events.Seen();
    std::erase_if(m_statusChanges, [&](const StatusChange& change) {
        if (change.came > shownAt) {
            return false;
        }
        seen[change.device] = shown[change.device];
        return true;
    });
    const bool asked = !m_requests.empty() && m_requests.front().came <= shownAt;
    std::erase_if(m_requests, [shownAt](const Request& request) { return request.came <= shownAt; });
    ShowStatuses(seen, asked);
}

// Newcomers that come together raise one request between them.
void Manager::ShowStatuses(const DeviceStatuses& statuses, bool asked)
{
    const uint64_t ping = PingWord(statuses);
    m_registers.Set(m_map.pingHigh, static_cast<uint32_t>(ping >> 32));
    m_registers.Set(m_map.pingLow, static_cast<uint32_t>(ping));
    m_events.Report(statuses);
    if (asked) {
        m_events.Request();
    }
}

// A wake that has been asked for is signalled a while later, whatever the link does meanwhile: its status first, then
// its event, then the host's wake signal.
void Manager::WakeIfAsked()
{
    if (!m_wakeAt) {
        bool asked = false;
        for (PeripheralModel& peripheral : m_peripherals) {
            asked = peripheral.TakeWakeRequest() || asked;
        }
        if (!asked) {
            return;
        }
        m_wakeAt = host::Now() + RoundUp(FrameLength() * Timing().completionFrames);
    }
    if (host::Now() >= *m_wakeAt) {
        m_wakeAt.reset();
        m_registers.Set(m_map.wakeStatus, 1);
        const auto event = [this] {
            m_events.Raise(Event::Wake);
            return true;
        };
        const auto signal = [] {
            host::SignalWake();
            return true;
        };
        m_rises.Start({event, signal});
    }
}

void Manager::ScheduleNextChange()
{
    Duration next =
        std::min({m_bulk.NextChange(), m_enableStatus.NextChange(), m_clockStopsAt.value_or(kNever),
                  m_resumesAt.value_or(kNever), m_enableResumesAt.value_or(kNever), m_wakeAt.value_or(kNever),
                  m_pendingSwitch ? m_pendingSwitch->timing.at : kNever, IsResetting() ? m_resetEndsAt : kNever});
    for (const auto& [time, event] : m_completions) {
        next = std::min(next, time);
    }
    // The manager sees nothing while its clock is stopped.
    if (IsClockRunning()) {
        for (const StatusChange& change : m_statusChanges) {
            next = std::min(next, change.at);
        }
        if (!m_requests.empty()) {
            next = std::min(next, m_requests.front().at);
        }
    }
    for (const PeripheralModel& peripheral : m_peripherals) {
        next = std::min(next, peripheral.NextChange());
    }
    for (const StreamDma& dma : m_dma) {
        next = std::min(next, dma.NextChange());
    }

    if (next == kNever) {
        m_timer.Cancel();
    } else {
        m_timer.StartAt(std::max(next, host::Now()));
    }
}

void Manager::UpdateBulkProgress()
{
    CatchUp();
    if (m_bulk.IsBehind()) {
        Refresh();
    }
    m_bulk.ShowBusy();
}

// Ports and memory

std::optional<Layout> Manager::LiveLayout(const Banked<TransportMap>& banks)
{
    const TransportMap& map = banks[m_bank];
    if (m_registers.Get(map.channels) == 0 || m_registers.Get(map.packedByChannel) != 0) {
        return std::nullopt;
    }
    return Layout{.lane = &m_bus.ManagerLane(m_registers.Get(map.lane)),
                  .wordLength = m_registers.Get(map.wordLength) + 1,
                  .channels = m_registers.Get(map.channels),
                  .blockGroup = m_registers.Get(map.blockGroup) + 1,
                  .interval = m_registers.Get(map.interval) + 1,
                  .offset = m_registers.Get(map.offset),
                  .firstColumn = m_registers.Get(map.firstColumn),
                  .lastColumn = m_registers.Get(map.lastColumn)};
}

// Each status stands for the source in the next word, up to the parent's, and each rises in turn. By edge, a word that
// already holds a bit has told what it feeds already, so that nothing further rises.
bool Manager::Interrupt(const InterruptMap& interrupt)
{
    if (!m_registers.AreAllSet(interrupt.enables)) {
        return false;
    }
    std::vector<Rises::Step> steps;
    for (const Field status : interrupt.statuses) {
        steps.emplace_back([this, status] {
            const bool wordWasEmpty = m_registers.Get(Field{status.offset}) == 0;
            m_registers.Set(status, 1);
            return BoardConfig().parentInterrupt == Signalling::Level || wordWasEmpty;
        });
    }
    steps.emplace_back([this] {
        m_shared.parent.RaiseInterrupt();
        return true;
    });
    m_rises.Start(std::move(steps));
    return true;
}

std::optional<std::string> Manager::UserOf(uint32_t address, uint32_t bytes) const
{
    for (const StreamDma& dma : m_dma) {
        if (dma.Uses(address, bytes)) {
            return dma.Name();
        }
    }
    const std::optional<std::string> user =
        m_bulk.Uses(address, bytes) ? "the bulk port" : m_commands.UserOf(address, bytes);
    return user ? std::optional(*user + " of link " + std::to_string(m_index)) : std::nullopt;
}

// Commands

std::vector<PeripheralModel*> Manager::Reached(unsigned device)
{
    std::vector<PeripheralModel*> reached;
    for (PeripheralModel& peripheral : m_peripherals) {
        if (peripheral.IsAttached() && (device == kBroadcast || peripheral.DeviceNumber() == device)) {
            reached.push_back(&peripheral);
        }
    }
    // Of several unnumbered peripherals, the one that came first answers until it has its number or is gone.
    if (device == 0 && reached.size() > 1) {
        reached = {*std::min_element(reached.begin(), reached.end(),
                                     [](const auto* left, const auto* right) { return left->Turn() < right->Turn(); })};
    }
    return reached;
}

void Manager::Execute(Command& command, bool wellFormed, const std::optional<SyncPoint>& syncPoint)
{
    CatchUp();
    command.time = host::Now();
    m_switchTiming = SwitchTimingOf(syncPoint);
    command.answer = wellFormed ? Send(command) : Answer::Failed;

    // The manager cannot tell an ignored broadcast from an empty link, and goes ahead.
    const bool wentAhead = command.answer == Answer::Ok || command.answer == Answer::Ignored;
    if (command.opcode == Opcode::Write && command.fullAddress < kFirstMemoryAddress && wentAhead) {
        if (command.device == kBroadcast) {
            FollowBroadcast(command);
        }
        Refresh();
    }

    ++m_commandCount;
    m_commandLog.push_back(command);
}

Answer Manager::Send(Command& command)
{
    std::vector<PeripheralModel*> reached;
    if (command.opcode != Opcode::Ping) {
        reached = Reached(command.device);
    }
    if (!reached.empty()) {
        command.fullAddress = reached.front()->FullAddress(command.address);
    }

    const std::optional<Answer> boardFault = m_shared.faults.Strike(command);
    const std::optional<Answer> linkFault = m_faults.Strike(command);
    command.struck = boardFault || linkFault;
    if (command.struck) {
        return boardFault ? *boardFault : *linkFault;
    }

    // One peripheral's objection calls the command off for all of them.
    std::vector<PeripheralModel*> listening;
    for (PeripheralModel* peripheral : reached) {
        const std::optional<Answer> fault = peripheral->Faults().Strike(command);
        if (!fault) {
            listening.push_back(peripheral);
        } else if (*fault != Answer::Ignored) {
            return *fault;
        }
    }

    bool answered = false;
    for (PeripheralModel* peripheral : listening) {
        const uint32_t address = peripheral->FullAddress(command.address);
        if (command.opcode == Opcode::Write) {
            answered = peripheral->Write(address, command.data) || answered;
        } else if (const std::optional<uint8_t> value = peripheral->Read(address)) {
            command.data |= *value;
            answered = true;
        }
    }
    return answered ? Answer::Ok : Answer::Ignored;
}

void Manager::FollowBroadcast(const Command& command)
{
    if (command.address == kScpFrameCtrl[0] || command.address == kScpFrameCtrl[1]) {
        // Two asked for within one frame take hold together, and the later wins.
        m_pendingSwitch = {.bank = command.address == kScpFrameCtrl[1] ? 1U : 0U,
                           .answered = command.answer == Answer::Ok,
                           .timing = m_switchTiming};
        SwitchBankIfDue();
    } else if (command.address == kScpCtrl && (command.data & kClockStopNow) != 0 && !IsStuck(Stuck::ClockStop)) {
        // The clock runs on to the end of a frame; until then the bus carries what it is given.
        if (const unsigned frames = Timing().clockStopFrames; frames == 0) {
            StopClock();
        } else {
            m_clockStopsAt = EndOfFrames(frames);
        }
    }
}

void Manager::SwitchBank(unsigned bank, const std::optional<Ticks>& inStepFrom)
{
    m_bank = bank;
    m_latchedFrameSize = static_cast<uint8_t>(m_registers.Get(m_map.frameSize[bank]));
    m_bus.RestartWindows();
    if (inStepFrom) {
        m_bus.MoveFrameStart(*inStepFrom);
    }
    m_bankSwitches.push_back({.time = RoundUp(m_bus.FrameStart()),
                              .frame = m_bus.Frames(),
                              .bank = bank,
                              .shape = Shape(),
                              .busClock = BusClock(),
                              .synchronised = inStepFrom.has_value()});
}

void Manager::StopClock()
{
    m_registers.Set(m_map.clockStopped, 1);
    for (PeripheralModel& peripheral : m_peripherals) {
        peripheral.ClockWasStopped();
    }
}

} // namespace board
