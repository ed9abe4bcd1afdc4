// Birch, Cedar and Maple: the DMA channels with their rings and ports, and the bulk port's set-up.
//
// A channel has one set of port registers, which is its part 0's. No other part may touch them.
#include "twolink/kelt_hwtwolink.h"

using namespace twolink;

// Moves stream data between memory rings and the link's ports. Each call finds its channel by id
// and direction in kDmaChannels; AssignDmaBuffer then sets up the ring and its interrupt, while
// the descriptor methods program the port. Configuring a port writes its lane with no channel on,
// enabling the descriptor adds the channels, and starting it turns the port on and waits for its
// status, so the calls have to come in that order. The bulk port has a fixed set of registers and
// needs no lookup.
NTSTATUS CKeltHwTwoLink::Kelt_HwAddDmaDescriptors()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_UNSUCCESSFUL);

    KELT_INFO("[SW%d]NumDmaDescriptors are %d", m_LinkId, m_DmaDescriptorCount);
    for (const DmaChannel& channel : DmaChannels()) {
        KELT_CHECK(status, AddDmaDescriptor(channel.Id, channel.Direction, channel.Id == DmaChannel_Audio));
    }
    return status;
}

// Id and direction must both match, since an id is shared by a transmit and a receive channel. The
// result points into the static table, or is null after an error was logged, so callers do not log
// it again.
const DmaChannel* CKeltHwTwoLink::FindDmaChannel(uint32_t id, KELT_DMA_DIRECTION direction) const
{
    for (const DmaChannel& channel : kDmaChannels) {
        if (channel.Id == id && channel.Direction == direction) {
            return &channel;
        }
    }
    // An invalid direction is reported ahead of the id, so the id is blamed only when the
    // direction is one of the two known ones.
    if (direction != DmaDirection_Transmit && direction != DmaDirection_Receive) {
        KELT_ERROR("[SW%d]Invalid DmaDescDirection %d", m_LinkId, direction);
    } else {
        KELT_ERROR("[SW%d]Invalid DmaDescId %d", m_LinkId, id);
    }
    return nullptr;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwConfigureControllerDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction,
                                                             const KELT_BUFFER_PARAMS* buffer)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    // Null is refused here because AssignDmaBuffer takes it to mean that the buffer is being
    // removed.
    if (buffer == nullptr) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]BufferParams Not Found", m_LinkId);
    }
    return status = AssignDmaBuffer(id, direction, buffer);
}

NTSTATUS CKeltHwTwoLink::Kelt_HwDeconfigureControllerDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = AssignDmaBuffer(id, direction, nullptr);
}

// A channel's interrupt is enabled for as long as it has a buffer.
NTSTATUS CKeltHwTwoLink::AssignDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction, const KELT_BUFFER_PARAMS* buffer)
{
    // Both links' controls are read, but only this link's value is changed and written back.
    const uint32_t controls[kLinks] = {RegRead(mmORU_EXTERNAL_INTR_CNTL), RegRead(mmORU_EXTERNAL_INTR_CNTL1)};
    uint32_t control = controls[m_LinkId];

    const DmaChannel* const channel = FindDmaChannel(id, direction);
    if (channel != nullptr) {
        const uint32_t burstBytes = direction == DmaDirection_Transmit ? kTransmitBurstBytes : kReceiveBurstBytes;
        // Both sets hold the same addresses and differ in the names that the trace shows.
        const DmaRingRegisters& ring = m_Traits.TracesLinkExpressions ? channel->RingAsExpression : channel->Ring;
        // The ring is written before the interrupt control, so a channel's interrupt is not
        // enabled until its ring is set up. The displacement is 0 for link 0 and 0xE00 for link 1.
        WriteDmaRing(ring, kRingLinkDisplacement * m_LinkId, buffer, burstBytes, channel->FifoAddress);

        // For BT transmit, index 3, this is bit 23 + 3 = 26 on link 0 and bit 3 + 3 = 6 on link 1.
        const uint32_t interrupt = m_Wiring.DmaInterrupts.Put(Bit(channel->InterruptIndex));
        control = buffer != nullptr ? control | interrupt : control & ~interrupt;
    }
    // For an unknown channel this writes back the value that was read, and the call returns
    // STATUS_INVALID_PARAMETER.
    RegWrite(m_Wiring.InterruptControl, control);
    return channel != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwConfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                                 const KELT_PAYLOAD_PARAMS* payload, uint8_t part)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (part != 0) {
        return status = STATUS_NOT_SUPPORTED;
    }
    if (const DmaChannel* const channel = FindDmaChannel(id, direction)) {
        const PortRegisters& port = channel->Port;
        // A port that packs by port takes one offset, the payload's first, through the channel's
        // own field. Otherwise EncodeOffsets builds the register from the payload.
        const bool packsByPort = payload->BlockPackingMode == BlockPackingMode_PerPort;
        // The group count goes to bits 6 to 5 and the packing mode to bit 4, next to what
        // EncodeFrameFormat gives. A group count of 2 adds 0x40.
        RegWriteSdw(port.FrameFormat, EncodeFrameFormat(*payload) | kPortBlockGroupCount.Put(payload->BlockGroupCount) |
                                          kPortBlockPacking.Put(payload->BlockPackingMode));
        RegWriteSdw(port.SampleInterval, EncodeSampleInterval(*payload));
        RegWriteSdw(port.Hctrl, EncodeColumns(*payload));
        RegWriteSdw(port.Offset,
                    packsByPort ? channel->BlockOffset.Put(payload->PayloadOffset[0]) : EncodeOffsets(*payload));
        // This overwrites the whole register, so the channel enables that share it become 0.
        // Configuring after Kelt_HwEnableControllerDmaDescriptor would turn the channels off
        // again.
        RegWriteSdw(port.ChannelEnable, kPortLane.Put(payload->LaneId));
    }
    return status;
}

