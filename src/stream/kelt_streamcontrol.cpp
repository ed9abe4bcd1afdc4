// Configuring, buffering, enabling, starting and ending a stream's channels, and the bank switch
// that makes their changes take effect.
#include "kelt_streamcontrol.h"

#include <algorithm>
#include <utility>

#include "kelt_hal.h"

namespace {

// A message about a channel, given its link, its id and its endpoint.
void LogChannel(uint32_t level, const char* format, const CHwDmaDescriptor& channel,
                const LogSite& site = LogSite::Here())
{
    Kelt_Log(site, level, format, channel.m_LinkId, channel.m_DescriptorId, channel.m_Endpoint);
}

NTSTATUS LogIfFailed(NTSTATUS status, const char* format, const CHwDmaDescriptor& channel,
                     const LogSite& site = LogSite::Here())
{
    if (!NT_SUCCESS(status)) {
        LogChannel(kLogError, format, channel, site);
    }
    return status;
}

void LogActiveStreams(const char* format, const CHwDmaDescriptor& channel, const LogSite& site = LogSite::Here())
{
    Kelt_Log(site, kLogDebug, format, channel.m_LinkId, channel.m_DescriptorId, channel.m_ActiveStreams,
             channel.m_Endpoint);
}

uint32_t CountLeaving(const CDmaDescriptor& node, Allocations leaving)
{
    return leaving == Allocations::All ? node.m_ActiveStreams : std::min(node.m_ActiveStreams, 1U);
}

} // namespace

CStreamControl::CStreamControl(KELT_DEVICE_CONTEXT& device, CDmaContainer& stream)
    : m_Device(device), m_Hal(*device.pKeltHAL), m_Stream(stream)
{
}

CStreamControl::~CStreamControl()
{
    m_Device.pKeltCommitGroup.reset();
}

template <typename Step>
NTSTATUS CStreamControl::ForEachNode(Step step) const
{
    NTSTATUS result = STATUS_SUCCESS;
    for (CDmaDescriptor& node : m_Stream.m_Descriptors) {
        KeepFirstFailure(result, step(node));
    }
    return result;
}

template <typename Step>
NTSTATUS CStreamControl::ForEachChannel(Step step) const
{
    return ForEachNode([&](const CDmaDescriptor& node) { return step(*node.m_pHwDmaDescriptor); });
}

NTSTATUS CStreamControl::PrepareCommitGroup(const char* leftOverMessage)
{
    if (!m_Stream.m_GSync) {
        return STATUS_SUCCESS;
    }
    if (m_Device.pKeltCommitGroup != nullptr) {
        KELT_WARN(leftOverMessage, m_Device.pKeltCommitGroup.get());
    }
    m_Device.pKeltCommitGroup = MakePool<KELT_COMMIT_CTRL_GROUP<KELT_DMA_COMMIT_CONTROL>>();
    return m_Device.pKeltCommitGroup != nullptr ? STATUS_SUCCESS
                                                : Kelt_LogNull("pKeltCommitGroup", STATUS_INSUFFICIENT_RESOURCES);
}

NTSTATUS CStreamControl::NoteBankSwitch(NTSTATUS status, uint32_t link)
{
    if (status != STATUS_PENDING) {
        return status;
    }
    m_LinksOwingASwitch |= Bit(link);
    return STATUS_SUCCESS;
}

// A synchronised link holds its bank switch until the whole set is ready, so all of them must switch.
uint32_t CStreamControl::LinksToCommit() const
{
    const bool touchesTheSet = (m_LinksOwingASwitch & m_Device.AggregationManagerList) != 0;
    const bool together =
        m_Device.GSyncMasterPresent && (m_Stream.m_GSync || (touchesTheSet && m_Device.GSyncBSForAll));
    return m_LinksOwingASwitch | (together ? m_Device.AggregationManagerList : 0);
}

