// What the register maps of all generations have in common: the co-processor's own registers, the
// layouts of the managers' registers, and the record in which a generation says where it has those.
#pragma once

#include "kelt_payload.h"
#include "kelt_registers.h"
#include "kelt_soundwire.h"

// For an accessor: the access is left out of the trace.
inline constexpr bool kUntraced = false;

inline constexpr GlobalRegister mmORU_SW_48MHz_CLK_SEL{0x1241030, "mmORU_SW_48MHz_CLK_SEL"};
inline constexpr GlobalRegister mmSW_DEVICE_STATE{0x1241430, "mmSW_DEVICE_STATE"};
inline constexpr GlobalRegister mmORU_PIN_CONFIG{0x1241440, "mmORU_PIN_CONFIG"};
inline constexpr GlobalRegister mmORU_PAD_SCHMEN_CTRL{0x1241450, "mmORU_PAD_SCHMEN_CTRL"};
inline constexpr GlobalRegister mmORU_SW_PAD_KEEPER_EN{0x1241454, "mmORU_SW_PAD_KEEPER_EN"};
inline constexpr GlobalRegister mmORU_SW_WAKE_EN{0x1241458, "mmORU_SW_WAKE_EN"};
inline constexpr GlobalRegister mmORU_PAD_DISABLE_OE_CTRL{0x1241468, "mmORU_PAD_DISABLE_OE_CTRL"};
inline constexpr GlobalRegister mmORU_EXTERNAL_INTR_CNTL{0x1241A04, "mmORU_EXTERNAL_INTR_CNTL"};
inline constexpr GlobalRegister mmORU_EXTERNAL_INTR_CNTL1{0x1241A08, "mmORU_EXTERNAL_INTR_CNTL1"};

// In mmSW_DEVICE_STATE: 0 for D0 to 3 for D3.
constexpr Field DeviceStateField(uint32_t link)
{
    return {2 * link + 1, 2 * link};
}

// In mmORU_EXTERNAL_INTR_CNTL1.
constexpr uint32_t WakeInterruptBit(uint32_t link)
{
    return Bit(22 + link);
}

// The enable of a link or a port, and the status that follows it.
inline constexpr uint32_t kEnabled = Bit(0);

// Clock resume control.
inline constexpr uint32_t kClockResumed = Bit(2);
inline constexpr uint32_t kClockResumeRequest = Bit(1);
inline constexpr uint32_t kClockIsStopped = Bit(0);

// Bus reset control.
inline constexpr uint32_t kBusResetDone = Bit(1);
inline constexpr uint32_t kBusResetRequest = Bit(0);

// Clock frequency control: the family's fastest clock is divided by 2 to this power.
inline constexpr Field kClockDivider{1, 0};

// Immediate command status. The valid bit is cleared by writing 1.
inline constexpr uint32_t kCommandBusy = Bit(1);
inline constexpr uint32_t kResponseValid = Bit(0);

// The rings' pointers, bases, controls and sizes.
inline constexpr uint32_t kRingResetAcknowledge = Bit(23);
inline constexpr uint32_t kRingResetRequest = Bit(15);
inline constexpr Field kRingPointer{7, 0};
inline constexpr Field kRingBaseAddress{31, 3};
inline constexpr uint32_t kRingDmaRunning = 0x3;
inline constexpr Field kRingSizeCode{2, 0}; // 2 entries, doubled this many times

// The state-change words and their masks have a nibble for each device number, whose bit 0 is set by a
// change and cleared by writing 1. The second word also has the link's events, which are cleared by
// writing 0. Bits 2:1 of a nibble are the device's status as the manager's own PINGs last showed it.
inline constexpr uint32_t kDeviceNibbleBits = 4;
inline constexpr Field kDeviceStatus{2, 1};
inline constexpr uint32_t kDeviceChanges0To7 = 0x77777777;
inline constexpr uint32_t kDeviceChanged0To7 = 0x11111111;
inline constexpr uint32_t kEventPeripheralRequest = Bit(19);
inline constexpr uint32_t kEventBulkDone = Bit(18);
inline constexpr uint32_t kEventCommandResponse = Bit(17);
inline constexpr uint32_t kEventWake = Bit(16);
inline constexpr uint32_t kDeviceNibbles8To11 = 0xFFFF;
inline constexpr uint32_t kDeviceChanges8To11 = 0x7777;
inline constexpr uint32_t kDeviceChanged8To11 = 0x1111;
inline constexpr uint32_t kEvents8To11 = 0xFFFF0000;

// A stream port's frame format. Generations with banked ports keep the block fields elsewhere.
inline constexpr Field kPortFormatFlag{13, 13};
inline constexpr Field kPortWordLength{12, 7};
inline constexpr Field kPortFlowMode{1, 0};

