// The controller's side of a stream: a descriptor's payload and ring, and its enable, start and stop.
#include "kelt_hw.h"
#include "kelt_payloadwalk.h"

namespace {

struct Channels {
    uint32_t Count;
    uint32_t Mask;
};

template <typename Predicate>
Channels SumChannels(const CDmaPayload& carrier, Predicate counts)
{
    Channels sum = {};
    for (const KELT_DATAPORT_INFO& port : carrier.m_DataPorts) {
        if (counts(port)) {
            sum.Count += port.ChCount;
            sum.Mask |= port.ChMask;
        }
    }
    return sum;
}

// Each port of a split payload brings channels of its own; otherwise all carry the whole stream.
Channels ChannelsOf(const CDmaPayload& carrier, const KELT_STREAM_FORMAT& format)
{
    if (carrier.IsSplit()) {
        return SumChannels(carrier, [](const KELT_DATAPORT_INFO&) { return true; });
    }
    return {format.m_nChannels, format.m_ChannelMask};
}

bool HasChannels(const KELT_STREAM_FORMAT& format)
{
    return format.m_nChannels != 0 && format.m_nValidChannels != 0;
}

NTSTATUS CreatePayload(CDmaPayload& carrier, const KELT_STREAM_FORMAT& format, Channels channels, uint32_t flags)
{
    NTSTATUS status = STATUS_SUCCESS;

    carrier.m_pPayloadParams = MakePool<KELT_PAYLOAD_PARAMS>(KELT_PAYLOAD_PARAMS{
        .SampleRate = format.m_nSampleRate,
        .WordLength = format.m_nWordLength,
        .ChannelCount = static_cast<uint8_t>(channels.Count),
        .PeripheralChannelMask = channels.Mask,
        .Flags = flags,
    });
    KELT_REQUIRE(status, carrier.m_pPayloadParams, "pPayloadParams", STATUS_NO_MEMORY);
    return status;
}

// The controller port's channels are consecutive, whichever ones a split payload's ports use.
NTSTATUS CreatePartPayload(CDmaPayload& carrier, const KELT_STREAM_FORMAT& format)
{
    NTSTATUS status = STATUS_SUCCESS;

    const Channels channels = ChannelsOf(carrier, format);
    const uint32_t flags = carrier.IsSplit() ? LowByte(format.m_Flags) : format.m_Flags & ~kStreamSplitDma;
    KELT_CHECK(status, CreatePayload(carrier, format, channels, flags));
    carrier.m_pPayloadParams->ChannelMask = carrier.IsSplit() ? LowBits(channels.Count) : channels.Mask;
    return status;
}

void LogPayload(const char* format, uint32_t link, const void* descriptor, const KELT_PAYLOAD_PARAMS& payload)
{
    KELT_DEBUG(format, link, descriptor, payload.ChannelCount, payload.ChannelMask, payload.PeripheralChannelMask,
               payload.SampleRate, payload.WordLength, payload.Flags);
}

} // namespace

NTSTATUS CKeltHw::Kelt_ConfigureControllerDmaBuffer(CHwDmaDescriptor* channel, uint32_t address, uint32_t size)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    if (channel->m_pBufferParams != nullptr) {
        KELT_FAIL(status, STATUS_RESOURCE_IN_USE, "[SW%d]BufferParam are already existed", m_LinkId);
    }

    auto buffer =
        MakePool<KELT_BUFFER_PARAMS>(KELT_BUFFER_PARAMS{.RingBufferAddress = address, .RingBufferSize = size});
    KELT_REQUIRE(status, buffer, "pBufferParams", STATUS_NO_MEMORY);
    KELT_CHECK(status,
               Kelt_HwConfigureControllerDmaBuffer(channel->m_DescriptorId, channel->m_Direction, buffer.get()));
    m_pKeltDevCtx->pDmaHelper->ExchangeBufferParams(*channel, std::move(buffer));
    return status;
}

