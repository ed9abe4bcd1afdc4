// Long transfers: a list or a range through the command rings, and a range through the bulk port.
#include "kelt_ioctlhelper.h"

#include "kelt_ioctl.h"

namespace {

constexpr uint32_t kRingAlignment = 8;

// How the loan of each ring is reported.
struct RingMessages {
    const char* Record;
    const char* Refused;
    const char* Granted;
    const char* PhysicalAddress;
    const char* Misaligned;
};

constexpr RingMessages kCorb{
    .Record = "pOruCorbMemReq",
    .Refused = "[SW%d]Failed to get OruSystemAddress for CORB",
    .Granted = "[SW%d]CORB BaseAddress=0x%x,Size=0x%x",
    .PhysicalAddress = "[SW%d]CORB Physical Address=0x%X%08X",
    .Misaligned = "[SW%d]CORB requires 8-Byte Boundary aligned system address",
};

constexpr RingMessages kRirb{
    .Record = "pOruRirbMemReq",
    .Refused = "[SW%d]Failed to get OruSystemAddress for RIRB",
    .Granted = "[SW%d]RIRB BaseAddress=0x%x,Size=0x%x",
    .PhysicalAddress = "[SW%d]RIRB Physical Address=0x%X%08X",
    .Misaligned = "[SW%d]RIRB requires 8-Byte Boundary aligned system address",
};

NTSTATUS Borrow(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t bytes, const char* recordName, const char* refused,
                CSharedMemory& block)
{
    NTSTATUS status = STATUS_SUCCESS;
    const COruBusResourceInterfaceV2* const parent = child.pKeltDevCtx->pKeltOruHwResourceInterface.get();
    KELT_REQUIRE(status, parent, "pOruBusResourceInterface", STATUS_UNSUCCESSFUL);

    switch (block.Borrow(*parent, bytes)) {
    case CSharedMemory::Outcome::Granted:
        break;
    case CSharedMemory::Outcome::NoRecord:
        return Kelt_LogNull(recordName, STATUS_UNSUCCESSFUL);
    case CSharedMemory::Outcome::NoBaseAddress:
        return Kelt_LogNull("pOruSystemAddress", STATUS_UNSUCCESSFUL);
    case CSharedMemory::Outcome::NoVirtualAddress:
    case CSharedMemory::Outcome::ShortGrant:
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, refused, child.LinkId);
    }
    return status;
}

// A batch, and the two rings that it runs in. The manager has let go of all three when a run ends.
class CRingBatch {
public:
    explicit CRingBatch(const KELT_CHILD_DEVICE_CONTEXT& child) : m_Child(child) {}

    NTSTATUS Create(KELT_BATCH_TYPE type, size_t commands)
    {
        NTSTATUS status = STATUS_SUCCESS;
        m_pBatch = MakePool<KELT_CORB_RIRB_REQUEST>();
        KELT_REQUIRE(status, m_pBatch, "pKeltCorbRirbBuffer", STATUS_INSUFFICIENT_RESOURCES);
        KELT_CHECK(status, BorrowRing(kCorb, m_Corb, m_pBatch->Corb));
        KELT_CHECK(status, BorrowRing(kRirb, m_Rirb, m_pBatch->Rirb));

        m_pBatch->Type = type;
        m_pBatch->CommandCount = static_cast<uint32_t>(commands);
        KeInitializeEvent(&m_pBatch->Done, SynchronizationEvent, false);
        return status;
    }

    NTSTATUS Run(bool isWrite) const
    {
        const CKeltHAL& hal = HalOf(m_Child);
        if (isWrite) {
            return Kelt_LogResult(
                "Kelt_HalPeripheralWriteRegisters",
                hal.Kelt_HalPeripheralWriteRegisters(m_Child.DeviceNumber, m_pBatch.get(), m_Child.LinkId, kCommitNow));
        }
        return Kelt_LogResult(
            "Kelt_HalPeripheralReadRegisters",
            hal.Kelt_HalPeripheralReadRegisters(m_Child.DeviceNumber, m_pBatch.get(), m_Child.LinkId));
    }

    KELT_CORB_RIRB_REQUEST& operator*() const { return *m_pBatch; }
    KELT_CORB_RIRB_REQUEST* operator->() const { return m_pBatch.get(); }

private:
    // The manager picks the ring's size later, so the block has room for the largest.
    NTSTATUS BorrowRing(const RingMessages& messages, CSharedMemory& block, KELT_RING_DESCRIPTOR& ring) const
    {
        NTSTATUS status = STATUS_SUCCESS;
        KELT_CHECK(status, Borrow(m_Child, kRingBytes, messages.Record, messages.Refused, block));

        std::memset(block->VirtualAddress, 0, block->GrantedSize);
        KELT_INFO(messages.Granted, m_Child.LinkId, block->BaseAddress, block->GrantedSize);
        KELT_DEBUG(messages.PhysicalAddress, m_Child.LinkId, kPhysicalAddressHigh.Get(block->PhysicalAddress),
                   kPhysicalAddressLow.Get(block->PhysicalAddress));
        if (block->BaseAddress % kRingAlignment != 0) {
            KELT_FAIL(status, STATUS_UNSUCCESSFUL, messages.Misaligned, m_Child.LinkId);
        }
        ring = {block->VirtualAddress, block->BaseAddress};
        return status;
    }

