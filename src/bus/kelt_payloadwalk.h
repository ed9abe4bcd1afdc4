// The one walk over what a link carries: its descriptors, their payloads, and the payloads' ports.
#pragma once

#include "kelt_dmahelper.h"

// Null for a connection between peripherals, which has no controller port.
inline CHwDmaDescriptor* AsChannel(IDmaDescriptor& descriptor)
{
    return descriptor.IsD2dDescriptor() ? nullptr : static_cast<CHwDmaDescriptor*>(&descriptor);
}

// Visits (IDmaDescriptor&) each configured descriptor that can have a port on the link: the link's
// channels, once each however many streams share them, and the connections of all links.
template <typename Visit>
void ForEachDescriptor(const KELT_DEVICE_CONTEXT& device, uint32_t link, Visit visit)
{
    const auto visitConfigured = [&](IDmaDescriptor& descriptor) {
        if (descriptor.m_pPayloadParams != nullptr) {
            visit(descriptor);
        }
    };

    for (CHwDmaDescriptor& channel : device.pDmaHelper->HwDescriptors(link)) {
        visitConfigured(channel);
    }
    for (const CDmaContainer& stream : device.pDmaHelper->Containers()) {
        for (CD2dDmaDescriptor& connection : stream.m_D2dDescriptors) {
            visitConfigured(connection);
        }
    }
}

// Visits (CDmaPayload&, uint8_t part) each part of a descriptor that has payload parameters.
template <typename Visit>
void ForEachPayload(IDmaDescriptor& descriptor, Visit visit)
{
    const auto visitConfigured = [&](CDmaPayload& carrier, uint8_t part) {
        if (carrier.m_pPayloadParams != nullptr) {
            visit(carrier, part);
        }
    };

    if (CHwDmaDescriptor* const channel = AsChannel(descriptor)) {
        channel->ForEachPart(visitConfigured);
    } else {
        visitConfigured(descriptor, 0);
    }
}

// Visits (CDmaPayload&, KELT_DATAPORT_INFO&) each of a descriptor's ports that is on the link. The
// same device number on another link is another peripheral.
template <typename Visit>
void ForEachPort(IDmaDescriptor& descriptor, uint32_t link, Visit visit)
{
    ForEachPayload(descriptor, [&](CDmaPayload& carrier, uint8_t) {
        for (KELT_DATAPORT_INFO& port : carrier.m_DataPorts) {
            if (port.CID == link) {
                visit(carrier, port);
            }
        }
    });
}

// Visits (KELT_PAYLOAD_PARAMS&) each payload that the link owes a place in its frame.
template <typename Visit>
void ForEachAdmittedPayload(const KELT_DEVICE_CONTEXT& device, uint32_t link, Visit visit)
{
    ForEachDescriptor(device, link, [&](IDmaDescriptor& descriptor) {
        ForEachPayload(descriptor, [&](CDmaPayload& carrier, uint8_t) {
            if (descriptor.m_LinkId == link && carrier.m_pPayloadParams->Admitted) {
                visit(*carrier.m_pPayloadParams);
            }
        });
    });
}

inline bool AreAllPortsStaged(IDmaDescriptor& descriptor, uint32_t link)
{
    bool staged = true;
    ForEachPort(descriptor, link,
                [&](CDmaPayload&, const KELT_DATAPORT_INFO& port) { staged = staged && port.PendingBankSwitch; });
    return staged;
}
