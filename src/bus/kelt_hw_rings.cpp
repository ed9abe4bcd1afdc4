// Batches of commands through the rings. The caller's thread writes the command ring while the
// response work item consumes the response ring; responses are matched to commands by their order.
#include <algorithm>

#include "kelt_hw.h"

namespace {

constexpr uint32_t kPagedCommands = 3; // two page writes and the access

// The writer leaves this many entries of the command ring free. The smallest ring that takes a paged
// access beside them is the one for three commands.
constexpr uint32_t kSpareCorbEntries = 10;
constexpr uint32_t kMinRingCommands = 3;

constexpr uint32_t kRingPollUs = 10;
constexpr PollTries kWriterRetries{.Tries = 40000, .DelayUs = kRingPollUs};

constexpr uint32_t kCallerMsPerCommand = 20;
constexpr uint32_t kConsumerMsPerCommand = 25;
constexpr uint64_t kMaxBatchWaitMs = 10000;
constexpr uint64_t kMillisecondsPerSecond = 1000;

uint32_t TimeLimitMs(const KELT_CORB_RIRB_REQUEST& batch, uint32_t msPerCommand)
{
    return static_cast<uint32_t>(std::min(uint64_t{msPerCommand} * batch.CommandCount, kMaxBatchWaitMs));
}

uint32_t AddressOf(const KELT_CORB_RIRB_REQUEST& batch, uint32_t index)
{
    return batch.IsMemory() ? batch.StartAddress + index : batch.Entries[index].Address;
}

uint8_t DataOf(const KELT_CORB_RIRB_REQUEST& batch, uint32_t index)
{
    return batch.IsMemory() ? batch.Data[index] : batch.Entries[index].Value;
}

// How far a ring's pointer is ahead of the one that follows it.
constexpr uint32_t Lead(uint32_t leader, uint32_t follower, uint32_t entries)
{
    return (leader + entries - follower) % entries;
}

struct CommandResult {
    uint32_t Index;
    uint32_t Address;
    uint8_t Data;
    bool Succeeded;
};

void StoreMemoryByte(uint32_t link, KELT_CORB_RIRB_REQUEST& batch, const CommandResult& result)
{
    if (batch.Data == nullptr) {
        KELT_ERROR("[SW%d][RIRB]Memory read: Original buffer pointer is null", link);
        batch.Status |= STATUS_INVALID_PARAMETER;
    } else if (result.Index >= batch.Size) {
        KELT_ERROR("[SW%d][RIRB]Memory read: Buffer overflow prevented (index %d >= size %d)", link, result.Index,
                   batch.Size);
        batch.Status |= STATUS_BUFFER_OVERFLOW;
    } else {
        batch.Data[result.Index] = result.Data;
        KELT_INFO("[SW%d][RIRB]Read Memory buffer[%d] = 0x%02X", link, result.Index, result.Data);
    }
}

void RecordMemoryResult(uint32_t link, KELT_CORB_RIRB_REQUEST& batch, const CommandResult& result)
{
    const bool isWrite = batch.Type == BatchType_MemoryWrite;
    if (!result.Succeeded) {
        batch.Status |= STATUS_UNSUCCESSFUL;
        if (isWrite) {
            KELT_INFO("[SW%d][RIRB]Memory Write 0x%X to Address 0x%08X is failed", link, result.Data, result.Address);
        } else {
            KELT_INFO("[SW%d][RIRB]Memory Read 0x%X from Address 0x%08X is failed", link, result.Data, result.Address);
        }
    } else if (isWrite) {
        KELT_INFO("[SW%d][RIRB]Memory Write 0x%X to Address 0x%08X is success", link, result.Data, result.Address);
    } else {
        KELT_INFO("[SW%d][RIRB]Memory Read 0x%X from Address 0x%08X is success", link, result.Data, result.Address);
        StoreMemoryByte(link, batch, result);
    }
}

void RecordRegisterResult(uint32_t link, KELT_CORB_RIRB_REQUEST& batch, const CommandResult& result)
{
    const bool isWrite = batch.Type == BatchType_RegisterWrite;
    KELT_REGISTER_ENTRY& entry = batch.Entries[result.Index];
    entry.Status = result.Succeeded ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (!result.Succeeded) {
        if (isWrite) {
            KELT_INFO("[SW%d][RIRB]Write 0x%X to Address 0x%08X is failed", link, result.Data, result.Address);
        } else {
            KELT_INFO("[SW%d][RIRB]Read 0x%X from Address 0x%08X is failed", link, result.Data, result.Address);
        }
    } else if (isWrite) {
        KELT_INFO("[SW%d][RIRB]Write 0x%X to Address 0x%08X is success", link, result.Data, result.Address);
    } else {
        entry.Value = result.Data;
        KELT_INFO("[SW%d][RIRB]Read 0x%X from Address 0x%08X is success", link, result.Data, result.Address);
    }
}

// The time that the consumer has spent on a batch, with a warning at each whole second of it.
class CProcessingTime {
public:
    explicit CProcessingTime(uint32_t link) : m_Link(link) {}

