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
