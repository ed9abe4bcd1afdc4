// The three kinds of descriptor that carry a payload: a hardware DMA channel, a part of a split
// one, and a connection between peripherals. All are guarded by the controller lock.
#pragma once

#include <atomic>

#include "kelt_list.h"
#include "kelt_payload.h"

// One peripheral data port that a descriptor serves.
struct KELT_DATAPORT_INFO : ListNode {
    bool IsD2dSink() const { return FuncType == kD2dSinkFunctionType; }
    bool IsD2dSource() const { return (Flags & kPortIsD2dSource) != 0; }

    bool PendingBankSwitch; // its start or stop is staged in the alternate bank
    uint32_t CID;           // the link
    uint8_t LID;
    uint8_t PID; // the device number
    uint8_t DPNum;
    uint8_t FuncNum;
    uint8_t FuncType;
    uint8_t ChOrder;
    uint8_t ChCount;
    uint32_t ChMask;
    uint32_t SR;
    uint8_t BPS;
    uint32_t Flags;
};

// What the three kinds share: the ports, the lanes that all of them can use, and the payload.
class CDmaPayload {
public:
    uint32_t GetFlags() const { return m_Flags; }
    void SetFlags(uint32_t flags) { m_Flags |= flags; }
    bool IsSplit() const { return (m_Flags & kStreamSplitDma) != 0; }

    KELT_DATAPORT_INFO* FindDataPort(uint32_t link, uint32_t device, uint32_t dataPort) const;

    // Points the payload parameters, which must exist, at this port's own offset.
    KELT_PAYLOAD_PARAMS& SelectPort(const KELT_DATAPORT_INFO& port) const;

    PoolList<KELT_DATAPORT_INFO> m_DataPorts;
    KELT_LANE_LIST m_Lanes = {};
    PoolPtr<KELT_PAYLOAD_PARAMS> m_pPayloadParams; // from its configuration to its deconfiguration

protected:
    uint32_t m_Flags = 0;
};

// A descriptor that a stream holds, and that a class driver's port is found under.
class IDmaDescriptor : public PoolObject, public CDmaPayload {
public:
    virtual ~IDmaDescriptor() = default;

    virtual bool IsD2dDescriptor() const = 0;

    // The parameters that serve this port, made ready for it; null when there are none.
    virtual KELT_PAYLOAD_PARAMS* GetPayloadParams(uint32_t link, uint8_t device, uint32_t dataPort,
                                                  uint32_t channelMask) = 0;

    uint32_t m_LinkId = kMaxLinks; // of a connection: its source's
};

class CSubDmaDescriptor final : public ListNode, public CDmaPayload {
public:
    CSubDmaDescriptor(uint8_t index, const KELT_LANE_LIST& lanes);

    // Part 0 of a channel is the channel itself.
    uint8_t Part() const { return static_cast<uint8_t>(m_Index + 1); }

    const uint8_t m_Index;
};

class CHwDmaDescriptor final : public IDmaDescriptor, public ListNode {
public:
    CHwDmaDescriptor(uint32_t link, uint32_t descriptorId, KELT_DMA_DIRECTION direction, uint8_t maxChannels,
                     bool splitCapable, uint8_t maxSubDmaCount);

    bool IsD2dDescriptor() const override { return false; }
    KELT_PAYLOAD_PARAMS* GetPayloadParams(uint32_t link, uint8_t device, uint32_t dataPort,
                                          uint32_t channelMask) override;

    // Visits (CDmaPayload&, uint8_t part): the channel itself, then its sub-descriptors.
    template <typename Visit>
    void ForEachPart(Visit visit)
    {
        visit(static_cast<CDmaPayload&>(*this), uint8_t{0});
        for (CSubDmaDescriptor& sub : m_SubDescriptors) {
            visit(static_cast<CDmaPayload&>(sub), sub.Part());
        }
    }

    // What the channel is.
    const uint32_t m_DescriptorId;
    const KELT_DMA_DIRECTION m_Direction;
    const uint8_t m_MaxChannels;
    const bool m_SplitCapable;
    const uint8_t MaxSubDmaCount;

    // Who has it. Streams of one endpoint may share it.
    bool m_InUse = false;
    uint8_t m_Endpoint = 0;
    uint32_t m_UseCount = 0;
    bool m_MarkedForRelease = false;
    uint32_t m_ActiveStreams = 0;
    std::atomic<int32_t> m_EnableCount = 0;

    PoolList<CSubDmaDescriptor> m_SubDescriptors;
    PoolPtr<KELT_BUFFER_PARAMS> m_pBufferParams; // changed only through CDmaHelper::ExchangeBufferParams
    bool ReconfigurePending = false;             // a change of its port waits for the next bank switch
};

class CD2dDmaDescriptor final : public IDmaDescriptor, public ListNode {
public:
    explicit CD2dDmaDescriptor(const KELT_STREAM_FORMAT* format);

    bool IsD2dDescriptor() const override { return true; }
    KELT_PAYLOAD_PARAMS* GetPayloadParams(uint32_t link, uint8_t device, uint32_t dataPort,
                                          uint32_t channelMask) override;

    uint8_t SrcRefCount = 0; // its active source ports
    PoolPtr<KELT_STREAM_FORMAT> m_pFormat;
};
