// One bulk transfer, from the bank switch that starts it to the decoding of its errors.
#include <algorithm>
#include <utility>

#include "common/kelt_hwcommon.h"

namespace {

constexpr uint64_t kBulkGraceUs = 100'000;

// How long after its busy bit has cleared the done event of a transfer, with its error reason, may come.
constexpr PollTime kBulkDoneLag{.LimitUs = 1000, .DelayUs = 20};
// How long the next transfer waits for a done event that came later than that.
constexpr PollTime kBulkOwedDoneLag{.LimitUs = kBulkGraceUs, .DelayUs = 20};

// In the order of their bits.
constexpr const char* kBulkErrorMessages[] = {
    "[SW%d]SoundWire BRA Header Response Error",
    "[SW%d]SoundWire BRA Footer Response Error",
    "[SW%d]SoundWire BRA CRC Error",
    "[SW%d]SoundWire BRA DMA Error",
};

// The bus carries a bit on each edge of its clock.
constexpr uint64_t TransferTimeUs(const KELT_BULK_PAYLOAD_PARAMS& transfer, uint32_t frameBits, uint32_t busClock)
{
    const uint64_t bytesPerFrame = std::max(transfer.BytesPerFrame, 1U);
    const uint64_t frames = (transfer.TransferSize + bytesPerFrame - 1) / bytesPerFrame;
    return frames * frameBits * kMicrosecondsPerSecond / (2 * uint64_t{std::max(busClock, 1U)});
}

constexpr uint32_t EncodeBulkFormat(const KELT_BULK_PAYLOAD_PARAMS& transfer)
{
    return kBulkFormatFlag.Put(transfer.FrameFormatFlag) | kBulkDevice.Put(transfer.DeviceNumber) |
           kBulkBytesPerFrame.Put(transfer.BytesPerFrame) | kBulkIsWrite.Put(transfer.IsWrite) |
           kBulkFormatMode.Put(transfer.FrameFormatMode) | kBulkWordLength.Put(transfer.WordLength - 1U) |
           kBulkFlowMode.Put(transfer.FlowMode);
}

} // namespace

void CKeltHwCommon::WriteBulkFormat(const KELT_BULK_PAYLOAD_PARAMS* transfer)
{
    RegWriteSdw(m_Registers.Bulk.FrameFormat, transfer != nullptr ? EncodeBulkFormat(*transfer) : 0);
}

void CKeltHwCommon::WriteBulkBuffer(const KELT_BULK_PAYLOAD_PARAMS* transfer)
{
    const KELT_BULK_PAYLOAD_PARAMS values = transfer != nullptr ? *transfer : KELT_BULK_PAYLOAD_PARAMS{};
    RegWriteSdw(m_Registers.Bulk.FirstByteAddress, values.FirstByteAddress);
    RegWriteSdw(m_Registers.Bulk.BaseAddress, values.BaseAddress);
    RegWriteSdw(m_Registers.Bulk.TransferSize, kBulkTransferSize.Put(values.TransferSize));
}

NTSTATUS CKeltHwCommon::Kelt_HwEnableBRADescriptor(const KELT_BULK_PAYLOAD_PARAMS* payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const BulkRegisters& registers = m_Registers.Bulk;
    const KELT_BANKS banks = Kelt_PeripheralGetActiveBank(payload->DeviceNumber);

    const uint32_t errorMask = RegReadSdw(registers.ErrorMask);
    RegWriteSdw(registers.ErrorMask, registers.ErrorMaskDuringTransfer);
    const ScopeExit restoreErrorMask([&] { RegWriteSdw(registers.ErrorMask, errorMask); });
    ForgetEarlierBulkTransfers();

    if (!SwitchBulkPort(true)) {
        SwitchBulkPort(false);
        return status = STATUS_UNSUCCESSFUL;
    }
    status = OpenBulkChannel(*payload, banks);
    if (!NT_SUCCESS(status)) {
        SwitchBulkPort(false);
        return status;
    }

    // A transfer that never started reads like one that has ended well. Only the answer to this write
    // shows that the peripheral was still there for the bank switch.
    status = WriteBulkChannels(payload->DeviceNumber, banks.Active, payload->ChannelEnable);
    MarkBulkPort(payload->DeviceNumber, true);
    KeepFirstFailure(status, WaitForBulkTransfer(*payload));
    CloseBulkChannel(payload->DeviceNumber, banks);
    SwitchBulkPort(false);
    KeepFirstFailure(status, CollectBulkErrors());
    return status;
}

