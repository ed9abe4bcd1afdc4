// Sparse memory and multi-byte controls.
#include "board/memory.h"

#include <utility>

#include "board/registers.h"
#include "host/verifier.h"

namespace board {

namespace {

// Bytes live in pages made on first write, and controls wider than a byte lie over them. Bit 13 of
// an address chooses between a control's base and its upper bytes, so both lead to one entry,
// keyed by the base. Bus reads and writes shift through that entry, while Peek and ControlValue
// leave its shift state alone.
constexpr uint32_t kUpperBytes = 0x2000;

} // namespace

uint8_t Memory::Peek(uint32_t address) const
{
    if (const auto control = m_controls.find(address); control != m_controls.end()) {
        return static_cast<uint8_t>(control->second.value);
    }
    const auto page = m_pages.find(address / kPageBytes);
    return page == m_pages.end() ? 0 : page->second[address % kPageBytes];
}

void Memory::Poke(uint32_t address, uint8_t value)
{
    m_pages[address / kPageBytes][address % kPageBytes] = value;
}

Memory::Control* Memory::ControlAround(uint32_t address)
{
    const auto control = m_controls.find(address & ~kUpperBytes);
    return control == m_controls.end() ? nullptr : &control->second;
}

uint8_t Memory::Read(uint32_t address)
{
    Control* const control = ControlAround(address);
    if (control == nullptr) {
        return Peek(address);
    }
    if ((address & kUpperBytes) == 0) {
        // Later upper reads come from this copy, even if the control changes meanwhile: 0x1234
        // gives 0x34 here, then 0x12, then 0.
        control->unread = control->value;
    }
    return static_cast<uint8_t>(std::exchange(control->unread, control->unread >> 8));
}

void Memory::Write(uint32_t address, uint8_t value)
{
    Control* const control = ControlAround(address);
    if (control == nullptr) {
        Poke(address, value);
        return;
    }
    control->written = control->written << 8 | value;
    if ((address & kUpperBytes) == 0) {
        // Upper bytes must come before the base: 0x12 above and then 0x34 here make 0x1234. The
        // mask drops surplus bytes, and the next write starts from zero.
        control->value = std::exchange(control->written, 0) & control->mask;
    }
}

void Memory::SetControl(const MultiByteControl& control, uint64_t value)
{
    if (control.bytes == 0 || control.bytes > sizeof(value) || (control.address & kUpperBytes) != 0) {
        host::Fail(host::Format("there can be no control of %u bytes at 0x%X", control.bytes, control.address));
    }
    const Bits bits{8 * control.bytes - 1, 0};
    // Replacing the whole entry also drops a half-finished read or write.
    m_controls[control.address] = {.mask = bits.Mask(), .value = bits.Holding(value)};
}

uint64_t Memory::ControlValue(uint32_t address) const
{
    const auto control = m_controls.find(address);
    return control == m_controls.end() ? Peek(address) : control->second.value;
}

} // namespace board
