// One link, as a test handles and observes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/command.h"
#include "board/config.h"
#include "board/peripheral.h"

namespace board {

struct FrameShape {
    unsigned rows = 48;
    unsigned columns = 2;

    friend bool operator==(const FrameShape&, const FrameShape&) = default;
};

struct BankSwitch {
    Duration time{};    // the start of the first frame in the new bank: equal on links that switch together
    uint64_t frame = 0; // the frames that this link had carried by then
    unsigned bank = 0;
    FrameShape shape;
    uint32_t busClock = 0;
    bool synchronised = false;
};

// What ended a bus reset: its time, or something that cut it short.
enum class ResetEnding {
    Whole,      // its time was over while it was still asked for, on an enabled link
    Withdrawn,  // its request was cleared
    Disabled,   // the link was disabled, or was not enabled as it began
    AskedAgain, // another bus reset began
};

struct BusReset {
    Duration began{};
    Duration ended{}; // for a whole one, its time after it began
    ResetEnding ending = ResetEnding::Whole;

    friend bool operator==(const BusReset&, const BusReset&) = default;
};

// Hardware that can be made to stop responding.
enum class Stuck {
    EnableStatus,      // keeps its value, whatever the link does
    BusReset,          // the done bit keeps its value
    ClockStop,         // the broadcast leaves the clock running
    ClockResume,       // the request is not served
    CommandBusy,       // the busy bit reads 1
    CommandResponse,   // an immediate command has its effect, but the valid bit is not set
    ResponseValid,     // the valid bit cannot be cleared
    CommandRingReset,  // the acknowledge keeps its value
    ResponseRingReset, // neither the reset bit nor the pointer clears
    PortEnableStatus,  // each stream port's keeps its value; a port runs only while it reads 1
    BulkEnableStatus,  // the bulk port's keeps its value; the port works only while it reads 1
    BulkBusy,          // a transfer does not end
    SyncCompletion,    // a synchronised operation happens, but its completion bit is not raised
};

// In the order of their bits in the error reason.
enum class BulkError { HeaderResponse, FooterResponse, Crc, Dma };

// Where a struck transfer finds its error: before its first byte, in the frame that carries its middle byte (the
// frames before it having moved theirs), or in its last frame once every byte has moved, the last one corrupted.
enum class BulkStrike { BeforeTheFirstByte, Partway, AfterTheLastByte };

struct BulkTransfer {
    unsigned device = 0;
    bool write = false;
    uint32_t address = 0;
    uint32_t bytes = 0;
    uint32_t bytesPerFrame = 0; // as programmed
    uint32_t bytesMoved = 0;
    uint64_t frames = 0;
    std::optional<BulkError> error;
};

enum class Direction { Transmit, Receive };

// The two state-change status registers: devices 0 to 7, and devices 8 to 11 with the link's events; and on Oak the
// word of the link's own interrupt sources, which stands between them and the parent's.
enum class StatusWord { StateChanges0To7, StateChanges8To11, LinkInterrupts };

// A DMA channel of the manager with its port.
struct DmaChannel {
    unsigned id = 0; // 1 Audio, 2 BT, 3 Headset; on Oak 0 to 7
    Direction direction = Direction::Transmit;
    uint32_t ringAddress = 0;
    uint32_t ringBytes = 0;
    bool enabled = false;
    bool running = false;    // and it has channels to carry
    uint64_t bytesMoved = 0; // since its ring was programmed
};

class Link {
public:
    virtual ~Link() = default;

    virtual unsigned Index() const = 0;

    // The peripheral lives as long as the board, and starts plugged in. Unnumbered peripherals win
    // device 0 in the order in which they were plugged in.
    virtual Peripheral& Add(const PeripheralConfig& config) = 0;

    virtual bool IsEnabled() const = 0;
    virtual bool IsClockRunning() const = 0; // enabled, and not stopped
    virtual bool IsWakeArmed() const = 0;
    virtual uint32_t BusClock() const = 0; // Hz
    virtual FrameShape Shape() const = 0;
    virtual unsigned Bank() const = 0;
    virtual uint64_t Frames() const = 0;
    virtual unsigned BusResets() const = 0;   // begun, also the one under way
    virtual bool AreRingsRunning() const = 0; // the command ring or the response ring
    virtual std::vector<DmaChannel> DmaChannels() const = 0;

    // The logs, oldest first. The count goes on when they are cleared. A bus reset is logged once it is over, and
    // one under way as the logs are cleared is logged all the same.
    virtual const std::vector<Command>& Commands() const = 0;
    virtual const std::vector<BankSwitch>& BankSwitches() const = 0;
    virtual const std::vector<BulkTransfer>& BulkTransfers() const = 0;
    virtual const std::vector<BusReset>& BusResetLog() const = 0;
    virtual void ClearLogs() = 0;
    virtual uint64_t CommandCount() const = 0;

    virtual CommandFaults& Faults() = 0;
    virtual void SetStuck(Stuck part, bool stuck = true) = 0;

    // The completion bits of the synchronised operations that are struck rise that much later than they otherwise
    // would: a handshake that ends, but long after it was due.
    virtual void DelaySyncCompletion(Duration lag, Occasions when = Next(1)) = 0;

    // The command ring takes that many more commands and then no more; kForever mends it.
    virtual void StallRingAfter(uint64_t commands) = 0;

    // A transfer that is struck ends with the error in the frame where the strike lands; with a lag, its busy bit
    // clears that long before its done event and error reason come.
    virtual void FailBulk(BulkError error, Occasions when = Next(1), Duration reasonLag = {},
                          BulkStrike where = BulkStrike::BeforeTheFirstByte) = 0;

    // Sets bits of the link's error reason (on Oak, the first), and interrupts if one is unmasked.
    virtual void RaiseError(uint32_t reason) = 0;

    // Runs the action once, just after the driver's next read of that word has returned its value, so that a
    // test can put a change between a service's read and its write.
    virtual void AfterNextRead(StatusWord word, std::function<void()> action) = 0;
};

} // namespace board
