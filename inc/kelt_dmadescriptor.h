// The three kinds of descriptor that carry a payload: a hardware DMA channel, a part of a split
// one, and a connection between peripherals. All are guarded by the controller lock.
#pragma once

#include <atomic>

#include "kelt_list.h"
#include "kelt_payload.h"

// A port's flag: the entry only stands in for a connection's source port that has not come yet.
inline constexpr uint32_t kPortIsDormant = 0x1000;

// The function number and type of a port whose function is not known.
inline constexpr uint8_t kNoFunction = 0xFF;

// One peripheral data port that a descriptor serves.
struct KELT_DATAPORT_INFO : ListNode {
    bool IsD2dSink() const { return FuncType == kD2dSinkFunctionType && !IsD2dSource(); }
    bool IsD2dSource() const { return (Flags & kPortIsD2dSource) != 0; }
    bool IsMemoryPort() const { return !IsD2dSource() && !IsD2dSink(); }
    bool IsDormant() const { return (Flags & kPortIsDormant) != 0; }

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

// Narrows a list to the lanes that another has too, keeping its order. STATUS_NO_MATCH leaves it as it was.
NTSTATUS GetIntersectionOfLanes(KELT_LANE_LIST& lanes, const KELT_LANE_LIST& other);

// What the three kinds share: the ports, the lanes that all of them can use, and the payload.
class CDmaPayload {
public:
    uint32_t GetFlags() const { return m_Flags; }
    void SetFlags(uint32_t flags) { m_Flags |= flags; }
    bool IsSplit() const { return (m_Flags & kStreamSplitDma) != 0; }

    KELT_DATAPORT_INFO* FindDataPort(uint32_t link, uint32_t device, uint32_t dataPort) const;

    // Points the payload parameters, which must exist, at this port's own offset.
    KELT_PAYLOAD_PARAMS& SelectPort(const KELT_DATAPORT_INFO& port) const;

    // The same for the port being prepared, whose channels it also records; null for no port.
    KELT_PAYLOAD_PARAMS* SelectChannels(const KELT_DATAPORT_INFO* port, uint32_t channelMask) const;

    // A stream that shares a channel may add to it while it is built, and may then fail.
    void Checkpoint();
    void RollBack();

    PoolList<KELT_DATAPORT_INFO> m_DataPorts;
    KELT_LANE_LIST m_Lanes = {};
    PoolPtr<KELT_PAYLOAD_PARAMS> m_pPayloadParams; // from its configuration to its deconfiguration

protected:
    NTSTATUS AppendDataPort(const KELT_DATAPORT_INFO& port);

    uint32_t m_Flags = 0;

private:
    struct {
        uint32_t DataPortCount;
        uint32_t Flags;
        KELT_LANE_LIST Lanes;
    } m_Checkpoint = {};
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

    NTSTATUS CloneDataPortInfo(const KELT_DATAPORT_INFO& port);

    const uint8_t m_Index;
};

class CHwDmaDescriptor final : public IDmaDescriptor, public ListNode {
public:
    CHwDmaDescriptor(uint32_t link, uint32_t descriptorId, KELT_DMA_DIRECTION direction, uint8_t maxChannels,
                     bool splitCapable, uint8_t maxSubDmaCount);

    bool IsD2dDescriptor() const override { return false; }
    KELT_PAYLOAD_PARAMS* GetPayloadParams(uint32_t link, uint8_t device, uint32_t dataPort,
                                          uint32_t channelMask) override;

    NTSTATUS CloneDataPortInfo(const KELT_DATAPORT_INFO& port);
    NTSTATUS CloneDataPortInfo(const KELT_DATAPORT_INFO& port, const KELT_LANE_LIST& newSubDescriptorLanes);

    // These look at its sub-descriptors too.
    bool Serves(uint32_t device, uint32_t dataPort) const;
    uint32_t GetTotalChannelCount();
    void CheckpointParts();
    void RollBackParts();

    // Gives back one use, and tells whether it was the last. Only under the helper's spin lock.
    bool Release();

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

    NTSTATUS CloneDataPortInfo(const KELT_DATAPORT_INFO& port);
    void IncrementSrcRefCount();

    uint8_t SrcRefCount = 0; // its active source ports
    PoolPtr<KELT_STREAM_FORMAT> m_pFormat;
};
