// The descriptors' own operations: their ports, their lanes and their payload parameters.
#include "kelt_dmadescriptor.h"

#include <algorithm>

#include "kelt_dmahelper.h"

namespace {

constexpr uint32_t kNoLane = 0xFF;
constexpr uint8_t kNoChannelOrder = 0xFF;

bool HasLane(const KELT_LANE_LIST& list, uint32_t lane)
{
    const std::span<const uint32_t> lanes = list.View();
    return std::find(lanes.begin(), lanes.end(), lane) != lanes.end();
}

} // namespace

NTSTATUS GetIntersectionOfLanes(KELT_LANE_LIST& lanes, const KELT_LANE_LIST& other)
{
    KELT_LANE_LIST common = {};
    for (const uint32_t lane : lanes.View()) {
        if (HasLane(other, lane) && !HasLane(common, lane)) {
            common.Lanes[common.Count++] = lane;
        }
    }
    if (common.Count == 0) {
        return STATUS_NO_MATCH;
    }
    lanes = common;
    return STATUS_SUCCESS;
}

PoolPtr<KELT_STREAM_FORMAT> Kelt_CloneStreamFormat(const KELT_STREAM_FORMAT* format)
{
    PoolPtr<KELT_STREAM_FORMAT> copy = format != nullptr ? MakePool<KELT_STREAM_FORMAT>(*format) : nullptr;
    if (copy != nullptr) {
        copy->Reserved = 0;
    }
    return copy;
}

KELT_DATAPORT_INFO* CDmaPayload::FindDataPort(uint32_t link, uint32_t device, uint32_t dataPort) const
{
    return m_DataPorts.Find([&](const KELT_DATAPORT_INFO& port) {
        return port.CID == link && port.PID == device && port.DPNum == dataPort;
    });
}

KELT_PAYLOAD_PARAMS& CDmaPayload::SelectPort(const KELT_DATAPORT_INFO& port) const
{
    KELT_PAYLOAD_PARAMS& payload = *m_pPayloadParams;
    const bool hasOwnOffset = payload.IsSplit() && port.ChOrder < kMaxPayloadPorts;
    const uint32_t firstOfItsSide = port.IsD2dSink() ? kMaxPayloadPorts : 0;
    payload.OffsetIndex = static_cast<uint8_t>(hasOwnOffset ? firstOfItsSide + port.ChOrder : 0);
    return payload;
}

KELT_PAYLOAD_PARAMS* CDmaPayload::SelectChannels(const KELT_DATAPORT_INFO* port, uint32_t channelMask) const
{
    if (port == nullptr || m_pPayloadParams == nullptr) {
        return nullptr;
    }
    m_pPayloadParams->PeripheralChannelMask = channelMask;
    return &SelectPort(*port);
}

void CDmaPayload::Checkpoint()
{
    m_Checkpoint = {m_DataPorts.Count(), m_Flags, m_Lanes};
}

void CDmaPayload::RollBack()
{
    uint32_t position = 0;
    for (KELT_DATAPORT_INFO& port : m_DataPorts) {
        if (position++ >= m_Checkpoint.DataPortCount) {
            m_DataPorts.Remove(port);
        }
    }
    m_Flags = m_Checkpoint.Flags;
    m_Lanes = m_Checkpoint.Lanes;
}

NTSTATUS CDmaPayload::AppendDataPort(const KELT_DATAPORT_INFO& port)
{
    PoolPtr<KELT_DATAPORT_INFO> copy = MakePool<KELT_DATAPORT_INFO>(port);
    if (copy == nullptr) {
        return STATUS_NO_MEMORY;
    }
    copy->PendingBankSwitch = false;
    m_DataPorts.Append(std::move(copy));
    return STATUS_SUCCESS;
}

CSubDmaDescriptor::CSubDmaDescriptor(uint8_t index, const KELT_LANE_LIST& lanes) : m_Index(index)
{
    m_Lanes = lanes;
}

