// The registers of the command ring (CORB) and the response ring (RIRB).
#include "common/kelt_hwcommon.h"

namespace {

constexpr PollTries kRingResetPoll{.Tries = 40'002, .DelayUs = 50};

// A paged access takes two page writes besides itself.
constexpr uint64_t kEntriesPerCommand = 3;

constexpr uint32_t RingEntries(uint32_t sizeCode)
{
    return 2U << sizeCode;
}

constexpr uint32_t kLargestRing = RingEntries(kRingSizeCode.Max());

} // namespace

NTSTATUS CKeltHwCommon::Kelt_HwConfigureCorb(uint32_t commandCount, const KELT_RING_DESCRIPTOR* ring)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    RegWriteSdw(m_Registers.Corb.BaseAddress, ring->BaseAddress & kRingBaseAddress.Mask());
    m_CorbRing = static_cast<KELT_BUS_WORD*>(ring->VirtualAddress);
    KELT_TRY(status, "Kelt_ResetCorbRWPointers", Kelt_HwResetCorbRWPointers());
    Kelt_HwUpdateCorbSize(commandCount);
    return status;
}

NTSTATUS CKeltHwCommon::Kelt_HwResetCorbRWPointers()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const LinkRegister& readPointer = m_Registers.Corb.ReadPointer;
    RegWriteSdw(m_Registers.Corb.WritePointer, 0);
    uint32_t value = RegReadSdw(readPointer);

    // The acknowledge follows the request, up and then down.
    const auto request = [&](bool reset) {
        RegWriteSdw(readPointer, reset ? value | kRingResetRequest : value & ~kRingResetRequest);
        return PollUntil(kRingResetPoll, [&] {
            value = RegReadSdw(readPointer);
            return ((value & kRingResetAcknowledge) != 0) == reset;
        });
    };
    const bool entered = request(true);
    const bool left = (entered || !m_Habits.AbandonsCorbReset) && request(false);
    if (!entered || !left) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d]Failed to Reset CORB ReadPointer", m_LinkId);
    }

    Kelt_HwGetCorbRP();
    Kelt_HwGetCorbWP();
    KELT_DEBUG("[SW%d]CorbRPWP reset is succesful", m_LinkId);
    return status;
}

NTSTATUS CKeltHwCommon::Kelt_HwUpdateCorbSize(uint32_t commandCount)
{
    KELT_TRACE_FUNCTION();

    const uint64_t wanted = kEntriesPerCommand * commandCount;
    if (wanted > kLargestRing) {
        KELT_ERROR("[SW%d]%d Size is NOT expected for CORB Size.Limiting to %d", m_LinkId,
                   static_cast<uint32_t>(wanted), kLargestRing);
    }
    uint32_t code = 0;
    while (code < kRingSizeCode.Max() && RingEntries(code) < wanted) {
        ++code;
    }
    RegWriteSdw(m_Registers.Corb.Size, kRingSizeCode.Put(code));
    m_CorbEntries = RingEntries(code);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwCommon::Kelt_HwEnableCorbDma()
{
    KELT_TRACE_FUNCTION();
    RegWriteSdw(m_Registers.Corb.Control, kRingDmaRunning);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwCommon::Kelt_HwDisableCorbDma()
{
    KELT_TRACE_FUNCTION();
    RegWriteSdw(m_Registers.Corb.Control, 0);
    return STATUS_SUCCESS;
}

uint8_t CKeltHwCommon::Kelt_HwGetCorbWP()
{
    KELT_TRACE_FUNCTION();
    return static_cast<uint8_t>(kRingPointer.Get(RegReadSdw(m_Registers.Corb.WritePointer)));
}

uint8_t CKeltHwCommon::Kelt_HwGetCorbRP()
{
    KELT_TRACE_FUNCTION();
    return static_cast<uint8_t>(kRingPointer.Get(RegReadSdw(m_Registers.Corb.ReadPointer)));
}

NTSTATUS CKeltHwCommon::Kelt_HwSetCorbWP(uint8_t index)
{
    KELT_TRACE_FUNCTION();
    RegWriteSdw(m_Registers.Corb.WritePointer, index);
    Kelt_HwGetCorbRP(); // for the trace
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwCommon::Kelt_HwConfigureRirb(uint32_t /*commandCount*/, const KELT_RING_DESCRIPTOR* ring)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    RegWriteSdw(m_Registers.Rirb.BaseAddress, ring->BaseAddress & kRingBaseAddress.Mask());
    m_RirbRing = static_cast<KELT_BUS_WORD*>(ring->VirtualAddress);
    KELT_TRY(status, "Kelt_ResetRirbRWPointers", Kelt_HwResetRirbRWPointers());
    Kelt_HwUpdateRirbSize();
    return status;
}

NTSTATUS CKeltHwCommon::Kelt_HwResetRirbRWPointers()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const LinkRegister& writePointer = m_Registers.Rirb.WritePointer;
    const uint32_t before = RegReadSdw(writePointer);
    RegWriteSdw(writePointer, before | kRingResetRequest);

    // The request clears itself when the reset is over. A pointer that has gone to 0 shows it too, but not
    // one that read 0 already, as it does on the first use of the ring.
    const bool wasAtZero = kRingPointer.Get(before) == 0;
    const bool reset = PollUntil(kRingResetPoll, [&] {
        const uint32_t value = RegReadSdw(writePointer);
        return (value & kRingResetRequest) == 0 || (!wasAtZero && kRingPointer.Get(value) == 0);
    });
    if (!reset) {
        KELT_FAIL(status, STATUS_UNSUCCESSFUL, "[SW%d]Failed to Reset RIRB WritePointer", m_LinkId);
    }
    m_RirbReadPointer = 0;
    KELT_DEBUG("[SW%d]RirbRPWP reset is succesful", m_LinkId);
    return status;
}

// Twice the command ring, as far as the hardware goes.
NTSTATUS CKeltHwCommon::Kelt_HwUpdateRirbSize()
{
    KELT_TRACE_FUNCTION();

    const uint32_t corbCode = kRingSizeCode.Get(RegReadSdw(m_Registers.Corb.Size));
    const uint32_t doublings = corbCode < kRingSizeCode.Max() ? 1 : 0;
    m_RirbEntries = Kelt_GetCorbSize() << doublings;
    RegWriteSdw(m_Registers.Rirb.Size, kRingSizeCode.Put(corbCode + doublings));
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwCommon::Kelt_HwEnableRirbDma(uint8_t responsesPerInterrupt)
{
    KELT_TRACE_FUNCTION();
    WriteRirbControl(responsesPerInterrupt, kRingDmaRunning);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwCommon::Kelt_HwDisableRirbDma()
{
    KELT_TRACE_FUNCTION();
    WriteRirbControl(0, 0);
    return STATUS_SUCCESS;
}

void CKeltHwCommon::WriteRirbControl(uint8_t responsesPerInterrupt, uint32_t control)
{
    RegWriteSdw(m_Registers.Rirb.InterruptCount, responsesPerInterrupt);
    RegWriteSdw(m_Registers.Rirb.FifoThreshold, 0);
    RegWriteSdw(m_Registers.Rirb.Control, control);
}

uint8_t CKeltHwCommon::Kelt_HwGetRirbWP()
{
    KELT_TRACE_FUNCTION();
    const uint32_t value = RegReadSdw(m_Registers.Rirb.WritePointer);
    KELT_INFO("[SW%d]RIRB ReadPointer is at 0x%X", m_LinkId, m_RirbReadPointer);
    return static_cast<uint8_t>(kRingPointer.Get(value));
}
