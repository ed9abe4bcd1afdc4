// Requests, as their senders see them.
#pragma once

#include "platform/kernel.h"

namespace host {

// The host reads an input only to copy it, so a kernel sender's may be a bare handle.
struct Input {
    const void* data = nullptr;
    size_t bytes = 0;
};

struct Output {
    void* data = nullptr;
    size_t bytes = 0;
};

struct Request {
    enum class Kind { DeviceControl, InternalDeviceControl, Read, Write };

    Kind kind = Kind::DeviceControl;
    uint32_t code = 0;
    Input input;
    Output output;
    KPROCESSOR_MODE mode = KernelMode;
};

struct Completion {
    NTSTATUS status = STATUS_SUCCESS;
    size_t information = 0;
};

// The controller, a child or a file handle.
class Target {
public:
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    virtual ~Target() = default;

    // Blocks until the request has ended; any number of threads may send at once. A request is held
    // while the controller is stopped or asleep, and one that still waits at removal ends with
    // STATUS_CANCELLED. A device that is gone refuses with STATUS_NO_SUCH_DEVICE, and one that has
    // never been started with STATUS_INVALID_DEVICE_STATE.
    virtual Completion Send(const Request& request) = 0;

    Completion DeviceControl(uint32_t code, Input input = {}, Output output = {}, KPROCESSOR_MODE mode = KernelMode)
    {
        return Send({Request::Kind::DeviceControl, code, input, output, mode});
    }

    Completion InternalDeviceControl(uint32_t code, Input input = {}, Output output = {})
    {
        return Send({Request::Kind::InternalDeviceControl, code, input, output, KernelMode});
    }

    Completion Read(Output output, KPROCESSOR_MODE mode = KernelMode)
    {
        return Send({Request::Kind::Read, 0, {}, output, mode});
    }

    Completion Write(Input input, KPROCESSOR_MODE mode = KernelMode)
    {
        return Send({Request::Kind::Write, 0, input, {}, mode});
    }
};

} // namespace host