NTSTATUS CSubDmaDescriptor::CloneDataPortInfo(const KELT_DATAPORT_INFO& port)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (FindDataPort(port.CID, port.PID, port.DPNum) != nullptr) {
        KELT_ERROR("[SW%d]PeripheralId:%d and DataPort:%d already added to SubDmaDescriptor:%d", port.CID, port.PID,
                   port.DPNum, m_Index);
        return status;
    }
    KELT_CHECK(status, AppendDataPort(port));
    KELT_INFO("[SW%d]SubDmaDesc:0x%p is added with DataPortInfo PId:%d,DPNum:%d", port.CID, this, port.PID, port.DPNum);
    return status;
}

CHwDmaDescriptor::CHwDmaDescriptor(uint32_t link, uint32_t descriptorId, KELT_DMA_DIRECTION direction,
                                   uint8_t maxChannels, bool splitCapable, uint8_t maxSubDmaCount)
    : m_DescriptorId(descriptorId),
      m_Direction(direction),
      m_MaxChannels(maxChannels),
      m_SplitCapable(splitCapable),
      MaxSubDmaCount(maxSubDmaCount)
{
    m_LinkId = link;
}

KELT_PAYLOAD_PARAMS* CHwDmaDescriptor::GetPayloadParams(uint32_t link, uint8_t device, uint32_t dataPort,
                                                        uint32_t channelMask)
{
    KELT_TRACE_FUNCTION();

    if (m_pPayloadParams == nullptr) {
        KELT_ERROR("[SW%d]No PayloadParams created for DmaDesc:%d", m_LinkId, m_DescriptorId);
        return nullptr;
    }
    for (const CSubDmaDescriptor& sub : m_SubDescriptors) {
        if (const KELT_DATAPORT_INFO* port = sub.FindDataPort(link, device, dataPort)) {
            return sub.SelectChannels(port, channelMask);
        }
    }
    if (!m_pPayloadParams->IsSplit()) {
        m_pPayloadParams->OffsetIndex = 0;
        return m_pPayloadParams.get();
    }
    return SelectChannels(FindDataPort(link, device, dataPort), channelMask);
}

NTSTATUS CHwDmaDescriptor::CloneDataPortInfo(const KELT_DATAPORT_INFO& port)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    status = AppendDataPort(port);
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("[SW%d]Failed to allocate DataPortInfo", port.CID);
        return status;
    }
    KELT_INFO("[SW%d]DmaDesc:0x%p is added with DataPortInfo PId:%d,DPNum:%d", port.CID, this, port.PID, port.DPNum);
    return status;
}

NTSTATUS CHwDmaDescriptor::CloneDataPortInfo(const KELT_DATAPORT_INFO& port,
                                             const KELT_LANE_LIST& newSubDescriptorLanes)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (m_SubDescriptors.Count() >= MaxSubDmaCount) {
        KELT_FAIL(status, STATUS_INSUFFICIENT_RESOURCES, "MaxSubDmaCount %d is reached", MaxSubDmaCount);
    }
    auto sub = MakePool<CSubDmaDescriptor>(static_cast<uint8_t>(m_SubDescriptors.Count()), newSubDescriptorLanes);
    if (sub == nullptr) {
        KELT_FAIL(status, STATUS_NO_MEMORY, "Failed to allocate SubDmaDescriptor");
    }
    sub->SetFlags(GetFlags());
    return status = m_SubDescriptors.Append(std::move(sub)).CloneDataPortInfo(port);
}

bool CHwDmaDescriptor::Serves(uint32_t device, uint32_t dataPort) const
{
    const auto holdsIt = [&](const CDmaPayload& part) {
        return part.FindDataPort(m_LinkId, device, dataPort) != nullptr;
    };
    return holdsIt(*this) || m_SubDescriptors.Find(holdsIt) != nullptr;
}

