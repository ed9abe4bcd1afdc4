// Birch, Cedar and Maple: the interrupt service, its masks, and wake.
#include "twolink/kelt_hwtwolink.h"

using namespace twolink;

NTSTATUS CKeltHwTwoLink::Kelt_HwEnableInterrupts(bool withPeripheralStatus)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_UNSUCCESSFUL);

    RegRead(m_Wiring.InterruptControl); // for the trace
    // The wake leaves its event unmasked while the interrupts are off: one that latched meanwhile would
    // hold the line up, and by edge the masks written last would raise nothing. So they start from none.
    RegWriteSdw(kStateChange.Mask8To11, 0);
    if (withPeripheralStatus) {
        AcknowledgeStateChanges();
    }
    // The masks come last: what they expose, such as the wake that brought the link back, then raises
    // the interrupt, which an edge would not do again while it stays pending.
    SetBits(m_Wiring.InterruptControl, m_Wiring.SoundWireInterrupt);
    // A reason kept while the interrupts were off would hold the line up once unmasked, and by edge
    // nothing that came later would raise it again.
    if (const uint32_t stale = ReadErrorReason(); stale != 0) {
        ClearErrorReason(stale);
    }
    RegWrite(m_Wiring.ErrorMask, kAllErrorInterrupts);
    RegWriteSdw(kStateChange.Mask0To7, withPeripheralStatus ? kDeviceChanges0To7 : 0);
    RegWriteSdw(kStateChange.Mask8To11, kEventBulkDone | kEventWake | (withPeripheralStatus ? kDeviceChanges8To11 : 0));
    m_InterruptsEnabled = true;
    return status;
}

