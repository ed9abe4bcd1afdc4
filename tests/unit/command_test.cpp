// Command words, paged addresses, PING responses and control addresses, from worked numbers.
#include <gtest/gtest.h>

#include "kelt_hw.h"

TEST(CommandWord, HasEachFieldInItsPlace)
{
    // From the top, the words hold the ssp flag in bit 63, the opcode from bit 44, the device from
    // 40, the address from 24 and the data from 7. For the write to device 3, 0x5A << 7 gives the
    // 0x2D00 in the low half. In a ping the flag sits in bit 42, within the device's field.
    const struct {
        KELT_OPCODE opcode;
        uint8_t device;
        uint16_t address;
        uint8_t data;
        bool ssp;
        uint64_t word;
    } cases[] = {
        {Opcode_Ping, 0, 0, 0, false, 0x00000000'00B10078},
        {Opcode_Ping, 11, 0, 0, true, 0x00000400'00B10078}, // the tag takes the device's place
        {Opcode_Write, 3, 0x0045, 0x5A, false, 0x00003300'45B12D78},
        {Opcode_Read, 11, 0x8E04, 0, false, 0x00002B8E'04B10078},
        {Opcode_Write, 15, 0x0070, 0xFF, true, 0x80003F00'70B17FF8},
        {Opcode_Read, 0x12, 0x0050, 0, false, 0x00002200'50B10078}, // the device does not spill into the opcode
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kelt_ConstructCommand(c.opcode, c.device, c.address, c.data, c.ssp).Value(), c.word);
    }
}

TEST(PagedAddress, IsSplitOverThePageRegistersAndTheAccess)
{
    // The last address that needs no pages goes out unchanged.
    EXPECT_FALSE(IsPagedAddress(0x7FFF));
    EXPECT_EQ(AddressOnBus(0x7FFF), 0x7FFF);

    // The low 15 bits travel with the access, with bit 15 set to mark it as paged. Bits 15 to 22
    // go to the first page register and bits 23 to 30 to the second: 0x40800008 gives 0x00, 0x81
    // and 0x8008. Bit 31 is dropped.
    const struct {
        uint32_t address;
        uint8_t page1;
        uint8_t page2;
        uint16_t onBus;
    } cases[] = {
        {0x00008000, 0x01, 0x00, 0x8000},
        {0x00010000, 0x02, 0x00, 0x8000},
        {0x40800008, 0x00, 0x81, 0x8008},
        {0xFFFFFFFF, 0xFF, 0xFF, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto pages = PageWritesFor(7, c.address);
        EXPECT_TRUE(IsPagedAddress(c.address));
        // Both are writes to device 7, to registers 0x48 and 0x49, with the page in the data
        // field.
        EXPECT_EQ(pages[0].Value(), 0x00003700'48B10078U | c.page1 << 7);
        EXPECT_EQ(pages[1].Value(), 0x00003700'49B10078U | c.page2 << 7);
        EXPECT_EQ(AddressOnBus(c.address), c.onBus);
    }
}

TEST(PingResponse, GivesEachDeviceTwoBitsOfItsOwn)
{
    // The pairs are not evenly spaced: there is a gap between devices 3 and 4.
    const unsigned shifts[] = {7, 9, 11, 13, 24, 26, 28, 30, 32, 34, 36, 38};
    for (uint8_t device = 0; device < 12; ++device) {
        EXPECT_EQ(PingStatusOf(uint64_t{2} << shifts[device], device), 2U) << +device;
        // Sets every bit except the device's own two, so a wrong shift or a mask that is too wide
        // shows up.
        EXPECT_EQ(PingStatusOf(~(uint64_t{3} << shifts[device]), device), 0U) << +device;
    }
}

TEST(ControlAddress, ScattersTheControlsName)
{
    // Entity, control and channel are each split into a low and a high part. In the mixed row,
    // entity 0x45 gives 5 << 7 and bit 21, control 0x12 gives 2 << 3 and bit 19, and channel 9
    // gives bits 0 and 15. With function 1 in bit 22 and the fixed bit 30 this makes 0x40688291.
    const struct {
        KELT_AUDIO_CONTROL_ADDRESS control;
        uint32_t address;
    } cases[] = {
        {{}, 0x40000000},
        {{.Function = 2, .Control = 1}, 0x40800008},
        {{.Function = 7}, 0x41C00000},
        {{.Entity = 127}, 0x40201F80},
        {{.Control = 63}, 0x40180078},
        {{.Channel = 63}, 0x40038007},
        {{.Next = 1}, 0x40004000},
        {{.Function = 1, .Entity = 0x45, .Control = 0x12, .Channel = 9}, 0x40688291},
        {{.Function = 8, .Entity = 128, .Control = 64, .Channel = 64, .Next = 2}, 0x40000000}, // nothing spills
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kelt_BuildSdcaControlAddress(c.control), c.address);
    }
}
