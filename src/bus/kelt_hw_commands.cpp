// A peripheral's registers and audio controls, reached one immediate command at a time.
#include "kelt_hw.h"

namespace {

// Where the parts of a control's name lie in its address. Three of them are split in two.
constexpr uint32_t kControlSpace = Bit(30);
constexpr Field kControlFunction{24, 22};
constexpr Field kControlEntityHigh{21, 21};
constexpr Field kControlSelectorHigh{20, 19};
constexpr Field kControlChannelHigh{17, 15};
constexpr Field kControlNext{14, 14};
constexpr Field kControlEntityLow{12, 7};
constexpr Field kControlSelectorLow{6, 3};
constexpr Field kControlChannelLow{2, 0};

// A control's least significant byte lies at its address, and all the others this far above it.
constexpr uint32_t kControlUpperBytes = 0x2000;

constexpr PollTries kControlAttempts{.Tries = 5, .DelayUs = 0};

constexpr uint32_t PutSplit(Field high, Field low, uint32_t value)
{
    return high.Put(value >> (low.High - low.Low + 1)) | low.Put(value);
}

constexpr uint32_t AddressOfByte(uint32_t control, uint32_t index)
{
    return index == 0 ? control : control + kControlUpperBytes;
}

} // namespace

uint32_t Kelt_BuildSdcaControlAddress(const KELT_AUDIO_CONTROL_ADDRESS& control)
{
    return kControlSpace | kControlFunction.Put(control.Function) | kControlNext.Put(control.Next) |
           PutSplit(kControlEntityHigh, kControlEntityLow, control.Entity) |
           PutSplit(kControlSelectorHigh, kControlSelectorLow, control.Control) |
           PutSplit(kControlChannelHigh, kControlChannelLow, control.Channel);
}

bool CKeltHw::IsPagingDenied(uint8_t device) const
{
    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    return child != nullptr && child->pKeltPeripheralCaps != nullptr &&
           child->pKeltPeripheralCaps->PagingSupported == 0;
}

NTSTATUS CKeltHw::SendAccess(KELT_OPCODE opcode, uint8_t device, uint32_t address, uint8_t data, bool ssp,
                             uint8_t* dataRead)
{
    const auto send = [&](bool lockHeld) {
        const KELT_BUS_WORD command = Kelt_ConstructCommand(opcode, device, AddressOnBus(address), data, ssp);
        uint64_t word = 0;
        const NTSTATUS status = Kelt_HwSendCommandImm(command.Low, command.High, &word, /*deferred=*/false, lockHeld);
        const KELT_BUS_WORD response = KELT_BUS_WORD::From(word);

        // A write goes by its response alone, so one that got none counts as ignored.
        if (opcode == Opcode_Write) {
            return AcknowledgeStatus(response.Acknowledge());
        }
        if (NT_SUCCESS(status)) {
            *dataRead = response.Data();
        }
        return status;
    };

    if (!IsPagedAddress(address)) {
        return send(/*lockHeld=*/false);
    }
    if (IsPagingDenied(device)) {
        KELT_ERROR("[SW%d][Dev%02d]Paging is NOT supported", m_LinkId, device);
    }

    const ScopedLock lock(m_CommandLock);
    for (const KELT_BUS_WORD pageWrite : PageWritesFor(device, address)) {
        // A peripheral without page registers ignores these. After any other failure the access
        // would reach the page that was selected before.
        const NTSTATUS status =
            Kelt_HwSendCommandImm(pageWrite.Low, pageWrite.High, nullptr, /*deferred=*/false, /*lockHeld=*/true);
        if (!NT_SUCCESS(status) && status != STATUS_SOUNDWIRE_COMMAND_IGNORED) {
            return status;
        }
    }
    return send(/*lockHeld=*/true);
}

NTSTATUS CKeltHw::Kelt_PeripheralReadRegister(uint8_t device, uint32_t address, uint8_t* value)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    *value = 0;
    return status = SendAccess(Opcode_Read, device, address, 0, /*ssp=*/false, value);
}

uint8_t CKeltHw::ReadOrZero(uint8_t device, uint32_t address)
{
    uint8_t value = 0;
    Kelt_PeripheralReadRegister(device, address, &value);
    return value;
}

NTSTATUS CKeltHw::Kelt_PeripheralWriteRegister(uint8_t device, uint32_t address, uint8_t value, bool ssp,
                                               uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (commitId == kCommitNow) {
        return status = SendAccess(Opcode_Write, device, address, value, ssp, nullptr);
    }

    KELT_COMMIT_CONTROL control{};
    control.ControlType = SdcaCommitControlType_Register;
    control.DeviceNumber = device;
    control.Address = address;
    control.Value = value;
    return status = QueueWrite(commitId, control);
}

NTSTATUS CKeltHw::Kelt_PeripheralReadAudioControl(uint8_t device, uint32_t address, uint64_t* value, uint32_t size)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (size > kMaxControlBytes) {
        return status = STATUS_INVALID_PARAMETER;
    }

    // Reading the lowest byte latches the others, so a failed attempt starts from there again.
    const auto readAllBytes = [&] {
        uint64_t bytes = 0;
        for (uint32_t index = 0; index < size; ++index) {
            uint8_t byte = 0;
            status = Kelt_PeripheralReadRegister(device, AddressOfByte(address, index), &byte);
            if (status != STATUS_SUCCESS) {
                return false;
            }
            bytes |= uint64_t{byte} << 8 * index;
        }
        if (size != 0) {
            *value = bytes;
        }
        return true;
    };

    if (PollUntil(kControlAttempts, readAllBytes)) {
        KELT_INFO("Read %llX from Audio Control 0x%08X", *value, address);
    } else {
        KELT_ERROR("Audio Control 0x%08X Read Failed!!", address);
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_PeripheralWriteAudioControl(uint8_t device, uint32_t address, uint64_t value, uint32_t size,
                                                   uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (size > kMaxControlBytes) {
        return status = STATUS_INVALID_PARAMETER;
    }
    if (commitId != kCommitNow) {
        KELT_COMMIT_CONTROL control{};
        control.ControlType = SdcaCommitControlType_AudioControl;
        control.DeviceNumber = device;
        control.Address = address;
        control.Value = value;
        control.ValueSize = size;
        return status = QueueWrite(commitId, control);
    }

    // Writing the lowest byte latches the value, so it goes last.
    const auto writeAllBytes = [&] {
        for (uint32_t index = size; index-- > 0;) {
            const auto byte = static_cast<uint8_t>(value >> 8 * index);
            status = Kelt_PeripheralWriteRegister(device, AddressOfByte(address, index), byte);
            if (status != STATUS_SUCCESS) {
                return false;
            }
        }
        return true;
    };

    if (PollUntil(kControlAttempts, writeAllBytes)) {
        KELT_INFO("Written %llX to Audio Control 0x%08X", value, address);
    } else {
        KELT_ERROR("Audio Control 0x%08X Write Failed!!", address);
    }
    return status;
}
