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
