// The steps that every generation's interrupt service shares. All of them may run at dispatch level.
#include "common/kelt_hwcommon.h"

namespace {

// The nibbles whose change bit is set, whole; the others are 0.
constexpr uint32_t ChangedNibbles(uint32_t word)
{
    uint32_t changed = 0;
    for (uint32_t nibble = 0xF; nibble != 0; nibble <<= 4) {
        if ((word & nibble & kDeviceChanged0To7) != 0) {
            changed |= word & nibble;
        }
    }
    return changed;
}

// What came while the register was cleared is read once more.
constexpr uint32_t kErrorReasonReads = 2;

// The looks that one service takes at the state-change words, the first included.
constexpr uint32_t kServiceRoundsMax = 4;

} // namespace

CKeltHwCommon::StateChanges CKeltHwCommon::TakeStateChanges()
{
    const StateChangeRegisters& registers = m_Registers.StateChange;
    StateChanges changes{};
    changes.Mask8To11 = RegReadSdw(registers.Mask8To11);
    changes.Mask0To7 = RegReadSdw(registers.Mask0To7);
    changes.Status8To11 = TakeStatusWord(registers.Status8To11, kDeviceChanged8To11, kEvents8To11);
    changes.Status0To7 = TakeStatusWord(registers.Status0To7, kDeviceChanged0To7, 0);
    return changes;
}

// An edge or a message fires only as a status rises, and a change that latches while an earlier one is
// still pending raises nothing: so after each write-back the words and the error reason are read again,
// and what came meanwhile is served in a further round. A read that finds nothing has left nothing
// pending, so whatever comes later fires anew. Past the last round the rest is left to the work item,
// which serves it at passive level: no interrupt would come for it.
bool CKeltHwCommon::TakeLaterStateChanges(uint32_t& rounds, StateChanges& changes, uint32_t& reason)
{
    if (++rounds == kServiceRoundsMax) {
        KELT_WARN("[SW%d]Status changes keep coming.Serving the rest later", m_LinkId);
        ServeInterruptsLater();
        return false;
    }
    changes = TakeStateChanges();
    reason = TakeErrorReason();
    return changes.HasNews() || reason != 0;
}

// Clears exactly what the read showed. A change bit clears by a 1 and an event by a 0, so each of the
// others gets the other value: one that comes after the read waits for the next service. A device that
// changes again before its change bit is cleared sets no new one, so its status is read once more.
uint32_t CKeltHwCommon::TakeStatusWord(const LinkRegister& word, uint32_t changed, uint32_t events)
{
    const uint32_t seen = RegReadSdw(word);
    const uint32_t news = seen & (changed | events);
    if (news == 0) {
        return seen;
    }
    RegWriteSdw(word, (seen & changed) | (events & ~seen));
    if ((seen & changed) == 0) {
        return seen;
    }
    return news | (RegReadSdw(word) & ~(changed | events));
}

// Clears the devices' change bits and leaves the events.
void CKeltHwCommon::AcknowledgeStateChanges()
{
    const StateChangeRegisters& registers = m_Registers.StateChange;
    RegWriteSdw(registers.Status8To11, (RegReadSdw(registers.Status8To11) & kDeviceNibbles8To11) | kEvents8To11);
    RegWriteSdw(registers.Status0To7, RegReadSdw(registers.Status0To7));
}

bool CKeltHwCommon::TakePendingWake()
{
    const uint32_t value = RegReadSdw(m_Registers.StateChange.Status8To11);
    if ((value & kEventWake) == 0) {
        return false;
    }
    // The other events and the devices' changes are left for the interrupt service.
    RegWriteSdw(m_Registers.StateChange.Status8To11, kEvents8To11 & ~kEventWake);
    return true;
}

// A bulk transfer reads its errors only at its end. They are set aside before the register is cleared,
// so that it finds them in one place or the other; and clearing an empty register could only lose one.
// Where writing ones clears it, a reason that came meanwhile survives the clearing, and is taken as well
// rather than left to fail the next transfer. One that keeps coming is left for the next interrupt.
uint32_t CKeltHwCommon::TakeErrorReason()
{
    uint32_t taken = 0;
    for (uint32_t reads = 0; reads < kErrorReasonReads; ++reads) {
        const uint32_t reason = ReadErrorReason();
        if (reason == 0) {
            break;
        }
        m_ServicedBulkErrors |= reason & m_Registers.Bulk.Errors.Mask();
        ClearErrorReason(reason);
        taken |= reason;
    }
    return taken;
}

// True when the events included a wake.
bool CKeltHwCommon::TakeCompletionsAndWake(StateChanges& changes)
{
    // Every service takes the error reason before its events, so a transfer that finds its done event
    // taken finds its reason set aside too.
    if (changes.Take(kEventBulkDone)) {
        KELT_INFO("[SW%d]SoundWire BRA DMA is completed", m_LinkId);
        m_ServicedBulkDone = true;
    }
    if (changes.Take(kEventCommandResponse)) {
        KELT_INFO("[SW%d]SoundWire cmd response is completed", m_LinkId);
    }
    const bool wake = changes.Take(kEventWake);
    if (wake) {
        KELT_INFO("[SW%d]SoundWire Wake Detected", m_LinkId);
    }
    return wake;
}

// The status words show every device's state, so only a device whose change bit was set has news.
void CKeltHwCommon::ReportDeviceChanges(const StateChanges& changes)
{
    if (!changes.Any()) {
        return;
    }
    KELT_INFO(m_Habits.StateChanged, m_LinkId, changes.Status0To7, changes.Status8To11);
    if ((changes.Mask8To11 & kDeviceNibbles8To11) != kDeviceChanges8To11 || changes.Mask0To7 != kDeviceChanges0To7) {
        KELT_INFO("[SW%d]SDW Statechangeintr mask is NOT enabled", m_LinkId);
        return;
    }

    const uint32_t changed0To7 = ChangedNibbles(changes.Status0To7);
    const uint32_t changed8To11 = ChangedNibbles(changes.Status8To11 & kDeviceNibbles8To11);
    if (changed0To7 != 0 || changed8To11 != 0) {
        Kelt_ProcessStateChangeStatusInterrupts(changed0To7, changed8To11);
    }
}
