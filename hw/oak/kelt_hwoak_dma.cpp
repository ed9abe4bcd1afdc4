// Oak: the DMA channels with their rings and banked ports, and the bulk port's set-up.
#include "oak/kelt_hwoak.h"
#include "oak/kelt_oakregisters.h"

using namespace oak;

namespace {

// Only channel 0's port has parts, for the sub-descriptors of a split stream.
constexpr uint32_t kSplitChannel = 0;

constexpr const DirectionRegisters& RegistersOf(KELT_DMA_DIRECTION direction)
{
    return direction == DmaDirection_Transmit ? kTransmit : kReceive;
}

constexpr const PortBank& BankOf(uint32_t id, KELT_DMA_DIRECTION direction, bool bank)
{
    const DirectionRegisters& registers = RegistersOf(direction);
    return (id == kSplitChannel ? registers.Port0 : registers.Port1)[bank ? 1 : 0];
}

void LogChannel(uint32_t id, KELT_DMA_DIRECTION direction, const LogSite& site = LogSite::Here())
{
    Kelt_Log(site, kLogDebug, "DescId:%d,DescDirection=%d", id, direction);
}

} // namespace

NTSTATUS CKeltHwOak::Kelt_HwAddDmaDescriptors()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_UNSUCCESSFUL);

    const uint32_t capabilities = RegReadSdw(mmORU_SW0_GLOBAL_CAPABILITIES);
    const uint32_t receiveCount = kReceiveChannelCount.Get(capabilities);
    m_DmaDescriptorCount = kTransmitChannelCount.Get(capabilities);

    KELT_CHECK(status, AddDmaDescriptors(DmaDirection_Transmit, m_DmaDescriptorCount));
    KELT_INFO("[SW%d]NumTxDmaDescriptors are %d", m_LinkId, m_DmaDescriptorCount);
    KELT_CHECK(status, AddDmaDescriptors(DmaDirection_Receive, receiveCount));
    KELT_INFO("[SW%d]NumRxDmaDescriptors are %d", m_LinkId, receiveCount);
    return status;
}

NTSTATUS CKeltHwOak::AddDmaDescriptors(KELT_DMA_DIRECTION direction, uint32_t count)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t id = 0; id < count; ++id) {
        KELT_CHECK(status, AddDmaDescriptor(id, direction, id == kSplitChannel));
    }
    return status;
}

NTSTATUS CKeltHwOak::Kelt_HwConfigureControllerDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction,
                                                         const KELT_BUFFER_PARAMS* buffer)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    LogChannel(id, direction);
    return status = AssignDmaBuffer(id, direction, buffer);
}

NTSTATUS CKeltHwOak::Kelt_HwDeconfigureControllerDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    LogChannel(id, direction);
    return status = AssignDmaBuffer(id, direction, nullptr);
}

// A channel's interrupt is enabled for as long as it has a buffer.
NTSTATUS CKeltHwOak::AssignDmaBuffer(uint32_t id, KELT_DMA_DIRECTION direction, const KELT_BUFFER_PARAMS* buffer)
{
    if (id >= kDmaChannels) {
        KELT_ERROR("[SW%d]Invalid DMA descriptor ID %d", m_LinkId, id);
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t control = RegRead(kLinkInterruptControl[m_LinkId]);
    if (direction != DmaDirection_Transmit && direction != DmaDirection_Receive) {
        KELT_ERROR("[SW%d]Invalid DMA descriptor direction %d", m_LinkId, direction);
        return STATUS_INVALID_PARAMETER;
    }
    const DirectionRegisters& registers = RegistersOf(direction);
    WriteDmaRing(registers.Ring, kRingBlockBytes * id, buffer, kDmaBurstBytes,
                 registers.FifoAddress + kDmaFifoBytes * id);

    const uint32_t interrupt = DmaInterruptBit(id, direction);
    const uint32_t enable = buffer != nullptr ? interrupt : 0;
    m_DmaInterruptEnables = (m_DmaInterruptEnables & ~interrupt) | enable;
    RegWrite(kLinkInterruptControl[m_LinkId], (control & ~interrupt) | enable);
    return STATUS_SUCCESS;
}

void CKeltHwOak::WriteBothBanks(uint32_t id, KELT_DMA_DIRECTION direction, uint8_t part, PortRegister PortBank::*reg,
                                uint32_t value)
{
    for (const bool bank : {false, true}) {
        RegWriteSdwDp(BankOf(id, direction, bank).*reg, id, part, value);
    }
}

NTSTATUS CKeltHwOak::Kelt_HwConfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                             const KELT_PAYLOAD_PARAMS* payload, uint8_t part)
{
    KELT_TRACE_FUNCTION();
    LogChannel(id, direction);
    if (id >= kDmaChannels) {
        return STATUS_SUCCESS;
    }

    // The parts of a port share its frame format.
    if (id != kSplitChannel || part == 0) {
        RegWriteSdwDp(RegistersOf(direction).Port1FrameFormat, id, kPortRow, EncodeFrameFormat(*payload));
    }
    WriteBothBanks(id, direction, part, &PortBank::BlockControl,
                   kPortBlockGroupCount.Put(payload->BlockGroupCount) |
                       kPortBlockPacking.Put(payload->BlockPackingMode));
    WriteBothBanks(id, direction, part, &PortBank::SampleInterval, EncodeSampleInterval(*payload));
    WriteBothBanks(id, direction, part, &PortBank::Hctrl, EncodeColumns(*payload));
    WriteBothBanks(id, direction, part, &PortBank::Offset, EncodeOffsets(*payload));
    WriteBothBanks(id, direction, part, &PortBank::Lane, kPortLane.Put(payload->LaneId));
    return STATUS_SUCCESS;
}

