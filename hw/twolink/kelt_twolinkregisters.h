// The register map of Birch, Cedar and Maple.
#pragma once

#include "common/kelt_commonregisters.h"

namespace twolink {

// Maps the registers of both links for the inherited manager code and for CKeltHwTwoLink. A
// LinkRegister holds link 0's address, and link 1's copy lies 0xC00 further, the distance given to
// kManager; a GlobalRegister is one fixed address. What does not follow that distance, such as
// interrupt bits, error reasons and pads, stands in kWiring by link. The DMA methods take the
// ring, port and interrupt of a channel from its row in kDmaChannels. The groups from kControl to
// kBulk reach the inherited code through kManager.
inline constexpr uint32_t kLinks = 2;

// Cedar has a clock select for each link, where Maple has mmORU_SW_48MHz_CLK_SEL for both.
inline constexpr LinkRegister kLinkClockSelect{0x1241050, "mmORU_SW_48MHz_CLK_SEL"};

// Kelt_HwSetWakeEnable sets this for a generation with a wake interrupt, and
// Kelt_HwClearWakeEnable leaves it set.
inline constexpr GlobalRegister mmORU_PME_EN{0x1241400, "mmORU_PME_EN"};
inline constexpr GlobalRegister mmORU_SW1_WAKE_EN{0x1241460, "mmORU_SW1_WAKE_EN"};
// The two error reasons lie 0x19C apart and not 0xC00, so they are global registers that are
// chosen through kWiring.
inline constexpr GlobalRegister mmORU_SW_I2S_ERROR_REASON{0x12418B4, "mmORU_SW_I2S_ERROR_REASON"};
inline constexpr GlobalRegister mmORU_P1_SW_I2S_ERROR_REASON{0x1241A50, "mmORU_P1_SW_I2S_ERROR_REASON"};

// Link 1's copy is at 0x1243008 + 0xC00 = 0x1243C08.
inline constexpr LinkRegister mmORU_SW_FRAMESIZE{0x1243008, "mmORU_SW_FRAMESIZE"};
inline constexpr LinkRegister mmSW_CLK_FREQUENCY_CTRL{0x124326C, "mmSW_CLK_FREQUENCY_CTRL"};

// The same register as LinkWiring::ErrorMask: 0x1243270 + 0xC00 is the 0x1243E70 of link 1's
// entry. Kelt_HwEnableInterrupts writes it through the wiring, Kelt_HwDisableInterrupts through
// this constant.
inline constexpr LinkRegister mmSW_ERROR_INTR_MASK{0x1243270, "mmSW_ERROR_INTR_MASK"};
inline constexpr uint32_t kAllErrorInterrupts = 0xFF;

// These four belong to the same port as kBulk's Enable and FrameFormat, but CKeltHwTwoLink writes
// them itself, so they stay out of that group.
inline constexpr LinkRegister mmORU_SW_BPT_PORT_SampleInterval{0x124316C, "mmORU_SW_BPT_PORT_SampleInterval"};
inline constexpr LinkRegister mmORU_SW_BPT_PORT_Hctrl{0x1243170, "mmORU_SW_BPT_PORT_Hctrl"};
inline constexpr LinkRegister mmORU_SW_BPT_PORT_offset{0x1243174, "mmORU_SW_BPT_PORT_offset"};
inline constexpr LinkRegister mmORU_SW_BPT_PORT_Channel_Enable{0x1243178, "mmORU_SW_BPT_PORT_Channel_Enable"};
inline constexpr Field kBulkChannelEnable{3, 3}; // above kPortLane

// A nonzero SspCounter makes Kelt_HwEnableController send a tagged PING once the controller is
// enabled.
inline constexpr ControlRegisters kControl{
    .Enable = {0x1243000, "mmORU_SW_EN"},
    .EnableStatus = {0x1243004, "mmORU_SW_EN_STATUS"},
    .SspCounter = {0x124300C, "mmORU_SW_SSP_Counter"},
    .ClockResume = {0x1243180, "mmORU_SW_CLK_RESUME_CTRL"},
    .BusReset = {0x1243188, "mmORU_SW_BUS_RESET_CTRL"},
};

inline constexpr CommandRegisters kCommand{
    .CommandHigh = {0x1243230, "mmSW_imm_cmd_UPPER_WORD"},
    .CommandLow = {0x1243234, "mmSW_imm_cmd_LOWER_QWORD"},
    .ResponseHigh = {0x1243238, "mmSW_imm_resp_UPPER_WORD"},
    .ResponseLow = {0x124323C, "mmSW_imm_resp_LOWER_QWORD"},
    .Status = {0x1243240, "mmSW_imm_cmd_sts"},
};

inline constexpr CorbRegisters kCorb{
    .BaseAddress = {0x1243200, "mmSW_CORB_Base_Address"},
    .WritePointer = {0x1243204, "mmSW_CORB_Write_Pointer"},
    .ReadPointer = {0x1243208, "mmSW_CORB_Read_Pointer"},
    .Control = {0x124320C, "mmSW_CORB_Control"},
    .Size = {0x1243214, "mmSW_CORB_Size"},
};

inline constexpr RirbRegisters kRirb{
    .BaseAddress = {0x1243218, "mmSW_RIRB_Base_Address"},
    .WritePointer = {0x124321C, "mmSW_RIRB_Write_Pointer"},
    .InterruptCount = {0x1243220, "mmSW_RIRB_Response_Interrupt_Count"},
    .Control = {0x1243224, "mmSW_RIRB_Control"},
    .Size = {0x1243228, "mmSW_RIRB_Size"},
    .FifoThreshold = {0x124322C, "mmSW_RIRB_FIFO_MIN_THDL"},
};

// The second pair of words also carries events that belong to no single device, such as wake, bulk
// done and the peripheral request. That is why code that changes the device bits there has to mind
// the others.
inline constexpr StateChangeRegisters kStateChange{
    .Status0To7 = {0x124325C, "mmSW_STATE_CHANGE_STATUS_0TO7"},
    .Status8To11 = {0x1243260, "mmSW_STATE_CHANGE_STATUS_8TO11"},
    .Mask0To7 = {0x1243264, "mmSW_STATE_CHANGE_STATUS_MASK_0to7"},
    .Mask8To11 = {0x1243268, "mmSW_STATE_CHANGE_STATUS_MASK_8to11"},
};

// ErrorMask is the link's ordinary error mask. The value for a transfer, 0x1F, leaves out the
// upper three of the eight bits in kAllErrorInterrupts.
inline constexpr BulkRegisters kBulk{
    .Enable = {0x1243160, "mmORU_SW_BPT_PORT_EN"},
    .EnableStatus = {0x1243164, "mmORU_SW_BPT_PORT_EN_STATUS"},
    .FrameFormat = {0x1243168, "mmORU_SW_BPT_PORT_Frame_Format"},
    .FirstByteAddress = {0x124317C, "mmORU_SW_BPT_PORT_First_byte_addr"},
    .BaseAddress = {0x1243244, "mmSW_BRA_BASE_ADDRESS"},
    .TransferSize = {0x1243248, "mmSW_BRA_TRANSFER_SIZE"},
    .Busy = {0x124324C, "mmSW_BRA_DMA_BUSY"},
    .Response = {0x1243250, "mmSW_BRA_RESP"},
    .ResponseFrameAddress = {0x1243254, "mmSW_BRA_RESP_FRAME_ADDR"},
    .CurrentTransferSize = {0x1243258, "mmSW_BRA_CURRENT_TRANSFER_SIZE"},
    .ErrorMask = mmSW_ERROR_INTR_MASK,
    .ErrorMaskDuringTransfer = 0x1F,
    .Errors = {29, 26},
};

// The groups are given by position, so they must keep the order of the members of
// ManagerRegisters.
inline constexpr ManagerRegisters kManager{0xC00, kControl, kCommand, kCorb, kRirb, kStateChange, kBulk};

// The bits of a link's pads in one pad register, by data lane. Lane 0's include the clock's.
struct PadBits {
    // Entries left out of an initialiser are 0, so lanes 2 and 3 of link 1 add no pads.
    uint32_t Lane[4];
};

// Where a link has its share of the co-processor's registers. The parent's status words have the
// layout of the interrupt controls.
struct LinkWiring {
    GlobalRegister InterruptControl;
    // One mask serves twice: it enables the interrupt in InterruptControl and finds it in the
    // parent's status word.
    uint32_t SoundWireInterrupt;
    // Six bits, one for each InterruptIndex. Audio transmit, index 5, is bit 28 on link 0 and bit
    // 8 on link 1.
    Field DmaInterrupts;
    GlobalRegister ErrorReason;
    GlobalRegister ErrorMask;
    GlobalRegister WakeEnable;
    // Laid out differently from Drivers: link 0's lane 2 is 0x04 here and 0x08 there.
    PadBits Keepers;
    PadBits Drivers; // in the Schmitt-trigger and the output-enable register alike
    // Lets Kelt_HwClearPadRegisters ignore the lane mask for keepers and Schmitt triggers. The
    // output enables go by the mask on both links.
    bool ClearsUnusedLanes;
};

// Indexed by link id. Both links have their pad bits in the same registers, so pads must be
// changed bit by bit; writing a whole register would undo the other link's pads.
inline constexpr LinkWiring kWiring[kLinks] = {
    {
        .InterruptControl = mmORU_EXTERNAL_INTR_CNTL,
        .SoundWireInterrupt = Bit(21),
        .DmaInterrupts = {28, 23},
        .ErrorReason = mmORU_SW_I2S_ERROR_REASON,
        .ErrorMask = {0x1243270, "mmSW_ERROR_INTR_MASK"},
        .WakeEnable = mmORU_SW_WAKE_EN,
        .Keepers = {{0x01, 0x02, 0x04, 0x08}},
        .Drivers = {{0x60, 0x02, 0x08, 0x10}},
        .ClearsUnusedLanes = true,
    },
    {
        .InterruptControl = mmORU_EXTERNAL_INTR_CNTL1,
        .SoundWireInterrupt = Bit(2),
        .DmaInterrupts = {8, 3},
        .ErrorReason = mmORU_P1_SW_I2S_ERROR_REASON,
        .ErrorMask = {0x1243E70, "mmP1_SW_ERROR_INTR_MASK"},
        .WakeEnable = mmORU_SW1_WAKE_EN,
        .Keepers = {{0x10, 0x08}}, // a second lane takes the pad of link 0's fourth
        .Drivers = {{0x05, 0x10}},
        .ClearsUnusedLanes = false,
    },
};

// KELT_PORT fills this by position, so the order of the members and of the macro's entries must
// change together.
struct PortRegisters {
    LinkRegister Enable;
    LinkRegister EnableStatus;
    LinkRegister FrameFormat;
    LinkRegister SampleInterval;
    LinkRegister Hctrl;
    LinkRegister Offset;
    LinkRegister ChannelEnable;
};
// A Field names its highest bit and then its lowest, both included, so this one is two bits wide.
inline constexpr Field kPortBlockGroupCount{6, 5}; // in the frame format
inline constexpr Field kPortBlockPacking{4, 4};
inline constexpr Field kPortWideOffset{15, 0};
// Eight bits, so a port can enable at most eight channels.
inline constexpr Field kPortChannelEnables{10, 3}; // above kPortLane

// A link's rings lie this much further from the previous link's than its other registers do.
inline constexpr uint32_t kRingLinkDisplacement = 0xE00;
inline constexpr uint32_t kTransmitBurstBytes = 128;
inline constexpr uint32_t kReceiveBurstBytes = 64;

// An id names a pair of channels, one for each direction, so it identifies a channel only together
// with a direction.
enum DmaChannelId : uint32_t { DmaChannel_Audio = 1, DmaChannel_BT, DmaChannel_Headset };

struct DmaChannel {
    DmaChannelId Id;
    KELT_DMA_DIRECTION Direction;
    // Gives the bit within LinkWiring::DmaInterrupts and also the order of service: headset
    // receive, 0, is notified before audio transmit, 5.
    uint32_t InterruptIndex; // among the link's DMA interrupts
    uint32_t FifoAddress;
    Field BlockOffset; // what the port takes of a payload's offset when it packs by port
    DmaRingRegisters Ring;
    DmaRingRegisters RingAsExpression; // the same registers, with the displacement in their names
    PortRegisters Port;
};

// clang-format off
#define KELT_NAMED_RING(ring, base, suffix) {                       \
    {(base) + 0x00, "mmORU_" ring "_RINGBUFADDR" suffix},           \
    {(base) + 0x04, "mmORU_" ring "_RINGBUFSIZE" suffix},           \
    {(base) + 0x14, "mmORU_" ring "_DMA_SIZE" suffix},              \
    {(base) + 0x0C, "mmORU_" ring "_FIFOADDR" suffix},              \
    {(base) + 0x10, "mmORU_" ring "_FIFOSIZE" suffix},              \
    {(base) + 0x20, "mmORU_" ring "_INTR_WATERMARK_SIZE" suffix}}
