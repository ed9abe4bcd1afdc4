// A diagnostic tool: an ordinary process with a handle on the controller's device interface.
#pragma once

#include <memory>
#include <span>

#include "host/controller.h"
#include "kelt_diagnostic.h"

namespace callers {

// It must not outlive the controller.
class DiagnosticTool {
public:
    struct Peripheral {
        uint8_t link;
        uint8_t device;
    };

    NTSTATUS Open(host::Controller& controller);

    // Any request, from user mode.
    host::Completion Send(uint32_t code, host::Input input = {}, host::Output output = {});

    // These fill in the sizes, versions and counts.
    NTSTATUS InterfaceVersion(uint32_t& version);
    NTSTATUS Controllers(KELT_CONTROLLERS_INFO& info);
    NTSTATUS Snapshot(uint8_t link, KELT_PERIPHERALS_INFO& info);

    // A read reports by entry. A write gives only the status of the whole list.
    NTSTATUS ReadRegisters(Peripheral peripheral, std::span<KELT_REGISTER_ENTRY> entries);
    NTSTATUS WriteRegisters(Peripheral peripheral, std::span<const KELT_REGISTER_ENTRY> entries);

    NTSTATUS BulkRead(Peripheral peripheral, uint32_t address, std::span<uint8_t> bytes);
    NTSTATUS BulkWrite(Peripheral peripheral, uint32_t address, std::span<const uint8_t> bytes);

private:
    NTSTATUS SendList(uint32_t code, Peripheral peripheral, std::span<const KELT_REGISTER_ENTRY> entries,
                      host::Output output = {});

    std::unique_ptr<host::Target> m_file;
};

} // namespace callers
