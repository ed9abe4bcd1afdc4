// The streams that start, run and end in the midst of a race.
#include <algorithm>

#include "fixture.h"
#include "host/verifier.h"
#include "race.h"

using callers::InTurn;

namespace {

// A capture is recorded half a ring at a time.
constexpr auto kListeningTime = 4ms;
constexpr size_t kSamplesWhileListening = 128;

// Ample for a peripheral to get its number and its ports back, in its turn.
constexpr auto kRestoreLimit = 200ms;

// The stop of an absent peripheral's port is refused, and the port runs again when it returns. So its
// class driver insists, before the stream's columns go to another.
void StopPortInTheEnd(callers::ClassDriver& driver, uint8_t port, uint8_t endpoint)
{
    constexpr unsigned kAttempts = 20;
    for (unsigned attempt = 0; attempt < kAttempts && driver.Device().IsPresent(); ++attempt) {
        if (driver.StopPort(port) == STATUS_SUCCESS &&
            driver.DepreparePort(port, endpoint, callers::Format().ChannelMask()) == STATUS_SUCCESS) {
            return;
        }
        host::Sleep(500us);
    }
}

} // namespace

// As many as fit the frame and the channels of every board at once.
std::vector<Race::StreamPlan> Race::PlanStreams()
{
    // Nobody could silence a source whose child device has gone.
    const auto eitherWay = [this] {
        return OneIn(2) || m_upheaval == Upheaval::ChildRemoval ? DmaDirection_Transmit : DmaDirection_Receive;
    };
    const bool overTwoLinks = m_settings.synchronisedLinks != 0 && OneIn(2);
    return {
        {DmaDirection_Transmit, 0, {&m_left, overTwoLinks ? &m_headset : &m_right}},
        {DmaDirection_Receive, 1, {&m_headset}},
        {DmaDirection_Receive, 2, {&m_right}},
        {eitherWay(), 3, {&m_roamer}},
        {eitherWay(), 4, {&m_rover}},
    };
}

// Two peripherals of one link take a channel each.
Audio Race::NewAudio(const StreamPlan& plan)
{
    const bool split = plan.members.size() > 1 && plan.members.back()->codec.Link() == plan.First().codec.Link();
    std::vector<sim::Route> routes;
    for (Member* member : plan.members) {
        routes.push_back({&member->codec, plan.Port(), static_cast<uint8_t>(split ? 1 : 0)});
        if (plan.Plays()) {
            member->Hardware().ForgetHeard();
        }
    }

    // Four streams of the longer words make the clock rise.
    const uint8_t bits = m_settings.scalesClock ? 32 : 16;
    return {m_machine, plan.direction, {.bits = bits, .flags = split ? kStreamSplitDma : 0U}, routes, plan.endpoint};
}

void Race::Stream(const StreamPlan& plan)
{
    Await([this] { return !m_streamingHeldOff || m_controllerGoes; });
    if (m_controllerGoes) {
        return;
    }

    // The streaming driver is asked before a stop, and sends no handle that has gone with it. A removal
    // waits only while it fills a new ring.
    const unsigned restarts = m_restarts;
    const auto send = [&](bool holdsUpRemoval, const std::function<NTSTATUS()>& requests) {
        const unsigned calls = holdsUpRemoval || m_upheaval == Upheaval::Restart ? 1 : 0;
        m_streamingCalls += calls;
        const NTSTATUS status = m_restarts == restarts ? requests() : STATUS_SUCCESS;
        m_streamingCalls -= calls;
        return status;
    };

    const Member& first = plan.First();
    const unsigned sleeps = m_sleeps;
    const unsigned departures = first.departures;
    Audio audio = NewAudio(plan);
    if (Succeeded(first, send(true, [&] { return audio.Allocate(); }), "a stream's allocation") &&
        Succeeded(first, send(false, [&] { return StartStream(audio, plan); }), "a stream's start")) {
        // A port that has been prepared and not yet started is not restored when it loses its registers.
        if (sleeps % 2 == 0 && m_sleeps == sleeps && first.departures == departures && m_restarts == restarts) {
            Listen(audio, plan);
        }
    }
    Succeeded(first, send(false, [&] { return EndStream(audio, plan); }), "a stream's end");
    audio.StopPorts();
    audio.DepreparePorts();
}

