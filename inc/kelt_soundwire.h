// What the bus itself defines: command and response words, and a peripheral's registers.
#pragma once

#include <array>

#include "kelt_types.h"

enum KELT_OPCODE : uint8_t { Opcode_Ping = 0, Opcode_Read = 2, Opcode_Write = 3 };
enum KELT_ACKNOWLEDGE : uint8_t { Acknowledge_Ignored, Acknowledge_Success, Acknowledge_Fail, Acknowledge_Aborted };

// Fields of the 64-bit word, which a command and its response share.
inline constexpr Field kWordSspTag{63, 63};
inline constexpr Field kWordOpcode{46, 44};
inline constexpr Field kWordDevice{43, 40};
inline constexpr Field kWordPingSspTag{42, 42};
inline constexpr Field kWordAddress{39, 24};
inline constexpr Field kWordData{14, 7};
inline constexpr Field kWordAcknowledge{1, 0};
inline constexpr uint64_t kCommandSyncBits = 0x00B10078;

// A command or a response. It is also an entry of the command and response rings.
struct KELT_BUS_WORD {
    uint32_t Low;
    uint32_t High;

    static constexpr KELT_BUS_WORD From(uint64_t word)
    {
        return {static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32)};
    }

    constexpr uint64_t Value() const { return uint64_t{High} << 32 | Low; }
    constexpr KELT_OPCODE Opcode() const { return static_cast<KELT_OPCODE>(kWordOpcode.Get(Value())); }
    constexpr uint8_t Device() const { return static_cast<uint8_t>(kWordDevice.Get(Value())); }
    constexpr uint16_t Address() const { return static_cast<uint16_t>(kWordAddress.Get(Value())); }
    constexpr uint8_t Data() const { return static_cast<uint8_t>(kWordData.Get(Value())); }
    constexpr KELT_ACKNOWLEDGE Acknowledge() const { return static_cast<KELT_ACKNOWLEDGE>(kWordAcknowledge.Get(Low)); }
};
static_assert(sizeof(KELT_BUS_WORD) == 8);

constexpr KELT_BUS_WORD Kelt_ConstructCommand(KELT_OPCODE opcode, uint8_t device, uint16_t address, uint8_t data,
                                              bool ssp = false)
{
    const auto put = [](Field field, uint32_t value) { return uint64_t{value & field.Max()} << field.Low; };
    const uint64_t target =
        opcode == Opcode_Ping ? put(kWordPingSspTag, ssp) : put(kWordDevice, device) | put(kWordSspTag, ssp);
    return KELT_BUS_WORD::From(kCommandSyncBits | target | put(kWordOpcode, opcode) | put(kWordAddress, address) |
                               put(kWordData, data));
}

constexpr NTSTATUS AcknowledgeStatus(KELT_ACKNOWLEDGE acknowledge)
{
    constexpr NTSTATUS kStatuses[] = {STATUS_SOUNDWIRE_COMMAND_IGNORED, STATUS_SUCCESS, STATUS_SOUNDWIRE_COMMAND_FAILED,
                                      STATUS_SOUNDWIRE_COMMAND_ABORTED};
    return kStatuses[acknowledge];
}

constexpr const char* AcknowledgeName(KELT_ACKNOWLEDGE acknowledge)
{
    constexpr const char* kNames[] = {"Ignored", "Success", "Fail", "Aborted"};
    return kNames[acknowledge];
}

constexpr const char* OpcodeName(KELT_OPCODE opcode)
{
    switch (opcode) {
    case Opcode_Ping:
        return "Ping";
    case Opcode_Read:
        return "Read";
    case Opcode_Write:
        return "Written";
    default:
        return "Unknown";
    }
}

// Where a device number's status lies in a PING's response: devices 0 to 3 take the place of the data
// byte, and the others that of the address.
inline constexpr uint32_t kPingStatusBits = 2;

constexpr uint32_t PingStatusShift(uint8_t device)
{
    constexpr uint32_t kDevicesInData = 4;
    return device < kDevicesInData ? kWordData.Low + kPingStatusBits * device
                                   : kWordAddress.Low + kPingStatusBits * (device - kDevicesInData);
}

// The status of a device number in a PING's response: 0 not attached, 1 attached, 2 with an alert.
constexpr uint32_t PingStatusOf(uint64_t response, uint8_t device)
{
    return static_cast<uint32_t>(response >> PingStatusShift(device)) & LowBits(kPingStatusBits);
}

// A response's part that gives a device number that status.
constexpr uint64_t PingStatusPart(uint8_t device, uint32_t status)
{
    return uint64_t{status & LowBits(kPingStatusBits)} << PingStatusShift(device);
}

// From kFirstPagedAddress up, an address goes out as two page writes and an offset with bit 15 set.
inline constexpr uint32_t kFirstPagedAddress = 0x8000;
inline constexpr Field kAddressPage2{30, 23};
inline constexpr Field kAddressPage1{22, 15};
inline constexpr Field kAddressOffset{14, 0};

constexpr bool IsPagedAddress(uint32_t address)
{
    return address >= kFirstPagedAddress;
}

