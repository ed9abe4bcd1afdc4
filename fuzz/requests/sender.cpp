// Spoiling and sending a request.
#include "sender.h"

#include <algorithm>

#include "host/verifier.h"
#include "kelt_ioctls.h"
#include "oruidentifiers.h"

namespace fuzz {

namespace {

using Kind = host::Request::Kind;

constexpr size_t kDistortions = 3;
constexpr size_t kDistortionBytes = 7;

// Most draws name none of these, so that most requests arrive whole.
enum class Distortion { None, Field, AnotherField, InputLength, HonestLength, Output, Road, Mode, Kind, Code };
constexpr size_t kDistortionDraws = 48;

// They outlive every run, as the driver may hold one for as long as it is loaded.
KEVENT gEvents[3];

// Neither clears the interrupt, which a class driver may well fail to do.
NTSTATUS OnInterrupt(void*, KELT_PERIPHERAL_INTERRUPTS* interrupts, uint32_t size)
{
    std::memset(interrupts, 0, size);
    return STATUS_SUCCESS;
}

NTSTATUS OnNotification(void*, KELT_PERIPHERAL_NOTIFICATION* notification, uint32_t size, void*)
{
    std::memset(notification, 0, size);
    return STATUS_SUCCESS;
}

// A kernel sender is trusted for the pointers that the driver follows: each is null or valid. From user
// mode they go as they are, so a driver that takes one there crashes.
void MendPointers(Message& message)
{
    constexpr size_t kCallback = offsetof(KELT_CALLBACK_REGISTRATION<KELT_INTERRUPT_CALLBACK>, Callback);
    constexpr size_t kEvent = offsetof(KELT_NOTIFICATION_EVENT_PARAMS, NotificationEvent);
    const auto mend = [&](size_t offset, auto* valid) {
        if (Load<uintptr_t>(message.input, offset) != 0) {
            Store(message.input, offset, valid);
        }
    };
    if (message.code == IOCTL_SOUNDWIRE_REGISTER_INTERRUPT_CALLBACK) {
        mend(kCallback, OnInterrupt);
    } else if (message.code == IOCTL_SOUNDWIRE_REGISTER_NOTIFICATION_CALLBACK) {
        mend(kCallback, OnNotification);
    } else if (message.code == IOCTL_QOR_SDW_REGISTER_BUFFER_NOTIFICATION_EVENT) {
        mend(kEvent, &gEvents[Load<uintptr_t>(message.input, kEvent) % std::size(gEvents)]);
    }
}

// One that is served or lies close to those that are, or anything.
uint32_t AnyCode(Choices& choices)
{
    switch (choices.Below(7)) {
    case 0:
    case 1:
        return ClassCode(choices.Below(34));
    case 2:
        return AggregationCode(0x100 + choices.Below(8));
    case 3:
        return PrivateCode(0x800 + choices.Below(12));
    case 4:
        return LegacyStreamingCode(0x56 + choices.Below(8));
    case 5:
        return PrivateCode(0xF00 + choices.Below(12));
    default:
        return choices.Word();
    }
}

bool IsForKernelSenders(uint32_t code)
{
    const auto within = [&](uint32_t first, uint32_t last) { return code >= first && code <= last; };
    return within(IOCTL_QOR_SDW_ALLOCATE_CONTROLLER_DMA_DESCRIPTORS, IOCTL_QOR_SDW_STOP_CONTROLLER_DMA) ||
           within(IOCTL_QOR_SDW_SET_ENDPOINT_STREAMS_CONFIG, IOCTL_QOR_SDW_CLEAR_CONTROLLER_DMA_DESCRIPTOR);
}

// A heap block that ends where the buffer does, so that the sanitizer sees one byte too many.
class Buffer {
public:
    Buffer(const Bytes& bytes, size_t skew) : m_block(skew + bytes.size()), m_skew(skew)
    {
        std::copy(bytes.begin(), bytes.end(), Data());
    }

