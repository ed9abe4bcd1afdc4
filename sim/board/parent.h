// The driver of the co-processor's bus: PCI configuration, the resource interface, loans of memory
// and the interrupt.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Iorubusresourceinterface.h"
#include "board/command.h"
#include "board/config.h"
#include "host/hardware.h"

namespace board {

enum class LoanFault {
    Refuse,
    Short,            // half of what was asked for
    Misalign,         // 4 bytes off a multiple of 8
    NoMdl,            // a loan all the same
    NoVirtualAddress, // no loan, although the base address is set
    Stale,            // a loan that still holds what an earlier borrower left in it
};

struct ClockNotice {
    uint32_t frequency = 0;
    bool controllerActive = false;

    friend bool operator==(const ClockNotice&, const ClockNotice&) = default;
};

// The co-processor, as its bus driver sees it.
class Coprocessor : public host::Registers {
public:
    // Reads and acknowledges the bus driver's own interrupt words; nothing when no interrupt is pending.
    virtual std::optional<ORU_INTERRUPT_STATUS> TakeInterrupt() = 0;
    virtual void InterruptServed() = 0;

    // Names a running ring or port that uses any of these addresses.
    virtual std::optional<std::string> UserOf(uint32_t address, uint32_t bytes) = 0;
};

class ParentBus final : public host::ParentDriver {
public:
    ParentBus(const Config& config, Coprocessor& coprocessor);

    // For tests

    void FailLoans(LoanFault fault, Occasions when = kAlways);
    void FailResourceQuery(NTSTATUS status) { m_resourceQueryStatus = status; }
    void FailPciReads(Occasions when = kAlways) { m_pciReadFaults = when; }

    uint64_t LoansRequested() const { return m_loansRequested; }
    uint64_t LoansStruck() const { return m_loansStruck; }
    size_t LoansOutstanding() const { return m_loans.size(); }
    unsigned PciReferences() const { return m_pciReferences; }
    uint64_t InterruptsDelivered() const { return m_interruptsDelivered; }
    const std::vector<ClockNotice>& ClockNotices() const { return m_clockNotices; }

    // Calls the interrupt callback with these words, whatever the registers say. Without a callback
    // nothing happens.
    void InjectInterrupt(const ORU_INTERRUPT_STATUS& status);

    // For the co-processor

    // The memory at these addresses. The run fails unless all of it lies in one block on loan.
    std::span<uint8_t> Dma(uint32_t address, uint32_t bytes, const char* user);

    void RaiseInterrupt() { m_interrupt.Raise(); }

    // For the host layer

    bool HasParentDevice() const override { return m_hasParentDevice; }
    NTSTATUS QueryInterface(const GUID& type, INTERFACE* interface, uint16_t size, uint16_t version,
                            void* interfaceSpecificData) override;
    void ControllerRemoved() override;
    void VerifyNothingLeft() const override;

private:
    struct Loan {
        std::vector<uint8_t> memory;
        std::unique_ptr<MDL> mdl;
    };

    NTSTATUS QueryPci(BUS_INTERFACE_STANDARD& interface);
    NTSTATUS QueryResources(ORU_BUS_RESOURCE_INTERFACE& interface, const ORU_BUS_RESOURCE_QUERY* query);
    uint32_t ReadPciConfiguration(uint32_t space, void* buffer, uint32_t offset, uint32_t bytes);
    NTSTATUS RequestResource(void* record, uint32_t bytes, OruResourceOperation operation);
    NTSTATUS Lend(OruSystemAddress& record);
    void TakeBack(const OruSystemAddress& record);
    uint32_t FreeAddress(uint32_t bytes);
    void ServeInterrupt();
    void Deliver(const ORU_INTERRUPT_STATUS& status);

    Coprocessor& m_coprocessor;
    const bool m_hasParentDevice;
    host::RegisterWindow m_window;

    std::vector<uint8_t> m_pciConfiguration;
    unsigned m_pciReferences = 0;
    NTSTATUS m_resourceQueryStatus = STATUS_SUCCESS;
    Occasions m_pciReadFaults = Next(0);

    std::map<uint32_t, Loan> m_loans;
    uint32_t m_nextAddress = 0;
    LoanFault m_loanFault = LoanFault::Refuse;
    Occasions m_loanFaults = Next(0);
    uint64_t m_loansRequested = 0;
    uint64_t m_loansStruck = 0;
    std::vector<ClockNotice> m_clockNotices;

    ORU_INTERRUPT_CALLBACK* m_callback = nullptr;
    void* m_callbackContext = nullptr;
    std::vector<ORU_INTERRUPT_STATUS> m_injected;
    uint64_t m_interruptsDelivered = 0;
    host::Interrupt m_interrupt;
};

} // namespace board
