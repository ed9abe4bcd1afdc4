// Drives a board by its raw registers, with addresses and bits typed out a third time.
#pragma once

#include <gmock/gmock.h>

#include <vector>

#include "board/board.h"
#include "host/system.h"
#include "oruidentifiers.h"

namespace board {

using namespace std::chrono_literals;

inline constexpr uint8_t k50x10 = 0x0C;

// A port's place in the frame.
struct Transport {
    // StagePort, ProgramManagerPort and PutWindow write wordLength, interval and blockGroup less
    // one, so a zero in one of them would wrap. The defaults carry two 16-bit channels once a
    // frame, since an interval of 500 slots is the whole of a 50 x 10 frame.
    unsigned wordLength = 16;
    unsigned channels = 0x3;
    unsigned interval = 500;
    unsigned blockGroup = 1;
    unsigned firstColumn = 1;
    unsigned lastColumn = 4;
    unsigned offset = 0;
    unsigned lane = 0;
};

class Rig {
public:
    explicit Rig(Generation generation, unsigned firstLink = 0) : Rig(Config{.generation = generation}, firstLink) {}

    explicit Rig(const Config& config, unsigned firstLink = 0)
        : board(config), oak(config.generation == Generation::Oak), link(firstLink)
    {
        // The callback gets this bare pointer back, so the Rig must stay at its address while
        // interrupts can come. Both fields are set before the interface is queried.
        resources.CallbackContext = this;
        resources.InterruptCallback = [](void* context, const ORU_INTERRUPT_STATUS* status) {
            static_cast<Rig*>(context)->Serve(*status);
            return STATUS_SUCCESS;
        };
        ORU_BUS_RESOURCE_QUERY query{.Version = 2, .VersionByte = 2};
        EXPECT_EQ(board.Parent().QueryInterface(GUID_ORU_BUS_RESOURCE_INTERFACE, &resources.Header, 80, 2, &query), 0);
    }

    Link& TheLink() { return board.LinkAt(link); }

    uint32_t Get(uint32_t address) { return READ_REGISTER_ULONG(Pointer(address)); }
    void Put(uint32_t address, uint32_t value) { WRITE_REGISTER_ULONG(Pointer(address), value); }

    // The current link's copy of a register.
    uint32_t At(uint32_t onTwoLink, uint32_t onOak) const
    {
        // The link is added on each call, so a test may change link between accesses. For link 1
        // the command block is at 0x1243200 + 0xC00 = 0x1243E00, or on Oak at 0x1245100 + 0x2000 =
        // 0x1247100.
        return oak ? onOak + link * 0x2000 : onTwoLink + link * 0xC00;
    }
    uint32_t InCommandBlock(uint32_t offset) const { return At(0x1243200, 0x1245100) + offset; }
    uint32_t EnableRegister() const { return At(0x1243000, 0x1245200); }
    uint32_t ResumeRegister() const { return At(0x1243180, 0x12457F8); }

    OruSystemAddress Borrow(uint32_t bytes)
    {
        OruSystemAddress loan{.RequestedSize = bytes};
        resources.RequestResource(resources.Header.Context, &loan, 48, OruResource_GetSharedMemory);
        return loan;
    }

    void GiveBack(OruSystemAddress loan)
    {
        resources.RequestResource(resources.Header.Context, &loan, 48, OruResource_ReleaseSharedMemory);
    }

    static uint64_t Word(uint64_t opcode, uint64_t device, uint64_t address, uint64_t data)
    {
        // Nothing is masked, so data above 0xFF or an address above 0xFFFF would spill into the
        // bits above its field. Word(3, 1, 0x105, 3) has the high half 0x3101 and the low half
        // 0x05B101F8.
        return opcode << 44 | device << 40 | address << 24 | data << 7 | 0xB10078;
    }

    // Does not wait for the response, so that two links can be given their commands before either
    // is polled.
    void Launch(uint64_t word)
    {
        Put(InCommandBlock(0x30), static_cast<uint32_t>(word >> 32));
        Put(InCommandBlock(0x34), static_cast<uint32_t>(word));
    }

    // All ones when no response comes.
    uint64_t Collect()
    {
        // After 2000 fruitless polls the all-ones result makes Read return 0xFF and Write return
        // 3, which is not the 1 that Boot takes for an acknowledge.
        for (int poll = 0; poll < 2000; ++poll) {
            if ((Get(InCommandBlock(0x40)) & 1) != 0) {
                Put(InCommandBlock(0x40), 1);
                return uint64_t{Get(InCommandBlock(0x38))} << 32 | Get(InCommandBlock(0x3C));
            }
        }
        return UINT64_MAX;
    }

    uint64_t Send(uint64_t word)
    {
        Launch(word);
        return Collect();
    }

    uint64_t Ping() { return Send(Word(0, 0, 0, 0)); }
    unsigned Read(unsigned device, unsigned address) { return Send(Word(2, device, address, 0)) >> 7 & 0xFF; }