    uint64_t ElapsedMs() const { return m_Stopwatch.ElapsedMicroseconds() / kMicrosecondsPerMillisecond; }

    void WarnAtWholeSecond()
    {
        const uint64_t elapsedMs = ElapsedMs();
        if (elapsedMs % kMillisecondsPerSecond == 0 && elapsedMs != m_WarnedAtMs) {
            m_WarnedAtMs = elapsedMs;
            KELT_WARN("[SW%d] RIRB processing time %llums", m_Link, elapsedMs);
        }
    }

private:
    const CStopwatch m_Stopwatch;
    const uint32_t m_Link;
    uint64_t m_WarnedAtMs = 0;
};

} // namespace

NTSTATUS CKeltHw::Kelt_PeripheralReadRegisters(uint8_t device, KELT_CORB_RIRB_REQUEST* batch)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = RunBatch(device, *batch, /*isWrite=*/false);
}

NTSTATUS CKeltHw::Kelt_PeripheralWriteRegisters(uint8_t device, KELT_CORB_RIRB_REQUEST* batch, uint32_t commitId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (commitId == kCommitNow) {
        return status = RunBatch(device, *batch, /*isWrite=*/true);
    }
    for (uint32_t index = 0; index < batch->CommandCount; ++index) {
        KELT_CHECK(status, Kelt_PeripheralWriteRegister(device, AddressOf(*batch, index), DataOf(*batch, index),
                                                        /*ssp=*/false, commitId));
    }
    return status;
}

NTSTATUS CKeltHw::RunBatch(uint8_t device, KELT_CORB_RIRB_REQUEST& batch, bool isWrite)
{
    NTSTATUS status = STATUS_SUCCESS;

    Kelt_ResetCorbRirbCache();

    // The rings' memory goes back to the parent once the batch returns.
    const ScopeExit stopRings([this] { Kelt_ResetCorbRirbCache(); });

    KELT_TRY(status, "Kelt_ConfigureCorbAndRirb", Kelt_ConfigureCorbAndRirb(&batch));
    Kelt_EnableCorbAndRirbDma(0);

    KELT_RIRB_WORKER_ITEM_CONTEXT* const context = Kelt_GetRirbWorkItemContext(Kelt_GetRirbWorkItem());
    KELT_REQUIRE(status, context, "pRirbWorkItemContext", STATUS_UNSUCCESSFUL);
    m_BatchMayPage = !IsPagingDenied(device);
    context->pCorbRirbRequest = &batch;
    WdfWorkItemEnqueue(Kelt_GetRirbWorkItem());

    // Commands that could not be written show as missing responses.
    Kelt_WriteCorbCommands(device, &batch, isWrite);
    AwaitResponses(*context, batch);

    const uint32_t answered = batch.ResponsesProcessed;
    if (!batch.IsMemory()) {
        for (uint32_t index = answered; index < batch.CommandCount; ++index) {
            batch.Entries[index].Status = STATUS_IO_TIMEOUT;
        }
    }
    return answered == batch.CommandCount ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// On return the work item has let go of the batch, or will never see it.
void CKeltHw::AwaitResponses(KELT_RIRB_WORKER_ITEM_CONTEXT& context, KELT_CORB_RIRB_REQUEST& batch)
{
    if (Kelt_WaitForEvent(batch.Done, TimeLimitMs(batch, kCallerMsPerCommand)) == STATUS_SUCCESS) {
        KELT_INFO("RIRB processing is completed succesfully");
        return;
    }
    KELT_ERROR("Failed to received RIRB response within the expected time. Rejecting the req");

    // The work item raises its flag before it takes the batch. Its own time limit bounds this wait,
    // which may not end any sooner, since the caller frees the batch.
    context.pCorbRirbRequest = nullptr;
    while (m_RirbWorkItemRunning) {
        Kelt_DelayMicroseconds(kRingPollUs);
    }
}

NTSTATUS CKeltHw::Kelt_ConfigureCorbAndRirb(KELT_CORB_RIRB_REQUEST* batch)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint32_t count = std::max(batch->CommandCount, kMinRingCommands);
    KELT_TRY(status, "Kelt_ConfigureCorb", Kelt_HwConfigureCorb(count, &batch->Corb));
    KELT_TRY(status, "Kelt_ConfigureRirb", Kelt_HwConfigureRirb(count, &batch->Rirb));
    return status;
}

