// Bulk register access: one block of a peripheral's memory through its port 0, in the columns that the
// streams leave free. All that a transfer takes is given back before it returns.
#include "kelt_hw.h"

namespace {

constexpr uint8_t kBulkChannel = 0x1;
constexpr Field kPort0FlowMode{3, 2};

// The widest frame leaves 15 columns. A port that cannot take words of that length gets a narrower one.
constexpr uint32_t kWidestRun = kMaxColumns - 1;
constexpr uint32_t kNarrowFrameColumns = 10;

// Without a mode the record stays zero, which sets no limit.
NTSTATUS ReadBraMode(const CDataPortCapabilities& caps, KELT_BRA_MODE& mode)
{
    NTSTATUS status = STATUS_SUCCESS;

    if (!caps || caps.BraModeOffsets().empty()) {
        return status;
    }
    const std::span<const uint8_t> record = caps.Bytes();
    const uint32_t offset = caps.BraModeOffsets().front();
    if (offset > record.size() || record.size() - offset < sizeof(mode)) {
        return STATUS_INVALID_PARAMETER;
    }

    KELT_CHECK(status, Kelt_CopyMemory(&mode, sizeof(mode), &record[offset], sizeof(mode)));
    if (caps.Port0()->BRAModeCount > 1) {
        KELT_WARN("BRAModeCount > 1 is NOT handled!!");
    }
    return status;
}

NTSTATUS LimitToMode(KELT_BULK_PAYLOAD_PARAMS& payload, const KELT_BRA_MODE& mode)
{
    if (mode.MaxDataPerFrame != 0 && payload.BytesPerFrame > mode.MaxDataPerFrame) {
        KELT_WARN("Limiting BytesPerFrame to %d", mode.MaxDataPerFrame);
        payload.BytesPerFrame = mode.MaxDataPerFrame;
    }
    if (mode.BlockAlignment <= 1 || payload.BytesPerFrame % mode.BlockAlignment == 0) {
        return STATUS_SUCCESS;
    }

    // Less than a block to a frame will do only where no second frame has to start on a block.
    if (payload.BytesPerFrame < mode.BlockAlignment) {
        return payload.TransferSize <= payload.BytesPerFrame ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    payload.BytesPerFrame -= payload.BytesPerFrame % mode.BlockAlignment;
    KELT_INFO("Bulk Payload bytesperframe is adjusted to %d due to block alignment of %d bytes", payload.BytesPerFrame,
              mode.BlockAlignment);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CKeltHw::Kelt_PrepareAndRunBRADescriptor(uint8_t device, uint32_t baseAddress, uint32_t firstByteAddress,
                                                  uint32_t size, bool isWrite)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const ScopeExit shrinkFrame([&] { ShrinkFrameIfEmpty(); });
    const auto payload = MakePool<KELT_BULK_PAYLOAD_PARAMS>(KELT_BULK_PAYLOAD_PARAMS{
        .DeviceNumber = device,
        .IsWrite = isWrite,
        .FirstByteAddress = firstByteAddress,
        .BaseAddress = baseAddress,
        .TransferSize = size,
        .WordLengthsSupported = UINT64_MAX,
        .ChannelEnable = kBulkChannel,
    });
    KELT_REQUIRE(status, payload, "pBulkPayloadParams", STATUS_INSUFFICIENT_RESOURCES);
    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    KELT_REQUIRE(status, child, "pKeltChDevCtx", STATUS_INVALID_DEVICE_OBJECT_PARAMETER);

    const CDataPortCapabilities& caps = child->DataPort[kBulkPort].pKeltDataPortCaps;
    if (caps) {
        payload->WordLengthsSupported = caps.WordLengthsSupported();
    }
    KELT_BRA_MODE mode = {};
    KELT_CHECK(status, ReadBraMode(caps, mode));

    const bool takesWidestRun = HasWordLength(payload->WordLengthsSupported, kWidestRun);
    Kelt_UpdateFrameShape(/*grow=*/true, /*computed=*/false, 0, takesWidestRun ? 0 : kNarrowFrameColumns);
    KELT_TRY(status, "Kelt_AllocatePayloadParams", m_pBusResourceManager->AllocatePayloadParams(*payload));
    if (payload->SampleInterval == 0 || payload->HStart == 0 || payload->HStop == 0) {
        KELT_ERROR("[SW%d][Dev%02d]Invalid Payload Parameters", m_LinkId, device);
    }

    status = LimitToMode(*payload, mode);
    if (NT_SUCCESS(status)) {
        status = RunBulkTransfer(*payload);
    }
    KeepFirstFailure(status, m_pBusResourceManager->DeallocatePayloadParams(*payload));
    return status;
}

NTSTATUS CKeltHw::RunBulkTransfer(const KELT_BULK_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = Kelt_HwConfigureControllerBRADescriptor(&payload);
    if (!NT_SUCCESS(status)) {
        return Kelt_LogFailure("Kelt_PrepareAndRunBRADescriptor", status);
    }
    const ScopeExit deconfigure([&] { Kelt_HwDeconfigureControllerBRADescriptor(); });

    status = Kelt_PeripheralPrepareBulkPort(payload);
    if (!NT_SUCCESS(status)) {
        return Kelt_LogFailure("Kelt_PeripheralPrepareBulkPort", status);
    }
    status = Kelt_HwEnableBRADescriptor(&payload);
    Kelt_PeripheralDeprepareBulkPort(payload.DeviceNumber, payload.ChannelEnable);
    return status;
}

NTSTATUS CKeltHw::Kelt_PeripheralPrepareBulkPort(const KELT_BULK_PAYLOAD_PARAMS& payload)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint8_t device = payload.DeviceNumber;
    const KELT_BANKS banks = Kelt_PeripheralGetActiveBank(device);
    const KELT_CHILD_DEVICE_CONTEXT* const child = Child(device);
    KELT_REQUIRE(status, child, "pKeltChDevCtx[]", STATUS_INSUFFICIENT_RESOURCES);
    WarnIfActive(*child, kBulkPort);

    status = Kelt_PeripheralWriteRegister(device, OfPort(DPn_PortCtrl, kBulkPort),
                                          LowByte(kPort0FlowMode.Put(payload.FlowMode)));
    status |= Kelt_PeripheralWriteRegister(device, OfPort(DPn_BlockCtrl1, kBulkPort), LowByte(payload.WordLength - 1U));

    const auto write = [&](uint16_t offset, uint8_t value) {
        KeepFirstFailure(status, WriteBothBanks(device, OfPort(offset, kBulkPort), value, banks.Active));
    };
    write(DPn_SampleCtrl1, LowByte(payload.SampleInterval - 1));
    write(DPn_SampleCtrl2, SecondByte(payload.SampleInterval - 1));
    write(DPn_OffsetCtrl1, payload.Offset);
    write(DPn_OffsetCtrl2, 0);
    write(DPn_HCtrl, HCtrlValue(payload.HStart, payload.HStop));
    write(DPn_LaneCtrl, payload.PeripheralLane);

    KeepFirstFailure(status, Kelt_PeripheralChannelPrepare(device, kBulkPort, payload.ChannelEnable));
    return status;
}

NTSTATUS CKeltHw::Kelt_PeripheralDeprepareBulkPort(uint8_t device, uint32_t channelMask)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    Kelt_PeripheralChannelDeprepare(device, kBulkPort, channelMask);
    for (const uint16_t offset : {DPn_SampleCtrl1, DPn_SampleCtrl2, DPn_OffsetCtrl1, DPn_LaneCtrl}) {
        WriteBothBanks(device, OfPort(offset, kBulkPort), 0);
    }
    Kelt_PeripheralWriteRegister(device, OfPort(DPn_BlockCtrl1, kBulkPort), 0);
    return status;
}
