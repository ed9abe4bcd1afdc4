// Oak: the interrupt service, its masks, and wake.
#include "oak/kelt_hwoak.h"
#include "oak/kelt_oakregisters.h"

using namespace oak;

namespace {

struct GSyncEvent {
    uint32_t Event;
    const char* Completed;
    const char* Masked;
};

constexpr GSyncEvent kGSyncEventMessages[] = {
    {kEventGSyncBusReset, "[SW%d]SoundWire GSyncSwBusReset is completed",
     "[SW%d]SoundWire GSyncSwBusReset is cleared w/o processing"},
    {kEventGSyncBankSwitch, "[SW%d]SoundWire GSyncSwBankSwitch is completed",
     "[SW%d]SoundWire GSyncSwBankSwitch is cleared w/o processing"},
    {kEventGSyncDisable, "[SW%d]SoundWire GSyncSwDisable is completed",
     "[SW%d]SoundWire GSyncSwDisable is cleared w/o processing"},
    {kEventGSyncEnable, "[SW%d]SoundWire GSyncSwEn is completed",
     "[SW%d]SoundWire GSyncSwEn is cleared w/o processing"},
};

constexpr uint32_t kPeripheralSources8To11 = kEventPeripheralRequest | kDeviceChanges8To11;

// The services of the link's own word that one interrupt makes, the first included.
constexpr uint32_t kLinkWordRoundsMax = 4;

} // namespace

NTSTATUS CKeltHwOak::Kelt_HwEnableInterrupts(bool withPeripheralStatus)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_UNSUCCESSFUL);

    // The wake leaves its event unmasked while the interrupts are off: one that latched meanwhile would
    // hold the line up, and by edge the masks written last would raise nothing. So they start from none.
    RegWriteSdw(kStateChange.Mask8To11, 0);
    uint32_t mask8To11 = kEventBulkDone | kEventWake;
    if (withPeripheralStatus) {
        AcknowledgeStateChanges();
        mask8To11 |= kPeripheralSources8To11;
    }
    if (m_GSyncRole == GSyncRole_Master || (m_GSyncRole == GSyncRole_Slave && !m_pKeltDevCtx->GSyncMasterIntrEnable)) {
        DiscardGSyncEvents();
        mask8To11 |= kGSyncEvents;
    }
    if (const uint32_t pending = RegRead(kLinkInterruptStatus[m_LinkId]); pending != 0) {
        RegWrite(kLinkInterruptStatus[m_LinkId], pending);
    }
    RegWrite(kLinkInterruptControl[m_LinkId], kSoundWireInterrupt | m_DmaInterruptEnables);

    ArmErrorInterrupts(mmORU_SW0_ERROR_REASON2, mmORU_SW0_ERROR_INTR_MASK2, 0);
    ArmErrorInterrupts(mmORU_SW0_ERROR_REASON1, mmORU_SW0_ERROR_INTR_MASK1, kAllErrors1);
    ArmErrorInterrupts(mmORU_SW0_FIFO_ERROR_REASON, mmORU_SW0_FIFO_ERROR_INTR_MASK, kAllFifoErrors);

    const uint32_t link = LinkInterruptBit(m_LinkId);
    if ((RegRead(mmORU_EXTERNAL_INTR_STAT) & link) != 0) {
        RegWrite(mmORU_EXTERNAL_INTR_STAT, link);
    }
    SetBits(mmORU_EXTERNAL_INTR_CNTL, link);

    // The masks come last: what they expose, such as the wake that brought the link back, then raises
    // the interrupt, which an edge would not do again while it stays pending.
    RegWriteSdw(kStateChange.Mask0To7, withPeripheralStatus ? kDeviceChanges0To7 : 0);
    RegWriteSdw(kStateChange.Mask8To11, mask8To11);
    m_InterruptsEnabled = true;
    return status;
}

void CKeltHwOak::ArmErrorInterrupts(const LinkRegister& reason, const LinkRegister& mask, uint32_t errors)
{
    if (const uint32_t stale = RegReadSdw(reason); stale != 0) {
        ClearReason(reason, stale);
    }
    RegWriteSdw(mask, errors);
}

