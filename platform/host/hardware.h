// What lies below the driver, as the host layer sees it. The board implements these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/kernel.h"

namespace host {

// Registers behind a mapped window. Offsets are in bytes and 4-aligned.
class Registers {
public:
    virtual ~Registers() = default;
    virtual uint32_t Read(uint32_t offset) = 0;
    virtual void Write(uint32_t offset, uint32_t value) = 0;
};

// While it lives, READ_REGISTER_ULONG and WRITE_REGISTER_ULONG at Base() reach the registers. Each
// access takes 1 µs of virtual time. The memory itself cannot be touched.
class RegisterWindow {
public:
    RegisterWindow(Registers& registers, uint32_t bytes);
    ~RegisterWindow();

    void* Base() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Runs its routine at dispatch level on a thread of its own, one call at a time. Raising it again
// before the routine has begun merges; raising it while the routine runs calls it once more.
class Interrupt {
public:
    explicit Interrupt(std::function<void()> routine);
    ~Interrupt();

    // May be called from a timer or from inside a register access.
    void Raise();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The driver of the bus that the controller sits on.
class ParentDriver {
public:
    virtual ~ParentDriver() = default;

    // Whether the controller's physical device has a parent device.
    virtual bool HasParentDevice() const = 0;

    // Serves queries made on the controller and on that parent device alike.
    virtual NTSTATUS QueryInterface(const GUID& type, INTERFACE* interface, uint16_t size, uint16_t version,
                                    void* interfaceSpecificData) = 0;

    // The controller's device object is about to be deleted: none of its callbacks may be called
    // again. No interrupt routine is running.
    virtual void ControllerRemoved() = 0;

    // The driver has been unloaded. Whatever it still holds of the parent's fails the run.
    virtual void VerifyNothingLeft() const = 0;
};

// The ACPI driver, which is the controller's I/O target.
class AcpiDriver {
public:
    virtual ~AcpiDriver() = default;
    virtual NTSTATUS InternalControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                                     size_t& bytesReturned) = 0;
};

// The wake signal: brings an idle controller that was armed for wake back to D0. May be called from
// a timer.
void SignalWake();

} // namespace host