inline constexpr Field kPortSampleInterval{15, 0};
inline constexpr Field kPortOffset2{15, 8};
inline constexpr Field kPortOffset1{7, 0};
inline constexpr Field kPortLane{2, 0};

// The bulk port's frame format, size and progress.
inline constexpr Field kBulkFormatFlag{24, 24};
inline constexpr Field kBulkDevice{23, 20};
inline constexpr Field kBulkBytesPerFrame{19, 11};
inline constexpr Field kBulkIsWrite{10, 10};
inline constexpr Field kBulkFormatMode{9, 8};
inline constexpr Field kBulkWordLength{7, 2};
inline constexpr Field kBulkFlowMode{1, 0};
inline constexpr Field kBulkTransferSize{19, 0};
inline constexpr uint32_t kBulkBusy = Bit(0);

inline constexpr uint32_t kDmaFifoBytes = 0x100;
inline constexpr uint8_t kDmaMaxChannels = 8;

constexpr uint32_t EncodeFrameSize(uint32_t rowIndex, uint32_t columnIndex)
{
    return kFrameRow.Put(rowIndex) | kFrameColumn.Put(columnIndex);
}

constexpr uint32_t EncodeFrameFormat(const KELT_PAYLOAD_PARAMS& payload)
{
    return kPortFormatFlag.Put(payload.FrameFormatFlag) | kPortWordLength.Put(payload.PortWordLength - 1) |
           kPortFlowMode.Put(payload.PortFlowMode);
}

template <typename Payload>
constexpr uint32_t EncodeSampleInterval(const Payload& payload)
{
    return kPortSampleInterval.Put(payload.SampleInterval - 1);
}

template <typename Payload>
constexpr uint32_t EncodeColumns(const Payload& payload)
{
    return kHStart.Put(payload.HStart) | kHStop.Put(payload.HStop);
}

constexpr uint32_t EncodeOffsets(const KELT_PAYLOAD_PARAMS& payload)
{
    const uint32_t second = payload.BlockPackingMode == BlockPackingMode_PerPort ? 0 : payload.BlockOffset2;
    return kPortOffset2.Put(second) | kPortOffset1.Put(payload.PayloadOffset[0]);
}

// A controller port takes a number of channels from channel 0 up, whichever the mask names.
constexpr uint32_t EncodeChannelEnables(uint32_t channelMask)
{
    uint32_t enables = 0;
    for (uint32_t channel = 0; channel < kDmaMaxChannels; ++channel) {
        if (HasBit(channelMask, channel)) {
            enables = enables << 1 | 1;
        }
    }
    return enables;
}

struct ControlRegisters {
    LinkRegister Enable;
    LinkRegister EnableStatus;
    LinkRegister SspCounter;
    LinkRegister ClockResume;
    LinkRegister BusReset;
};

struct CommandRegisters {
    LinkRegister CommandHigh;
    LinkRegister CommandLow; // writing it launches the command
    LinkRegister ResponseHigh;
    LinkRegister ResponseLow;
    LinkRegister Status;
};

struct CorbRegisters {
    LinkRegister BaseAddress;
    LinkRegister WritePointer;
    LinkRegister ReadPointer;
    LinkRegister Control;
    LinkRegister Size;
};

struct RirbRegisters {
    LinkRegister BaseAddress;
    LinkRegister WritePointer;
    LinkRegister InterruptCount;
    LinkRegister Control;
    LinkRegister Size;
    LinkRegister FifoThreshold;
};

struct StateChangeRegisters {
    LinkRegister Status0To7;
    LinkRegister Status8To11;
    LinkRegister Mask0To7;
    LinkRegister Mask8To11;
};

struct BulkRegisters {
    LinkRegister Enable;
    LinkRegister EnableStatus;
    LinkRegister FrameFormat;
    LinkRegister FirstByteAddress;
    LinkRegister BaseAddress;
    LinkRegister TransferSize;
    LinkRegister Busy;
    LinkRegister Response;
    LinkRegister ResponseFrameAddress;
    LinkRegister CurrentTransferSize;
    LinkRegister ErrorMask;
    uint32_t ErrorMaskDuringTransfer;
    Field Errors; // in the error reason, from the low bit: header, footer, CRC, DMA
};

struct ManagerRegisters {
    uint32_t LinkStride;
    ControlRegisters Control;
    CommandRegisters Command;
    CorbRegisters Corb;
    RirbRegisters Rirb;
    StateChangeRegisters StateChange;
    BulkRegisters Bulk;
};

// A DMA channel's ring in memory and its FIFO in the co-processor.
struct DmaRingRegisters {
    LinkRegister Address;
    LinkRegister Size;
    LinkRegister BurstSize;
    LinkRegister FifoAddress;
    LinkRegister FifoSize;
    LinkRegister Watermark;
};
