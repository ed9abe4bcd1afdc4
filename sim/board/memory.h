// A peripheral's sparse memory, with the multi-byte controls that lie in it.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "board/config.h"

namespace board {

class Memory {
public:
    uint8_t Peek(uint32_t address) const;
    void Poke(uint32_t address, uint8_t value);

    // As from the bus. A control's upper bytes queue at one address, and its base latches them all.
    uint8_t Read(uint32_t address);
    void Write(uint32_t address, uint8_t value);

    void SetControl(const MultiByteControl& control, uint64_t value);
    uint64_t ControlValue(uint32_t address) const;

private:
    struct Control {
        uint64_t mask = 0;
        uint64_t value = 0;
        uint64_t written = 0; // most significant byte first
        uint64_t unread = 0;  // least significant byte first
    };

    static constexpr uint32_t kPageBytes = 256;

    Control* ControlAround(uint32_t address);

    std::map<uint32_t, std::array<uint8_t, kPageBytes>> m_pages;
    std::map<uint32_t, Control> m_controls;
};

} // namespace board