// Gives one bank the payload's place, and the channels that the other bank has.
NTSTATUS CKeltHwOak::Kelt_HwReconfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                               const KELT_PAYLOAD_PARAMS* payload, uint8_t bank,
                                                               uint8_t part)
{
    KELT_TRACE_FUNCTION();
    if (id >= kDmaChannels) {
        return STATUS_SUCCESS;
    }

    const PortBank& target = BankOf(id, direction, bank != 0);
    const PortBank& other = BankOf(id, direction, bank == 0);
    RegWriteSdwDp(target.SampleInterval, id, part, EncodeSampleInterval(*payload));
    RegWriteSdwDp(target.Hctrl, id, part, EncodeColumns(*payload));
    RegWriteSdwDp(target.Offset, id, part, EncodeOffsets(*payload));
    RegWriteSdwDp(target.Lane, id, part, kPortLane.Put(payload->LaneId));
    RegWriteSdwDp(target.ChannelEnable, id, part, RegReadSdwDp(other.ChannelEnable, id, part));
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwDeconfigureControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction, uint8_t part)
{
    KELT_TRACE_FUNCTION();
    LogChannel(id, direction);
    if (id >= kDmaChannels) {
        return STATUS_SUCCESS;
    }

    RegWriteSdwDp(RegistersOf(direction).Port1FrameFormat, id, kPortRow, 0);
    for (const auto reg : {&PortBank::BlockControl, &PortBank::SampleInterval, &PortBank::Offset, &PortBank::Lane}) {
        WriteBothBanks(id, direction, part, reg, 0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwEnableControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction,
                                                          uint32_t channelMask, uint8_t bank, uint8_t part)
{
    KELT_TRACE_FUNCTION();
    if (id < kDmaChannels) {
        RegWriteSdwDp(BankOf(id, direction, bank != 0).ChannelEnable, id, part, EncodeChannelEnables(channelMask));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwDisableControllerDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction, uint8_t bank,
                                                           uint8_t part)
{
    KELT_TRACE_FUNCTION();
    LogChannel(id, direction);
    if (id < kDmaChannels) {
        RegWriteSdwDp(BankOf(id, direction, bank != 0).ChannelEnable, id, part, 0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwStartControllerDma(uint32_t id, KELT_DMA_DIRECTION direction)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SwitchStream(id, direction, true, "[SW%d]Failed to Start Buffer. DescID %d ");
}

NTSTATUS CKeltHwOak::Kelt_HwStopControllerDma(uint32_t id, KELT_DMA_DIRECTION direction)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SwitchStream(id, direction, false, "[SW%d]Failed to Stop Buffer. DescID %d ");
}

NTSTATUS CKeltHwOak::SwitchStream(uint32_t id, KELT_DMA_DIRECTION direction, bool running, const char* failure)
{
    if (id >= kDmaChannels) {
        KELT_ERROR("[SW%d]Invalid DMA descriptor ID %d", m_LinkId, id);
        return STATUS_INVALID_PARAMETER;
    }
    const DirectionRegisters& registers = RegistersOf(direction);
    const uint32_t displacement = KELT_OAK_DMA_STREAM_OFFSET * id;
    const LinkRegister enable = Displaced(registers.StreamEnable, displacement);
    RegWriteSdw(enable, running ? kEnabled : 0);
    if (!WaitForEnableStatus(Displaced(registers.StreamStatus, displacement), running)) {
        KELT_FATAL(failure, m_LinkId, id);
        // Else a stream that failed to start would start on its own once its status follows.
        if (running) {
            RegWriteSdw(enable, 0);
        }
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void CKeltHwOak::WriteBothBanks(const BankedRegister& reg, uint32_t value)
{
    for (const LinkRegister& bank : reg) {
        RegWriteSdw(bank, value);
    }
}

NTSTATUS CKeltHwOak::Kelt_HwConfigureControllerBRADescriptor(const KELT_BULK_PAYLOAD_PARAMS* payload)
{
    KELT_TRACE_FUNCTION();

    WriteBulkFormat(payload);
    WriteBothBanks(kBulkSampleInterval, EncodeSampleInterval(*payload));
    WriteBothBanks(kBulkHctrl, EncodeColumns(*payload));
    WriteBothBanks(kBulkOffset, payload->Offset);
    WriteBothBanks(kBulkLaneSelect, kPortLane.Put(payload->LaneSelect));
    WriteBothBanks(kBulkChannelEnable, payload->ChannelEnable & kEnabled);
    WriteBulkBuffer(payload);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwDeconfigureControllerBRADescriptor()
{
    KELT_TRACE_FUNCTION();

    WriteBulkFormat(nullptr);
    WriteBothBanks(kBulkSampleInterval, 0);
    WriteBothBanks(kBulkOffset, 0);
    WriteBothBanks(kBulkChannelEnable, 0);
    WriteBulkBuffer(nullptr);
    return STATUS_SUCCESS;
}
