// What all generations share of link selection, link control, the clock and the DMA channels.
#include "common/kelt_hwcommon.h"

#include <algorithm>

#include "kelt_dmahelper.h"

namespace {

constexpr PollTries kEnableStatusPoll{.Tries = 21, .DelayUs = 100};
constexpr PollTries kBusResetPoll{.Tries = 1001, .DelayUs = 100};
constexpr PollTries kClockStopPoll{.Tries = 51, .DelayUs = 0};
constexpr PollTries kClockResumePoll{.Tries = 51, .DelayUs = 100};

constexpr uint32_t kFastest3000FamilyHz = 24'000'000;
constexpr uint32_t kFastest3072FamilyHz = 24'576'000;
constexpr uint32_t kFallbackDivider = 1;

constexpr uint8_t kSubDescriptorsOfASplitChannel = 3;

} // namespace

std::optional<BusClock> BusClock::Of(uint32_t frequency)
{
    for (uint32_t divider = 0; divider <= kClockDivider.Max(); ++divider) {
        const bool is3072Family = frequency == kFastest3072FamilyHz >> divider;
        if (is3072Family || frequency == kFastest3000FamilyHz >> divider) {
            return BusClock{divider, is3072Family};
        }
    }
    return std::nullopt;
}

CKeltHwCommon::CKeltHwCommon(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask,
                             const ManagerRegisters& registers, const ManagerHabits& habits)
    : CKeltHw(device, linkId, laneMask), m_Registers(registers), m_Habits(habits)
{
    m_LinkStride = registers.LinkStride;
}

bool CKeltHwCommon::SelectLinks(void* registerBase, std::span<const PinSelection> table, ControllerSelection* selection)
{
    const uint32_t pinConfig = READ_REGISTER_ULONG(RegisterLocation(registerBase, mmORU_PIN_CONFIG.Address));
    KELT_LOG(kLogInfo | kLogAlways, "mmOru_PIN_CONFIG 0x%x", pinConfig);

    const auto row = std::ranges::find_if(table, [&](const PinSelection& candidate) {
        return pinConfig >= candidate.FirstPinConfig && pinConfig <= candidate.LastPinConfig;
    });
    const bool listed = row != table.end();
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        const uint32_t lanes = listed ? row->Lanes[link] : 0;
        selection[link] = {lanes != 0, lanes};
    }
    return listed;
}

void CKeltHwCommon::LogSelection(const ControllerSelection* selection)
{
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        if (selection[link].Selected) {
            KELT_INFO("[BIOS]SW%d is Enabled with %d MultiLanes", link, selection[link].LaneMask);
        } else {
            KELT_INFO("[BIOS]SW%d is Disabled", link);
        }
    }
}

bool CKeltHwCommon::WaitForEnableStatus(const LinkRegister& status, bool enabled)
{
    return PollUntil(kEnableStatusPoll, [&] { return ((RegReadSdw(status) & kEnabled) != 0) == enabled; });
}

