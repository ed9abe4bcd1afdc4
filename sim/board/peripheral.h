// A peripheral, as a test handles and observes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "board/command.h"
#include "board/config.h"

namespace board {

// A word of the port's word length, in the low bits.
using Sample = uint64_t;

// Gives sample number `index` of one of the port's channels, 0 to 7. It may be asked more than once.
using SampleSource = std::function<Sample(unsigned channel, uint64_t index)>;

// The one bit of SCP_IntStat1 that is the peripheral's own to define.
inline constexpr uint8_t kImplementationDefinedInterrupt = 0x04;

class Peripheral {
public:
    virtual ~Peripheral() = default;

    virtual const PeripheralConfig& Configuration() const = 0;
    virtual unsigned LinkIndex() const = 0;

    // Unplugging loses all but its memory.
    virtual void Plug() = 0;
    virtual void Unplug() = 0;

    virtual bool IsPlugged() const = 0;
    virtual unsigned DeviceNumber() const = 0;
    virtual unsigned Bank() const = 0;

    // In Hz, as its clock base and the scale of its live bank tell it; 0 when they do not.
    virtual uint32_t BusClock() const = 0;

    // How often the clock stopped under it without a finished prepare.
    virtual unsigned UnpreparedClockStops() const = 0;

    // Peeks have no side effect, and reach registers as well as memory. Pokes are for memory,
    // which begins at 0x1000.
    virtual uint8_t Peek(uint32_t address) const = 0;
    virtual std::vector<uint8_t> Peek(uint32_t address, size_t bytes) const = 0;
    virtual void Poke(uint32_t address, uint8_t value) = 0;
    virtual void Poke(uint32_t address, std::span<const uint8_t> bytes) = 0;

    // Multi-byte controls. Setting one also declares it.
    virtual uint64_t ControlValue(uint32_t address) const = 0;
    virtual void SetControl(const MultiByteControl& control, uint64_t value) = 0;

    // Sets bits 2:0 of SCP_IntStat1, or bits of a port's DPn_IntStat. They stay until 1 is written
    // to them, and alert while they are unmasked. They also wake a stopped bus, if the peripheral
    // and the manager were both armed for it.
    virtual void RaiseInterrupt(uint8_t bits = kImplementationDefinedInterrupt) = 0;
    virtual void RaisePortInterrupt(unsigned port, uint8_t bits) = 0;
    virtual bool IsAlerting() const = 0;

    // Clears those bits of SCP_IntStat1 again, without a command.
    virtual void WithdrawInterrupt() = 0;

    // These apply to the commands that reach it, broadcasts included.
    virtual CommandFaults& Faults() = 0;

    virtual void SetClockStopPrepareTime(Duration time) = 0;
    virtual void SetChannelPrepareTime(Duration time) = 0;

    virtual bool IsPortRunning(unsigned port) const = 0;

    // A source port sends zeros until it is fed. Feeding starts again from sample 0.
    virtual void Feed(unsigned port, SampleSource source) = 0;

    // What one channel of a sink port has heard, oldest first. A window in which no source drove any
    // of the port's slots adds nothing, so there is no silence before or after a stream. A channel
    // keeps its first 2^20 samples.
    virtual std::vector<Sample> Heard(unsigned port, unsigned channel) const = 0;
    virtual void ForgetHeard() = 0;
};

} // namespace board