NTSTATUS CKeltHw::Kelt_DeconfigureControllerDmaBuffer(CHwDmaDescriptor* channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    if (channel->m_pBufferParams == nullptr) {
        KELT_FAIL(status, kStatusAlreadyAbsent, "[SW%d]BufferParam are already null", m_LinkId);
    }

    status = Kelt_HwDeconfigureControllerDmaBuffer(channel->m_DescriptorId, channel->m_Direction);
    m_pKeltDevCtx->pDmaHelper->ExchangeBufferParams(*channel, nullptr);
    return status;
}

NTSTATUS CKeltHw::CreateChannelPayloads(CHwDmaDescriptor& channel, const KELT_STREAM_FORMAT& format)
{
    NTSTATUS status = STATUS_SUCCESS;

    uint32_t channelCount = 0;
    channel.ForEachPart([&](const CDmaPayload& part, uint8_t) { channelCount += ChannelsOf(part, format).Count; });
    if (channelCount > channel.m_MaxChannels) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]Invalid Stream DMA Parameters", m_LinkId);
    }

    KELT_CHECK(status, CreatePartPayload(channel, format));
    LogPayload("[SW%d]DmaDescriptor:0x%p PayloadParams:Channels=%d,Mask=0x%X(0x%X),SampleRate=0x%X,WL=%d,Flags=0x%X",
               m_LinkId, &channel, *channel.m_pPayloadParams);

    if (!channel.m_SubDescriptors.IsEmpty()) {
        KELT_DEBUG("Checking SubDmaDescriptors for Payload Params");
    }
    for (CSubDmaDescriptor& sub : channel.m_SubDescriptors) {
        KELT_CHECK(status, CreatePartPayload(sub, format));
        LogPayload(
            "[SW%d]pSubDmaDescriptor:0x%p PayloadParams:Channels=%d,Mask=0x%X(0x%X),SampleRate=0x%X,WL=%d,Flags=0x%X",
            m_LinkId, &sub, *sub.m_pPayloadParams);
    }
    return status;
}

NTSTATUS CKeltHw::PlaceChannel(CHwDmaDescriptor& channel)
{
    NTSTATUS status = STATUS_SUCCESS;

    KELT_CHECK(status, Kelt_ConfigureControllerDmaDescriptorForPayload(&channel));
    for (CSubDmaDescriptor& sub : channel.m_SubDescriptors) {
        KELT_CHECK(status, Kelt_ConfigureControllerDmaDescriptorForPayload(&sub));
    }
    return status;
}

// Writes both banks of the controller port, for each part up to the first that fails.
NTSTATUS CKeltHw::ProgramChannel(CHwDmaDescriptor& channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    ForEachPayload(channel, [&](const CDmaPayload& carrier, uint8_t part) {
        if (NT_SUCCESS(status)) {
            status = Kelt_HwConfigureControllerDmaDescriptor(channel.m_DescriptorId, channel.m_Direction,
                                                             carrier.m_pPayloadParams.get(), part);
        }
    });
    return status;
}

NTSTATUS CKeltHw::DropPayload(CDmaPayload& carrier)
{
    const NTSTATUS status = Kelt_DeallocatePayloadParams(*carrier.m_pPayloadParams);
    carrier.m_pPayloadParams.reset();
    return status;
}

// The payloads go first: they need not fit at the clock that the link returns to.
void CKeltHw::UndoConfiguration(IDmaDescriptor& descriptor)
{
    ForEachPayload(descriptor, [&](CDmaPayload& carrier, uint8_t) { DropPayload(carrier); });
    Kelt_ProbeAndApplyUpClockScaling(nullptr, {}, /*revert=*/true);
}

NTSTATUS CKeltHw::Kelt_ConfigureControllerDmaDescriptor(CHwDmaDescriptor* channel, const KELT_STREAM_FORMAT& format)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    if (!HasChannels(format)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]Invalid Stream DMA Parameters", m_LinkId);
    }
    if (channel->m_pPayloadParams != nullptr) {
        KELT_FAIL(status, STATUS_RESOURCE_IN_USE, "[SW%d]PayloadParam are already existed", m_LinkId);
    }
    KELT_CHECK(status, CheckCaptureSlots(*channel));

    m_ClockBeforeConfigure = StagedClock();
    ScopeExit undo([&] {
        UndoConfiguration(*channel);
        ShrinkFrameIfEmpty();
    });

    KELT_CHECK(status, CreateChannelPayloads(*channel, format));
    GrowFrameForStreams();
    KELT_TRY(status, "Kelt_ConfigureControllerDmaDescriptorForPayload", PlaceChannel(*channel));
    if (m_GSyncRole != GSyncRole_None) {
        Kelt_HwGSyncClearDPSelect(channel->m_DescriptorId);
    }
    KELT_CHECK(status, ProgramChannel(*channel));

    undo.Dismiss();
    return status;
}