    const KELT_CHILD_DEVICE_CONTEXT& m_Child;
    PoolPtr<KELT_CORB_RIRB_REQUEST> m_pBatch;
    CSharedMemory m_Corb;
    CSharedMemory m_Rirb;
};

struct RangeMessages {
    const char* Doing;
    const char* Operation;
    const char* Failed;
    const char* Incomplete;
};

constexpr RangeMessages kRangeRead{
    .Doing = "Reading",
    .Operation = "read",
    .Failed = "[SW%d][Dev%02d]Memory read operation failed with status 0x%X",
    .Incomplete = "[SW%d][Dev%02d]Memory read incomplete: received %d bytes, expected %d bytes",
};

constexpr RangeMessages kRangeWrite{
    .Doing = "Writing",
    .Operation = "write",
    .Failed = "[SW%d][Dev%02d]Memory write operation failed with status 0x%X",
    .Incomplete = "[SW%d][Dev%02d]Memory write incomplete: acknowledged %d bytes, expected %d bytes",
};

// A range has no entries to report in, so one that was not answered in full is a failure, although
// the STATUS_TIMEOUT with which its batch ended is not.
NTSTATUS JudgeRange(const KELT_CHILD_DEVICE_CONTEXT& child, const KELT_CORB_RIRB_REQUEST& batch, NTSTATUS status,
                    const RangeMessages& messages)
{
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("[SW%d][Dev%02d]Memory %s operation failed with status 0x%X", child.LinkId, child.DeviceNumber,
                   messages.Operation, status);
        return status;
    }
    if (!NT_SUCCESS(batch.Status)) {
        KELT_FAIL(status, batch.Status, messages.Failed, child.LinkId, child.DeviceNumber, batch.Status);
    }
    if (batch.ResponsesProcessed != batch.Size) {
        KELT_FAIL(status, STATUS_DATA_ERROR, messages.Incomplete, child.LinkId, child.DeviceNumber,
                  batch.ResponsesProcessed, batch.Size);
    }
    return status;
}

} // namespace

NTSTATUS Kelt_ConfigureAndEnableCorbRirb(KELT_CHILD_DEVICE_CONTEXT& child, std::span<KELT_REGISTER_ENTRY> entries,
                                         bool isWrite)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CRingBatch batch(child);
    KELT_CHECK(status, batch.Create(isWrite ? BatchType_RegisterWrite : BatchType_RegisterRead, entries.size()));
    batch->Entries = entries.data();
    return status = batch.Run(isWrite);
}

NTSTATUS Kelt_ConfigureAndEnableCorbRirbMemory(KELT_CHILD_DEVICE_CONTEXT& child, const KELT_MEMORY_RANGE& range,
                                               bool isWrite)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    if (range.Data.empty()) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]Invalid memory buffer size (zero)", child.LinkId);
    }

    CRingBatch batch(child);
    KELT_CHECK(status, batch.Create(isWrite ? BatchType_MemoryWrite : BatchType_MemoryRead, range.Data.size()));
    batch->StartAddress = range.Address;
    batch->Size = batch->CommandCount;
    batch->Data = range.Data.data();

    const RangeMessages& messages = isWrite ? kRangeWrite : kRangeRead;
    KELT_DEBUG("[SW%d][Dev%02d]Memory CorbRirb: %s %d bytes at address 0x%X", child.LinkId, child.DeviceNumber,
               messages.Doing, batch->Size, range.Address);
    KELT_CHECK(status, JudgeRange(child, *batch, batch.Run(isWrite), messages));

    if (isWrite) {
        KELT_INFO("[SW%d][Dev%02d]Memory write completed successfully: %d bytes to address 0x%X", child.LinkId,
                  child.DeviceNumber, batch->Size, range.Address);
    } else {
        KELT_INFO("[SW%d][Dev%02d]Memory read completed successfully: %d bytes from address 0x%X (received: %d bytes)",
                  child.LinkId, child.DeviceNumber, batch->Size, range.Address, batch->ResponsesProcessed);
    }
    return status;
}

// A read that fails leaves the caller's bytes as they were.
NTSTATUS Kelt_ConfigureAndEnableBRA(KELT_CHILD_DEVICE_CONTEXT& child, const KELT_MEMORY_RANGE& range, bool isWrite)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const auto bytes = static_cast<uint32_t>(range.Data.size());
    CSharedMemory buffer;
    KELT_CHECK(status, Borrow(child, bytes, "pOruMemReq", "[SW%d]Failed to get OruSystemAddress", buffer));
    KELT_INFO("BRA BaseAddress=0x%x,Size=0x%x", buffer->BaseAddress, buffer->GrantedSize);
    KELT_DEBUG("BRA Physical Address=0x%X%08X", kPhysicalAddressHigh.Get(buffer->PhysicalAddress),
               kPhysicalAddressLow.Get(buffer->PhysicalAddress));

    if (isWrite) {
        KELT_CHECK(status, Kelt_CopyMemory(buffer->VirtualAddress, buffer->GrantedSize, range.Data.data(), bytes));
    }
    KELT_CHECK(status, HalOf(child).Kelt_HalPrepareAndRunBRADescriptor(child.DeviceNumber, buffer->BaseAddress,
                                                                       range.Address, bytes, isWrite, child.LinkId));
    if (!isWrite) {
        KELT_CHECK(status, Kelt_CopyMemory(range.Data.data(), bytes, buffer->VirtualAddress, bytes));
    }
    return status;
}
