// The steps of class drivers, of the aggregator's commit groups and of the diagnostic tool.
#include <algorithm>

#include "kelt_diagnostic.h"
#include "player.h"

namespace fuzz {

namespace {

constexpr uint32_t kFirmwareAddress = 0x4400'0000;

// In a port's registers or the control port's, just before the end of a page or of the space, or beyond it.
uint32_t AnyAddress(Choices& choices)
{
    const uint32_t base = choices.Among<uint32_t>(
        {0x2000, 0, 0x40, 0x100, 0x120, 0x200, 0x7F80, kFirmwareAddress, 0x4040'0000, 0x7FFF'FF80, 0xFFFF'FF80});
    return base + choices.Byte();
}

// Around the lengths at which another way is taken, and at which a ring is lapped.
uint32_t AnyLength(Choices& choices)
{
    return choices.Among<uint32_t>({1, 2, 3, 0, 4, 10, 11, 12, 50, 51, 52, 1, 2, 11, 51, 270});
}

std::vector<KELT_REGISTER_ENTRY> AnyRegisters(Choices& choices)
{
    std::vector<KELT_REGISTER_ENTRY> entries(AnyLength(choices));
    uint32_t address = AnyAddress(choices);
    uint8_t value = choices.Byte();
    const uint32_t stride = choices.Among({1, 0, 0x10, 0x100, 0x8000});
    const uint8_t valueStride = choices.Byte();
    for (KELT_REGISTER_ENTRY& entry : entries) {
        entry = {address, value};
        address += stride;
        value += valueStride;
    }
    return entries;
}

template <typename List, typename Entry>
Bytes ListOf(List header, const std::vector<Entry>& entries)
{
    header.Count = static_cast<uint32_t>(entries.size());
    return Sized(BytesOf(header, sizeof(List) - sizeof(Entry), entries));
}

Bytes MemoryRequest(uint32_t address, uint32_t bytes)
{
    Bytes request = BytesOf(KELT_MEMORY_REQUEST{.Address = address, .BufferSize = bytes});
    request.resize(sizeof(KELT_MEMORY_REQUEST) - 1 + bytes, 0xA5);
    return Sized(request);
}

template <typename Capabilities>
void ChooseLimits(Capabilities& capabilities, Choices& choices)
{
    capabilities.WordLengthsSupported = choices.Among<uint64_t>({UINT64_MAX, UINT64_MAX, 0x8080'8080, 0x8000, 0});
    capabilities.SimplifiedChannelPrepareSM = choices.OneIn(2);
    capabilities.ChannelPrepareTimeoutPresent = choices.OneIn(2);
    capabilities.ChannelPrepareTimeoutInMS = choices.Among({2U, 0U, kNoTimeoutGiven});
    capabilities.LaneListCount = choices.Among({0, 1, 2, 3, 8, 9});
    for (uint8_t& lane : std::span(capabilities.LaneList).first(3)) {
        lane = choices.Among({0, 1, 2, 3, 0, 1, 2, 7, 8});
    }
}

// A diagnostic output of that length, with the header that the tool fills in.
Bytes DiagnosticOutput(size_t bytes)
{
    Bytes output(bytes);
    Store(output, offsetof(KELT_CONTROLLERS_INFO, Version), kDiagnosticRecordVersion);
    return Sized(output);
}

Message DiagnosticRequest(uint8_t link, uint8_t device, Choices& choices)
{
    const KELT_DIAGNOSTIC_HEADER header{0, kDiagnosticRecordVersion, link, device};
    const uint32_t code = PrivateCode(choices.Among({0xF05, 0xF06, 0xF07, 0xF08, 0xF03, 0xF02, 0x800, 0xF04}));
    switch (code) {
    case IOCTL_QOR_SDW_READ_REGISTERS:
    case IOCTL_QOR_SDW_WRITE_REGISTERS: {
        const std::vector<KELT_REGISTER_ENTRY> entries = AnyRegisters(choices);
        const size_t answerBytes = RegisterResultBytes(std::max<size_t>(entries.size(), 1));
        return {.code = code, .input = ListOf(KELT_REGISTER_INFO{header}, entries), .output = Bytes(answerBytes)};
    }
    case IOCTL_QOR_SDW_BULK_READ_REGISTERS:
    case IOCTL_QOR_SDW_BULK_WRITE_REGISTERS: {
        KELT_MEMORY_INFO range{header, AnyAddress(choices)};
        range.Length = choices.OneIn(16) ? choices.Among({5000U, kMaxMemoryBytes + 1}) : AnyLength(choices);
        if (code == IOCTL_QOR_SDW_BULK_READ_REGISTERS) {
            return {.code = code,
                    .input = Sized(BytesOf(range)),
                    .output = DiagnosticOutput(offsetof(KELT_BULK_READ_OUTPUT, Data) + range.Length)};
        }
        range.Header.Size = offsetof(KELT_BULK_WRITE_INPUT, Data) + range.Length;
        Bytes input(range.Header.Size, choices.Byte());
        Store(input, offsetof(KELT_BULK_WRITE_INPUT, Memory), range);
        return {.code = code, .input = input};
    }
    case IOCTL_QOR_SDW_RETRIEVE_PERIPHERALS_INFO: {
        Bytes record = DiagnosticOutput(sizeof(KELT_PERIPHERALS_INFO));
        Store(record, offsetof(KELT_PERIPHERALS_INFO, Link), link);
        return {.code = code, .input = record, .output = record};
    }
    default:
        return {.code = code,
                .input = BytesOf(choices.Number()),
                .output = DiagnosticOutput(sizeof(KELT_CONTROLLERS_INFO))};
    }
}

} // namespace

void Player::Query(Choices& choices)
{
    const uint32_t code =
        choices.Among({IOCTL_SOUNDWIRE_GET_PERIPHERAL_INFORMATION, IOCTL_SOUNDWIRE_GET_CONTROLLER_VERSION,
                       IOCTL_SOUNDWIRE_ACQUIRE_CLOCK_REFERENCE, IOCTL_SOUNDWIRE_RELEASE_CLOCK_REFERENCE,
                       IOCTL_SOUNDWIRE_VENDOR_SPECIFIC});
    const bool isRecord = code == IOCTL_SOUNDWIRE_GET_PERIPHERAL_INFORMATION;
    ToChild(AnyCodec(choices), code, {}, Bytes(isRecord ? sizeof(KELT_PERIPHERAL_INFORMATION) : sizeof(uint32_t)));
}

void Player::DeclarePeripheral(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    KELT_PERIPHERAL_CAPABILITIES capabilities = codec.capabilities;
    for (uint8_t* flag : {&capabilities.WakeUpUnavilable, &capabilities.ClockStopMode1Supported,
                          &capabilities.SimplifiedClockStopPrepare, &capabilities.PagingSupported,
                          &capabilities.DataPort0Supported, &capabilities.CommitRegisterSupported}) {
        *flag ^= choices.OneIn(4);
    }
    capabilities.ClockStopPrepareTimeout = choices.Among({2U, 0U, kNoTimeoutGiven});
    capabilities.ChannelPrepareTimeout = choices.Among({2U, 0U, kNoTimeoutGiven});

    // A name may fill its field and have no terminator.
    for (int renamed = choices.Below(5); renamed > 0; --renamed) {
        std::string name = choices.Among({"mipi-sdw-manager-lane-", "mipi-sdw-peripheral-link-", "mipi-sdw-", ""});
        name +=
            choices.Among({"1", "0", "2", "7", "8", "15", "16", "-1", "c", "d", "", "9999999999999999999999999999999"});
        auto& field = choices.From(capabilities.LaneMapping);
        name.resize(sizeof(field));
        name.copy(field, sizeof(field));
    }
    ToChild(codec, IOCTL_SOUNDWIRE_SET_PERIPHERAL_CAPABILITIES, Sized(BytesOf(capabilities)));
}

void Player::DeclarePort(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    const uint32_t port = choices.Among({1, 2, 1, 2, 3, 4, 0, 14});
    KELT_DATAPORTN_CAPABILITIES full = codec.PortCapabilities(port);
    full.DataPortType = choices.Among({DataPortType_Full, DataPortType_Simplified, DataPortType_Reduced});
    if (choices.OneIn(4)) {
        const KELT_DATAPORT_CAPABILITIES brief{sizeof(brief),
                                               port,
                                               0,
                                               full.DataPortType,
                                               choices.Among({ChannelPrepareType_Full, ChannelPrepareType_Simplified}),
                                               full.Direction};
        ToChild(codec, IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES, BytesOf(brief));
        return;
    }
    ChooseLimits(full, choices);
    full.MaxGroupingSupportedPresent = choices.OneIn(2);
    full.MaxGroupingSupported = choices.Number();
    full.ModesSupportedPresent = !choices.OneIn(4);
    full.ModesSupported = choices.Among({kIsochronousModeSupported, kAsynchronousModeSupported, 0xFU, 0U});
    full.BlockPackingModePresent = choices.OneIn(2);
    full.BlockPackingMode = choices.OneIn(2);
    const auto combinations = choices.Among<std::vector<uint32_t>>({{}, {}, {0x3}, {0x1, 0x3, 0xF, 0xFF}, {0x80}});
    full.ChannelCombinationListCount = choices.OneIn(8) ? choices.Number() : combinations.size();
    ToChild(codec, IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES_2,
            Sized(BytesOf(full, offsetof(KELT_DATAPORTN_CAPABILITIES, ChannelCombinationList), combinations)));
}

// The mode is judged only by a transfer, so one follows.
void Player::DeclareBulkPort(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    KELT_DATAPORT0_CAPABILITIES capabilities = codec.BulkCapabilities();
    ChooseLimits(capabilities, choices);
    capabilities.BRAModeCount = choices.Among({1, 1, 0, 2});
    capabilities.BRAModeList[0] = choices.OneIn(4) ? choices.Number() : sizeof(capabilities);
    const std::vector<KELT_BRA_MODE> modes{{.MaxDataPerFrame = choices.Number(), .BlockAlignment = choices.Number()}};
    ToChild(codec, IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES_2,
            Sized(BytesOf(capabilities, sizeof(capabilities), modes)));
    ToChild(codec, IOCTL_SOUNDWIRE_WRITE_MEMORY, MemoryRequest(kFirmwareAddress, AnyLength(choices)));
}

void Player::Registers(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    const uint32_t code = choices.Among(
        {IOCTL_SOUNDWIRE_READ_REGISTERS, IOCTL_SOUNDWIRE_WRITE_REGISTERS, IOCTL_SOUNDWIRE_WRITE_REGISTERS_2});
    const std::vector<KELT_REGISTER_ENTRY> entries = AnyRegisters(choices);
    ToChild(codec, code,
            code == IOCTL_SOUNDWIRE_WRITE_REGISTERS_2
                ? ListOf(KELT_REGISTER_LIST_2{.CommitId = AnyCommitId(choices)}, entries)
                : ListOf(KELT_REGISTER_LIST{}, entries));
}

void Player::Controls(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    const uint32_t code = choices.Among(
        {IOCTL_SDCA_WRITE_AUDIO_CONTROLS_2, IOCTL_SDCA_READ_AUDIO_CONTROLS, IOCTL_SDCA_WRITE_AUDIO_CONTROLS});
    const uint32_t commitId = AnyCommitId(choices);
    std::vector<KELT_AUDIO_CONTROL> controls(choices.Among({1, 2, 3, 0}));
    for (KELT_AUDIO_CONTROL& control : controls) {
        control.Address = {.Function = choices.Byte(),
                           .Entity = choices.Byte(),
                           .Control = choices.Byte(),
                           .Channel = choices.Byte(),
                           .Next = choices.Byte()};
        control.ValueSize = choices.Among({1, 2, 3, 4, 8, 9, 0, 0x101});
        control.Value = choices.Byte() * 0x0101'0101'0101'0101U;
    }
    ToChild(codec, code,
            code == IOCTL_SDCA_WRITE_AUDIO_CONTROLS_2
                ? ListOf(KELT_AUDIO_CONTROL_LIST_2{.CommitId = commitId}, controls)
                : ListOf(KELT_AUDIO_CONTROL_LIST{}, controls));
}

void Player::Memory(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    const uint32_t code =
        choices.Among({IOCTL_SOUNDWIRE_READ_MEMORY, IOCTL_SOUNDWIRE_WRITE_MEMORY, IOCTL_SOUNDWIRE_WRITE_MEMORY_2});
    const uint32_t address = AnyAddress(choices);
    ToChild(codec, code, MemoryRequest(address, choices.OneIn(32) ? kMaxMemoryBytes + 1 : AnyLength(choices)));
}

void Player::LoadFirmware(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    const uint32_t code = choices.Among({IOCTL_SOUNDWIRE_WRITE_MEMORY, IOCTL_SOUNDWIRE_READ_MEMORY});
    ToChild(codec, code, MemoryRequest(kFirmwareAddress, choices.Among({16, 11, 60})));
}

void Player::Callbacks(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    const uint32_t code = ClassCode(9 + choices.Below(6));
    if (code == IOCTL_SOUNDWIRE_MASK_INTERRUPTS) {
        KELT_PERIPHERAL_INTERRUPT_MASK mask{.Size = sizeof(mask), .ScpMask = ~choices.Number()};
        std::fill(std::begin(mask.DpMask), std::end(mask.DpMask), ~choices.Byte());
        ToChild(codec, code, BytesOf(mask));
    } else if (code == IOCTL_SOUNDWIRE_MASK_NOTIFICATIONS) {
        const KELT_PERIPHERAL_NOTIFICATION_MASK mask{sizeof(mask), choices.Byte(), {}, ~choices.Number()};
        ToChild(codec, code, BytesOf(mask));
    } else {
        // The sender makes the pointers valid.
        ToChild(codec, code,
                Sized(Bytes(sizeof(KELT_CALLBACK_REGISTRATION<KELT_INTERRUPT_CALLBACK>), !choices.OneIn(8))));
    }
}

// Of all the codecs, or of one of them so many times.
uint32_t Player::CreateGroup(Choices& choices)
{
    std::vector<KELT_AGG_FUNCTION_INFO> members;
    for (const sim::Codec& codec : m_rig.Codecs()) {
        members.push_back({.ControllerId = codec.Link(), .PeripheralId = NumberOf(codec), .FunctionNumber = 1});
    }
    if (!m_orderly && choices.OneIn(4)) {
        const KELT_AGG_FUNCTION_INFO member = choices.From(members);
        members.assign(choices.Below(kMaxCommitGroupFunctions + 2), member);
    }
    const KELT_AGG_COMMIT_GROUP_REQUEST request{.FunctionCount = static_cast<uint8_t>(members.size())};
    const auto handle = ToAggregator(IOCTL_AUDIO_AGGREGATOR_CREATE_COMMIT_GROUP,
                                     BytesOf(request, offsetof(KELT_AGG_COMMIT_GROUP_REQUEST, Functions), members),
                                     Bytes(sizeof(uint32_t)));
    return m_group = handle ? Load<uint32_t>(*handle) : m_group;
}

void Player::Group(Choices& choices)
{
    const uint32_t code = AggregationCode(choices.Among({0x101, 0x101, 0x103, 0x104, 0x104, 0x102}));
    const uint32_t group = AnyCommitId(choices);
    if (code == IOCTL_AUDIO_AGGREGATOR_CREATE_COMMIT_GROUP) {
        ToAggregator(IOCTL_AUDIO_AGGREGATOR_BEGIN_COMMIT_GROUP, BytesOf(CreateGroup(choices)));
    } else if (code == IOCTL_AUDIO_AGGREGATOR_END_COMMIT_GROUP) {
        const auto operation = choices.Among({CommitOperation_Commit, CommitOperation_Commit, CommitOperation_Discard});
        ToAggregator(code, BytesOf(KELT_AGG_END_COMMIT_GROUP{0, group, operation}));
    } else {
        ToAggregator(code, BytesOf(group));
    }
}

// A group's whole life, around a control and the start or stop of a stream's ports.
void Player::Commit(Choices& choices)
{
    Stream& stream = AnyStream(choices);
    stream.listener.reset();
    const uint32_t code = choices.Among({IOCTL_SOUNDWIRE_STOP_DATAPORT_2, IOCTL_SOUNDWIRE_START_DATAPORT_2});
    const uint32_t group = CreateGroup(choices);
    ToAggregator(IOCTL_AUDIO_AGGREGATOR_BEGIN_COMMIT_GROUP, BytesOf(group));
    if (stream.open || !m_orderly) {
        SendToPorts(stream, code, group);
    }
    Controls(choices);
    ToAggregator(IOCTL_AUDIO_AGGREGATOR_END_COMMIT_GROUP,
                 BytesOf(KELT_AGG_END_COMMIT_GROUP{0, group, CommitOperation_Commit}));
    ToAggregator(IOCTL_AUDIO_AGGREGATOR_DESTROY_COMMIT_GROUP, BytesOf(group));
}

void Player::Diagnose(Choices& choices)
{
    const sim::Codec& codec = AnyCodec(choices);
    const uint8_t link = choices.OneIn(8) ? choices.Number() : codec.Link();
    const uint8_t device = choices.OneIn(8) ? choices.Number() : NumberOf(codec);
    Message message = DiagnosticRequest(link, device, choices);
    message.road = &m_sender.File();
    message.mode = UserMode;
    m_sender.Send(message);
}

} // namespace fuzz