    // Returns the acknowledge code.
    unsigned Write(unsigned device, unsigned address, unsigned data)
    {
        return Send(Word(3, device, address, data)) & 3;
    }

    // Brings the link up at 12 MHz and 50 x 10 in bank 1, with its peripherals numbered from 1.
    void Boot()
    {
        Put(At(0x124326C, 0x1245170), 1);
        Put(EnableRegister(), 1);
        // An unnumbered peripheral answers as device 0, and the write gives it its number. With
        // two of them, 1 and 2 are acknowledged and the write of 3 ends the loop.
        for (unsigned number = 1; Write(0, 0x46, number) == 1; ++number) {
        }
        SwitchBank();
    }

    uint64_t StageBankSwitch(uint8_t shape = k50x10)
    {
        // The idle bank is written and the word is returned unsent, so the caller can alter it or
        // launch it on two links together. Going to bank 1, the word writes the shape to address
        // 0x70 of device 15, which reaches the peripherals together.
        const unsigned bank = 1 - TheLink().Bank();
        Put(At(0x1243008, 0x1245208 + 4 * bank), shape);
        Put(At(0x124326C, 0x124516C + 4 * bank), 1);
        return Word(3, 15, 0x60 + 0x10 * bank, shape);
    }

    void SwitchBank() { Send(StageBankSwitch()); }

    // For link 0, and for the DMA channel that StartDma uses.
    void EnableInterrupts()
    {
        Put(InCommandBlock(0x5C), 0x11111111);
        Put(InCommandBlock(0x64), 0x77777777);
        Put(InCommandBlock(0x68), 0x17D7777);
        // These are the sources that Serve tests: 0x6200000 is 0x6000000 for DMA plus 0x200000 for
        // state changes. On Oak they are in the second register, where 0x1C000 is 0xC000 plus
        // 0x10000.
        Put(0x1241A04, oak ? 0x800000 : 0x6200000);
        if (oak) {
            Put(0x1241A0C, 0x1C000);
        }
    }

    // Programs both banks and prepares the port. Its channels go live at the next bank switch.
    void StagePort(unsigned device, unsigned port, const Transport& t)
    {
        Write(device, port << 8 | 0x03, t.wordLength - 1);
        // Both banks get the same transport, so the port keeps its place after a later switch. One
        // of them is live, so a running port must go through StopPort first. An interval of 500 is
        // written as 499, which is 0xF3 and then 0x01.
        for (const unsigned bank : {port << 8 | 0x20, port << 8 | 0x30}) {
            Write(device, bank + 1, t.blockGroup - 1);
            Write(device, bank + 2, (t.interval - 1) & 0xFF);
            Write(device, bank + 3, (t.interval - 1) >> 8);
            Write(device, bank + 4, t.offset);
            Write(device, bank + 6, t.firstColumn << 4 | t.lastColumn);
            Write(device, bank + 8, t.lane);
        }
        Write(device, port << 8 | 0x05, t.channels);
        // Preparing takes time, and a port that is still preparing does not run.
        host::Sleep(200us);
        Write(device, port << 8 | (TheLink().Bank() == 0 ? 0x30 : 0x20), t.channels);
    }

    // Its transport may be written again afterwards.
    void StopPort(unsigned device, unsigned port)
    {
        Write(device, port << 8 | 0x20, 0);
        Write(device, port << 8 | 0x30, 0);
    }

    void StartPort(unsigned device, unsigned port, const Transport& t)
    {
        StagePort(device, port, t);
        SwitchBank();
        // The switch has made the other bank the idle one, so the same expression now picks the
        // bank that StagePort left without channels. Without this write the next bank switch would
        // silence the port.
        Write(device, port << 8 | (TheLink().Bank() == 0 ? 0x30 : 0x20), t.channels);
    }

    // The BT channel, or a part of Oak's channel 0.
    void ProgramManagerPort(Direction direction, const Transport& t, unsigned part = 0)
    {
        const bool transmit = direction == Direction::Transmit;
        if (!oak) {
            const uint32_t port = At(transmit ? 0x1243050 : 0x1243128, 0);
            Put(port + 0x08, (t.wordLength - 1) << 7 | (t.blockGroup - 1) << 5);
            PutWindow(port + 0x0C, t);
            Put(port + 0x18, t.channels << 3 | t.lane);
            return;
        }
        Put(At(0, transmit ? 0x1245254 : 0x1245554), (t.wordLength - 1) << 7);
        // The word length above is shared by the parts, so the last call sets it for them all,
        // while the rest is held per part and bank. Transmit part 2 in the second bank is at
        // 0x1245280 + 0x60 + 0x18 = 0x12452F8.
        for (const uint32_t bank : {0x00, 0x18}) {
            const uint32_t block = At(0, transmit ? 0x1245280 : 0x1245580) + 0x30 * part + bank;
            PutWindow(block, t);
            Put(block + 0x0C, t.lane);
            Put(block + 0x10, t.channels);
            Put(block + 0x14, (t.blockGroup - 1) << 1);
        }
    }

