// An access above the first 32 KB takes two page writes, and never goes out after one that failed.
#include "fixture.h"

namespace {

using board::Answer;

class Paging : public EveryBoard {
protected:
    // Taking the addresses also empties the link's logs, so each call returns only what was sent
    // since the one before.
    std::vector<uint16_t> AddressesSent()
    {
        std::vector<uint16_t> addresses;
        for (const board::Command& command : Link().Commands()) {
            addresses.push_back(command.address);
        }
        Link().ClearLogs();
        return addresses;
    }

    // Added as the fixture is constructed, so it is on the link before a test body boots the
    // machine.
    Codec& codec = machine.AddCodec(0);
};

} // namespace

ON_EVERY_BOARD(Paging);

TEST_P(Paging, BeginsAt0x8000)
{
    ASSERT_OK(BootAndHold());
    // Drops the commands of the boot, which would otherwise precede the four addresses expected
    // below.
    Link().ClearLogs();

    EXPECT_OK(codec.Driver().WriteRegister(0x7FFF, 1));
    EXPECT_OK(codec.Driver().WriteRegister(0x8000, 2));
    EXPECT_THAT(AddressesSent(), testing::ElementsAre(0x7FFF, 0x48, 0x49, 0x8000));
    // The two values lie side by side, so the paged write landed just past the last unpaged
    // register.
    EXPECT_THAT(codec.Hardware().Peek(0x7FFF, 2), testing::ElementsAre(1, 2));
}

TEST_P(Paging, StopsAtAPageWriteThatFailsButNotAtOneThatIsIgnored)
{
    ASSERT_OK(BootAndHold());

    const struct {
        Answer answer;
        uint32_t pageRegister;
        // Unsigned, because a value such as 0xC0440008 would be a narrowing error in these braces
        // if the field were an NTSTATUS.
        uint32_t status;
        // Counts the command that met the fault: a failure at 0x48 ends the access after 1, one at
        // 0x49 after 2, while an ignored page write lets all 3 go out.
        size_t commands;
    } cases[] = {
        {Answer::Failed, 0x48, 0xC0440008, 1},
        {Answer::Aborted, 0x49, 0xC0440006, 2},
        {Answer::None, 0x49, 0x80000011, 2},
        {Answer::Ignored, 0x48, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Without this, the fault of the previous case could still strike in this one.
        Link().Faults().Clear();
        Link().Faults().Add({.answer = c.answer, .address = c.pageRegister});
        Link().ClearLogs();

        uint8_t value = 0;
        EXPECT_STATUS(codec.Driver().ReadRegister(0x40801000, value), static_cast<NTSTATUS>(c.status));
        EXPECT_EQ(AddressesSent().size(), c.commands);
        EXPECT_STATUS(codec.Driver().WriteRegister(0x40801000, 1), static_cast<NTSTATUS>(c.status));
        EXPECT_EQ(AddressesSent().size(), c.commands);
    }
}