NTSTATUS CKeltHw::Kelt_DeconfigureControllerDmaDescriptor(CHwDmaDescriptor* channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    if (channel->m_pPayloadParams == nullptr) {
        KELT_FAIL(status, kStatusAlreadyAbsent, "[SW%d]PayloadParam are already null", m_LinkId);
    }

    const auto deconfigure = [&](CDmaPayload& carrier, uint8_t part) {
        if (carrier.m_pPayloadParams != nullptr) {
            Kelt_HwDeconfigureControllerDmaDescriptor(channel->m_DescriptorId, channel->m_Direction, part);
            DropPayload(carrier);
        }
    };
    for (CSubDmaDescriptor& sub : channel->m_SubDescriptors) {
        deconfigure(sub, sub.Part());
    }
    deconfigure(*channel, 0);

    if (m_GSyncRole == GSyncRole_Master) {
        Kelt_HwGSyncClearDPSelect();
    }

    const bool scaled = ScalesClock() && NT_SUCCESS(Kelt_ProbeAndApplyDownClockScaling());
    status = ShrinkFrameIfEmpty();
    if (NT_SUCCESS(status) || scaled || m_BankedControllerPorts) {
        return status = STATUS_PENDING;
    }
    return status = status == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : status;
}

NTSTATUS CKeltHw::Kelt_ConfigurePeripheralDmaDescriptor(CD2dDmaDescriptor* connection, const KELT_STREAM_FORMAT& format)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, connection, "_pD2dDmaDescriptor", STATUS_INVALID_PARAMETER);
    const Channels channels =
        SumChannels(*connection, [](const KELT_DATAPORT_INFO& port) { return port.IsD2dSource(); });
    if (!HasChannels(format) || connection->SrcRefCount == 0 || channels.Count > UINT8_MAX) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]Invalid Stream D2D DMA Parameters(%d)", m_LinkId,
                  connection->SrcRefCount);
    }
    if (connection->m_pPayloadParams != nullptr) {
        KELT_FAIL(status, STATUS_RESOURCE_IN_USE, "[SW%d]PayloadParam are already existed", m_LinkId);
    }

    // Several sources need offsets of their own, whether or not the stream asked for a split.
    const uint32_t split = connection->SrcRefCount > 1 ? kStreamSplitDma : 0;
    connection->SetFlags(split);
    KELT_CHECK(status, CreatePayload(*connection, format, channels, format.m_Flags | split));
    KELT_INFO("[SW%d]m_nChannels=%d,m_nSampleRate=0x%X", m_LinkId, format.m_nChannels, format.m_nSampleRate);

    m_ClockBeforeConfigure = StagedClock();
    status = Kelt_ConfigureControllerDmaDescriptorForPayload(connection);
    if (!NT_SUCCESS(Kelt_LogResult("Kelt_ConfigureControllerDmaDescriptorForPayload", status))) {
        UndoConfiguration(*connection);
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_DeconfigurePeripheralDmaDescriptor(CD2dDmaDescriptor* connection)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, connection, "_pD2dDmaDescriptor", STATUS_INVALID_PARAMETER);
    if (connection->m_pPayloadParams == nullptr) {
        KELT_FAIL(status, kStatusAlreadyAbsent, "[SW%d]PayloadParam are already null", m_LinkId);
    }

    status = DropPayload(*connection);
    if (ScalesClock()) {
        status = Kelt_ProbeAndApplyDownClockScaling();
    }
    return status = status == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : status;
}