// The DMA interrupts stay as they are.
NTSTATUS CKeltHwTwoLink::Kelt_HwDisableInterrupts()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, m_pKeltDevCtx, "m_pKeltDevCtx", STATUS_UNSUCCESSFUL);

    ClearBits(m_Wiring.InterruptControl, m_Wiring.SoundWireInterrupt);
    RegWriteSdw(kStateChange.Mask8To11, 0);
    RegWriteSdw(kStateChange.Mask0To7, 0);
    RegWriteSdw(mmSW_ERROR_INTR_MASK, 0);
    m_InterruptsEnabled = false;
    return status;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwEnablePeripheralChangeStatusMask()
{
    KELT_TRACE_FUNCTION();
    AcknowledgeStateChanges();
    SetBits(kStateChange.Mask8To11, kEventPeripheralRequest | kDeviceChanges8To11);
    RegWriteSdw(kStateChange.Mask0To7, kDeviceChanges0To7);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwDisablePeripheralChangeStatusMask()
{
    KELT_TRACE_FUNCTION();
    ClearBits(kStateChange.Mask8To11, kEventPeripheralRequest | kDeviceNibbles8To11);
    RegWriteSdw(kStateChange.Mask0To7, 0);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwDpcInterruptCallback(uint32_t intStat, uint32_t intStat1, uint32_t errorReason,
                                                     uint32_t errorReason1)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint32_t pending = m_LinkId == 0 ? intStat : intStat1;
    const uint32_t reportedReason = m_LinkId == 0 ? errorReason : errorReason1;

    if (const uint32_t dmaStatus = m_Wiring.DmaInterrupts.Get(pending); dmaStatus != 0) {
        Kelt_HwProcessDmaInterrupts(dmaStatus);
    }
    if ((pending & m_Wiring.SoundWireInterrupt) != 0) {
        status = ServiceSoundWireInterrupt();
    } else if (reportedReason != 0) {
        KELT_ERROR("[SW%d]ErrStat=%08X", m_LinkId, reportedReason);
        TakeErrorReason();
    }
    return status;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwProcessDmaInterrupts(uint32_t dmaStatus)
{
    KELT_TRACE_FUNCTION();

    for (uint32_t index = 0; index < std::size(kDmaChannels); ++index) {
        for (const DmaChannel& channel : DmaChannels()) {
            if (channel.InterruptIndex == index && HasBit(dmaStatus, index)) {
                Kelt_SetBufferNotificationEvent(channel.Id, channel.Direction);
            }
        }
    }
    return STATUS_SUCCESS;
}

// Gives the status of its last look. The status words and its PINGs are read and applied
// under one look, so that a look taken meanwhile at passive level is not overtaken by them.
NTSTATUS CKeltHwTwoLink::ServiceSoundWireInterrupt()
{
    const StatusLook look(*this);
    StateChanges changes = TakeStateChanges();
    uint32_t reason = TakeErrorReason();
    NTSTATUS status = ServeStateChanges(changes, reason);
    for (uint32_t rounds = 0; TakeLaterStateChanges(rounds, changes, reason);) {
        status = ServeStateChanges(changes, reason);
    }
    return status;
}

void CKeltHwTwoLink::ServeLeftInterrupts()
{
    ServiceSoundWireInterrupt();
}

// Gives the status of the PING that it sent, if it sent one.
NTSTATUS CKeltHwTwoLink::ServeStateChanges(StateChanges changes, uint32_t reason)
{
    const uint32_t errorMask = RegReadSdw(mmSW_ERROR_INTR_MASK);
    NTSTATUS status = STATUS_SUCCESS;
    if (!changes.Any() && reason == 0) {
        KELT_WARN("[SW%d]SoundWireStat is set but no status change events reported.Hence checking with PING command",
                  m_LinkId);
        status = CheckPeripheralsByPing();
    }
    if (changes.Take(kEventPeripheralRequest)) {
        if (changes.IsUnmasked(kEventPeripheralRequest)) {
            KELT_WARN("[SW%d]PREQ received:SDW_INT:0to7=%08X,8to11=%08X", m_LinkId, changes.Status0To7,
                      changes.Status8To11);
            KELT_WARN("[SW%d]Checking with PING command", m_LinkId);
            status = CheckPeripheralsByPing();
            changes.DropDeviceChanges();
        } else {
            KELT_WARN("[SW%d]SoundWire Preq is cleared w/o processing", m_LinkId);
        }
    }
    if (TakeCompletionsAndWake(changes)) {
        m_WakeSeen = true;
    }
    ReportDeviceChanges(changes);

    if ((reason & errorMask) != 0) {
        KELT_ERROR("[SW%d]mmORU_SW_I2S_ERROR_REASON:%08X", m_LinkId, reason);
    }
    return status;
}

GlobalRegister CKeltHwTwoLink::ErrorReasonRegister() const
{
    if (m_Traits.TracesLinkExpressions) {
        return {m_Wiring.ErrorReason.Address, "mmORUSWI2SERRORREASON[GetControllerId()]"};
    }
    return m_Wiring.ErrorReason;
}

uint32_t CKeltHwTwoLink::ReadErrorReason()
{
    return RegRead(ErrorReasonRegister());
}

void CKeltHwTwoLink::ClearErrorReason(uint32_t reason)
{
    ClearReason(ErrorReasonRegister(), reason);
}

NTSTATUS CKeltHwTwoLink::Kelt_HwSetWakeEnable()
{
    KELT_TRACE_FUNCTION();

    SetBits(kStateChange.Mask8To11, kEventWake);
    if (m_Traits.HasWakeInterrupt) {
        SetBits(mmORU_EXTERNAL_INTR_CNTL1, WakeInterruptBit(m_LinkId));
        RegWrite(mmORU_PME_EN, kEnabled);
    }
    if (const uint32_t value = RegRead(m_Wiring.WakeEnable); (value & kEnabled) == 0) {
        RegWrite(m_Wiring.WakeEnable, value | kEnabled);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwClearWakeEnable()
{
    KELT_TRACE_FUNCTION();

    if (const uint32_t value = RegRead(m_Wiring.WakeEnable); (value & kEnabled) != 0) {
        RegWrite(m_Wiring.WakeEnable, value & ~kEnabled);
    }
    if (m_Traits.HasWakeInterrupt) {
        ClearBits(mmORU_EXTERNAL_INTR_CNTL1, WakeInterruptBit(m_LinkId));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwTwoLink::Kelt_HwCheckWakeInterrupt()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    // With a wake interrupt of its own, the interrupt service may have taken the wake first.
    if (TakePendingWake() || (m_Traits.HasWakeInterrupt && m_WakeSeen)) {
        KELT_INFO("[SW%d]SoundWire Wake Detected", m_LinkId);
        status = STATUS_WAKE_SYSTEM;
    }
    return status;
}
