// The register map of Oak.
#pragma once

#include "common/kelt_commonregisters.h"

namespace oak {

// These exist once for each link, among the co-processor's own registers.
inline constexpr GlobalRegister kPmeStatus[kMaxLinks] = {
    {0x1241474, "mmORU_SW0_PME_STS"},
    {0x1241478, "mmORU_SW1_PME_STS"},
    {0x124147C, "mmORU_SW2_PME_STS"},
    {0x1241480, "mmORU_SW3_PME_STS"},
};
inline constexpr uint32_t kPmeWake = Bit(0);

inline constexpr GlobalRegister kLinkInterruptControl[kMaxLinks] = {
    {0x1241A0C, "mmORU_EXTERNAL_SW0_INTR_CNTL"},
    {0x1241A10, "mmORU_EXTERNAL_SW1_INTR_CNTL"},
    {0x1241A14, "mmORU_EXTERNAL_SW2_INTR_CNTL"},
    {0x1241A18, "mmORU_EXTERNAL_SW3_INTR_CNTL"},
};
inline constexpr GlobalRegister kLinkInterruptStatus[kMaxLinks] = {
    {0x1241A24, "mmORU_EXTERNAL_SW0_INTR_STAT"},
    {0x1241A28, "mmORU_EXTERNAL_SW1_INTR_STAT"},
    {0x1241A2C, "mmORU_EXTERNAL_SW2_INTR_STAT"},
    {0x1241A30, "mmORU_EXTERNAL_SW3_INTR_STAT"},
};
inline constexpr uint32_t kSoundWireInterrupt = Bit(16);
inline constexpr uint32_t kDmaInterrupts = 0xFFFF;

constexpr uint32_t DmaInterruptBit(uint32_t id, KELT_DMA_DIRECTION direction)
{
    return Bit((direction == DmaDirection_Transmit ? 15 : 14) - 2 * id);
}

inline constexpr GlobalRegister mmORU_EXTERNAL_INTR_STAT{0x1241A1C, "mmORU_EXTERNAL_INTR_STAT"};

// In mmORU_EXTERNAL_INTR_CNTL and mmORU_EXTERNAL_INTR_STAT.
constexpr uint32_t LinkInterruptBit(uint32_t link)
{
    return Bit(23 + link);
}

// In mmORU_SW_48MHz_CLK_SEL: set for the clocks derived from 49.152 MHz.
inline constexpr Field kGSyncClockSelect{4, 4};

constexpr Field LinkClockSelect(uint32_t link)
{
    return {link, link};
}

inline constexpr GlobalRegister mmORU_SW_GSYNC_EN{0x1244D04, "mmORU_SW_GSYNC_EN"};
inline constexpr GlobalRegister mmORU_SW_GSYNC_EN_PRE_SELECT{0x1244D08, "mmORU_SW_GSYNC_EN_PRE_SELECT"};
inline constexpr Field kGSyncLinks{3, 0};
inline constexpr GlobalRegister mmORU_SW_GSYNC_DP_EN{0x1244D0C, "mmORU_SW_GSYNC_DP_EN"};

constexpr uint32_t GSyncPortBit(uint32_t port, uint32_t link)
{
    return Bit(kMaxLinks * port + link);
}

inline constexpr LinkRegister mmORU_SW0_GLOBAL_CAPABILITIES{0x1244E00, "mmORU_SW0_GLOBAL_CAPABILITIES"};
inline constexpr Field kReceiveChannelCount{15, 12};
inline constexpr Field kTransmitChannelCount{11, 8};

inline constexpr LinkRegister mmORU_SW0_FIFO_ERROR_REASON{0x12450C4, "mmORU_SW0_FIFO_ERROR_REASON"};
inline constexpr LinkRegister mmORU_SW0_FIFO_ERROR_INTR_MASK{0x12450C8, "mmORU_SW0_FIFO_ERROR_INTR_MASK"};
inline constexpr uint32_t kAllFifoErrors = 0xFFFFFFFF;
inline constexpr LinkRegister mmORU_SW0_ERROR_REASON1{0x12450CC, "mmORU_SW0_ERROR_REASON1"};
inline constexpr LinkRegister mmORU_SW0_ERROR_INTR_MASK1{0x12450D0, "mmORU_SW0_ERROR_INTR_MASK1"};
inline constexpr uint32_t kAllErrors1 = 0x3FFFF;
inline constexpr LinkRegister mmORU_SW0_ERROR_REASON2{0x12450D4, "mmORU_SW0_ERROR_REASON2"};
inline constexpr LinkRegister mmORU_SW0_ERROR_INTR_MASK2{0x12450D8, "mmORU_SW0_ERROR_INTR_MASK2"};

inline constexpr LinkRegister mmORU_SW0_PING_STATUS_REGISTER_LOW{0x1245810, "mmORU_SW0_PING_STATUS_REGISTER_LOW"};
inline constexpr LinkRegister mmORU_SW0_PING_STATUS_REGISTER_HIGH{0x1245814, "mmORU_SW0_PING_STATUS_REGISTER_HIGH"};

using BankedRegister = LinkRegister[kBanks];

inline constexpr BankedRegister kClockFrequencyControl = {
    {0x124516C, "mmORU_SW0_CLK_FREQUENCY_CTRL_Bank0"},
    {0x1245170, "mmORU_SW0_CLK_FREQUENCY_CTRL_Bank1"},
};
inline constexpr BankedRegister kFrameSize = {
    {0x1245208, "mmORU_SW0_FRAMESIZE_BANK0"},
    {0x124520C, "mmORU_SW0_FRAMESIZE_BANK1"},
};
inline constexpr BankedRegister kBulkSampleInterval = {
    {0x12457CC, "mmORU_SW0_BPT_PORT_SampleInterval_Bank0"},
    {0x12457E0, "mmORU_SW0_BPT_PORT_SampleInterval_Bank1"},
};
inline constexpr BankedRegister kBulkHctrl = {
    {0x12457D0, "mmORU_SW0_BPT_PORT_Hctrl_Bank0"},
    {0x12457E4, "mmORU_SW0_BPT_PORT_Hctrl_Bank1"},
};
inline constexpr BankedRegister kBulkOffset = {
    {0x12457D4, "mmORU_SW0_BPT_PORT_offset_Bank0"},
    {0x12457E8, "mmORU_SW0_BPT_PORT_offset_Bank1"},
};
inline constexpr BankedRegister kBulkLaneSelect = {
    {0x12457D8, "mmORU_SW0_BPT_PORT_LANE_SELECT_Bank0"},
    {0x12457EC, "mmORU_SW0_BPT_PORT_LANE_SELECT_Bank1"},
};
inline constexpr BankedRegister kBulkChannelEnable = {
    {0x12457DC, "mmORU_SW0_BPT_PORT_Channel_Enable_Bank0"},
    {0x12457F0, "mmORU_SW0_BPT_PORT_Channel_Enable_Bank1"},
};

inline constexpr ControlRegisters kControl{
    .Enable = {0x1245200, "mmORU_SW0_EN"},
    .EnableStatus = {0x1245204, "mmORU_SW0_EN_STATUS"},
    .SspCounter = {0x1245210, "mmORU_SW0_SSP_Counter"},
    .ClockResume = {0x12457F8, "mmORU_SW0_CLK_RESUME_CTRL"},
    .BusReset = {0x1245800, "mmORU_SW0_BUS_RESET_CTRL"},
};

inline constexpr CommandRegisters kCommand{
    .CommandHigh = {0x1245130, "mmORU_SW0_imm_cmd_UPPER_WORD"},
    .CommandLow = {0x1245134, "mmORU_SW0_imm_cmd_LOWER_QWORD"},
    .ResponseHigh = {0x1245138, "mmORU_SW0_imm_resp_UPPER_WORD"},
    .ResponseLow = {0x124513C, "mmORU_SW0_imm_resp_LOWER_QWORD"},
    .Status = {0x1245140, "mmORU_SW0_imm_cmd_sts"},
};

inline constexpr CorbRegisters kCorb{
    .BaseAddress = {0x1245100, "mmORU_SW0_CORB_Base_Address"},
    .WritePointer = {0x1245104, "mmORU_SW0_CORB_Write_Pointer"},
    .ReadPointer = {0x1245108, "mmORU_SW0_CORB_Read_Pointer"},
    .Control = {0x124510C, "mmORU_SW0_CORB_Control"},
    .Size = {0x1245114, "mmORU_SW0_CORB_Size"},
};

inline constexpr RirbRegisters kRirb{
    .BaseAddress = {0x1245118, "mmORU_SW0_RIRB_Base_Address"},
    .WritePointer = {0x124511C, "mmORU_SW0_RIRB_Write_Pointer"},
    .InterruptCount = {0x1245120, "mmORU_SW0_RIRB_Response_Interrupt_Count"},
    .Control = {0x1245124, "mmORU_SW0_RIRB_Control"},
    .Size = {0x1245128, "mmORU_SW0_RIRB_Size"},
    .FifoThreshold = {0x124512C, "mmORU_SW0_RIRB_FIFO_MIN_THDL"},
};

inline constexpr StateChangeRegisters kStateChange{
    .Status0To7 = {0x124515C, "mmORU_SW0_STATE_CHANGE_STATUS_0TO7"},
    .Status8To11 = {0x1245160, "mmORU_SW0_STATE_CHANGE_STATUS_8TO11"},
    .Mask0To7 = {0x1245164, "mmORU_SW0_STATE_CHANGE_STATUS_MASK_0to7"},
    .Mask8To11 = {0x1245168, "mmORU_SW0_STATE_CHANGE_STATUS_MASK_8to11"},
};
inline constexpr uint32_t kEventGSyncBusReset = Bit(24);
inline constexpr uint32_t kEventGSyncBankSwitch = Bit(22);
inline constexpr uint32_t kEventGSyncDisable = Bit(21);
inline constexpr uint32_t kEventGSyncEnable = Bit(20);
inline constexpr uint32_t kGSyncEvents =
    kEventGSyncBusReset | kEventGSyncBankSwitch | kEventGSyncDisable | kEventGSyncEnable;

inline constexpr BulkRegisters kBulk{
    .Enable = {0x12457C0, "mmORU_SW0_BPT_PORT_EN"},
    .EnableStatus = {0x12457C4, "mmORU_SW0_BPT_PORT_EN_STATUS"},
    .FrameFormat = {0x12457C8, "mmORU_SW0_BPT_PORT_Frame_Format"},
    .FirstByteAddress = {0x12457F4, "mmORU_SW0_BPT_PORT_First_byte_addr"},
    .BaseAddress = {0x1245144, "mmORU_SW0_BRA_BASE_ADDRESS"},
    .TransferSize = {0x1245148, "mmORU_SW0_BRA_TRANSFER_SIZE"},
    .Busy = {0x124514C, "mmORU_SW0_BRA_DMA_BUSY"},
    .Response = {0x1245150, "mmORU_SW0_BRA_RESP"},
    .ResponseFrameAddress = {0x1245154, "mmORU_SW0_BRA_RESP_FRAME_ADDR"},
    .CurrentTransferSize = {0x1245158, "mmORU_SW0_BRA_CURRENT_TRANSFER_SIZE"},
    .ErrorMask = mmORU_SW0_ERROR_INTR_MASK1,
    .ErrorMaskDuringTransfer = 0x21FFF,
    .Errors = {16, 13},
};

inline constexpr ManagerRegisters kManager{0x2000, kControl, kCommand, kCorb, kRirb, kStateChange, kBulk};

// DMA channel k of a direction feeds data port k of that direction.
inline constexpr uint32_t kDmaChannels = 8;
inline constexpr uint32_t kRingBlockBytes = 0x24;
inline constexpr uint32_t kDmaBurstBytes = 0x80;
inline constexpr uint32_t KELT_OAK_DMA_STREAM_OFFSET = 4;

struct PortBank {
    PortRegister SampleInterval;
    PortRegister Hctrl;
    PortRegister Offset;
    PortRegister Lane;
    PortRegister ChannelEnable;
    PortRegister BlockControl;
};
inline constexpr Field kPortBlockGroupCount{2, 1};
inline constexpr Field kPortBlockPacking{0, 0};

// The registers of a direction's channel 0, and of the first port that has no parts.
struct DirectionRegisters {
    DmaRingRegisters Ring;
    uint32_t FifoAddress;
    LinkRegister StreamEnable;
    LinkRegister StreamStatus;
    PortRegister Port1FrameFormat;
    PortBank Port0[kBanks];
    PortBank Port1[kBanks];
};

// clang-format off
#define KELT_RING(direction, base) {                                      \
    {(base) + 0x00, "mmORU_SW0_" direction "_DMA0_RINGBUFADDR"},          \
    {(base) + 0x04, "mmORU_SW0_" direction "_DMA0_RINGBUFSIZE"},          \
    {(base) + 0x10, "mmORU_SW0_" direction "_DMA0_BURST_SIZE"},           \
    {(base) + 0x08, "mmORU_SW0_" direction "_DMA0_FIFOADDR"},             \
    {(base) + 0x0C, "mmORU_SW0_" direction "_DMA0_FIFOSIZE"},             \
    {(base) + 0x20, "mmORU_SW0_" direction "_DMA0_INTR_WATERMARK_SIZE"}}