NTSTATUS CStreamControl::Commit(const GSyncPhase& phase)
{
    NTSTATUS result = STATUS_SUCCESS;
    if (m_LinksOwingASwitch == 0) {
        return result;
    }

    const uint32_t links = LinksToCommit();
    uint32_t pendingLinks = 0;
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        bool selected = false;
        if (!HasBit(links, link) || !NT_SUCCESS(m_Hal.Kelt_HalIsControllerSelected(&selected, link)) || !selected) {
            continue;
        }
        const NTSTATUS status = m_Hal.Kelt_HalControllerCommit(link);
        if (status == STATUS_PENDING) {
            KELT_INFO("[SW%d]Commit is Pending", link);
            pendingLinks |= Bit(link);
        } else {
            KeepFirstFailure(result, status);
        }
    }
    m_LinksOwingASwitch = 0;
    KeepFirstFailure(result, Kelt_FinishGSyncBankSwitch(m_Device, pendingLinks, phase));
    return result;
}

NTSTATUS CStreamControl::ConfigureChannels(const ConfigureStyle& style)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (CDmaDescriptor& node : m_Stream.m_Descriptors) {
        if (!NT_SUCCESS(ConfigureChannel(node, style))) {
            result = STATUS_UNSUCCESSFUL;
            if (style.StopsAtFailure) {
                break;
            }
        }
    }
    return result;
}

NTSTATUS CStreamControl::ConfigureChannel(CDmaDescriptor& node, const ConfigureStyle& style) const
{
    NTSTATUS status = STATUS_SUCCESS;
    CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
    if (channel.m_pPayloadParams != nullptr) {
        ++channel.m_ActiveStreams;
        LogActiveStreams(style.Shared, channel);
    } else {
        LogChannel(kLogDebug, style.Unconfigured, channel);
        status = m_Hal.Kelt_HalConfigureControllerDmaDescriptor(&channel, *node.m_pFormat, channel.m_LinkId);
        KELT_CHECK(status, LogIfFailed(status, style.Failed, channel));
        channel.m_ActiveStreams = 1;
    }
    ++node.m_ActiveStreams;
    return status;
}

