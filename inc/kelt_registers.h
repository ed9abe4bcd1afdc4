// The kinds of manager register. Each has its co-processor address and its name in the trace.
#pragma once

#include "kelt_types.h"

// The co-processor address at which the mapped window begins.
inline constexpr uint32_t kRegisterWindowStart = 0x1240000;

// Exists once in the co-processor.
struct GlobalRegister {
    uint32_t Address;
    const char* Name;
};

// Exists once for each link; given as link 0's.
struct LinkRegister {
    uint32_t Address;
    const char* Name;
};

// Exists once for each data port of a link, or each part of its port 0; given as the first one's.
struct PortRegister {
    uint32_t Address;
    const char* Name;
};

// In place of a part: the register is one of a row that has a single word for each port.
inline constexpr uint32_t kPortRow = 255;

// One of several like registers, which go by the first one's name.
template <typename Register>
constexpr Register Displaced(const Register& first, uint32_t bytes)
{
    return {first.Address + bytes, first.Name};
}

inline volatile uint32_t* RegisterLocation(void* window, uint32_t address)
{
    return reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(window) + (address - kRegisterWindowStart));
}