uint32_t CHwDmaDescriptor::GetTotalChannelCount()
{
    uint32_t count = 0;
    ForEachPart([&](const CDmaPayload& part, uint8_t) {
        for (const KELT_DATAPORT_INFO& port : part.m_DataPorts) {
            count += port.ChCount;
        }
    });
    return count;
}

void CHwDmaDescriptor::CheckpointParts()
{
    ForEachPart([](CDmaPayload& part, uint8_t) { part.Checkpoint(); });
}

void CHwDmaDescriptor::RollBackParts()
{
    RollBack();
    for (CSubDmaDescriptor& sub : m_SubDescriptors) {
        sub.RollBack();
        // One that came after the checkpoint has lost all of its ports.
        if (sub.m_DataPorts.IsEmpty()) {
            m_SubDescriptors.Remove(sub);
        }
    }
}

bool CHwDmaDescriptor::Release()
{
    KELT_TRACE_FUNCTION();

    if (m_UseCount == 0) {
        return false;
    }
    m_MarkedForRelease = false;
    if (--m_UseCount != 0) {
        KELT_INFO("[SW%d]DmaDesc:0x%p DescId:0x%02x for EP:%d is still having active ref count %d", m_LinkId, this,
                  m_DescriptorId, m_Endpoint, m_UseCount);
        return false;
    }

    const uint8_t endpoint = std::exchange(m_Endpoint, uint8_t{0});
    m_InUse = false;
    m_ActiveStreams = 0;
    m_EnableCount = 0;
    m_DataPorts.Clear();
    m_SubDescriptors.Clear();
    m_pPayloadParams.reset();
    m_pBufferParams.reset();
    m_Lanes = {};
    m_Flags = 0;
    ReconfigurePending = false;
    KELT_INFO("[SW%d]DmaDesc:0x%p DescId:0x%02x for EP:%d is released", m_LinkId, this, m_DescriptorId, endpoint);
    return true;
}

CD2dDmaDescriptor::CD2dDmaDescriptor(const KELT_STREAM_FORMAT* format) : m_pFormat(Kelt_CloneStreamFormat(format))
{
    std::fill(std::begin(m_Lanes.Lanes), std::end(m_Lanes.Lanes), kNoLane);
}

KELT_PAYLOAD_PARAMS* CD2dDmaDescriptor::GetPayloadParams(uint32_t link, uint8_t device, uint32_t dataPort,
                                                         uint32_t channelMask)
{
    KELT_TRACE_FUNCTION();

    if (m_pPayloadParams == nullptr) {
        KELT_ERROR("No PayloadParams created for D2dDmaDesc");
        return nullptr;
    }
    if (!m_pPayloadParams->IsSplit()) {
        m_pPayloadParams->OffsetIndex = 0;
        return m_pPayloadParams.get();
    }
    const KELT_DATAPORT_INFO* const port = FindDataPort(link, device, dataPort);
    if (port != nullptr && port->ChOrder == kNoChannelOrder) {
        KELT_ERROR("Not expected ChannelOrder 0xFF for PeripheralId:%d DataPort:%d!!", device, dataPort);
    }
    return SelectChannels(port, channelMask);
}

NTSTATUS CD2dDmaDescriptor::CloneDataPortInfo(const KELT_DATAPORT_INFO& port)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (FindDataPort(port.CID, port.PID, port.DPNum) != nullptr) {
        KELT_ERROR("[SW%d]PeripheralId:%d and DataPort:%d already added to DmaDescriptor", port.CID, port.PID,
                   port.DPNum);
        return status;
    }
    KELT_CHECK(status, AppendDataPort(port));
    KELT_INFO("[SW%d]D2dDmaDesc:0x%p is added with DataPortInfo PId:%d,DPNum:%d", port.CID, this, port.PID, port.DPNum);
    return status;
}

void CD2dDmaDescriptor::IncrementSrcRefCount()
{
    if (++SrcRefCount > 1) {
        KELT_WARN("D2D-DMA SrcRefCount incremented to %d", SrcRefCount);
    }
}