void CKeltHw::Kelt_EnableCorbAndRirbDma(uint8_t responsesPerInterrupt)
{
    KELT_TRACE_FUNCTION();

    Kelt_HwEnableCorbDma();
    Kelt_HwEnableRirbDma(responsesPerInterrupt);
}

void CKeltHw::Kelt_DisableCorbAndRirbDma()
{
    KELT_TRACE_FUNCTION();

    Kelt_HwDisableCorbDma();
    Kelt_HwDisableRirbDma();
}

void CKeltHw::Kelt_ClearCorbRing()
{
    KELT_TRACE_FUNCTION();

    m_CorbRing = nullptr;
    m_CorbEntries = 0;
}

void CKeltHw::Kelt_ResetCorbRirbCache()
{
    KELT_TRACE_FUNCTION();

    Kelt_DisableCorbAndRirbDma();
    Kelt_ClearCorbRing();
    m_RirbRing = nullptr;
    m_RirbEntries = 0;
    m_RirbReadPointer = 0;
    m_PageCache = {};
    m_CommandsOutstanding = 0;
    m_RirbNearlyFull = false;
}

// The writer and the consumer both go by this, since a list may name the page registers itself.
bool CKeltHw::BatchWritesPageFor(uint32_t address) const
{
    return m_BatchMayPage && IsPagedAddress(address);
}

NTSTATUS CKeltHw::Kelt_WriteCorbCommands(uint8_t device, KELT_CORB_RIRB_REQUEST* batch, bool isWrite)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    const CPerformanceTimer timer(__func__, kLogDebug);

    KELT_DEBUG("[SW%d]Kelt_WriteCorbCommands:Device:%02X Register:%s Count:%d", m_LinkId, device,
               isWrite ? "Write" : "Read", batch->CommandCount);
    for (uint32_t index = 0; index < batch->CommandCount; ++index) {
        const uint32_t address = AddressOf(*batch, index);
        const uint8_t data = isWrite ? DataOf(*batch, index) : 0;
        if (batch->IsMemory()) {
            KELT_DEBUG("[SW%d]Kelt_WriteCorbCommands:Memory CmdIdx:%d Address:%04X Value:%02X", m_LinkId, index,
                       address, data);
        } else {
            KELT_DEBUG("[SW%d]Kelt_WriteCorbCommands:Register CmdIdx:%d Address:%04X Value:%02X", m_LinkId, index,
                       address, data);
        }

        KELT_CHECK(status, WaitForRingRoom(address));
        if (BatchWritesPageFor(address)) {
            for (const KELT_BUS_WORD pageWrite : PageWritesFor(device, address)) {
                PostCommand(pageWrite);
            }
        }
        PostCommand(Kelt_ConstructCommand(isWrite ? Opcode_Write : Opcode_Read, device, AddressOnBus(address), data));
    }
    return status;
}

// The response ring has no back-pressure: the hardware would lap a consumer that is late.
bool CKeltHw::WaitForResponseRoom(uint32_t commands)
{
    uint32_t retry = 0;
    return PollUntil(kWriterRetries, [&] {
        if (!m_RirbNearlyFull && m_CommandsOutstanding + commands < Kelt_GetRirbSize()) {
            return true;
        }
        KELT_WARN("[SW%d] RIRB buffer nearly full - pausing CORB writes (retry %d/%d)", m_LinkId, ++retry,
                  kWriterRetries.Tries);
        return false;
    });
}

