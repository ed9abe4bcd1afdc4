// The limits of the bus, and the small tools that every part of the driver uses.
#pragma once

#include <utility>

#include "platform/kernel.h"

inline constexpr uint32_t kMaxLinks = 4;
inline constexpr uint32_t kMaxLanes = 8;

inline constexpr uint8_t kUnnumberedDevice = 0;
inline constexpr uint8_t kFirstDevice = 1;
inline constexpr uint8_t kLastDevice = 11;
inline constexpr uint8_t kDeviceNumbers = kLastDevice + 1;
inline constexpr uint8_t kAllDevices = 15; // also the broadcast address

inline constexpr uint8_t kBulkPort = 0;
inline constexpr uint8_t kDataPorts = 15;

// A success: what was to be removed was not there.
inline constexpr NTSTATUS kStatusAlreadyAbsent = 0xFF;

constexpr bool IsDeviceNumber(uint32_t device)
{
    return device >= kFirstDevice && device <= kLastDevice;
}

constexpr uint32_t Bit(uint32_t index)
{
    return uint32_t{1} << index;
}

constexpr uint32_t LowBits(uint32_t count)
{
    return count < 32 ? Bit(count) - 1 : UINT32_MAX;
}

constexpr bool HasBit(uint32_t mask, uint32_t index)
{
    return index < 32 && (mask & Bit(index)) != 0;
}

constexpr uint8_t LowByte(uint64_t value)
{
    return static_cast<uint8_t>(value);
}

constexpr uint8_t SecondByte(uint64_t value)
{
    return LowByte(value >> 8);
}

// Without the instruction for it, std::popcount calls a run-time library that a kernel lacks.
constexpr uint32_t CountBits(uint32_t mask)
{
    uint32_t count = 0;
    for (; mask != 0; mask &= mask - 1) {
        ++count;
    }
    return count;
}

// A run of bits in a word, high bit first as a data sheet prints it.
struct Field {
    uint32_t High;
    uint32_t Low;

    constexpr uint32_t Max() const { return LowBits(High - Low + 1); }
    constexpr uint32_t Mask() const { return Max() << Low; }
    constexpr uint32_t Get(uint64_t word) const { return static_cast<uint32_t>(word >> Low) & Max(); }
    constexpr uint32_t Put(uint32_t value) const { return (value & Max()) << Low; }
    constexpr uint32_t Replace(uint32_t word, uint32_t value) const { return (word & ~Mask()) | Put(value); }
};

// For steps that all run whatever happens: the result so far gives way only while it is a success.
constexpr void KeepFirstFailure(NTSTATUS& result, NTSTATUS status)
{
    if (NT_SUCCESS(result)) {
        result = status;
    }
}

// Runs an action on every way out of a scope, unless it is dismissed.
template <typename Action>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Action action) : m_Action(std::move(action)) {}
    ~ScopeExit()
    {
        if (m_Armed) {
            m_Action();
        }
    }

    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    void Dismiss() { m_Armed = false; }

private:
    Action m_Action;
    bool m_Armed = true;
};
