// The parent's two interfaces, its loans and its interrupt service.
#include "board/parent.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "board/registers.h"
#include "host/verifier.h"
#include "oruidentifiers.h"

namespace board {

namespace {

// Plays the parent that hands a child driver its PCI configuration, a register window, shared
// memory and interrupts. QueryInterface fills in tables of plain functions whose context leads
// back to this object, and the resource query also takes the child's interrupt callback. Memory is
// lent from a map keyed by co-processor address, which Dma searches for the bytes behind an
// address and TakeBack empties. Misuse ends in host::Fail, whereas faults that a test asks for
// come back as statuses, short reads or odd loans.
constexpr size_t kPciConfigurationBytes = 0x100;
constexpr size_t kPciRevision = 0x08;
constexpr size_t kPciSubVendor = 0x2C;
constexpr size_t kPciSubSystem = 0x2E;
constexpr uint16_t kPciInterfaceVersion = 1;

constexpr uint32_t kFirstLoanAddress = 0x0400'0000;
constexpr uint32_t kLoanAddressLimit = 0xF000'0000;
constexpr uint32_t kLargestLoan = 16 << 20;
constexpr size_t kMostLoans = 128;
constexpr uint8_t kStaleByte = 0xD5;
constexpr uint32_t kLoanAlignment = 8;
constexpr uint32_t kPageBytes = 0x1000;

// Further than any command ring reaches, so that an overrun does not land in the next block.
constexpr uint32_t kGapBetweenLoans = kPageBytes + kLoanAlignment;

// Where the processor's own bus sees the co-processor's address 0.
constexpr uint64_t kPhysicalBase = 0x2'0000'0000;

// The interface tables hold captureless lambdas, so the object can reach them only through the
// context, which both queries set to this.
ParentBus& Self(void* context)
{
    return *static_cast<ParentBus*>(context);
}

// The size must match exactly, since the operation code alone decides which type the untyped
// record is read as.
template <class Record>
Record& RecordOf(void* record, uint32_t bytes)
{
    if (record == nullptr || bytes != sizeof(Record)) {
        host::Fail(host::Format("the parent was sent a record of %u bytes in place of %zu", bytes, sizeof(Record)));
    }
    return *static_cast<Record*>(record);
}

} // namespace

ParentBus::ParentBus(const Config& config, Coprocessor& coprocessor)
    : m_coprocessor(coprocessor),
      m_hasParentDevice(config.hasParentDevice),
      m_window(coprocessor, kWindowBytes),
      m_pciConfiguration(kPciConfigurationBytes),
      m_nextAddress(kFirstLoanAddress),
      m_interrupt([this] { ServeInterrupt(); })
{
    m_pciConfiguration[kPciRevision] = config.revision.value();
    std::memcpy(&m_pciConfiguration[kPciSubVendor], &config.subVendorId, sizeof(config.subVendorId));
    std::memcpy(&m_pciConfiguration[kPciSubSystem], &config.subSystemId, sizeof(config.subSystemId));
}

void ParentBus::FailLoans(LoanFault fault, Occasions when)
{
    m_loanFault = fault;
    m_loanFaults = when;
}

// Interfaces

NTSTATUS ParentBus::QueryInterface(const GUID& type, INTERFACE* interface, uint16_t size, uint16_t version,
                                   void* interfaceSpecificData)
{
    // A larger buffer is accepted, but the version must match exactly.
    if (type == GUID_BUS_INTERFACE_STANDARD && size >= sizeof(BUS_INTERFACE_STANDARD) &&
        version == kPciInterfaceVersion) {
        return QueryPci(*reinterpret_cast<BUS_INTERFACE_STANDARD*>(interface));
    }
    if (type == GUID_ORU_BUS_RESOURCE_INTERFACE && size >= sizeof(ORU_BUS_RESOURCE_INTERFACE) &&
        version == kOruBusResourceInterfaceVersion) {
        return QueryResources(*reinterpret_cast<ORU_BUS_RESOURCE_INTERFACE*>(interface),
                              static_cast<const ORU_BUS_RESOURCE_QUERY*>(interfaceSpecificData));
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS ParentBus::QueryPci(BUS_INTERFACE_STANDARD& interface)
{
    // The caller starts with one reference already taken, and must release it before
    // VerifyNothingLeft.
    ++m_pciReferences;
    interface = {.Header = {.Size = sizeof(interface), .Version = kPciInterfaceVersion, .Context = this}};
    interface.Header.InterfaceReference = [](void* context) { ++Self(context).m_pciReferences; };
    interface.Header.InterfaceDereference = [](void* context) {
        // The count is tested before it drops: a release at 1 passes and leaves 0, and one more
        // fails.
        if (Self(context).m_pciReferences-- == 0) {
            host::Fail("the PCI bus interface was released more often than it was taken");
        }
    };
    interface.GetBusData = [](void* context, uint32_t space, void* buffer, uint32_t offset, uint32_t bytes) {
        return Self(context).ReadPciConfiguration(space, buffer, offset, bytes);
    };
    return STATUS_SUCCESS;
}

uint32_t ParentBus::ReadPciConfiguration(uint32_t space, void* buffer, uint32_t offset, uint32_t bytes)
{
    if (m_pciReferences == 0) {
        host::Fail("the PCI bus interface was used after its release");
    }
    // The fault is asked first, so a read that would be refused anyway still uses up an occasion.
    // The sum is widened because offset 0xFFFFFFFF with 2 bytes would wrap to 1 in 32 bits; 4
    // bytes at 0xFC end exactly at the limit and pass.
    if (m_pciReadFaults.Strikes() || space != PCI_WHICHSPACE_CONFIG ||
        uint64_t{offset} + bytes > m_pciConfiguration.size()) {
        return 0;
    }
    std::memcpy(buffer, m_pciConfiguration.data() + offset, bytes);
    return bytes;
}

NTSTATUS ParentBus::QueryResources(ORU_BUS_RESOURCE_INTERFACE& interface, const ORU_BUS_RESOURCE_QUERY* query)
{
    // A status set for failure returns before the record is read or the callback is replaced.
    if (m_resourceQueryStatus != STATUS_SUCCESS) {
        return m_resourceQueryStatus;
    }
    if (query == nullptr || query->Version != kOruBusResourceInterfaceVersion ||
        query->VersionByte != kOruBusResourceInterfaceVersion) {
        return STATUS_INVALID_PARAMETER;
    }

    // The record goes both ways: the child supplies these two fields, and the parent fills in the
    // rest.
    m_callback = interface.InterruptCallback;
    m_callbackContext = interface.CallbackContext;

    // The interface lasts as long as the child's device, so its references are not counted.
    interface.Header = {.Size = sizeof(interface),
                        .Version = kOruBusResourceInterfaceVersion,
                        .Context = this,
                        .InterfaceReference = [](void*) {},
                        .InterfaceDereference = [](void*) {}};
    interface.RegisterBase = m_window.Base();
    interface.RequestResource = [](void* context, void* record, uint32_t bytes, OruResourceOperation operation) {
        return Self(context).RequestResource(record, bytes, operation);
    };
    return STATUS_SUCCESS;
}

void ParentBus::ControllerRemoved()
{
    // From here Deliver drops statuses without counting them, until another resource query
    // supplies a callback.
    m_callback = nullptr;
    m_callbackContext = nullptr;
}

void ParentBus::VerifyNothingLeft() const
{
    if (m_pciReferences != 0) {
        host::Fail(host::Format("%u references to the PCI bus interface are left", m_pciReferences));
    }
    if (!m_loans.empty()) {
        host::Fail(host::Format("%zu blocks are still on loan, the first of %zu bytes", m_loans.size(),
                                m_loans.begin()->second.memory.size()));
    }
}

// Loans

NTSTATUS ParentBus::RequestResource(void* record, uint32_t bytes, OruResourceOperation operation)
{
    switch (operation) {
    case OruResource_GetSharedMemory:
        return Lend(RecordOf<OruSystemAddress>(record, bytes));
    case OruResource_ReleaseSharedMemory:
        TakeBack(RecordOf<OruSystemAddress>(record, bytes));
        return STATUS_SUCCESS;
    case OruResource_ClockNotice: {
        const auto& notice = RecordOf<KELT_ORU_CLOCK_REQUEST>(record, bytes);
        m_clockNotices.push_back({notice.ClockFrequency, notice.ControllerActive != 0});
        return STATUS_SUCCESS;
    }
    }
    host::Fail(host::Format("the parent has no resource operation %u", static_cast<unsigned>(operation)));
}

NTSTATUS ParentBus::Lend(OruSystemAddress& record)
{
    ++m_loansRequested;
    // Strikes is asked once per request and its answer kept, so that the checks below agree on one
    // fault.
    const bool struck = m_loanFaults.Strikes();
    const auto suffers = [&](LoanFault fault) { return struck && m_loanFault == fault; };
    m_loansStruck += struck ? 1 : 0;

    // A short loan of 4096 bytes grants 2048 and still succeeds, so only GrantedSize tells; a
    // request for 1 byte halves to 0 and is refused.
    const uint32_t bytes = suffers(LoanFault::Short) ? record.RequestedSize / 2 : record.RequestedSize;
    // Clearing the rest keeps a refused request from showing addresses of an earlier loan.
    record = {.RequestedSize = record.RequestedSize};
    if (suffers(LoanFault::Refuse) || bytes == 0 || bytes > kLargestLoan || m_loans.size() == kMostLoans) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // FreeAddress returns multiples of 8, so the added 4 breaks the alignment while staying within
    // the gap kept after the block.
    record.BaseAddress = FreeAddress(bytes) + (suffers(LoanFault::Misalign) ? kLoanAlignment / 2 : 0);
    record.PhysicalAddress = kPhysicalBase + record.BaseAddress;
    record.GrantedSize = bytes;
    // The record keeps its bus addresses and granted size here, but no loan is entered, so there
    // is nothing to give back.
    if (suffers(LoanFault::NoVirtualAddress)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    Loan& loan = m_loans[record.BaseAddress];
    // The vector is not resized after this, so the pointers in the record and the MDL hold until
    // TakeBack erases the loan.
    loan.memory.assign(bytes, suffers(LoanFault::Stale) ? kStaleByte : 0);
    if (!suffers(LoanFault::NoMdl)) {
        // The offset follows the lent address, not the host pointer: a block at 0x04002008 has
        // offset 8.
        loan.mdl = std::make_unique<MDL>(MDL{loan.memory.data(), bytes, record.BaseAddress % kPageBytes});
    }
    record.VirtualAddress = loan.memory.data();
    record.pMdl = loan.mdl.get();
    return STATUS_SUCCESS;
}

// Addresses are used again as late as can be, so that a stale one finds no block.
uint32_t ParentBus::FreeAddress(uint32_t bytes)
{
    const auto endOf = [](uint32_t address, size_t size) {
        // Rounding down loses at most 7 bytes, which the extra 8 in the gap makes up for. 5 bytes
        // at 0x04000000 lead to 0x04001008, still over a page past their end.
        return static_cast<uint32_t>((address + size + kGapBetweenLoans) / kLoanAlignment * kLoanAlignment);
    };
    for (;;) {
        const uint32_t address = m_nextAddress < kLoanAddressLimit ? m_nextAddress : kFirstLoanAddress;
        m_nextAddress = endOf(address, bytes);

        // Looking forward is enough, because the cursor has already passed the block before it, or
        // has wrapped to the lowest address.
        const auto inTheWay = m_loans.lower_bound(address);
        if (inTheWay == m_loans.end() || inTheWay->first >= m_nextAddress) {
            return address;
        }
        // The search resumes beyond the block in the way, and may wrap on the next pass.
        m_nextAddress = endOf(inTheWay->first, inTheWay->second.memory.size());
    }
}

void ParentBus::TakeBack(const OruSystemAddress& record)
{
    const auto loan = m_loans.find(record.BaseAddress);
    // Both addresses must match the loan, so a record with the right base but another pointer is
    // refused.
    if (loan == m_loans.end() || loan->second.memory.data() != record.VirtualAddress) {
        host::Fail(host::Format("the block at 0x%X was given back, but is not on loan", record.BaseAddress));
    }
    const auto bytes = static_cast<uint32_t>(loan->second.memory.size());
    // The co-processor is asked while the block still exists, since erasing it frees the memory
    // and its MDL.
    if (const std::optional<std::string> user = m_coprocessor.UserOf(record.BaseAddress, bytes)) {
        host::Fail(
            host::Format("the block at 0x%X was given back while %s still uses it", record.BaseAddress, user->c_str()));
    }
    m_loans.erase(loan);
}

std::span<uint8_t> ParentBus::Dma(uint32_t address, uint32_t bytes, const char* user)
{
    // Stepping back from upper_bound gives the last loan that starts at or before the address. In
    // a loan of 0x100 bytes, 16 bytes at offset 0xF0 fit and 17 do not; a length of zero fails
    // too.
    if (auto loan = m_loans.upper_bound(address); bytes != 0 && loan != m_loans.begin()) {
        --loan;
        const size_t offset = address - loan->first;
        if (offset + bytes <= loan->second.memory.size()) {
            return std::span(loan->second.memory).subspan(offset, bytes);
        }
    }
    host::Fail(host::Format("DMA outside a block on loan: %s has %u bytes at 0x%X", user, bytes, address));
}

// The interrupt

void ParentBus::InjectInterrupt(const ORU_INTERRUPT_STATUS& status)
{
    m_injected.push_back(status);
    RaiseInterrupt();
}

void ParentBus::ServeInterrupt()
{
    if (const std::optional<ORU_INTERRUPT_STATUS> status = m_coprocessor.TakeInterrupt()) {
        Deliver(*status);
    }
    // The list is emptied before delivery, so a callback that injects another status adds to a
    // fresh list, not the one being walked.
    for (const ORU_INTERRUPT_STATUS& status : std::exchange(m_injected, {})) {
        Deliver(status);
    }
    // This comes after the deliveries, and also when there was nothing to deliver.
    m_coprocessor.InterruptServed();
}

void ParentBus::Deliver(const ORU_INTERRUPT_STATUS& status)
{
    // Checked for each status, since a callback may lead to ControllerRemoved while others are
    // still waiting.
    if (m_callback != nullptr) {
        ++m_interruptsDelivered;
        m_callback(m_callbackContext, &status);
    }
}

} // namespace board
