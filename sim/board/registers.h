// The co-processor's registers. A generation is a map that says where each field lies and what each
// register does when it is touched; the manager itself is the same for all.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "board/config.h"
#include "board/link.h"

namespace board {

inline constexpr uint32_t kWindowAddress = 0x1240000;
inline constexpr uint32_t kWindowBytes = 0x10000;
inline constexpr uint32_t kWindowWords = kWindowBytes / sizeof(uint32_t);

struct Bits {
    unsigned high = 31;
    unsigned low = 0;

    constexpr uint64_t Mask() const { return (uint64_t{2} << high) - (uint64_t{1} << low); }
    constexpr uint32_t Of(uint64_t word) const { return static_cast<uint32_t>((word & Mask()) >> low); }
    constexpr uint64_t Holding(uint64_t value) const { return value << low & Mask(); }
};

// Some bits of a register. One that a generation lacks is left at offset 0, and reads as 0.
struct Field {
    uint32_t offset = 0;
    Bits bits;

    bool Exists() const { return offset != 0; }
    Field Part(unsigned high, unsigned low) const { return {offset, {high, low}}; }
    Field Bit(unsigned bit) const { return Part(bit, bit); }
};

class RegisterFile {
public:
    uint32_t Get(Field field) const { return field.bits.Of(m_words[field.offset / sizeof(uint32_t)]); }
    void Set(Field field, uint32_t value);
    bool AreAllSet(const std::vector<Field>& fields) const;

private:
    std::vector<uint32_t> m_words = std::vector<uint32_t>(kWindowWords);
};

enum class Role : uint8_t {
    Unmapped,
    Plain, // keeps what is written, and nothing follows
    ReadOnly,
    ClearedByOnes,
    ErrorReason,
    Setting,         // its link acts on it at once
    SharedSetting,   // every link does
    InterruptEnable, // and an interrupt that it enables is raised while its status is pending
    SyncSelection,   // which links a synchronisation point waits for
    Enable,
    EnableStatus,
    BusReset,
    ClockResume,
    CommandLaunch,
    CommandStatus,
    RingSetting,
    CommandRingPointer,
    ResponseRingPointer,
    BulkProgress,
    StateChange,
    StateChangeMask,
};

// A source interrupts only while all of its enables are set, and then sets all of its status bits.
struct InterruptMap {
    std::vector<Field> enables;
    std::vector<Field> statuses;
};

// Without banks, both entries of a pair name the same register.
template <class T>
using Banked = std::array<T, 2>;

struct TransportMap {
    Field wordLength; // less 1, as the interval and the block group
    Field interval;
    Field blockGroup;
    Field packedByChannel;
    Field firstColumn;
    Field lastColumn;
    Field offset;
    Field lane;
    Field channels;
};

struct DmaMap {
    unsigned id = 0;
    Direction direction = Direction::Transmit;
    Field enable;
    Field enableStatus;
    Field ringAddress;
    Field ringBytes;
    Field fifoAddress;
    Field fifoBytes;
    Field watermark;
    InterruptMap interrupt;
    std::vector<Banked<TransportMap>> parts;
};

struct BulkMap {
    Field enable;
    Field enableStatus;
    Banked<TransportMap> transport;
    Field write;
    Field bytesPerFrame;
    Field device;
    Field firstAddress;
    Field bufferAddress;
    Field bytes;
    Field busy;
    Field bytesMoved;
    unsigned firstErrorBit = 0;
};

struct RingMap {
    Field address;
    Field control;
    Field sizeCode;
    Field writePointer;
};

struct CommandMap {
    Field commandHigh;
    Field commandLow;
    Field responseHigh;
    Field responseLow;
    Field valid;
    Field busy;
    RingMap commandRing;
    Field readPointer;
    Field readPointerReset;
    Field readPointerResetDone;
    RingMap responseRing;
    Field writePointerReset;
};

struct EventMap {
    // Devices 0 to 7, then devices 8 to 11 with the event bits.
    std::array<Field, 2> status;
    std::array<Field, 2> mask;
    Field errorReason;
    Field errorMask;
    InterruptMap interrupt;
};

struct LinkMap {
    Field enable;
    Field enableStatus;
    Field resetRequest;
    Field resetDone;
    Field clockStopped;
    Field resumeRequest;
    Field resumeDone;
    bool enableResumesClock = false;

    Banked<Field> frameSize;
    bool latchesFrameSize = false;
    Banked<Field> clockDivider;
    Field audioClock; // 24.576 MHz in place of 24

    Field pingHigh;
    Field pingLow;
    std::vector<Field> wakeEnables;
    Field wakeStatus;

    // On Oak: the link's own interrupt word, and the bit that stands for it in the parent's.
    Field interruptWord;
    Field interruptSummary;

    CommandMap commands;
    EventMap events;
    BulkMap bulk;
    std::vector<DmaMap> dma;
    std::vector<Field> clearedByDisable;
};

struct RegisterMap {
    struct Entry {
        Role role = Role::Unmapped;
        uint8_t link = 0;
    };

    std::vector<Entry> entries = std::vector<Entry>(kWindowWords);
    std::vector<LinkMap> links;

    Field pinConfig;
    Field syncEnable;
    Field syncPreSelect;

    // What the parent reads for the interrupt callback.
    std::array<Field, 2> interruptStatus;
    std::array<Field, 2> interruptEnable;
    std::array<Field, 2> errorReason;

    // On Oak, by link.
    std::vector<Field> transmitChannels;
    std::vector<Field> receiveChannels;
};

const RegisterMap& MapOf(Generation generation);

} // namespace board
