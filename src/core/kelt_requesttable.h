// What the dispatcher knows of a control code.
#pragma once

#include "kelt_request.h"

// A handler of either kind, which is called with the context that it takes.
class CRequestHandler {
public:
    constexpr CRequestHandler(KELT_DEVICE_HANDLER* handler) : m_pForDevice(handler) {}
    constexpr CRequestHandler(KELT_PERIPHERAL_HANDLER* handler) : m_pForPeripheral(handler) {}

    NTSTATUS operator()(KELT_DEVICE_CONTEXT* device, KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                        uint32_t* information) const
    {
        return m_pForDevice != nullptr ? m_pForDevice(device, request, information)
                                       : m_pForPeripheral(child, request, information);
    }

private:
    KELT_DEVICE_HANDLER* m_pForDevice = nullptr;
    KELT_PERIPHERAL_HANDLER* m_pForPeripheral = nullptr;
};

enum class Senders { Any, KernelOnly };

struct KELT_REQUEST_TYPE {
    uint32_t Code;
    const char* Name;
    CRequestHandler Handler;
    Senders AllowedSenders = Senders::Any;
    // What a request for a peripheral that has gone still does, under the controller lock, though it is refused.
    KELT_PERIPHERAL_HANDLER* WhileGone = nullptr;
};

// Null for a code that is not served.
const KELT_REQUEST_TYPE* Kelt_FindRequestType(uint32_t code);

// Never null.
const char* Kelt_IoctlCodeToString(uint32_t code);