    uint32_t DmaEnable(Direction direction) const
    {
        return direction == Direction::Transmit ? At(0x1243050, 0x1245214) : At(0x1243128, 0x1245514);
    }

    // The registers of the BT channel's ring, or of Oak's channel 0.
    uint32_t Ring(Direction direction) const
    {
        // At moves by 0xC00 per link and the 0xE00 is added to it, so these registers are 0x1A00
        // apart where the board is not Oak.
        return (direction == Direction::Transmit ? At(0x124206C, 0x1244F24) : At(0x1242048, 0x1244E04)) +
               (oak ? 0 : link * 0xE00);
    }

    void SetFifo(Direction direction, uint32_t address, uint32_t bytes)
    {
        Put(Ring(direction) + (oak ? 0x08 : 0x0C), address);
        Put(Ring(direction) + (oak ? 0x0C : 0x10), bytes);
    }

    void StartDma(Direction direction, uint32_t address, uint32_t bytes)
    {
        const uint32_t ring = Ring(direction);
        Put(ring, address);
        Put(ring + 0x04, bytes);
        // Half the ring is the mark for the DMA interrupt, so one comes for each half. The enable
        // is written last, when the ring is fully described.
        Put(ring + 0x20, bytes / 2);
        Put(DmaEnable(direction), 1);
    }

    void PutWindow(uint32_t address, const Transport& t)
    {
        Put(address, t.interval - 1);
        Put(address + 4, t.firstColumn << 4 | t.lastColumn);
        Put(address + 8, t.offset);
    }

    // Declared before the board, so it is constructed first and destroyed last.
    host::System system;
    Board board;
    const bool oak;
    unsigned link;
    ORU_BUS_RESOURCE_INTERFACE resources{};

    // What the interrupts of link 0 showed: the second state-change word above the first.
    std::vector<uint64_t> changes;
    std::vector<Duration> dmaInterrupts;
    std::vector<Duration> interrupts; // when each callback came

    // So many services leave the state changes, and on Oak the link's interrupt word, as they found them.
    unsigned servicesThatClearNothing = 0;

private:
    volatile uint32_t* Pointer(uint32_t address) const
    {
        // RegisterBase stands for address 0x1240000, and the division turns bytes into 32-bit
        // steps: 0x1243200 is element 0xC80.
        return static_cast<volatile uint32_t*>(resources.RegisterBase) + (address - 0x1240000) / 4;
    }

    void Serve(const ORU_INTERRUPT_STATUS& status)
    {
        interrupts.push_back(host::Now());
        const bool clears = servicesThatClearNothing == 0;
        // Subtracts nothing once the count is zero, so the unsigned value cannot wrap.
        servicesThatClearNothing -= clears ? 0 : 1;
        const uint32_t sources = oak ? Get(0x1241A24) : status.IntStat;
        if (oak && clears) {
            Put(0x1241A24, sources);
        }
        if ((sources & (oak ? 0xC000 : 0x6000000)) != 0) {
            dmaInterrupts.push_back(host::Now());
        }
        // Clears only what it has read: a changed bit by writing 1 to it, an event by writing 0.
        if ((sources & (oak ? 0x10000 : 0x200000)) != 0) {
            const uint32_t block = oak ? 0x1245100 : 0x1243200;
            const uint32_t high = Get(block + 0x60);
            if (clears) {
                // With high at 0x00040002 this writes 0xFFFB0002: bit 1 is cleared by its 1 and
                // bit 18 by its 0. An event that came after the read gets a 1 and so stays for the
                // next service.
                Put(block + 0x60, (high & 0xFFFF) | (~high & 0xFFFF0000));
            }
            const uint32_t low = Get(block + 0x5C);
            if (clears) {
                Put(block + 0x5C, low);
            }
            changes.push_back(uint64_t{high} << 32 | low);
        }
    }
};

// The same tests for each generation.
class OnEveryGeneration : public testing::TestWithParam<Generation>, public Rig {
protected:
    // In this style a death test runs the binary again, and the child repeats the test up to the
    // dying statement. What that statement does to the board therefore leaves the parent's board
    // as it was.
    OnEveryGeneration() : Rig(GetParam()) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The test names come from Name, which must give a distinct name of letters, digits and
// underscores for each value. The empty first argument leaves out the prefix.
#define RUN_ON_EVERY_GENERATION(Suite)                                                                      \
    INSTANTIATE_TEST_SUITE_P(                                                                               \
        , Suite, testing::Values(Generation::Birch, Generation::Cedar, Generation::Maple, Generation::Oak), \
        [](const auto& test) { return Name(test.param); })

} // namespace board