NTSTATUS Race::StartStream(Audio& audio, const StreamPlan& plan)
{
    const auto prepare = [&] { return audio.PreparePorts(); };
    const auto enable = [&] { return audio.Stream().Enable(); };
    const auto start = [&] { return audio.Stream().Start(); };
    if (OneIn(2)) {
        return InTurn(
            prepare, [&] { return audio.StartPorts(); }, enable, start);
    }
    const auto commit = [&] { return InOneCommit(plan.members, [&](uint32_t id) { return audio.StartPorts(id); }); };
    return InTurn(prepare, enable, commit, start);
}

// A removal takes the capabilities of its child, so a memory access that it overtakes goes through the
// rings where it would have been one bulk transfer, and takes hundreds of milliseconds. A request holds
// the controller's lock for as long as it is handled, and every link's interrupt work item needs that
// lock for each status record, so the returns of all links wait behind it. The limit counts again from
// when it ends.
bool Race::WaitPastLongRequests(const std::function<bool()>& condition, host::Duration limit)
{
    const auto queueHeldUp = [this] {
        return std::ranges::any_of(m_members,
                                   [](const Member& member) { return member.removing && member.accessingMemory; });
    };
    while (host::WaitUntil([&] { return condition() || queueHeldUp(); }, limit)) {
        if (condition()) {
            return true;
        }
        Await([&] { return condition() || !queueHeldUp(); });
    }
    return false;
}

// Playback to a peripheral that comes and goes is judged from when it runs again.
void Race::Listen(Audio& audio, const StreamPlan& plan)
{
    const Member& first = plan.First();
    const unsigned sleeps = m_sleeps;
    const unsigned restarts = m_restarts;
    const auto hasEnded = [&] {
        return m_restarts != restarts || m_controllerGoes || !first.Driver().Device().IsPresent();
    };
    Linger(2 * kListeningTime);

    const unsigned departures = first.departures;
    if (!first.steady) {
        // A peripheral that returns while the system sleeps is numbered, and no more.
        const auto runs = [&] { return first.Hardware().IsPortRunning(plan.Port()); };
        const auto excused = [&] { return hasEnded() || m_sleeps != sleeps || first.leftUnseen; };
        Check(WaitPastLongRequests([&] { return runs() || excused(); }, kRestoreLimit), first,
              "its port is not restored");
        if (!runs() || !plan.Plays()) {
            return;
        }

        // It is restored once for each of its returns.
        host::Settle();
        first.Hardware().ForgetHeard();
    }
    m_machine.RunFor(kListeningTime);

    // Nobody records while the system sleeps.
    if (!hasEnded() && first.departures == departures && (plan.Plays() || m_sleeps == sleeps)) {
        const std::string fault = audio.Fault(kSamplesWhileListening);
        Check(fault.empty(), first, host::Format("stream %u: %s", plan.endpoint, fault.c_str()));
    }
}

// In good order, or with the ring and its event taken from under the running channel.
NTSTATUS Race::EndStream(Audio& audio, const StreamPlan& plan)
{
    if (!plan.First().steady) {
        StopPortInTheEnd(plan.First().Driver(), plan.Port(), plan.endpoint);
    }
    if (OneIn(2)) {
        return audio.Close();
    }
    const NTSTATUS freed = OneIn(2) ? audio.Stream().FreeBuffer() : STATUS_SUCCESS;
    const NTSTATUS stopped = audio.StopPorts();
    const NTSTATUS deprepared = audio.DepreparePorts();
    const NTSTATUS destroyed = audio.Stream().Destroy();
    return InTurn([&] { return freed; }, [&] { return stopped; }, [&] { return deprepared; },
                  [&] { return destroyed; });
}