NTSTATUS CStreamControl::ConfigureConnections()
{
    for (CD2dDmaDescriptor& connection : m_Stream.m_D2dDescriptors) {
        if (!NT_SUCCESS(m_Hal.Kelt_HalConfigurePeripheralDmaDescriptor(&connection, *connection.m_pFormat,
                                                                       connection.m_LinkId))) {
            KELT_ERROR("[SW]Kelt_HalConfigurePeripheralDmaDescriptor is failed");
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStreamControl::AttachBuffer(const KELT_STREAM_BUFFER& buffer)
{
    ScopeExit undo([&] {
        ForEachChannel(
            [&](CHwDmaDescriptor& channel) { return buffer.IsRingOf(channel) ? ClearRing(channel) : STATUS_SUCCESS; });
    });

    for (const CDmaDescriptor& node : m_Stream.m_Descriptors) {
        CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        if (channel.m_pBufferParams != nullptr) {
            LogActiveStreams("[SW%d]Active Streams on DMADescId:0x%02x are %d(EP:%d)", channel);
            continue;
        }
        LogChannel(kLogDebug, "[SW%d]No existing BufferParams found on DMADescId:0x%02x EP:%d", channel);
        if (!NT_SUCCESS(m_Hal.Kelt_HalConfigureControllerDmaBuffer(&channel, buffer.Memory->BaseAddress,
                                                                   buffer.Memory->RequestedSize, channel.m_LinkId))) {
            LogChannel(kLogError, "[SW%d]Kelt_ConfigureControllerDmaBuffer is failed to DMADescId:0x%02x", channel);
            return STATUS_UNSUCCESSFUL;
        }
    }
    undo.Dismiss();
    return STATUS_SUCCESS;
}

void CStreamControl::DetachBuffer()
{
    for (const CDmaDescriptor& node : m_Stream.m_Descriptors) {
        CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        if (channel.m_ActiveStreams == 1) {
            LogChannel(kLogDebug, "[SW%d]Destroying the BufferParams for DMADescId:0x%02x EP:%d", channel);
            ClearRing(channel);
        } else {
            LogActiveStreams("[SW%d]Active Streams on DMADescId:0x%02x are %d (EP:%d)", channel);
        }
    }
}

// A channel that still ran would go on moving samples through memory that is no longer its own.
NTSTATUS CStreamControl::ClearRing(CHwDmaDescriptor& channel) const
{
    NTSTATUS result = channel.m_pBufferParams != nullptr ? StopChannel(channel) : STATUS_SUCCESS;
    KeepFirstFailure(result, m_Hal.Kelt_HalDeconfigureControllerDmaBuffer(&channel, channel.m_LinkId));
    return result;
}

NTSTATUS CStreamControl::Enable()
{
    return ForEachNode([&](CDmaDescriptor& node) {
        const NTSTATUS status = CountEnable(node);
        if (!NT_SUCCESS(status)) {
            --node.m_EnableCount;
            --node.m_pHwDmaDescriptor->m_EnableCount;
        }
        return status;
    });
}

NTSTATUS CStreamControl::EnableOrUndo()
{
    const NTSTATUS status = ForEachNode([&](CDmaDescriptor& node) { return CountEnable(node); });
    if (!NT_SUCCESS(status)) {
        Disable();
    }
    return status;
}

NTSTATUS CStreamControl::CountEnable(CDmaDescriptor& node)
{
    CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
    ++node.m_EnableCount;
    if (channel.m_EnableCount++ != 0) {
        return STATUS_SUCCESS;
    }
    LogChannel(kLogDebug, "[SW%d]Enabling DMADescId:0x%02x EP:%d", channel);
    const NTSTATUS status = m_Device.pKeltCommitGroup != nullptr
                                ? m_Hal.Kelt_HalEnableControllerDmaDescriptor2(&channel, channel.m_LinkId)
                                : m_Hal.Kelt_HalEnableControllerDmaDescriptor(&channel, channel.m_LinkId);
    return LogIfFailed(NoteBankSwitch(status, channel.m_LinkId),
                       "[SW%d]Kelt_EnableControllerDmaDescriptor is failed to DMADescId:0x%02x", channel);
}

NTSTATUS CStreamControl::Disable()
{
    return ForEachNode([&](CDmaDescriptor& node) { return TakeBackEnable(node); });
}

// A stream counts down only the enables that it counted, and so cannot switch off another's channel.
NTSTATUS CStreamControl::TakeBackEnable(CDmaDescriptor& node)
{
    if (node.m_EnableCount == 0) {
        return STATUS_SUCCESS;
    }
    --node.m_EnableCount;
    CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
    return --channel.m_EnableCount == 0 ? DisableChannel(channel) : STATUS_SUCCESS;
}

NTSTATUS CStreamControl::DisableChannel(CHwDmaDescriptor& channel)
{
    LogChannel(kLogDebug, "[SW%d]Disabling DMADescId:0x%02x EP:%d", channel);
    const NTSTATUS status = m_Device.pKeltCommitGroup != nullptr
                                ? m_Hal.Kelt_HalDisableControllerDmaDescriptor2(&channel, channel.m_LinkId)
                                : m_Hal.Kelt_HalDisableControllerDmaDescriptor(&channel, channel.m_LinkId);
    return LogIfFailed(NoteBankSwitch(status, channel.m_LinkId),
                       "[SW%d]Kelt_DisbleControllerDmaDescriptor is failed to DMADescId:0x%02x", channel);
}

// A channel that two streams have enabled is neither started nor stopped by one of them, and one that
// another stream alone has enabled belongs to that stream's starts and stops. A channel that fails to
// start gives back the stream's enable, the only one counted on it, and so is disabled as well: an enabled
// channel that nobody counts would be out of reach of every later disable and destroy. The stream's other
// channels keep their enables, so it is stopped and disabled before it is enabled and started again.
NTSTATUS CStreamControl::Start()
{
    return ForEachNode([&](CDmaDescriptor& node) {
        if (!HoldsTheOnlyEnable(node)) {
            return STATUS_SUCCESS;
        }
        CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        LogChannel(kLogDebug, "[SW%d]Starting DMADescId:0x%02x EP:%d", channel);
        const NTSTATUS status = LogIfFailed(m_Hal.Kelt_HalStartControllerDma(&channel, channel.m_LinkId),
                                            "[SW%d]Kelt_StartControllerDma is failed to DMADescId:0x%02x", channel);
        if (!NT_SUCCESS(status)) {
            TakeBackEnable(node);
        }
        return status;
    });
}

NTSTATUS CStreamControl::Stop()
{
    return ForEachNode([&](const CDmaDescriptor& node) {
        return HoldsTheOnlyEnable(node) ? StopChannel(*node.m_pHwDmaDescriptor) : STATUS_SUCCESS;
    });
}

bool CStreamControl::HoldsTheOnlyEnable(const CDmaDescriptor& node)
{
    return node.m_EnableCount == 1 && node.m_pHwDmaDescriptor->m_EnableCount == 1;
}

NTSTATUS CStreamControl::StopChannel(CHwDmaDescriptor& channel) const
{
    LogChannel(kLogDebug, "[SW%d]Stopping DMADescId:0x%02x EP:%d", channel);
    return LogIfFailed(m_Hal.Kelt_HalStopControllerDma(&channel, channel.m_LinkId),
                       "[SW%d]Kelt_StopControllerDma is failed to DMADescId:0x%02x", channel);
}

// The older requests take an allocation's enable back with a disable of their own.
NTSTATUS CStreamControl::Quiesce(Allocations leaving)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (CDmaDescriptor& node : m_Stream.m_Descriptors) {
        CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
        if (channel.m_ActiveStreams != CountLeaving(node, leaving)) {
            if (leaving == Allocations::All) {
                KeepFirstFailure(result, TakeBackEnables(node));
            }
            continue;
        }
        node.m_EnableCount = 0;
        if (channel.m_pBufferParams != nullptr) {
            KeepFirstFailure(result, ClearRing(channel));
        }
        if (channel.m_EnableCount.exchange(0) > 0) {
            KeepFirstFailure(result, DisableChannel(channel));
        }
    }
    return result;
}

// Of a channel that other streams keep. Left counted, this stream's enables would keep the last
// one's stop and disable from reaching it; a channel that none of them has enabled is switched off.
NTSTATUS CStreamControl::TakeBackEnables(CDmaDescriptor& node)
{
    CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
    const int32_t own = std::exchange(node.m_EnableCount, 0);
    if (own == 0 || (channel.m_EnableCount -= own) != 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS result = channel.m_pBufferParams != nullptr ? StopChannel(channel) : STATUS_SUCCESS;
    KeepFirstFailure(result, DisableChannel(channel));
    return result;
}

NTSTATUS CStreamControl::Deconfigure(Allocations leaving)
{
    const auto stays = [&](const CDmaDescriptor& node) { return node.m_ActiveStreams > CountLeaving(node, leaving); };
    if (m_Stream.m_Descriptors.Find(stays) == nullptr) {
        for (CD2dDmaDescriptor& connection : m_Stream.m_D2dDescriptors) {
            if (connection.m_pPayloadParams != nullptr) {
                m_Hal.Kelt_HalDeconfigurePeripheralDmaDescriptor(&connection, connection.m_LinkId);
            }
        }
    }

    NTSTATUS result = STATUS_SUCCESS;
    for (CDmaDescriptor& node : m_Stream.m_Descriptors) {
        if (node.m_ActiveStreams != 0) {
            KeepFirstFailure(result, DeconfigureChannel(node, leaving));
        }
    }
    return result;
}

NTSTATUS CStreamControl::DeconfigureChannel(CDmaDescriptor& node, Allocations leaving)
{
    CHwDmaDescriptor& channel = *node.m_pHwDmaDescriptor;
    const uint32_t count = CountLeaving(node, leaving);
    node.m_ActiveStreams -= count;
    channel.m_ActiveStreams -= count;
    if (channel.m_ActiveStreams != 0) {
        LogActiveStreams("[SW%d]Active Streams on DMADescId:0x%02x are %d (EP:%d)", channel);
        return STATUS_SUCCESS;
    }
    LogChannel(kLogDebug, "[SW%d]Destroying the PayloadParams for DMADescId:0x%02x EP:%d", channel);
    return NoteBankSwitch(m_Hal.Kelt_HalDeconfigureControllerDmaDescriptor(&channel, channel.m_LinkId),
                          channel.m_LinkId);
}

bool CStreamControl::IsAllocated() const
{
    return m_Stream.m_Descriptors.Find([](const CDmaDescriptor& node) { return node.m_ActiveStreams != 0; }) != nullptr;
}