NTSTATUS CKeltHw::WaitForRingRoom(uint32_t address)
{
    const uint32_t commands = IsPagedAddress(address) ? kPagedCommands : 1;
    const uint32_t entries = Kelt_GetCorbSize();

    NTSTATUS status = STATUS_SUCCESS;
    uint32_t retry = 0;
    const bool settled = PollUntil(kWriterRetries, [&] {
        if (!WaitForResponseRoom(commands)) {
            KELT_ERROR("[SW%d] RIRB buffer remains full after %d retries - aborting CORB writes", m_LinkId,
                       kWriterRetries.Tries);
            status = STATUS_INSUFFICIENT_RESOURCES;
            return true;
        }
        const uint32_t readIndex = Kelt_HwGetCorbRP();
        if (entries - Lead(Kelt_HwGetCorbWP(), readIndex, entries) >= commands + kSpareCorbEntries) {
            return true;
        }
        KELT_WARN("[SW%d] CORB Buffer is full!!(retry %d/%d)", m_LinkId, ++retry, kWriterRetries.Tries);
        return false;
    });
    if (!settled) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "CORB Buffer is full");
    }
    return status;
}

void CKeltHw::PostCommand(KELT_BUS_WORD command)
{
    const uint32_t index = (Kelt_HwGetCorbWP() + 1U) % Kelt_GetCorbSize();
    m_CorbRing[index].Low = command.Low;
    m_CorbRing[index].High = command.High;
    KELT_INFO("[SW%d]CORB[%02X]:Command: %012I64X [Dev:%02X Reg:%04X Data:%02X] %s", m_LinkId, index, command.Value(),
              command.Device(), command.Address(), command.Data(), OpcodeName(command.Opcode()));

    // The entry must be in memory, and counted, before the hardware hears of it.
    ++m_CommandsOutstanding;
    KeMemoryBarrier();
    Kelt_HwSetCorbWP(static_cast<uint8_t>(index));
}

void CKeltHw::Kelt_EvtRirbResponseWorkItem(WDFWORKITEM workItem)
{
    KELT_TRACE_FUNCTION();

    KELT_RIRB_WORKER_ITEM_CONTEXT* const context = Kelt_GetRirbWorkItemContext(workItem);
    if (context == nullptr) {
        KELT_ERROR("[SW]Rirb WorkItem Context is NOT available");
        return;
    }
    CKeltHw* const link = context->Link();
    if (link == nullptr) {
        return;
    }

    // A run left over from a batch that timed out can meet the next batch ahead of that one's own
    // run, so the batch is taken, not just looked at.
    link->m_RirbWorkItemRunning = true;
    if (KELT_CORB_RIRB_REQUEST* const batch = context->pCorbRirbRequest.exchange(nullptr)) {
        link->Kelt_ProcessRirbResponses(batch);
    }
    link->m_RirbWorkItemRunning = false;
}

NTSTATUS CKeltHw::Kelt_ProcessRirbResponses(KELT_CORB_RIRB_REQUEST* batch)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    const CPerformanceTimer timer(__func__, kLogDebug);

    const uint32_t count = batch->CommandCount;
    const uint32_t limitMs = TimeLimitMs(*batch, kConsumerMsPerCommand);
    KELT_DEBUG("[SW%d]RIRB processing:%d requests,timeout=%dms", m_LinkId, count, limitMs);

    CProcessingTime time(m_LinkId);
    uint32_t writeIndex = 0;
    const auto hasResponse = [&] {
        time.WarnAtWholeSecond();
        writeIndex = Kelt_HwGetRirbWP();
        return writeIndex != m_RirbReadPointer;
    };

    // The limit counts from the last response, so a batch that is still being answered is not cut off.
    const PollTime limit{.LimitUs = limitMs * kMicrosecondsPerMillisecond, .DelayUs = kRingPollUs};
    while (batch->ResponsesProcessed != count && PollUntil(limit, hasResponse)) {
        SignalRirbLevel(writeIndex);
        const KELT_BUS_WORD response = TakeResponse();
        if (!ConsumePageResponse(*batch, response)) {
            ConsumeCommandResponse(*batch, response);
        }
    }

    if (batch->ResponsesProcessed != count) {
        const uint64_t elapsedMs = time.ElapsedMs();
        KELT_WARN("[SW%d] RIRB definite timeout after %llums (processed %d/%d responses)", m_LinkId, elapsedMs,
                  batch->ResponsesProcessed, count);
        KELT_ERROR("[SW%d][RIRB]Failed to receive all RIRB responses within %dms timeout (actual: %llums)", m_LinkId,
                   limitMs, elapsedMs);
        status = STATUS_TIMEOUT;
    } else if (batch->IsMemory()) {
        KELT_INFO("[SW%d][RIRB]Received responses for all the %d memory operations", m_LinkId, count);
    } else {
        KELT_INFO("[SW%d][RIRB]Received responses for all the %d commands", m_LinkId, count);
    }

    // From here on the batch may be gone.
    KeSetEvent(&batch->Done, IO_NO_INCREMENT, false);
    return status;
}