constexpr uint16_t AddressOnBus(uint32_t address)
{
    return static_cast<uint16_t>(IsPagedAddress(address) ? kFirstPagedAddress | kAddressOffset.Get(address) : address);
}

// A peripheral's 48-bit identifier.
inline constexpr Field kIdVersion{47, 44};
inline constexpr Field kIdUnique{43, 40};
inline constexpr Field kIdManufacturer{39, 24};
inline constexpr Field kIdPart{23, 8};
inline constexpr Field kIdClass{7, 0};
inline constexpr uint32_t kDeviceIdBytes = 6;

// Byte 0 is that of SCP_DevId_0, the most significant.
constexpr uint8_t DeviceIdByte(uint64_t deviceId, uint32_t index)
{
    return static_cast<uint8_t>(deviceId >> 8 * (kDeviceIdBytes - 1 - index));
}

// The control port. A banked register is given in bank 0.
inline constexpr uint16_t SCP_IntStat1 = 0x40;
inline constexpr uint16_t SCP_IntMask1 = 0x41;
inline constexpr uint16_t SCP_IntStat2 = 0x42;
inline constexpr uint16_t SCP_IntStat3 = 0x43;
inline constexpr uint8_t kScpIntStatCascade = 0x80; // of the first two: the next one has bits set

inline constexpr uint16_t SCP_Ctrl = 0x44; // when written
inline constexpr uint8_t kScpClockStopNow = 0x02;

inline constexpr uint16_t SCP_Stat = 0x44; // when read
inline constexpr uint8_t kScpActiveBank = 0x40;
inline constexpr uint8_t kScpClockStopNotFinished = 0x01;

inline constexpr uint16_t SCP_SystemCtrl = 0x45;
inline constexpr uint8_t kScpWakeUpEnable = 0x08;
inline constexpr uint8_t kScpClockStopMode1 = 0x04;
inline constexpr uint8_t kScpClockStopPrepare = 0x01;

inline constexpr uint16_t SCP_DevNumber = 0x46;
inline constexpr uint16_t SCP_AddrPage1 = 0x48;
inline constexpr uint16_t SCP_AddrPage2 = 0x49;
inline constexpr uint16_t SCP_BusClockBase = 0x4D;
inline constexpr uint16_t SCP_DevId_0 = 0x50; // to SCP_DevId_5, most significant first

inline constexpr uint16_t SCP_FrameCtrl = 0x60; // banked
inline constexpr Field kFrameRow{7, 3};
inline constexpr Field kFrameColumn{2, 0};

inline constexpr uint16_t SCP_BusClockScale = 0x62; // banked

constexpr std::array<KELT_BUS_WORD, 2> PageWritesFor(uint8_t device, uint32_t address)
{
    return {
        Kelt_ConstructCommand(Opcode_Write, device, SCP_AddrPage1, static_cast<uint8_t>(kAddressPage1.Get(address))),
        Kelt_ConstructCommand(Opcode_Write, device, SCP_AddrPage2, static_cast<uint8_t>(kAddressPage2.Get(address)))};
}

// A data port, as offsets into its block.
inline constexpr uint16_t DPn_IntStat = 0x00;
inline constexpr uint16_t DPn_IntMask = 0x01;
inline constexpr uint16_t DPn_PortCtrl = 0x02;
inline constexpr uint16_t DPn_BlockCtrl1 = 0x03;
inline constexpr uint16_t DPn_PrepareStatus = 0x04;
inline constexpr uint16_t DPn_PrepareCtrl = 0x05;

// These are banked.
inline constexpr uint16_t DPn_ChannelEn = 0x20;
inline constexpr uint16_t DPn_BlockCtrl2 = 0x21;
inline constexpr uint16_t DPn_SampleCtrl1 = 0x22;
inline constexpr uint16_t DPn_SampleCtrl2 = 0x23;
inline constexpr uint16_t DPn_OffsetCtrl1 = 0x24;
inline constexpr uint16_t DPn_OffsetCtrl2 = 0x25;
inline constexpr uint16_t DPn_HCtrl = 0x26;
inline constexpr Field kHStart{7, 4};
inline constexpr Field kHStop{3, 0};
inline constexpr uint16_t DPn_BlockCtrl3 = 0x27;
inline constexpr uint16_t DPn_LaneCtrl = 0x28;

constexpr uint8_t HCtrlValue(uint8_t firstColumn, uint8_t lastColumn)
{
    return LowByte(kHStart.Put(firstColumn) | kHStop.Put(lastColumn));
}

inline constexpr uint8_t kBanks = 2;

constexpr uint8_t OtherBank(uint8_t bank)
{
    return bank == 0 ? 1 : 0;
}

constexpr uint16_t InBank(uint16_t address, uint8_t bank)
{
    constexpr uint16_t kBankStride = 0x10;
    return static_cast<uint16_t>(address + kBankStride * bank);
}

constexpr uint16_t OfPort(uint16_t offset, uint32_t port)
{
    constexpr uint16_t kPortStride = 0x100;
    return static_cast<uint16_t>(offset + kPortStride * port);
}