#define KELT_BANK(port, bank, base) {                                     \
    {(base) + 0x00, "mmORU_SW0_" port "_SampleInterval_Bank" bank},       \
    {(base) + 0x04, "mmORU_SW0_" port "_Hctrl_Bank" bank},                \
    {(base) + 0x08, "mmORU_SW0_" port "_Hctrl_Offset_Bank" bank},         \
    {(base) + 0x0C, "mmORU_SW0_" port "_Lane_ctrl_Bank" bank},            \
    {(base) + 0x10, "mmORU_SW0_" port "_Channel_Enable_Bank" bank},       \
    {(base) + 0x14, "mmORU_SW0_" port "_Block_PkgMode_GrpCtrl_Bank" bank}}
#define KELT_PORT(port, base) {KELT_BANK(port, "0", base), KELT_BANK(port, "1", (base) + 0x18)}
// clang-format on

inline constexpr DirectionRegisters kTransmit{
    .Ring = KELT_RING("TX", 0x1244F24),
    .FifoAddress = 0x900,
    .StreamEnable = {0x1245214, "mmORU_SW0_TX_STREAM0_EN"},
    .StreamStatus = {0x1245234, "mmORU_SW0_TX_STREAM0_EN_STATUS"},
    .Port1FrameFormat = {0x1245258, "mmORU_SW0_TX_DP1_Frame_Format"},
    .Port0 = KELT_PORT("TX_DP0_0", 0x1245280),
    .Port1 = KELT_PORT("TX_DP1", 0x1245370),
};

inline constexpr DirectionRegisters kReceive{
    .Ring = KELT_RING("RX", 0x1244E04),
    .FifoAddress = 0x100,
    .StreamEnable = {0x1245514, "mmORU_SW0_RX_STREAM0_EN"},
    .StreamStatus = {0x1245534, "mmORU_SW0_RX_STREAM0_EN_STATUS"},
    .Port1FrameFormat = {0x1245558, "mmORU_SW0_RX_DP1_Frame_Format"},
    .Port0 = KELT_PORT("RX_DP0_0", 0x1245580),
    .Port1 = KELT_PORT("RX_DP1", 0x1245670),
};

#undef KELT_PORT
#undef KELT_BANK
#undef KELT_RING

} // namespace oak
