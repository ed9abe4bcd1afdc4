// The steps of the streaming driver, and those of the class drivers and the aggregator that concern a stream.
#include <algorithm>

#include "player.h"

namespace fuzz {

namespace {

constexpr size_t kPortsOfAKind = 3;
constexpr uint32_t kRingBytes = 1536; // whole frames of most formats

uint32_t MaskOf(unsigned channels)
{
    return (1U << channels) - 1;
}

bool IsSamePort(const KELT_DMA_DATAPORT_ENTRY& one, const KELT_DMA_DATAPORT_ENTRY& other)
{
    return one.CID == other.CID && one.PID == other.PID && one.DPNum == other.DPNum;
}

KELT_AGG_CONNECTION_SIDE SideOf(std::span<const KELT_DMA_DATAPORT_ENTRY> ports)
{
    const KELT_DMA_DATAPORT_ENTRY& first = ports.front();
    KELT_AGG_CONNECTION_SIDE side{
        {.ControllerId = first.CID, .PeripheralId = first.PID, .FunctionNumber = first.FuncNum}};
    for (const KELT_DMA_DATAPORT_ENTRY& port : ports) {
        side.DataPorts[side.DataPortCount++] = port.DPNum;
    }
    return side;
}

Bytes LegacyConfig(uint8_t endpoint, KELT_DMA_DIRECTION direction, const KELT_STREAM_FORMAT& format,
                   const std::vector<KELT_DMA_DATAPORT_ENTRY>& ports)
{
    KELT_DMA_CONFIG_PARAMS config{.EndpointId = endpoint,
                                  .DefaultDataPortNumber = ports.back().DPNum,
                                  .Direction = direction,
                                  .SampleRate = format.m_nSampleRate,
                                  .Channels = format.m_nChannels,
                                  .ValidChannels = format.m_nValidChannels,
                                  .WordLength = format.m_nWordLength,
                                  .ChannelMask = static_cast<uint8_t>(format.m_ChannelMask),
                                  .Flags = format.m_Flags,
                                  .PeripheralCount = static_cast<uint8_t>(ports.size())};
    std::vector<KELT_DMA_PERIPHERAL_ENTRY> peripherals;
    for (const KELT_DMA_DATAPORT_ENTRY& port : ports) {
        if (config.DataPortNumberCount < std::size(config.DataPortNumbers)) {
            config.DataPortNumbers[config.DataPortNumberCount++] = port.DPNum;
        }
        peripherals.push_back({port.CID, port.LID, port.PID});
    }
    return Sized(BytesOf(config, offsetof(KELT_DMA_CONFIG_PARAMS, Peripherals), peripherals));
}

} // namespace

// Its ports face the right way, and several that send are given channels of their own.
Player::Stream Player::PlanStream(Choices& choices)
{
    Stream stream;
    stream.endpoint = (m_streams.size() + choices.Byte()) % kMaxEndpoints;
    stream.direction = choices.Among({DmaDirection_Transmit, DmaDirection_Receive});
    const bool plays = stream.direction == DmaDirection_Transmit;
    const uint32_t rate = choices.Among({48000, 48000, 16000, 96000, 48000, 24000, 8000, 192000, 32000, 44100});
    const uint8_t bits = choices.Among({16, 24, 32, 8, 16, 24, 20, 1, 64});
    const uint8_t channels = choices.Among({2, 1, 2, 1, 4, 3, 8});
    const size_t count = choices.Among({1, 2, 1, 2, 3, 4, 1, 9});
    const uint32_t flags = choices.Among({0U, kStreamSplitDma, 0U, kStreamSplitDma, AggSplit_48K2Ch_to_24K4Ch});
    const bool split = flags == kStreamSplitDma || (!plays && count > 1);
    stream.legacy = choices.OneIn(6) && (!m_orderly || count == 1);

    const uint8_t total = split ? std::min<size_t>(channels * count, 16) : channels;
    stream.format = {rate, total, total, bits, 0, MaskOf(total), split ? kStreamSplitDma : flags};

    // From one codec to the next, or along the ports of one.
    size_t codec = choices.Byte();
    size_t port = choices.Byte();
    const size_t stride = choices.Among({1, 0, 2});
    for (uint8_t order = 0; order < count; ++order, codec += stride, port += stride == 0 ? 1 : 0) {
        const sim::Codec& owner = m_rig.Codecs()[codec % m_rig.Codecs().size()];
        const uint8_t number = (plays ? kFirstSinkPort : kFirstSourcePort) + port % kPortsOfAKind * 2;
        stream.ports.push_back({.CID = owner.Link(),
                                .PID = NumberOf(owner),
                                .DPNum = number,
                                .ChOrder = order,
                                .ChCount = channels,
                                .BPS = bits,
                                .ChMask = MaskOf(channels),
                                .SR = rate});
    }
    for (int connections = choices.Among({0, 0, 1, 0, 2}); connections > 0 && !m_orderly; --connections) {
        PlanConnection(stream, choices);
    }
    return stream;
}

// Source ports of one peripheral feed a sink port on each of one or two. The map may name a source
// that the stream leaves out.
void Player::PlanConnection(Stream& stream, Choices& choices)
{
    KELT_DMA_DATAPORT_ENTRY port = stream.ports.front();
    const uint32_t ownFormat = choices.OneIn(2) ? kPortHasOwnFormat : 0;
    port.SR = choices.Among({port.SR, 48000U, 16000U, 96000U});
    port.FuncNum = static_cast<uint8_t>(stream.connections.size());
    const auto placeOn = [&](const sim::Codec& codec) {
        port.CID = codec.Link();
        port.PID = NumberOf(codec);
    };

    placeOn(AnyCodec(choices));
    port.Flags = kPortIsD2dSource | ownFormat;
    port.DPNum = choices.Among({4, 2});
    std::vector<KELT_DMA_DATAPORT_ENTRY> sources{port};
    const uint8_t secondSource = choices.Below(3);
    if (secondSource != 0) {
        port.DPNum = kFirstSourcePort + 4;
        port.ChOrder = 1;
        sources.push_back(port);
    }
    stream.ports.insert(stream.ports.end(), sources.begin(), sources.end() - (secondSource == 2 ? 1 : 0));

    port.Flags = ownFormat;
    port.FuncType = kD2dSinkFunctionType;
    port.DPNum = choices.Among({3, 5});
    const uint8_t sinks = choices.Among({1, 2, 0});
    for (port.ChOrder = 0; port.ChOrder < std::max<uint8_t>(sinks, 1); ++port.ChOrder) {
        placeOn(AnyCodec(choices));
        stream.connections.push_back({.Source = SideOf(sources), .Destination = SideOf({&port, 1})});
        if (sinks != 0) {
            stream.ports.push_back(port);
        }
    }
}

// Whether its endpoint or one of its ports is in use, if only by itself.
bool Player::IsTaken(const Stream& planned) const
{
    std::vector<KELT_DMA_DATAPORT_ENTRY> ports = planned.ports;
    for (const Stream& stream : m_streams) {
        if (stream.open && stream.endpoint == planned.endpoint) {
            return true;
        }
        ports.insert(ports.end(), stream.ports.begin(), stream.open ? stream.ports.end() : stream.ports.begin());
    }
    return std::any_of(planned.ports.begin(), planned.ports.end(), [&](const auto& port) {
        return std::count_if(ports.begin(), ports.end(), [&](const auto& other) { return IsSamePort(port, other); }) >
               1;
    });
}

void Player::AddMap(const std::vector<KELT_AGG_CONNECTION>& connections)
{
    const AGGREGATION_CONNECTION_MAP map{.ConnectionCount = static_cast<uint8_t>(connections.size())};
    const auto handle = ToAggregator(
        IOCTL_AUDIO_AGGREGATOR_ADD_DEVICE_TO_DEVICE_CONNECTION_MAP,
        Sized(BytesOf(map, offsetof(AGGREGATION_CONNECTION_MAP, Connections), connections)), Bytes(sizeof(uint32_t)));
    m_map = handle ? Load<uint32_t>(*handle) : m_map;
}

// Keeps the stream if it got a handle.
bool Player::Allocate(Stream& stream)
{
    if (!stream.connections.empty()) {
        AddMap(stream.connections);
    }
    std::optional<Bytes> answer;
    if (stream.legacy) {
        answer = ToController(IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTOR,
                              LegacyConfig(stream.endpoint, stream.direction, stream.format, stream.ports),
                              Bytes(sizeof(KELT_DMA_CONTEXT)));
        stream.context = Load<KELT_DMA_CONTEXT>(answer.value_or(Bytes()));
    } else {
        const KELT_DMA_CONFIG config{0,
                                     kStreamingRecordVersion,
                                     stream.endpoint,
                                     stream.direction,
                                     stream.format,
                                     static_cast<uint8_t>(stream.ports.size())};
        answer = ToController(IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTORS,
                              Sized(BytesOf(config, offsetof(KELT_DMA_CONFIG, DataPorts), stream.ports)),
                              Sized(Bytes(sizeof(KELT_DMA_RESP_PARAMS))));
        const auto response = Load<KELT_DMA_RESP_PARAMS>(answer.value_or(Bytes()));
        stream.context = {response.DmaContainer, response.DmaDescriptors[0].DMADescId, true};
    }
    stream.open = answer.has_value();
    if (stream.open) {
        m_streams.push_back(stream);
    }
    return stream.open;
}

// Gives what a request that was not spoilt has been told of the ring.
KELT_DMA_BUFFER_INFO Player::AllocateBuffer(const Stream& stream, uint32_t bytes)
{
    const KELT_DMA_BUFFER request{sizeof(request), 0, stream.context.DmaContainer, 0, bytes};
    const auto answer = ToController(IOCTL_QOR_SDW_ALLOC_CONTROLLER_DMA_BUFFER, BytesOf(request),
                                     Sized(Bytes(sizeof(KELT_DMA_BUFFER_INFO))));
    return Load<KELT_DMA_BUFFER_INFO>(answer.value_or(Bytes()));
}

// The sender turns the number into one of its events, and 0 into none.
void Player::RegisterEvent(const Stream& stream, uintptr_t event)
{
    Bytes request = Sized(BytesOf(KELT_NOTIFICATION_EVENT_PARAMS{.DmaContainer = stream.context.DmaContainer}));
    Store(request, offsetof(KELT_NOTIFICATION_EVENT_PARAMS, NotificationEvent), event);
    ToController(IOCTL_QOR_SDW_REGISTER_BUFFER_NOTIFICATION_EVENT, request);
}

void Player::SendHandle(const Stream& stream, uint32_t code)
{
    void* const handle = stream.context.DmaContainer;
    m_sender.Send({.road = &m_rig.controller, .code = code, .input = BytesOf(handle), .handle = handle});
}

void Player::SendToPort(const Stream& stream, const KELT_DMA_DATAPORT_ENTRY& port, uint32_t code, uint32_t commitId)
{
    const KELT_PREPARE_DATAPORT_RECORD prepare{0, port.DPNum, stream.endpoint, 0, port.ChMask};
    Bytes record;
    switch (code) {
    case IOCTL_SOUNDWIRE_START_DATAPORT:
    case IOCTL_SOUNDWIRE_STOP_DATAPORT:
        record = BytesOf(prepare.DataPort);
        break;
    case IOCTL_SOUNDWIRE_START_DATAPORT_2:
    case IOCTL_SOUNDWIRE_STOP_DATAPORT_2:
        record = Sized(BytesOf(KELT_DATAPORT_COMMIT_RECORD{0, commitId, port.DPNum}));
        break;
    case IOCTL_SOUNDWIRE_PREPARE_TRIGGER:
    case IOCTL_SOUNDWIRE_DEPREPARE_TRIGGER:
        record = Sized(BytesOf(KELT_DATAPORT_TRIGGER_RECORD{0, port.DPNum, stream.endpoint, kPrepareTriggerPurpose}));
        break;
    case IOCTL_SOUNDWIRE_PREPARE_DATAPORT_2:
        record = Sized(BytesOf(KELT_PREPARE_DATAPORT_RECORD_2{prepare}));
        break;
    default:
        record = Sized(BytesOf(prepare));
    }
    if (sim::Codec* const codec = m_rig.CodecAt(port.CID, port.PID)) {
        SetHeld(*codec, true);
        ToChild(*codec, code, record);
    }
}

void Player::SendToPorts(const Stream& stream, uint32_t code, uint32_t commitId)
{
    for (const KELT_DMA_DATAPORT_ENTRY& port : stream.ports) {
        SendToPort(stream, port, code, commitId);
    }
}

void Player::OpenStream(Choices& choices)
{
    const bool enablesFirst = choices.OneIn(2);
    Stream stream = PlanStream(choices);
    if ((m_orderly && IsTaken(stream)) || !Allocate(stream)) {
        return;
    }
    const auto enable = [&](bool now) {
        if (now && !stream.legacy) {
            SendHandle(stream, IOCTL_QOR_SDW_ENABLE_CONTROLLER_DMA_DESCRIPTORS);
        }
    };
    const bool isJudged = m_orderly && stream.direction == DmaDirection_Transmit &&
                          Listener::CanJudge(m_rig, stream.format, stream.ports);
    const KELT_DMA_BUFFER_INFO ring =
        AllocateBuffer(stream, isJudged ? Listener::RingBytes(stream.format) : kRingBytes);
    if (isJudged && ring.pMdl != nullptr) {
        m_streams.back().listener.emplace(m_rig, stream.format, stream.ports, ring.pMdl->MappedSystemVa);
    }
    RegisterEvent(stream, m_streams.size());
    SendToPorts(stream, IOCTL_SOUNDWIRE_PREPARE_DATAPORT);
    enable(enablesFirst);
    SendToPorts(stream, IOCTL_SOUNDWIRE_START_DATAPORT);
    enable(!enablesFirst);
    SendHandle(stream, IOCTL_QOR_SDW_START_CONTROLLER_DMA);
}

void Player::Close(Stream& stream)
{
    stream.open = false;
    stream.listener.reset();
    SendHandle(stream, IOCTL_QOR_SDW_STOP_CONTROLLER_DMA);
    SendToPorts(stream, IOCTL_SOUNDWIRE_STOP_DATAPORT);
    if (!stream.legacy) {
        SendHandle(stream, IOCTL_QOR_SDW_DISABLE_CONTROLLER_DMA_DESCRIPTORS);
    }
    SendToPorts(stream, IOCTL_SOUNDWIRE_DEPREPARE_DATAPORT);
    SendHandle(stream, IOCTL_QOR_SDW_UNREGISTER_BUFFER_NOTIFICATION_EVENT);
    SendHandle(stream, IOCTL_QOR_SDW_FREE_CONTROLLER_DMA_BUFFER);
    if (stream.legacy) {
        ToController(IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTOR, BytesOf(stream.context));
    } else {
        SendHandle(stream, IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTORS);
    }
}

void Player::CloseStream(Choices& choices)
{
    Stream& stream = AnyStream(choices);
    if (stream.open || !m_orderly) {
        Close(stream);
    }
}

// A new stream, or one more of an old one, which then shares its channels.
void Player::AllocateStream(Choices& choices)
{
    Stream stream = choices.OneIn(2) ? AnyStream(choices) : PlanStream(choices);
    stream.legacy ^= choices.OneIn(8);
    if (Allocate(stream) && !choices.OneIn(2)) {
        AllocateBuffer(stream, kRingBytes);
    }
}

void Player::StreamRequest(Choices& choices)
{
    const Stream& stream = AnyStream(choices);
    const uint32_t code = PrivateCode(0x802 + choices.Below(9));
    if (code == IOCTL_QOR_SDW_ALLOC_CONTROLLER_DMA_BUFFER) {
        AllocateBuffer(stream, choices.OneIn(2) ? choices.Number() : kRingBytes);
    } else if (code == IOCTL_QOR_SDW_REGISTER_BUFFER_NOTIFICATION_EVENT) {
        RegisterEvent(stream, choices.Among({1, 2, 3, 0}));
    } else {
        SendHandle(stream, code);
    }
}

void Player::PortRequest(Choices& choices)
{
    const Stream& stream = AnyStream(choices);
    const KELT_DMA_DATAPORT_ENTRY& port = choices.From(stream.ports);
    const uint32_t code = choices.Among(
        {IOCTL_SOUNDWIRE_PREPARE_DATAPORT, IOCTL_SOUNDWIRE_PREPARE_DATAPORT_2, IOCTL_SOUNDWIRE_DEPREPARE_DATAPORT,
         IOCTL_SOUNDWIRE_START_DATAPORT, IOCTL_SOUNDWIRE_STOP_DATAPORT, IOCTL_SOUNDWIRE_START_DATAPORT_2,
         IOCTL_SOUNDWIRE_STOP_DATAPORT_2, IOCTL_SOUNDWIRE_PREPARE_TRIGGER, IOCTL_SOUNDWIRE_DEPREPARE_TRIGGER});
    SendToPort(stream, port, code, AnyCommitId(choices));
}

void Player::LegacyRequest(Choices& choices)
{
    const Stream& stream = AnyStream(choices);
    if (choices.OneIn(4)) {
        ToController(
            choices.Among({IOCTL_QOR_SDW_SET_ENDPOINT_STREAMS_CONFIG, IOCTL_QOR_SDW_CLEAR_ENDPOINT_STREAMS_CONFIG}),
            BytesOf(KELT_ENDPOINT_STREAMS_CONFIG{stream.ports.front().CID, stream.endpoint}));
    } else {
        ToController(choices.Among({IOCTL_QOR_SDW_DESTROY_CONTROLLER_DMA_DESCRIPTOR,
                                    IOCTL_QOR_SDW_CONFIG_CONTROLLER_DMA_DESCRIPTOR,
                                    IOCTL_QOR_SDW_CLEAR_CONTROLLER_DMA_DESCRIPTOR}),
                     BytesOf(stream.context));
    }
}

void Player::Map(Choices& choices)
{
    if (choices.OneIn(3)) {
        Stream stream = AnyStream(choices);
        PlanConnection(stream, choices);
        AddMap(stream.connections);
    } else {
        ToAggregator(IOCTL_AUDIO_AGGREGATOR_REMOVE_DEVICE_TO_DEVICE_CONNECTION_MAP,
                     BytesOf(choices.OneIn(2) ? choices.Number() : m_map));
    }
}

} // namespace fuzz