// The writer pauses when 95% of the response ring is unread, and goes on at 90%.
void CKeltHw::SignalRirbLevel(uint32_t writeIndex)
{
    const uint32_t entries = Kelt_GetRirbSize();
    const uint32_t pauseAt = entries - entries / 20;
    const uint32_t resumeAt = entries - entries / 10;

    const uint32_t unread = Lead(writeIndex, m_RirbReadPointer, entries);
    if (unread >= pauseAt && !m_RirbNearlyFull) {
        m_RirbNearlyFull = true;
        KELT_WARN("[SW%d] RIRB buffer nearly full: %d/%d - signaling corb writer to pause", m_LinkId, unread, entries);
    } else if (unread <= resumeAt && m_RirbNearlyFull) {
        m_RirbNearlyFull = false;
        KELT_INFO("[SW%d] RIRB buffer usage normal: %d/%d - corb signaling writer to resume", m_LinkId, unread,
                  entries);
    }
    KELT_DEBUG("[SW%d] RIRB batch: RP=%d WP=%d Unread=%d BufferFull=%s", m_LinkId, m_RirbReadPointer, writeIndex,
               unread, m_RirbNearlyFull ? "TRUE" : "FALSE");
}

KELT_BUS_WORD CKeltHw::TakeResponse()
{
    m_RirbReadPointer = (m_RirbReadPointer + 1) % Kelt_GetRirbSize();
    const KELT_BUS_WORD response{m_RirbRing[m_RirbReadPointer].Low, m_RirbRing[m_RirbReadPointer].High};
    --m_CommandsOutstanding;

    KELT_INFO("[SW%d]RIRB[%02X]:Response: %012I64X [%s] [Dev:%02X Reg:%04X Data:%02X] %s", m_LinkId, m_RirbReadPointer,
              response.Value(), AcknowledgeName(response.Acknowledge()), response.Device(), response.Address(),
              response.Data(), OpcodeName(response.Opcode()));
    return response;
}

// False when the response is not that of a page write which the writer added.
bool CKeltHw::ConsumePageResponse(const KELT_CORB_RIRB_REQUEST& batch, KELT_BUS_WORD response)
{
    if (m_PageCache.Page2 || !BatchWritesPageFor(AddressOf(batch, batch.ResponsesProcessed))) {
        return false;
    }

    if (!m_PageCache.Page1) {
        m_PageCache.Page1 = response.Data();
        if (response.Address() != SCP_AddrPage1) {
            KELT_WARN("This is NOT expected for Page1");
        }
    } else {
        m_PageCache.Page2 = response.Data();
        if (response.Address() != SCP_AddrPage2) {
            KELT_WARN("This is NOT expected for Page2");
        }
    }

    // The access is in the ring already, and will reach the wrong page.
    if (response.Acknowledge() == Acknowledge_Fail || response.Acknowledge() == Acknowledge_Aborted) {
        m_PageCache.Failed = true;
    }
    return true;
}

void CKeltHw::ConsumeCommandResponse(KELT_CORB_RIRB_REQUEST& batch, KELT_BUS_WORD response)
{
    const PageCache pages = std::exchange(m_PageCache, {});
    const uint32_t page = kAddressPage2.Put(pages.Page2.value_or(0)) | kAddressPage1.Put(pages.Page1.value_or(0));
    const CommandResult result{
        .Index = batch.ResponsesProcessed,
        .Address = page != 0 ? page | kAddressOffset.Get(response.Address()) : response.Address(),
        .Data = response.Data(),
        .Succeeded = response.Acknowledge() == Acknowledge_Success && !pages.Failed,
    };
    if (batch.IsMemory()) {
        RecordMemoryResult(m_LinkId, batch, result);
    } else {
        RecordRegisterResult(m_LinkId, batch, result);
    }

    ++batch.ResponsesProcessed;
    KELT_DEBUG("[SW%d][RIRB]RespCount:%d ReqCount:%d", m_LinkId, batch.ResponsesProcessed, batch.CommandCount);
}
