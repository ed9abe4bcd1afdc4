// A peripheral's class driver: each operation is one request on its child device.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "host/controller.h"
#include "host/scheduler.h"
#include "kelt_capabilities.h"
#include "kelt_class.h"

namespace callers {

// What an entry's status is until the driver sets it.
inline constexpr NTSTATUS kNotCarriedOut = static_cast<NTSTATUS>(0xE000DEAD);

class ClassDriver {
public:
    explicit ClassDriver(host::Child& device);

    host::Child& Device() const { return m_device; }

    // Asks where the peripheral is.
    NTSTATUS Identify();
    const KELT_PERIPHERAL_INFORMATION& Information() const { return m_information; }

    // These fill in the sizes and counts.
    NTSTATUS SetCapabilities(KELT_PERIPHERAL_CAPABILITIES capabilities);
    NTSTATUS SetPortCapabilities(KELT_DATAPORT_CAPABILITIES capabilities);
    NTSTATUS SetPortCapabilities(const KELT_DATAPORTN_CAPABILITIES& capabilities,
                                 std::span<const uint32_t> channelCombinations = {});
    NTSTATUS SetBulkCapabilities(const KELT_DATAPORT0_CAPABILITIES& capabilities,
                                 const std::optional<KELT_BRA_MODE>& mode = {});

    // A list gives the request's status, and reports by entry. With a commit id it takes the second form.
    NTSTATUS ReadRegisters(std::span<KELT_REGISTER_ENTRY> entries);
    NTSTATUS WriteRegisters(std::span<KELT_REGISTER_ENTRY> entries, std::optional<uint32_t> commitId = {});
    NTSTATUS ReadControls(std::span<KELT_AUDIO_CONTROL> controls);
    NTSTATUS WriteControls(std::span<KELT_AUDIO_CONTROL> controls, std::optional<uint32_t> commitId = {});

    // A list of one gives its entry's status, unless the request fails.
    NTSTATUS ReadRegister(uint32_t address, uint8_t& value);
    NTSTATUS WriteRegister(uint32_t address, uint8_t value, std::optional<uint32_t> commitId = {});
    NTSTATUS ReadControl(const KELT_AUDIO_CONTROL_ADDRESS& address, uint32_t bytes, uint64_t& value);
    NTSTATUS WriteControl(const KELT_AUDIO_CONTROL_ADDRESS& address, uint32_t bytes, uint64_t value,
                          std::optional<uint32_t> commitId = {});

    NTSTATUS ReadMemory(uint32_t address, std::span<uint8_t> bytes);
    NTSTATUS WriteMemory(uint32_t address, std::span<const uint8_t> bytes);

    NTSTATUS PreparePort(uint32_t port, uint32_t endpoint, uint32_t channelMask);
    NTSTATUS DepreparePort(uint32_t port, uint32_t endpoint, uint32_t channelMask);
    NTSTATUS StartPort(uint32_t port, std::optional<uint32_t> commitId = {});
    NTSTATUS StopPort(uint32_t port, std::optional<uint32_t> commitId = {});

    NTSTATUS AcquireClock(int32_t& references);
    NTSTATUS ReleaseClock(int32_t& references);

    // Registers both callbacks and unmasks every interrupt. From then on each interrupt is cleared
    // from within its callback, and each attachment is answered by setting the masks again.
    NTSTATUS Listen();
    NTSTATUS UnmaskInterrupts();
    NTSTATUS ClearInterrupts(const KELT_PERIPHERAL_INTERRUPTS& interrupts);

    // Of the last request that it sent unasked, to clear an interrupt or to answer an attachment.
    NTSTATUS OwnStatus() const { return m_ownStatus; }

    const std::vector<KELT_PERIPHERAL_INTERRUPTS>& Interrupts() const { return m_interrupts; }
    const std::vector<KELT_PERIPHERAL_NOTIFICATION>& Notifications() const { return m_notifications; }

    // Around a stop or a system sleep. A request from the interrupt callback would be held until the
    // device is back, while the power-down waits for the callback; so until then none is sent.
    void Pause();
    void Resume() { m_paused = false; }

    // Replaces the clearing.
    void SetInterruptHandler(std::function<void(const KELT_PERIPHERAL_INTERRUPTS&)> handler);

private:
    static KELT_INTERRUPT_CALLBACK OnInterrupt;
    static KELT_NOTIFICATION_CALLBACK OnNotification;

    NTSTATUS Send(uint32_t code, host::Input input, host::Output output = {});
    NTSTATUS SwitchPort(uint32_t code, uint32_t secondForm, uint32_t port, std::optional<uint32_t> commitId);

    template <typename List, typename Entry>
    NTSTATUS SendList(uint32_t code, std::span<Entry> entries, uint32_t commitId = kCommitNow);

    host::Child& m_device;
    KELT_PERIPHERAL_INFORMATION m_information{};
    std::vector<KELT_PERIPHERAL_INTERRUPTS> m_interrupts;
    std::vector<KELT_PERIPHERAL_NOTIFICATION> m_notifications;
    std::function<void(const KELT_PERIPHERAL_INTERRUPTS&)> m_interruptHandler;
    NTSTATUS m_ownStatus = STATUS_SUCCESS;
    bool m_paused = false;
    bool m_handlingInterrupt = false;
    host::WorkItem m_attachWork;
};

} // namespace callers
