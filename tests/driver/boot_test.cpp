// The shortest way through the driver's life.
#include "fixture.h"

TEST_P(EveryBoard, BootsAndReachesAPeripheral)
{
    Codec& codec = machine.AddCodec(0);
    ASSERT_OK(machine.Boot());
    ASSERT_OK(codec.StartStatus());

    EXPECT_OK(codec.Driver().WriteRegister(0x2000, 0x5A));
    EXPECT_EQ(codec.Hardware().Peek(0x2000), 0x5A);
}

TEST_P(EveryBoard, TagsOnlyItsBankSwitchAsASynchronisationPoint)
{
    machine.AddCodec(0);
    ASSERT_OK(machine.Boot());

    ASSERT_EQ(Link().BankSwitches().size(), 1U);
    EXPECT_EQ(Link().BankSwitches().front().busClock, 12'000'000U);
    for (const board::Command& command : Link().Commands()) {
        // Device 15 is the broadcast address and 0x70 the frame control register of bank 1. The
        // single write that makes bank 1 current must carry the tag, and no other command, a PING
        // aside, may carry it.
        if (command.opcode != board::Opcode::Ping) {
            EXPECT_EQ(command.sspTag, command.device == 15 && command.address == 0x70) << command.address;
        }
    }
}
