// The target for sequences of requests: its steps, and those of them that send none.
#include "player.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace fuzz {

namespace {

constexpr size_t kSpoilingBytes = 22;
constexpr int kMaxShots = 40;
constexpr auto kLongestBarrage = 5ms;

// More than there are steps, so that adding one at the end leaves the meaning of the stored inputs alone.
constexpr size_t kStepDraws = 42;

} // namespace

// A step that leads far is listed more than once.
const Player::Step Player::kSteps[] = {
    {"wait", &Player::Wait, true},
    {"idle", &Player::Idle, true},
    {"hold", &Player::Hold},
    {"alert", &Player::Alert, true},
    {"replug", &Player::Replug, true},
    {"sleep", &Player::SleepSystem, true},
    {"restart", &Player::Restart, true},
    {"remove", &Player::Remove},
    {"query", &Player::Query, true},
    {"declare peripheral", &Player::DeclarePeripheral},
    {"declare port", &Player::DeclarePort},
    {"declare port", &Player::DeclarePort},
    {"declare bulk port", &Player::DeclareBulkPort},
    {"registers", &Player::Registers},
    {"controls", &Player::Controls, true},
    {"memory", &Player::Memory},
    {"load firmware", &Player::LoadFirmware, true},
    {"callbacks", &Player::Callbacks},
    {"group", &Player::Group},
    {"group", &Player::Group},
    {"commit", &Player::Commit, true, 6},
    {"diagnose", &Player::Diagnose},
    {"diagnose", &Player::Diagnose},
    {"open stream", &Player::OpenStream, true, 3},
    {"open stream", &Player::OpenStream, true, 8},
    {"open stream", &Player::OpenStream, true, 8},
    {"open stream", &Player::OpenStream, true, 12},
    {"close stream", &Player::CloseStream, true, 8},
    {"close stream", &Player::CloseStream, true, 8},
    {"allocate", &Player::AllocateStream, false, 2},
    {"allocate", &Player::AllocateStream},
    {"stream request", &Player::StreamRequest},
    {"stream request", &Player::StreamRequest},
    {"stream request", &Player::StreamRequest},
    {"port request", &Player::PortRequest},
    {"port request", &Player::PortRequest},
    {"port request", &Player::PortRequest},
    {"older request", &Player::LegacyRequest},
    {"map", &Player::Map},
    {"barrage", &Player::Barrage},
    {"barrage", &Player::Barrage},
};

// Until there is a stream, steps name this one, which has a port and a null handle.
Player::Player(Rig& rig, bool orderly) : m_rig(rig), m_orderly(orderly), m_sender(rig)
{
    Choices plain;
    m_streams.push_back(PlanStream(plain));
    rig.board.TolerateClashes(!orderly);
    rig.board.TolerateLiveTransportWrites(!orderly);
}

Player::~Player()
{
    for (sim::Codec& codec : m_rig.Codecs()) {
        SetHeld(codec, false);
    }
}

void Player::Play(Choices line)
{
    const size_t draw = line.Below(kStepDraws);
    if (draw >= std::size(kSteps) || (m_orderly && !kSteps[draw].orderly)) {
        return;
    }
    const Step& step = kSteps[draw];
    Choices spoiling = line.Take(kSpoilingBytes);
    const uint8_t victim = spoiling.Below(step.requests);
    m_sender.Spoil(victim, m_orderly ? Choices() : spoiling);
    Narrate(step.name);
    (this->*step.play)(line);
    for (const Stream& stream : m_streams) {
        if (stream.listener) {
            stream.listener->Judge();
        }
    }
}

void Player::Wait(Choices& choices)
{
    m_rig.RunFor(choices.Among({1000us, 30us, 200us, 3000us}));
}

// A stream's ports are not powered down under it unless the callers are careless.
void Player::Idle(Choices&)
{
    for (Stream& stream : m_streams) {
        if (m_orderly && stream.open) {
            Close(stream);
        }
    }
    for (sim::Codec& codec : m_rig.Codecs()) {
        SetHeld(codec, false);
    }
    Narrate(m_rig.WaitForIdle() ? "the controller is down" : "the controller stays up");
}

void Player::Hold(Choices& choices)
{
    sim::Codec& codec = AnyCodec(choices);
    SetHeld(codec, !m_held.contains(&codec));
}

void Player::Alert(Choices& choices)
{
    board::Peripheral& hardware = AnyCodec(choices).Hardware();
    if (choices.OneIn(2)) {
        hardware.RaisePortInterrupt(kFirstSinkPort + choices.Below(6), choices.Byte() | 1);
    } else {
        hardware.RaiseInterrupt(choices.Among<uint8_t>({board::kImplementationDefinedInterrupt, 1, 2, 7}));
    }
    Wait(choices);
}

