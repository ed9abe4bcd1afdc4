// The bus clock: scaling it to what the streams need, and telling the peripherals of it.
//
// A clock is staged in the alternate bank. Every change starts from the staged clock and not from the
// one in force, because a stream that is not yet enabled may be waiting for it.
#include "kelt_hw.h"

NTSTATUS CKeltHw::Kelt_ClockScaleDown(uint32_t* frequency)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (!m_ClockScalingPossible) {
        return status = STATUS_NOT_SUPPORTED;
    }

    uint32_t lowest = 0;
    KELT_CHECK(status, Kelt_HwGetMinClockFreq(&lowest));
    if (lowest >= m_NextClockFreq) {
        return status = STATUS_NO_MATCH;
    }
    *frequency = lowest;
    KELT_DEBUG("[SW%d]Next Clock Freq is set to %d", m_LinkId, lowest);
    return status;
}

NTSTATUS CKeltHw::Kelt_ClockScaleUp()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (!m_ClockScalingPossible) {
        return status = STATUS_NOT_SUPPORTED;
    }
    if (m_NextClockFreq >= m_MaxClockFreq) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES,
                  "[SW%d]No higher clock frequency available - already at maximum", m_LinkId);
    }

    if (const auto higher = HigherDividedClock(m_NextClockFreq, m_MaxClockFreq, m_ClockScales)) {
        m_NextClockFreq = *higher;
        KELT_DEBUG("[SW%d]Next Clock Freq is set to %d", m_LinkId, m_NextClockFreq);
    } else {
        m_NextClockFreq = m_MaxClockFreq;
        KELT_DEBUG("[SW%d]Next Clock Freq is set to maximum %d", m_LinkId, m_NextClockFreq);
    }
    return status;
}

// Sets the bank up for the next clock, with an empty frame.
NTSTATUS CKeltHw::StageNextClock(uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;

    if (m_DynamicFrameShape) {
        KELT_CHECK(status, Kelt_ComputeNextFrameShape());
        KELT_CHECK(status, Kelt_MapAndUpdateFrameControlValues(m_NextRows, m_NextCols));
    }
    m_FrameRate = FrameRateOf(m_NextClockFreq, StagedShape());
    KELT_CHECK(status, ReinitializeColumns());

    if (m_DynamicFrameShape) {
        Kelt_HwConfigureFrameShapeControlReg(bank);
    }
    Kelt_HwSetBusClockFreq(bank);
    return status;
}

NTSTATUS CKeltHw::MoveStreamsToNextClock(uint8_t bank)
{
    const NTSTATUS status = StageNextClock(bank);
    return NT_SUCCESS(status) ? RecomputeAndConfigureActiveTransportParams(bank) : status;
}

NTSTATUS CKeltHw::ReturnToClock(ClockSetting clock, uint8_t bank)
{
    m_NextClockFreq = clock.Frequency;
    m_FrameRate = clock.FrameRate;
    return MoveStreamsToNextClock(bank);
}

// Tries one higher clock for a payload that did not fit, or takes back what a configuration has raised.
NTSTATUS CKeltHw::Kelt_ProbeAndApplyUpClockScaling(KELT_PAYLOAD_PARAMS* payload, std::span<const uint32_t> lanes,
                                                   bool revert)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (!revert && payload == nullptr) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]Invalid Payload Params", m_LinkId);
    }
    if (m_CurrentClockFreq == 0 || (!revert && payload->SampleRate == 0)) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER_1, "[SW%d]CurrentClockFreq or SampleRate is Zero!!", m_LinkId);
    }
    if (revert && m_NextClockFreq == m_ClockBeforeConfigure.Frequency) {
        return status = STATUS_NO_MATCH;
    }

    const uint8_t bank = Kelt_PeripheralGetActiveBank(kAnyDevice).Alternate;
    if (revert) {
        return status = ReturnToClock(m_ClockBeforeConfigure, bank);
    }

    const ClockSetting before = StagedClock();
    KELT_CHECK(status, Kelt_ClockScaleUp());
    if (NT_SUCCESS(MoveStreamsToNextClock(bank)) &&
        NT_SUCCESS(Kelt_AllocatePayloadParamsPerLaneOrder(payload, lanes))) {
        return status;
    }
    KELT_CHECK(status, ReturnToClock(before, bank));
    return status = STATUS_UNSUCCESSFUL;
}

// Looks for the lowest clock at which the streams still fit.
NTSTATUS CKeltHw::Kelt_ProbeAndApplyDownClockScaling()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const uint8_t bank = Kelt_PeripheralGetActiveBank(kAnyDevice).Alternate;
    const ClockSetting before = StagedClock();
    if (!NT_SUCCESS(Kelt_ClockScaleDown(&m_NextClockFreq))) {
        return status;
    }

    do {
        if (NT_SUCCESS(MoveStreamsToNextClock(bank))) {
            return status;
        }
    } while (NT_SUCCESS(Kelt_ClockScaleUp()) && m_NextClockFreq < before.Frequency);
    return status = ReturnToClock(before, bank);
}

// For a link that has restarted at its lowest clock. No port is programmed.
NTSTATUS CKeltHw::PlaceStreamsAtLowestClock(uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;
    do {
        status = StageNextClock(bank);
        if (NT_SUCCESS(status)) {
            status = RecomputePayloads();
        }
    } while (!NT_SUCCESS(status) && NT_SUCCESS(Kelt_ClockScaleUp()));
    return status;
}

KELT_CLOCK_CODE CKeltHw::EncodeClock(uint32_t frequency) const
{
    constexpr KELT_CLOCK_CODE kUnknownClock{.Base = 0, .Scale = 1};

    const auto code = ClockCodeOf(frequency);
    if (!code) {
        KELT_ERROR("[SW%d]Invalid ClockFreq %d", m_LinkId, frequency);
    }
    return code.value_or(kUnknownClock);
}

// The bank is the alternate one, so a peripheral that joins during a change is given the staged clock.
NTSTATUS CKeltHw::Kelt_PeripheralInitClockFrequency(uint8_t device, uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    KELT_DEBUG("[SW%d]Selected Clock Freq is %d", m_LinkId, m_NextClockFreq);
    const KELT_CLOCK_CODE code = EncodeClock(m_NextClockFreq);
    Kelt_PeripheralWriteRegister(device, SCP_BusClockBase, code.Base);
    if (bank < kBanks) {
        Kelt_PeripheralWriteRegister(device, InBank(SCP_BusClockScale, bank), code.Scale);
    }
    return status;
}

NTSTATUS CKeltHw::Kelt_PeripheralSetClockFrequency(uint8_t device, uint8_t bank)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const KELT_CLOCK_CODE code = EncodeClock(m_NextClockFreq);
    if (bank < kBanks) {
        Kelt_PeripheralWriteRegister(device, InBank(SCP_BusClockScale, bank), code.Scale);
    }
    KELT_INFO("[SW%d]Bank%d Peripheral BusClock is set to %d", m_LinkId, bank, m_NextClockFreq);
    return status;
}