// The port's status follows its enable bit a while later, and a transfer starts once for each enabling. So
// an enable waits until the last disable has shown, which may have given up waiting for it, and then for itself.
bool CKeltHwCommon::SwitchBulkPort(bool enabled)
{
    const LinkRegister& status = m_Registers.Bulk.EnableStatus;
    if (enabled && !WaitForEnableStatus(status, false)) {
        KELT_ERROR("[SW%d]BPT port is still enabled", m_LinkId);
        return false;
    }
    RegWriteSdw(m_Registers.Bulk.Enable, enabled ? kEnabled : 0);
    if (!WaitForEnableStatus(status, enabled)) {
        KELT_ERROR("[SW%d]BPT port enable status is not %d", m_LinkId, enabled ? 1 : 0);
        return false;
    }
    return true;
}

NTSTATUS CKeltHwCommon::WriteBulkChannels(uint8_t device, uint8_t bank, uint8_t channels)
{
    return Kelt_PeripheralWriteRegister(device, InBank(OfPort(DPn_ChannelEn, kBulkPort), bank), channels);
}

void CKeltHwCommon::MarkBulkPort(uint8_t device, bool active)
{
    KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    if (child == nullptr) {
        return;
    }
    if (active) {
        child->ActiveDataPorts |= Bit(kBulkPort);
        KELT_DEBUG("[SW%d][Dev%02d]ActiveDataPortBitmap Set to 0x%04X", m_LinkId, device, child->ActiveDataPorts);
    } else {
        child->ActiveDataPorts &= ~Bit(kBulkPort);
        KELT_DEBUG("[SW%d][Dev%02d]ActiveDataPorts Cleared to 0x%X", m_LinkId, device, child->ActiveDataPorts);
    }
}

// The transfer starts when the peripheral's port 0 has its channel enabled in the live bank.
NTSTATUS CKeltHwCommon::OpenBulkChannel(const KELT_BULK_PAYLOAD_PARAMS& transfer, KELT_BANKS banks)
{
    const uint8_t device = transfer.DeviceNumber;
    NTSTATUS status = WriteBulkChannels(device, banks.Alternate, transfer.ChannelEnable);
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("[SW%d]Failed to enable BPT channel on Peripheral,stopping BPT DMA", m_LinkId);
        return status;
    }
    status = Kelt_PeripheralDoBankSwitch(banks, true);
    if (!NT_SUCCESS(status)) {
        WriteBulkChannels(device, banks.Alternate, 0);
    }
    return status;
}