// The column and channel enable registers keep their values; the next configuration overwrites
// both.
NTSTATUS CKeltHwTwoLink::Kelt_HwDeconfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                                   uint8_t part)
{
    KELT_TRACE_FUNCTION();

    const DmaChannel* const channel = FindDmaChannel(id, direction);
    if (channel != nullptr && part == 0) {
        RegWriteSdw(channel->Port.FrameFormat, 0);
        RegWriteSdw(channel->Port.SampleInterval, 0);
        RegWriteSdw(channel->Port.Offset, 0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwEnableControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                              uint32_t channelMask, uint8_t /*bank*/, uint8_t part)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const DmaChannel* const channel = FindDmaChannel(id, direction);
    if (channel == nullptr) {
        return status = STATUS_INVALID_PARAMETER;
    }
    if (part != 0) {
        return status = STATUS_NOT_SUPPORTED;
    }
    // Bits are added and not replaced, so the lane from the configuration and channels enabled
    // earlier stay. Encoded enables of 0x3 set 0x18, as the field starts at bit 3.
    SetBits(channel->Port.ChannelEnable, kPortChannelEnables.Put(EncodeChannelEnables(channelMask)));
    return status;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwDisableControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                               uint8_t /*bank*/, uint8_t part)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const DmaChannel* const channel = FindDmaChannel(id, direction);
    if (channel == nullptr) {
        return status = STATUS_INVALID_PARAMETER;
    }
    if (part == 0) {
        // Turns off all of the port's channels at once but keeps the lane, so they can be enabled
        // again without a new configuration.
        ClearBits(channel->Port.ChannelEnable, ~kPortLane.Mask());
    }
    return status;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwStartControllerDma(uint32_t id, KELT_DMA_DIRECTION direction)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const DmaChannel* const channel = FindDmaChannel(id, direction);
    if (channel == nullptr) {
        return status = STATUS_INVALID_PARAMETER;
    }
    RegWriteSdw(channel->Port.Enable, kEnabled);
    // Writing the bit is only a request; the start counts once the port's status confirms it.
    if (!WaitForEnableStatus(channel->Port.EnableStatus, true)) {
        KELT_FATAL("[SW%d]Failed to Start Buffer. DescID %d ", m_LinkId, id);
        // Else the port would start on its own once its status follows, without a start that succeeded.
        RegWriteSdw(channel->Port.Enable, 0);
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwStopControllerDma(uint32_t id, KELT_DMA_DIRECTION direction)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const DmaChannel* const channel = FindDmaChannel(id, direction);
    if (channel == nullptr) {
        return status = STATUS_INVALID_PARAMETER;
    }
    RegWriteSdw(channel->Port.Enable, 0);
    // The request stays cleared even if the status does not follow in time; the failure tells the
    // caller that the port was not seen to go off.
    if (!WaitForEnableStatus(channel->Port.EnableStatus, false)) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d]Failed to Stop Buffer", m_LinkId);
    }
    return status;
}

// The payload is read without a check and must not be null. Only WriteBulkFormat and
// WriteBulkBuffer are also called with null, to undo the set-up.
NTSTATUS CKeltHwTwoLink::Kelt_HwConfigureControllerBRADescriptor(const KELT_BULK_PAYLOAD_PARAMS* payload)
{
    KELT_TRACE_FUNCTION();

    WriteBulkFormat(payload);
    RegWriteSdw(mmORU_SW_BPT_PORT_SampleInterval, EncodeSampleInterval(*payload));
    RegWriteSdw(mmORU_SW_BPT_PORT_Hctrl, EncodeColumns(*payload));
    RegWriteSdw(mmORU_SW_BPT_PORT_offset, payload->Offset);
    // The bulk port has a single enable, at bit 3, above the lane. The write replaces the whole
    // register.
    RegWriteSdw(mmORU_SW_BPT_PORT_Channel_Enable,
                kBulkChannelEnable.Put(payload->ChannelEnable) | kPortLane.Put(payload->LaneSelect));
    WriteBulkBuffer(payload);
    return STATUS_SUCCESS;
}

// The column register is left as it is, since the next configuration writes it anew.
NTSTATUS CKeltHwTwoLink::Kelt_HwDeconfigureControllerBRADescriptor()
{
    KELT_TRACE_FUNCTION();

    WriteBulkFormat(nullptr);
    RegWriteSdw(mmORU_SW_BPT_PORT_SampleInterval, 0);
    RegWriteSdw(mmORU_SW_BPT_PORT_offset, 0);
    RegWriteSdw(mmORU_SW_BPT_PORT_Channel_Enable, 0);
    WriteBulkBuffer(nullptr);
    return STATUS_SUCCESS;
}