NTSTATUS CKeltHwCommon::ConfirmControllerEnabled()
{
    if (!WaitForEnableStatus(m_Registers.Control.EnableStatus, true)) {
        KELT_FATAL("[SW%d]Failed to Enable Controller", m_LinkId);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwCommon::Kelt_HwReadEnableStatus()
{
    KELT_TRACE_FUNCTION();
    RegReadSdw(m_Registers.Control.EnableStatus);
    return STATUS_SUCCESS;
}

// The request is withdrawn even when the reset never finished.
NTSTATUS CKeltHwCommon::FinishBusReset()
{
    const LinkRegister& control = m_Registers.Control.BusReset;
    uint32_t value = 0;

    // A reading is judged only after the pause that follows it, which lets the bus settle.
    const auto waitForDone = [&](bool done) {
        const auto judgeOrReread = [&] {
            if (((value & kBusResetDone) != 0) == done) {
                return true;
            }
            value = RegReadSdw(control);
            return false;
        };
        value = RegReadSdw(control);
        return PollUntil(kBusResetPoll, judgeOrReread) || judgeOrReread();
    };

    const bool finished = waitForDone(true);
    if (!finished) {
        KELT_ERROR(m_Habits.BusResetTimedOut, m_LinkId);
    }
    RegWriteSdw(control, value & m_Habits.BusResetKeptBits);
    const bool released = waitForDone(false);

    if (!finished || !released) {
        KELT_ERROR("[SW%d]Failed to reset Soundwire Controller Bus", m_LinkId);
        return STATUS_UNSUCCESSFUL;
    }
    KELT_WARN("[SW%d]SoundWire Controller Bus Reset is Successfully", m_LinkId);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwCommon::WriteDeviceState(DEVICE_POWER_STATE state)
{
    if (state != PowerDeviceD0 && state != PowerDeviceD3) {
        KELT_ERROR("[SW%d]Unsupported HW DeviceState 0x%x", m_LinkId, state);
        return STATUS_INVALID_PARAMETER;
    }
    RegWrite(mmSW_DEVICE_STATE, DeviceStateField(m_LinkId).Replace(RegRead(mmSW_DEVICE_STATE), state - PowerDeviceD0));
    return STATUS_SUCCESS;
}

uint32_t CKeltHwCommon::WithClockDivider(uint32_t control, std::optional<BusClock> clock) const
{
    if (!clock) {
        KELT_ERROR("[SW%d]Invalid Clock value %d", m_LinkId, m_MaxClockFreq);
    }
    return kClockDivider.Replace(control, clock ? clock->Divider : kFallbackDivider);
}

void CKeltHwCommon::WriteClockDivider(const LinkRegister& control, std::optional<BusClock> clock)
{
    RegWriteSdw(control, WithClockDivider(RegReadSdw(control), clock));
}

// The broadcast to the peripherals has already stopped the clock; this only confirms it.
NTSTATUS CKeltHwCommon::Kelt_HwClockStop()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const auto isStopped = [&] { return (RegReadSdw(m_Registers.Control.ClockResume) & kClockIsStopped) != 0; };
    if (PollUntil(kClockStopPoll, isStopped)) {
        m_ClockStopped = true;
    }
    if (!m_ClockStopped) {
        KELT_WARN("[SW%d]ClockStop is Failed", m_LinkId);
        return status = STATUS_UNSUCCESSFUL;
    }
    KELT_LOG(kLogInfo | kLogAlways, "[SW%d]ClockStop is Successful", m_LinkId);
    return status;
}

NTSTATUS CKeltHwCommon::Kelt_HwClockResume()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const LinkRegister& control = m_Registers.Control.ClockResume;
    uint32_t value = RegReadSdw(control);
    if ((value & kClockIsStopped) != 0) {
        KELT_LOG(kLogInfo | kLogAlways, m_Habits.RestartingClock, m_LinkId);
        RegWriteSdw(control, value | kClockResumeRequest);
        if (!PollUntil(kClockResumePoll, [&] { return ((value = RegReadSdw(control)) & kClockResumed) != 0; })) {
            KELT_FAIL(status, STATUS_UNSUCCESSFUL, m_Habits.ClockNotResumed, m_LinkId);
        }
        RegWriteSdw(control, value & ~kClockResumeRequest);
        KELT_INFO(m_Habits.ClockResumed, m_LinkId);
    }
    m_ClockStopped = false;
    return status;
}

NTSTATUS CKeltHwCommon::Kelt_HwConfigureSSPCounter(uint32_t interval)
{
    KELT_TRACE_FUNCTION();
    RegWriteSdw(m_Registers.Control.SspCounter, interval != 0 ? interval - 1 : 0);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwCommon::AddDmaDescriptor(uint32_t id, KELT_DMA_DIRECTION direction, bool splitCapable)
{
    const CHwDmaDescriptor* const channel = m_pKeltDevCtx->pDmaHelper->CreateAndInsertHwDmaDescriptor(
        m_LinkId, id, direction, kDmaMaxChannels, splitCapable, splitCapable ? kSubDescriptorsOfASplitChannel : 0);
    if (channel == nullptr) {
        return Kelt_LogNull("pHwDmaDescriptor", STATUS_INSUFFICIENT_RESOURCES);
    }
    KELT_DEBUG("[SW%d]DmaDesc:0x%p is allocated with DescId:%d Dir:%s", m_LinkId, channel, id,
               direction == DmaDirection_Transmit ? "TX" : "RX");
    return STATUS_SUCCESS;
}

void CKeltHwCommon::WriteDmaRing(const DmaRingRegisters& ring, uint32_t displacement, const KELT_BUFFER_PARAMS* buffer,
                                 uint32_t burstBytes, uint32_t fifoAddress)
{
    const KELT_BUFFER_PARAMS memory = buffer != nullptr ? *buffer : KELT_BUFFER_PARAMS{};
    const auto write = [&](const LinkRegister& reg, uint32_t value) {
        RegWriteSdw(Displaced(reg, displacement), buffer != nullptr ? value : 0);
    };
    write(ring.Address, memory.RingBufferAddress);
    write(ring.Size, memory.RingBufferSize);
    write(ring.BurstSize, burstBytes);
    write(ring.FifoAddress, fifoAddress);
    write(ring.FifoSize, kDmaFifoBytes);
    write(ring.Watermark, memory.RingBufferSize / 2);
}