// Busy clears when the transfer stops, and its done event, which brings its error reason, may come later.
// A complete count proves nothing, since an error found in the last frame leaves it complete; a short
// one fails the transfer even where no reason comes.
NTSTATUS CKeltHwCommon::WaitForBulkTransfer(const KELT_BULK_PAYLOAD_PARAMS& transfer)
{
    const BulkRegisters& registers = m_Registers.Bulk;
    const uint64_t limitUs = kBulkGraceUs + 2 * TransferTimeUs(transfer, m_Rows * m_Cols, m_CurrentClockFreq);
    uint32_t moved = 0;
    // It starts from a frame boundary after the bank switch. Until then it is not busy either, and its count
    // still holds what the last transfer moved, so only busy or the done event at its end shows that it has
    // started. The count is read after both, so that once they show the transfer over, it is the final one.
    bool started = false;
    const PollResult finished = PollUntil(PollTime{.LimitUs = limitUs, .DelayUs = 0}, [&] {
        const bool busy = (RegReadSdw(registers.Busy, kUntraced) & kBulkBusy) != 0;
        started = started || busy || IsBulkTransferDone();
        moved = RegReadSdw(registers.CurrentTransferSize);
        return started && !busy;
    });
    if (finished) {
        KELT_INFO("[SW%d]Bulk DMA transfer is completed", m_LinkId);
    } else {
        KELT_ERROR("[SW%d]Bulk DMA transfer is still busy after %lluus", m_LinkId, finished.ElapsedUs);
    }
    RegReadSdw(registers.ResponseFrameAddress);
    RegReadSdw(registers.Response);
    if (!finished) {
        return STATUS_IO_TIMEOUT;
    }
    if (moved != transfer.TransferSize) {
        KELT_ERROR("[SW%d]Bulk DMA transfer moved %u of %u bytes", m_LinkId, moved, transfer.TransferSize);
    }

    const PollResult done = PollUntil(kBulkDoneLag, [&] { return IsBulkTransferDone(); });
    if (!done) {
        KELT_ERROR("[SW%d]Bulk DMA transfer has no done event after %lluus", m_LinkId, done.ElapsedUs);
        m_BulkDoneOwed = true;
        return STATUS_IO_TIMEOUT;
    }
    return moved == transfer.TransferSize ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The interrupt service may have taken the event already; until it does, the event is in the register.
bool CKeltHwCommon::IsBulkTransferDone()
{
    return m_ServicedBulkDone || (RegReadSdw(m_Registers.StateChange.Status8To11, kUntraced) & kEventBulkDone) != 0;
}

// Nothing tells an earlier transfer's done event and reason from this one's, so a transfer waits for the
// event that the last one still owes, and then forgets what any earlier one has left: what the interrupt
// service has set aside, and an event that it has not taken yet, with the reason that came with it.
void CKeltHwCommon::ForgetEarlierBulkTransfers()
{
    if (std::exchange(m_BulkDoneOwed, false)) {
        const PollResult came = PollUntil(kBulkOwedDoneLag, [&] { return IsBulkTransferDone(); });
        if (!came) {
            KELT_WARN("[SW%d]The last Bulk DMA transfer has no done event after %lluus", m_LinkId, came.ElapsedUs);
        }
    }

    // The interrupt service takes the event and marks it in one look at the status words, so this one
    // comes wholly before or after it.
    const StatusLook look(*this);
    const LinkRegister& events = m_Registers.StateChange.Status8To11;
    if ((RegReadSdw(events) & kEventBulkDone) != 0) {
        TakeErrorReason();
        // An event clears where 0 is written, and the devices' change bits where 1 is.
        RegWriteSdw(events, kEvents8To11 & ~kEventBulkDone);
    }
    m_ServicedBulkErrors = 0;
    m_ServicedBulkDone = false;
}

// Leaves the link in the bank in which the transfer found it.
void CKeltHwCommon::CloseBulkChannel(uint8_t device, KELT_BANKS banks)
{
    WriteBulkChannels(device, banks.Active, 0);
    Kelt_PeripheralDoBankSwitch({.Active = banks.Alternate, .Alternate = banks.Active}, true);
    WriteBulkChannels(device, banks.Alternate, 0);
    MarkBulkPort(device, false);
}

NTSTATUS CKeltHwCommon::CollectBulkErrors()
{
    // The register comes first: what the interrupt service clears from it, it has already set aside.
    const uint32_t reason = TakeErrorReason() | m_ServicedBulkErrors.exchange(0);
    if (reason == 0) {
        KELT_INFO("[SW%d]BRA:No Errors reported from Controller", m_LinkId);
        return STATUS_SUCCESS;
    }

    const uint32_t errors = m_Registers.Bulk.Errors.Get(reason);
    if (errors != 0) {
        KELT_ERROR("[SW%d]Bulk DMA transfer is failed", m_LinkId);
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, kLogError, "Bulk DMA transfer is failed (0x%x)!!\n", reason);
    }
    for (uint32_t error = 0; error < std::size(kBulkErrorMessages); ++error) {
        if (HasBit(errors, error)) {
            KELT_ERROR(kBulkErrorMessages[error], m_LinkId);
        }
    }
    return errors != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
