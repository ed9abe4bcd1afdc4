// The arithmetic of frame shapes and bus clocks, free of any link's state.
#pragma once

#include <algorithm>
#include <optional>

#include "kelt_types.h"

inline constexpr uint32_t kMaxColumns = 16;

// In place of a configured 0.
inline constexpr uint32_t kDefaultFrameRate = 48000;

struct KELT_FRAME_SHAPE {
    uint32_t Rows;
    uint32_t Columns;

    constexpr uint32_t Bits() const { return Rows * Columns; }
    constexpr bool operator==(const KELT_FRAME_SHAPE&) const = default;
};

// The bus carries a bit on each edge of its clock.
constexpr uint64_t BitRate(uint32_t busClock)
{
    return uint64_t{busClock} * 2;
}

constexpr uint32_t BitsPerFrame(uint32_t busClock, uint32_t frameRate)
{
    return frameRate != 0 ? static_cast<uint32_t>(BitRate(busClock) / frameRate) : 0;
}

constexpr uint32_t FrameRateOf(uint32_t busClock, KELT_FRAME_SHAPE shape)
{
    return static_cast<uint32_t>(BitRate(busClock) / shape.Bits());
}

// Where the shape has more bits than were asked for, the frame rate must come down to match.
constexpr std::optional<KELT_FRAME_SHAPE> ShapeForBits(uint32_t bitsPerFrame)
{
    struct Entry {
        uint32_t Bits;
        KELT_FRAME_SHAPE Shape;
    };
    constexpr Entry kShapes[] = {{125, {50, 10}},   {128, {64, 2}},   {250, {50, 10}},   {256, {64, 4}},
                                 {500, {50, 10}},   {512, {64, 8}},   {1000, {100, 10}}, {1024, {64, 16}},
                                 {3840, {240, 16}}, {4096, {256, 16}}};
    for (const Entry& entry : kShapes) {
        if (entry.Bits == bitsPerFrame) {
            return entry.Shape;
        }
    }
    return std::nullopt;
}

// The two codes of the frame control register.
constexpr std::optional<uint32_t> RowIndexOf(uint32_t rows)
{
    constexpr uint32_t kReserved = 0;
    constexpr uint32_t kRows[] = {48,  50,  60,  64,        75,  80,  125, 147, 96, 100, 120, 128,
                                  150, 160, 250, kReserved, 192, 200, 240, 256, 72, 144, 90,  180};
    const uint32_t* const found = std::find(std::begin(kRows), std::end(kRows), rows);
    if (rows == kReserved || found == std::end(kRows)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(found - kRows);
}

constexpr std::optional<uint32_t> ColumnIndexOf(uint32_t columns)
{
    if (columns == 0 || columns > kMaxColumns || columns % 2 != 0) {
        return std::nullopt;
    }
    return columns / 2 - 1;
}

// The next clock above this one that an allowed divider makes of the maximum.
constexpr std::optional<uint32_t> HigherDividedClock(uint32_t clock, uint32_t maxClock, uint32_t dividers)
{
    for (uint32_t divider = clock != 0 ? maxClock / clock / 2 : 0; divider != 0; divider /= 2) {
        if ((divider & dividers) != 0 && maxClock / divider > clock) {
            return maxClock / divider;
        }
    }
    return std::nullopt;
}

// A bus clock as SCP_BusClockBase and SCP_BusClockScale tell it to a peripheral.
struct KELT_CLOCK_CODE {
    uint8_t Base;
    uint8_t Scale;
};

constexpr std::optional<KELT_CLOCK_CODE> ClockCodeOf(uint32_t busClock)
{
    struct Family {
        uint32_t Frequency;
        uint8_t Base;
    };
    constexpr Family kFamilies[] = {{24'000'000, 2}, {24'576'000, 3}};
    constexpr uint8_t kLastScale = 4;

    // Scale 1 is the base clock itself, and each further one halves it.
    for (const Family& family : kFamilies) {
        for (uint8_t scale = 1; scale <= kLastScale; ++scale) {
            if (family.Frequency >> (scale - 1) == busClock) {
                return KELT_CLOCK_CODE{family.Base, scale};
            }
        }
    }
    return std::nullopt;
}
