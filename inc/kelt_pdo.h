// The child devices: one for each peripheral, and one for the aggregator.
#pragma once

#include <atomic>
#include <optional>
#include <span>

#include "kelt_pool.h"
#include "kelt_types.h"
#include "platform/framework.h"
#include "public/kelt_capabilities.h"
#include "public/kelt_class.h"

struct KELT_DEVICE_CONTEXT;

enum KELT_CHILD_TYPE : uint32_t { ChildType_Peripheral = 0, ChildType_Aggregator = 3 };

// A PING reports each device number in the same terms, from PeripheralState_NotAttached up.
enum KELT_PERIPHERAL_STATE : int32_t {
    // Attached when the link went down, or its number went to another for a while; not heard from since.
    PeripheralState_Invalid = -1,
    PeripheralState_NotAttached,
    PeripheralState_Attached,
    PeripheralState_Alert,
};

constexpr bool IsPresent(uint32_t pingStatus)
{
    return pingStatus == PeripheralState_Attached || pingStatus == PeripheralState_Alert;
}

// Of device 0. The peripherals that wait there unnumbered drive its status together, so one attached and one in
// alert read 3: any status but 0 means that somebody waits for a number, and one with the alert bit that a newcomer
// among them asks for it. One that is plainly attached there could not be numbered, and would only be so again.
constexpr bool ShowsUnnumbered(uint32_t device0Status)
{
    return device0Status != PeripheralState_NotAttached;
}

constexpr bool ShowsNewcomer(uint32_t device0Status)
{
    return (device0Status & PeripheralState_Alert) != 0;
}

// A data port's capabilities, as its class driver gave them. A record comes in three forms (short,
// port 0, any other port) and states counts that it need not hold, so it is read through this.
class CDataPortCapabilities {
public:
    struct ChannelPrepare {
        bool Simplified;
        std::optional<uint32_t> TimeoutMs;
    };

    enum class Form { Short, Port0, PortN };

    // Empty when the pool has no room. The record is at least as long as its form; a short request
    // is given as the port-N record made from it.
    static CDataPortCapabilities Copy(Form form, std::span<const uint8_t> record);

    explicit operator bool() const { return m_pRecord != nullptr; }
    std::span<const uint8_t> Bytes() const { return {m_pRecord.get(), m_Size}; }

    // Null when the record has another layout. A short record has that of port N.
    const KELT_DATAPORT0_CAPABILITIES* Port0() const;
    const KELT_DATAPORTN_CAPABILITIES* PortN() const;

    uint64_t WordLengthsSupported() const; // a short record sets no limit
    ChannelPrepare Prepare() const;

    // As many entries as the record both counts and holds.
    std::span<const uint32_t> ChannelCombinations() const;
    std::span<const uint32_t> BraModeOffsets() const;

private:
    PoolPtr<uint8_t[]> m_pRecord;
    uint32_t m_Size = 0;
    Form m_Form = Form::Short;
};

struct KELT_DATAPORT_SLOT {
    bool Prepared;
    KELT_PREPARE_DATAPORT_RECORD_2 PrepareRecord; // of the last prepare or deprepare
    CDataPortCapabilities pKeltDataPortCaps;
};

// A class driver's calls that are under way. The count is guarded by the controller lock, which is
// let go for the length of a call; removal waits on the event without it.
class CCallsUnderWay {
public:
    CCallsUnderWay() { KeInitializeEvent(&m_None, NotificationEvent, true); }

    void Begin()
    {
        if (m_Count++ == 0) {
            KeClearEvent(&m_None);
        }
    }

    void End()
    {
        if (--m_Count == 0) {
            KeSetEvent(&m_None, IO_NO_INCREMENT, false);
        }
    }

    void WaitForNone() { KeWaitForSingleObject(&m_None, Executive, KernelMode, false, nullptr); }

private:
    uint32_t m_Count = 0;
    KEVENT m_None;
};

// Constructed in the framework's context memory, and destroyed by Kelt_EvtChildDeviceCleanup.
struct KELT_CHILD_DEVICE_CONTEXT {
    bool IsAttached() const { return PeripheralState >= PeripheralState_Attached; }
    void FreeCapabilities(); // the peripheral's and every port's

    // Fixed at creation.
    KELT_CHILD_TYPE ChildType;
    WDFDEVICE Device;
    WDFQUEUE DefaultQueue;
    WDFDEVICE ParentDevice;
    KELT_DEVICE_CONTEXT* pKeltDevCtx;
    uint64_t DeviceId; // 48 bits
    uint8_t DeviceNumber;
    uint32_t LinkId;
    PNP_EXTENDED_ADDRESS_INTERFACE ExtendedAddressInterface;

    // Also written by the interrupt service.
    std::atomic<KELT_PERIPHERAL_STATE> PeripheralState;

    // Until its next start. A request that it forwarded before may still be on its way.
    std::atomic<bool> SurpriseRemoved;

    // Guarded by the controller lock.
    PoolPtr<KELT_PERIPHERAL_CAPABILITIES> pKeltPeripheralCaps;
    uint32_t LaneMap[kMaxLanes]; // by peripheral lane: a manager lane, or a peripheral link's id
    KELT_DATAPORT_SLOT DataPort[kDataPorts];
    uint32_t ActiveDataPorts; // bit n from port n's start to its stop; outlives a detach
    KELT_INTERRUPT_CALLBACK* InterruptCallback;
    void* InterruptContext;
    KELT_PERIPHERAL_NOTIFICATION_MASK NotificationMask;
    KELT_NOTIFICATION_CALLBACK* NotificationCallback;
    void* NotificationContext;
    CCallsUnderWay CallsUnderWay;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(KELT_CHILD_DEVICE_CONTEXT, Kelt_GetChildDeviceContext)

struct KELT_AGGREGATOR_DEVICE_CONTEXT {
    KELT_CHILD_TYPE ChildType;
    WDFDEVICE Device;
    WDFQUEUE DefaultQueue;
    uint32_t LinkId; // whose enumeration created it
    WDFDEVICE ParentDevice;
    KELT_DEVICE_CONTEXT* pKeltDevCtx;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(KELT_AGGREGATOR_DEVICE_CONTEXT, Kelt_GetAggregatorDeviceContext)

// Attached to a request by the child that forwards it to the controller.
struct KELT_DEVICE_CONTEXT_EXT {
    KELT_CHILD_TYPE ChildType;
    WDFDEVICE ChildDevice;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(KELT_DEVICE_CONTEXT_EXT, Kelt_GetRequestContext)

EVT_WDF_DEVICE_D0_ENTRY Kelt_EvtChildDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT Kelt_EvtChildDeviceD0Exit;
EVT_WDF_DEVICE_QUERY_REMOVE Kelt_EvtChildDeviceQueryRemove;
EVT_WDF_DEVICE_SURPRISE_REMOVAL Kelt_EvtChildDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP Kelt_EvtChildDeviceCleanup;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL Kelt_EvtChildIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL Kelt_EvtAggChildIoDeviceControl;

void Kelt_PeripheralDevQueryExtendedAddress(void* context, uint64_t* extendedAddress);