void Player::Replug(Choices& choices)
{
    StopListening();
    board::Peripheral& hardware = AnyCodec(choices).Hardware();
    if (hardware.IsPlugged()) {
        hardware.Unplug();
        Wait(choices);
    }
    // Requests for a peripheral that is away are refused, and its stream would be left half closed.
    if (m_orderly || !choices.OneIn(4)) {
        hardware.Plug();
        Wait(choices);
    }
    if (m_orderly) {
        host::Settle();
    }
}

void Player::SleepSystem(Choices& choices)
{
    StopListening();
    if (NT_SUCCESS(m_rig.controller.SleepSystem(choices.Among({PowerActionSleep, PowerActionHibernate})))) {
        Wait(choices);
        m_rig.controller.ResumeSystem();
    }
}

void Player::Restart(Choices&)
{
    StopListening();
    if (NT_SUCCESS(m_rig.Stop())) {
        m_rig.controller.Start();
    }
    for (Stream& stream : m_streams) {
        stream.open = false;
    }
    m_sender.ReopenFile();
}

// Little can happen once the controller has gone, so it is most often a child that goes.
void Player::Remove(Choices& choices)
{
    const std::vector<host::Child*> children = m_rig.controller.Children();
    if (choices.OneIn(8) || children.empty()) {
        m_rig.SurpriseRemove();
    } else if (choices.OneIn(2)) {
        choices.From(children)->SurpriseRemove();
    } else {
        choices.From(children)->Remove();
    }
}

// One step over and over, spoilt differently each time: a refusal costs next to nothing beside a boot.
void Player::Barrage(Choices& choices)
{
    std::mt19937 random(choices.Word());
    const auto play = choices.Among({&Player::Diagnose, &Player::AllocateStream, &Player::DeclarePeripheral,
                                     &Player::DeclarePort, &Player::Registers, &Player::Controls, &Player::Memory,
                                     &Player::Callbacks, &Player::Group, &Player::StreamRequest, &Player::PortRequest,
                                     &Player::LegacyRequest, &Player::Map, &Player::Diagnose, &Player::AllocateStream});
    const host::Duration end = host::Now() + kLongestBarrage;
    for (int shots = 0; shots < kMaxShots && host::Now() < end; ++shots) {
        Choices same = choices;
        m_sender.SpoilAtRandom(random);
        (this->*play)(same);
    }
}

Player::Stream& Player::AnyStream(Choices& choices)
{
    const size_t real = m_streams.size() - 1;
    return real == 0 ? m_streams.front() : m_streams[real - choices.Below(real)];
}

uint32_t Player::AnyCommitId(Choices& choices) const
{
    return choices.OneIn(4) ? choices.Number() : m_group;
}

void Player::StopListening()
{
    for (Stream& stream : m_streams) {
        stream.listener.reset();
    }
}

void Player::SetHeld(sim::Codec& codec, bool held)
{
    if (!codec.HasDriver() || held == m_held.contains(&codec)) {
        return;
    }
    if (!held) {
        codec.Driver().Device().ReleaseFromD0();
        m_held.erase(&codec);
    } else if (NT_SUCCESS(codec.Driver().Device().HoldInD0())) {
        m_held.insert(&codec);
    }
}

std::optional<Bytes> Player::ToChild(const sim::Codec& codec, uint32_t code, Bytes input, Bytes output)
{
    host::Target* const road =
        codec.HasDriver() ? &codec.Driver().Device() : static_cast<host::Target*>(&m_rig.controller);
    return m_sender.Send({road, code, std::move(input), std::move(output)});
}

std::optional<Bytes> Player::ToAggregator(uint32_t code, Bytes input, Bytes output)
{
    host::Target* road = &m_rig.controller;
    for (host::Child* child : m_rig.controller.Children()) {
        road = child->Description().deviceId.ends_with("AGGREGATOR") ? child : road;
    }
    return m_sender.Send({road, code, std::move(input), std::move(output)});
}

std::optional<Bytes> Player::ToController(uint32_t code, Bytes input, Bytes output)
{
    return m_sender.Send({&m_rig.controller, code, std::move(input), std::move(output)});
}

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Script script({data, size});
    fuzz::Rig rig(script);
    if (NT_SUCCESS(rig.Boot())) {
        fuzz::Player player(rig, script.board.OneIn(4));
        for (const fuzz::Choices& line : script.steps) {
            player.Play(line);
        }
    }
    return 0;
}