// With `continueMasks`, a sub-descriptor's channels are numbered on from the channel's own.
NTSTATUS CKeltHw::EnableChannel(CHwDmaDescriptor& channel, uint8_t bank, bool continueMasks)
{
    const uint32_t id = channel.m_DescriptorId;
    if (channel.m_pPayloadParams == nullptr) {
        KELT_ERROR("[SW%d]PayloadParam are null.Can't enable DmaDescId:%02d", m_LinkId, id);
        return STATUS_UNSUCCESSFUL;
    }
    if (m_GSyncRole != GSyncRole_None) {
        Kelt_HwGSyncConfigureDPSelect(id);
    }

    NTSTATUS status = STATUS_SUCCESS;
    const uint32_t ownMask = channel.m_pPayloadParams->ChannelMask;
    ForEachPayload(channel, [&](const CDmaPayload& carrier, uint8_t part) {
        uint32_t mask = carrier.m_pPayloadParams->ChannelMask;
        if (continueMasks && part != 0) {
            mask <<= CountBits(LowByte(ownMask));
            KELT_DEBUG("[SW%d]SubDmaDescriptor:0x%p ContinuationMask=0x%X(AccumulatedMask=0x%X)", m_LinkId,
                       static_cast<const CSubDmaDescriptor*>(&carrier), mask, ownMask);
        }
        KeepFirstFailure(status, Kelt_HwEnableControllerDmaDescriptor(id, channel.m_Direction, mask, bank, part));
    });
    channel.ReconfigurePending = true;
    return status;
}

NTSTATUS CKeltHw::DisableChannel(CHwDmaDescriptor& channel, uint8_t bank)
{
    const uint32_t id = channel.m_DescriptorId;
    if (m_GSyncRole != GSyncRole_None) {
        Kelt_HwGSyncConfigureDPSelect(id);
    }

    NTSTATUS status = STATUS_SUCCESS;
    channel.ForEachPart([&](const CDmaPayload&, uint8_t part) {
        KeepFirstFailure(status, Kelt_HwDisableControllerDmaDescriptor(id, channel.m_Direction, bank, part));
    });
    channel.ReconfigurePending = true;
    return status;
}

// The half of a stream that is staged last asks for the bank switch. A banked controller port cannot
// wait for the peripherals' half.
bool CKeltHw::IsReadyToSwitch(CHwDmaDescriptor& channel) const
{
    return m_BankedControllerPorts || AreAllPortsStaged(channel, m_LinkId);
}

NTSTATUS CKeltHw::Kelt_EnableControllerDmaDescriptor(CHwDmaDescriptor* channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    const uint8_t bank = Kelt_PeripheralGetActiveBank(kAnyDevice).Alternate;
    KELT_CHECK(status, EnableChannel(*channel, bank, /*continueMasks=*/true));
    return status = IsReadyToSwitch(*channel) ? STATUS_PENDING : status;
}

NTSTATUS CKeltHw::Kelt_DisableControllerDmaDescriptor(CHwDmaDescriptor* channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    if (channel->m_pPayloadParams == nullptr) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d]PayloadParam are null.Can't disable DmaDescId:%02d", m_LinkId,
                  channel->m_DescriptorId);
    }
    KELT_CHECK(status, DisableChannel(*channel, Kelt_PeripheralGetActiveBank(kAnyDevice).Alternate));
    return status = IsReadyToSwitch(*channel) ? STATUS_PENDING : status;
}

NTSTATUS CKeltHw::Kelt_StartControllerDma(CHwDmaDescriptor* channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    KELT_REQUIRE(status, channel->m_pBufferParams, "_pHwDmaDescriptor->m_pBufferParams", STATUS_INVALID_PARAMETER);
    return status = Kelt_HwStartControllerDma(channel->m_DescriptorId, channel->m_Direction);
}

NTSTATUS CKeltHw::Kelt_StopControllerDma(CHwDmaDescriptor* channel)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_REQUIRE(status, channel, "_pHwDmaDescriptor", STATUS_INVALID_PARAMETER);
    KELT_REQUIRE(status, channel->m_pBufferParams, "_pHwDmaDescriptor->m_pBufferParams", STATUS_INVALID_PARAMETER);
    return status = Kelt_HwStopControllerDma(channel->m_DescriptorId, channel->m_Direction);
}