    uint8_t* Data() { return m_block.data() + m_skew; }
    Bytes Contents() { return {Data(), m_block.data() + m_block.size()}; }

private:
    Bytes m_block;
    size_t m_skew;
};

} // namespace

Sender::Sender(Rig& rig) : m_rig(rig)
{
    for (KEVENT& event : gEvents) {
        KeInitializeEvent(&event, SynchronizationEvent, false);
    }
    ReopenFile();
}

host::Target& Sender::File() const
{
    return m_file != nullptr ? *m_file : m_rig.controller;
}

void Sender::ReopenFile()
{
    m_file.reset();
    m_rig.controller.Open(GUID_DEVINTERFACE_KELT, m_file);
}

void Sender::Spoil(int victim, Choices how)
{
    m_untilSpoilt = victim;
    m_distortions = how;
}

void Sender::SpoilAtRandom(std::mt19937& random)
{
    m_randomBytes.resize(kDistortions * kDistortionBytes);
    std::generate(m_randomBytes.begin(), m_randomBytes.end(), std::ref(random));
    m_randomBytes.front() = 1 + random() % static_cast<size_t>(Distortion::Code);
    Spoil(0, Choices(m_randomBytes));
}

host::Target& Sender::AnyRoad(Choices& choices) const
{
    std::vector<host::Target*> roads{&m_rig.controller, &File()};
    for (host::Child* child : m_rig.controller.Children()) {
        roads.push_back(child);
    }
    return *choices.From(roads);
}

void Sender::Distort(Message& message, Choices choices)
{
    switch (static_cast<Distortion>(choices.Below(kDistortionDraws))) {
    case Distortion::Field:
    case Distortion::AnotherField:
        Patch(message.input, choices);
        break;
    case Distortion::InputLength:
        Resize(message.input, choices);
        break;
    case Distortion::HonestLength:
        Resize(message.input, choices);
        message.input = Sized(message.input);
        break;
    case Distortion::Output:
        message.misaligned = choices.OneIn(2);
        choices.OneIn(2) ? Patch(message.output, choices) : Resize(message.output, choices);
        break;
    case Distortion::Road:
        message.road = &AnyRoad(choices);
        break;
    case Distortion::Mode:
        message.mode = message.mode == KernelMode ? UserMode : KernelMode;
        break;
    case Distortion::Kind:
        message.kind = choices.Among({Kind::InternalDeviceControl, Kind::Read, Kind::Write});
        message.handle = message.kind == Kind::InternalDeviceControl ? message.handle : std::nullopt;
        break;
    case Distortion::Code:
        message.code = AnyCode(choices);
        message.handle.reset();
        break;
    default:
        break;
    }
}

std::optional<Bytes> Sender::Send(Message message)
{
    if (m_untilSpoilt-- == 0) {
        for (size_t i = 0; i < kDistortions; ++i) {
            Distort(message, m_distortions.Take(kDistortionBytes));
        }
    }
    if (message.kind == Kind::InternalDeviceControl) {
        message.mode = KernelMode; // a process cannot send one
    } else if (message.kind != Kind::DeviceControl) {
        (message.kind == Kind::Read ? message.input : message.output).clear();
    }
    const bool fromKernel = message.mode == KernelMode;
    if (fromKernel) {
        MendPointers(message);
    }

    const size_t skew = message.misaligned && !fromKernel ? 1 : 0;
    Buffer input(message.input, skew);
    Buffer output(message.output, skew);
    const host::Completion completion =
        message.road->Send({message.kind,
                            message.code,
                            {fromKernel ? message.handle.value_or(input.Data()) : input.Data(), message.input.size()},
                            {output.Data(), message.output.size()},
                            message.mode});
    if (IsNarrating()) {
        Narrate(host::Format("request 0x%08X from %s mode, %zu bytes in and %zu out, gave 0x%08X", message.code,
                             fromKernel ? "kernel" : "user", message.input.size(), message.output.size(),
                             completion.status));
    }

    if (completion.status != STATUS_SUCCESS || message.kind == Kind::Read || message.kind == Kind::Write) {
        return std::nullopt;
    }
    if (!fromKernel && IsForKernelSenders(message.code)) {
        host::Fail(host::Format("a process was served the streaming request 0x%08X", message.code));
    }
    return output.Contents();
}

} // namespace fuzz