// Expands to two initialisers, which fill Ring and RingAsExpression, so those members must stay
// next to each other and in this order. The suffix is text in the names and changes no address.
#define KELT_RING(ring, base)                                       \
    KELT_NAMED_RING(ring, base, ""), KELT_NAMED_RING(ring, base, " + (GetControllerId() * 0xE00)")
// The offset and channel enable addresses are passed in because they do not lie at a fixed
// distance from the base: BT transmit has its offset at base + 0x14, audio transmit at base + 0x20
// and audio receive at base + 0x80.
#define KELT_PORT(port, suffix, base, offset, channelEnable) {      \
    {(base) + 0x00, "mmORU_SW_" port "_EN"},                        \
    {(base) + 0x04, "mmORU_SW_" port "_EN_STATUS"},                 \
    {(base) + 0x08, "mmORU_SW_" port "_Frame_Format"},              \
    {(base) + 0x0C, "mmORU_SW_" port "_SampleInterval"},            \
    {(base) + 0x10, "mmORU_SW_" port "_Hctrl" suffix},              \
    {offset, "mmORU_SW_" port "_offset" suffix},                    \
    {channelEnable, "mmORU_SW_" port "_Channel_Enable_DP0"}}

// In the order in which streams are given them. A link with fewer channels has the first ones.
inline constexpr DmaChannel kDmaChannels[] = {
    {DmaChannel_BT, DmaDirection_Transmit, 3, 0x800, kPortWideOffset,
     KELT_RING("BT_TX", 0x124206C), KELT_PORT("BT_TX", "", 0x1243050, 0x1243064, 0x1243068)},
    {DmaChannel_BT, DmaDirection_Receive, 2, 0x900, kPortWideOffset,
     KELT_RING("BT_RX", 0x1242048), KELT_PORT("BT_RX", "", 0x1243128, 0x124313C, 0x1243140)},
    {DmaChannel_Headset, DmaDirection_Transmit, 1, 0xA00, kPortWideOffset,
     KELT_RING("HS_TX", 0x12420B4), KELT_PORT("Headset_TX", "", 0x124306C, 0x1243080, 0x1243084)},
    {DmaChannel_Headset, DmaDirection_Receive, 0, 0xB00, kPortWideOffset,
     KELT_RING("HS_RX", 0x1242090), KELT_PORT("Headset_RX", "", 0x1243144, 0x1243158, 0x124315C)},
    {DmaChannel_Audio, DmaDirection_Transmit, 5, 0x600, kPortOffset1,
     KELT_RING("I2S_TX", 0x1242024), KELT_PORT("Audio_TX", "_DP0", 0x1243010, 0x1243030, 0x1243040)},
    {DmaChannel_Audio, DmaDirection_Receive, 4, 0x700, kPortWideOffset,
     KELT_RING("I2S_RX", 0x1242000), KELT_PORT("Audio_RX", "_DP0", 0x1243088, 0x1243108, 0x1243118)},
};
// clang-format on

#undef KELT_PORT
#undef KELT_RING
#undef KELT_NAMED_RING

} // namespace twolink
