// The shape of a link's frame. A new shape is staged here, and comes into force at the next bank switch.
#include "kelt_hw.h"
#include "kelt_payloadwalk.h"

namespace {

constexpr KELT_FRAME_SHAPE kInitialShape{kInitialRows, kInitialColumns};
constexpr KELT_FRAME_SHAPE kLargestShape{256, kMaxColumns};

// The two frame lengths that are stretched to 50 x 10.
constexpr uint32_t kBitsWithoutShape = 125;
constexpr uint32_t kBitsOfNarrowShape = 250;

} // namespace

NTSTATUS CKeltHw::Kelt_MapAndUpdateFrameControlValues(uint32_t rows, uint32_t columns)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const auto columnIndex = ColumnIndexOf(columns);
    if (!columnIndex) {
        KELT_ERROR("Invalid Column Size");
    }
    const auto rowIndex = RowIndexOf(rows);
    if (!rowIndex) {
        KELT_ERROR("Invalid Row Size");
    }
    if (!columnIndex || !rowIndex) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "Invalid Row/Col Size %dx%d", rows, columns);
    }

    m_ColIndex = *columnIndex;
    m_RowIndex = *rowIndex;
    return status;
}

// Also sets the frame rate that goes with the shape.
std::optional<KELT_FRAME_SHAPE> CKeltHw::FitShapeToNextClock()
{
    uint32_t bits = BitsPerFrame(m_NextClockFreq, m_FrameRate);
    if (!ShapeForBits(bits)) {
        // A low clock may have forced the rate down further than this clock has a shape for.
        bits = BitsPerFrame(m_NextClockFreq, m_DefaultFrameRate);
    }

    const auto shape = ShapeForBits(bits);
    if (!shape) {
        return std::nullopt;
    }
    if (bits == kBitsWithoutShape) {
        KELT_WARN("No matching frameshape for 125 bitslots.Adjusting the FrameRate");
    } else if (bits == kBitsOfNarrowShape) {
        KELT_WARN("125x2 Frameshape is not efficient.Adjusting the FrameRate by changing the frameshape to 50x10");
    }
    m_FrameRate = FrameRateOf(m_NextClockFreq, *shape);
    return shape;
}

NTSTATUS CKeltHw::Kelt_ComputeNextFrameShape()
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    const auto shape = FitShapeToNextClock();
    if (!shape) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[SW%d]ComputeNextFrame is failed", m_LinkId);
    }
    m_NextRows = shape->Rows;
    m_NextCols = shape->Columns;
    KELT_INFO("[SW%d]Next ComputeFrameShape is set to %dx%d", m_LinkId, m_NextRows, m_NextCols);
    return status;
}

// A dynamic frame has its initial shape while it carries nothing. Only the staged shape counts, since
// no bank switch need have followed the last change.
NTSTATUS CKeltHw::Kelt_UpdateFrameShape(bool grow, bool computed, uint32_t rows, uint32_t columns)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (!m_DynamicFrameShape || m_GSyncRole != GSyncRole_None) {
        return status = STATUS_NOT_SUPPORTED;
    }

    const bool isGrown = StagedShape() != kInitialShape;
    if (grow && isGrown) {
        return status = StagedShape() == KELT_FRAME_SHAPE{m_Rows, m_Cols} ? STATUS_NO_MORE_ENTRIES : STATUS_PENDING;
    }
    if (HoldsColumns()) {
        return status = STATUS_PENDING;
    }
    if (grow) {
        return status = GrowFrame(computed, rows, columns);
    }
    return status = isGrown ? StageShape(kInitialShape) : STATUS_NO_MORE_ENTRIES;
}

NTSTATUS CKeltHw::GrowFrame(bool computed, uint32_t rows, uint32_t columns)
{
    if (!computed) {
        const KELT_FRAME_SHAPE shape{rows != 0 ? rows : kLargestShape.Rows,
                                     columns != 0 ? columns : kLargestShape.Columns};
        KELT_INFO("[SW%d]Next FrameShape is set to %dx%d.", m_LinkId, shape.Rows, shape.Columns);
        return StageShape(shape);
    }

    const auto shape = FitShapeToNextClock();
    if (!shape) {
        KELT_ERROR("[SW%d]BitSlots %d are NOT supported.FrameShape update is failed", m_LinkId,
                   BitsPerFrame(m_NextClockFreq, m_FrameRate));
        return STATUS_NOT_SUPPORTED;
    }
    KELT_INFO("[SW%d]Next FrameShape is set to %dx%d", m_LinkId, shape->Rows, shape->Columns);
    return StageShape(*shape);
}

NTSTATUS CKeltHw::StageShape(KELT_FRAME_SHAPE shape)
{
    NTSTATUS status = STATUS_SUCCESS;

    KELT_CHECK(status, Kelt_MapAndUpdateFrameControlValues(shape.Rows, shape.Columns));
    m_NextRows = shape.Rows;
    m_NextCols = shape.Columns;
    Kelt_HwConfigureFrameShapeControlReg(Kelt_PeripheralGetActiveBank(kAnyDevice).Alternate);
    return ReinitializeColumns();
}

NTSTATUS CKeltHw::ReinitializeColumns()
{
    ForgetColumns();
    const NTSTATUS status = m_pBusResourceManager->Reinitialize(m_NextRows, m_NextCols, m_NextClockFreq, m_FrameRate);
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("[SW%d]Reinitialize failed!!", m_LinkId);
    }
    return status;
}

bool CKeltHw::HoldsColumns() const
{
    if (const auto lane = m_pBusResourceManager->FirstLaneInUse()) {
        m_pBusResourceManager->DumpTransportFrame(*lane);
        return true;
    }

    // A peripheral link has its columns in the shared manager, but runs on this link's frame.
    bool holds = false;
    ForEachAdmittedPayload(*m_pKeltDevCtx, m_LinkId,
                           [&](const KELT_PAYLOAD_PARAMS& payload) { holds = holds || payload.Allocated; });
    return holds;
}