NTSTATUS CKeltHwOak::Kelt_HwDisableInterrupts()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_UNSUCCESSFUL);

    ClearBits(mmORU_EXTERNAL_INTR_CNTL, LinkInterruptBit(m_LinkId));
    RegWriteSdw(mmORU_SW0_FIFO_ERROR_INTR_MASK, 0);
    RegWriteSdw(mmORU_SW0_ERROR_INTR_MASK1, 0);
    RegWriteSdw(mmORU_SW0_ERROR_INTR_MASK2, 0);
    RegWrite(kLinkInterruptControl[m_LinkId], 0);
    RegWriteSdw(kStateChange.Mask0To7, 0);
    RegWriteSdw(kStateChange.Mask8To11, 0);
    m_InterruptsEnabled = false;
    return status;
}

NTSTATUS CKeltHwOak::Kelt_HwEnablePeripheralChangeStatusMask()
{
    KELT_TRACE_FUNCTION();
    AcknowledgeStateChanges();
    const uint32_t mask8To11 = RegReadSdw(kStateChange.Mask8To11);
    RegWriteSdw(kStateChange.Mask0To7, kDeviceChanges0To7);
    RegWriteSdw(kStateChange.Mask8To11, mask8To11 | kPeripheralSources8To11);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwDisablePeripheralChangeStatusMask()
{
    KELT_TRACE_FUNCTION();
    const uint32_t mask8To11 = RegReadSdw(kStateChange.Mask8To11);
    RegWriteSdw(kStateChange.Mask0To7, 0);
    RegWriteSdw(kStateChange.Mask8To11, mask8To11 & ~(kEventPeripheralRequest | kDeviceNibbles8To11));
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwDpcInterruptCallback(uint32_t intStat, uint32_t, uint32_t, uint32_t)
{
    KELT_TRACE_FUNCTION();

    if ((intStat & LinkInterruptBit(m_LinkId)) != 0) {
        ServeLinkWord(0);
    }
    return STATUS_SUCCESS;
}

// A state change that a service left pending may have set no bit in the link's word.
void CKeltHwOak::ServeLeftInterrupts()
{
    ServeLinkWord(kSoundWireInterrupt);
}

// A bit that comes to the link's word while it still holds one tells the parent nothing, where the
// parent's interrupt is an edge. So the word is read again after each service, until it is empty; past
// the last round the rest is left to the work item.
void CKeltHwOak::ServeLinkWord(uint32_t alsoPending)
{
    uint32_t pending = RegRead(kLinkInterruptStatus[m_LinkId]);
    for (uint32_t rounds = 1;; ++rounds) {
        RegWrite(kLinkInterruptStatus[m_LinkId], pending);
        ServeLinkInterrupts(pending | std::exchange(alsoPending, 0));
        pending = RegRead(kLinkInterruptStatus[m_LinkId]);
        if (pending == 0) {
            break;
        }
        if (rounds == kLinkWordRoundsMax) {
            KELT_WARN("[SW%d]Link interrupts keep coming.Serving the rest later", m_LinkId);
            const StatusLook look(*this);
            ServeInterruptsLater();
            break;
        }
    }
}

void CKeltHwOak::ServeLinkInterrupts(uint32_t pending)
{
    // The status words and the PING status are read and applied under one look, so that a look taken
    // meanwhile at passive level is not overtaken by them.
    const StatusLook look(*this);
    const bool soundWire = (pending & kSoundWireInterrupt) != 0;
    StateChanges changes = soundWire ? TakeStateChanges() : StateChanges{};
    const bool dma = (pending & kDmaInterrupts) != 0;
    if (dma) {
        Kelt_HwProcessDmaInterrupts(pending & ~kSoundWireInterrupt);
    }
    uint32_t reason1 = TakeErrorReason();
    const uint32_t reason2 = TakeReason(mmORU_SW0_ERROR_REASON2);
    const uint32_t fifoReason = TakeReason(mmORU_SW0_FIFO_ERROR_REASON);

    if (changes.Any()) {
        ServiceStateChanges(changes);
    } else if (!dma && (reason1 | reason2 | fifoReason) == 0) {
        KELT_WARN(
            "[SW%d]SoundWireStat is set but no status change events reported.Hence read and check with PING command",
            m_LinkId);
        Kelt_CheckAndProcessPeripheralConnections(ReadKeptPingStatus());
    }

    if ((pending & ~(kSoundWireInterrupt | kDmaInterrupts)) != 0) {
        KELT_INFO("[SW%d]mmORU_EXTERNAL_SW0_INTR_CNTL:%08X", m_LinkId, reason1);
    }
    if (reason2 != 0) {
        KELT_ERROR("[SW%d]mmORU_SW_ERROR_REASON2:%08X", m_LinkId, reason2);
    }
    if (reason1 != 0) {
        KELT_ERROR("[SW%d]mmORU_SW_ERROR_REASON1:%08X", m_LinkId, reason1);
    }
    if (fifoReason != 0) {
        KELT_ERROR("[SW%d]mmORU_SW0_FIFO_ERROR_REASON:%08X", m_LinkId, fifoReason);
    }

    for (uint32_t rounds = 0; soundWire && TakeLaterStateChanges(rounds, changes, reason1);) {
        ServiceStateChanges(changes);
        if (reason1 != 0) {
            KELT_ERROR("[SW%d]mmORU_SW_ERROR_REASON1:%08X", m_LinkId, reason1);
        }
    }
}

NTSTATUS CKeltHwOak::Kelt_HwProcessDmaInterrupts(uint32_t dmaStatus)
{
    KELT_TRACE_FUNCTION();

    for (uint32_t id = 0; id < kDmaChannels; ++id) {
        for (const KELT_DMA_DIRECTION direction : {DmaDirection_Transmit, DmaDirection_Receive}) {
            if ((dmaStatus & DmaInterruptBit(id, direction)) != 0) {
                Kelt_SetBufferNotificationEvent(id, direction);
            }
        }
    }
    return STATUS_SUCCESS;
}

void CKeltHwOak::ServiceStateChanges(StateChanges changes)
{
    for (const GSyncEvent& gsync : kGSyncEventMessages) {
        if (!changes.Take(gsync.Event)) {
            continue;
        }
        const bool unmasked = changes.IsUnmasked(gsync.Event);
        KELT_INFO(unmasked ? gsync.Completed : gsync.Masked, m_LinkId);
        if (unmasked) {
            KeSetEvent(&m_pKeltDevCtx->GSyncOpCompletionEvent[m_LinkId], IO_NO_INCREMENT, false);
        }
    }
    if (changes.Take(kEventPeripheralRequest)) {
        KELT_WARN("[SW%d]PREQ received:SDW_INT:0to7=%08X,8to11=%08X", m_LinkId, changes.Status0To7,
                  changes.Status8To11);
        if (changes.IsUnmasked(kEventPeripheralRequest)) {
            // The request may come before the status that the manager keeps shows who asked.
            KELT_WARN("[SW%d]Checking with PING response", m_LinkId);
            CheckPeripheralsByPing();
            changes.DropDeviceChanges();
        } else {
            KELT_WARN("[SW%d]SoundWire Preq is cleared w/o processing", m_LinkId);
        }
    }
    if (TakeCompletionsAndWake(changes) && changes.IsUnmasked(kEventWake)) {
        m_WakeSeen = true;
    }
    ReportDeviceChanges(changes);
}

uint32_t CKeltHwOak::ReadErrorReason()
{
    return RegReadSdw(mmORU_SW0_ERROR_REASON1);
}

void CKeltHwOak::ClearErrorReason(uint32_t reason)
{
    ClearReason(mmORU_SW0_ERROR_REASON1, reason);
}

uint32_t CKeltHwOak::TakeReason(const LinkRegister& reason)
{
    const uint32_t value = RegReadSdw(reason);
    if (value != 0) {
        ClearReason(reason, value);
    }
    return value;
}

NTSTATUS CKeltHwOak::Kelt_HwSetWakeEnable()
{
    KELT_TRACE_FUNCTION();
    SetBits(kStateChange.Mask8To11, kEventWake);
    SetBits(mmORU_EXTERNAL_INTR_CNTL1, WakeInterruptBit(m_LinkId));
    SetBits(mmORU_SW_WAKE_EN, Bit(m_LinkId));
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwClearWakeEnable()
{
    KELT_TRACE_FUNCTION();
    ClearBits(mmORU_SW_WAKE_EN, Bit(m_LinkId));
    ClearBits(mmORU_EXTERNAL_INTR_CNTL1, WakeInterruptBit(m_LinkId));
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::Kelt_HwCheckWakeInterrupt()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint32_t pme = RegRead(kPmeStatus[m_LinkId]);
    RegWrite(kPmeStatus[m_LinkId], pme);
    if (TakePendingWake() || (pme & kPmeWake) != 0) {
        KELT_INFO("[SW%d]SoundWire Wake Detected", m_LinkId);
        status = STATUS_WAKE_SYSTEM;
    }
    return status;
}
