// The controller device: the one record that every part of the driver reaches.
#pragma once

#include "debug.h"
#include "kelt_commit.h"
#include "kelt_configs.h"
#include "kelt_locks.h"
#include "kelt_orubus.h"
#include "kelt_pdo.h"

class CDmaHelper;
class CKeltHAL;

inline constexpr uint16_t kNoAggMaster = 0xFFFF;
inline constexpr uint32_t kNoPdoHwIdRevision = UINT32_MAX;

// A map's handle is the index of its slot. Slot 0 stays empty.
inline constexpr uint32_t kConnectionMapSlots = 3;

struct KELT_ACPI_CHILD_RECORD {
    uint64_t Adr;
    uint32_t SdcaInterfaceRevision;
};

struct KELT_LINK_INFO {
    // By device number. An entry is set once, and the framework owns what it points to. The interrupt
    // service reads both.
    std::atomic<KELT_CHILD_DEVICE_CONTEXT*> pKeltChDevCtx[kDeviceNumbers];
    std::atomic<uint8_t> ChildDeviceCount;
    // Bit n for device n, attached when the link last went down. A power-up keeps those that lost the clock, and
    // looks for them until they are back, also when the controller was stopped in between.
    uint32_t HeldWhenDown = 0;

    PoolPtr<CSdwLinkConfigs> pLinkConfigs;
    uint16_t AcpiChildCount;
    KELT_ACPI_CHILD_RECORD AcpiChildRecord[kLastDevice];
};

// A named lane that joins peripherals to each other.
struct KELT_PERIPHERAL_LINK : ListNode {
    uint32_t PeripheralLinkId;
    char Name[9];
};

// As the power callbacks have last left it. The framework reaches D0 a little after Up begins, and
// sets out from there a little before it ends.
enum class PowerPhase { Down, ComingUp, Up };

// Constructed in the framework's context memory at device add, and destroyed at device cleanup.
struct KELT_DEVICE_CONTEXT {
    // Null where there is none, whatever the arguments.
    KELT_CHILD_DEVICE_CONTEXT* Child(uint32_t link, uint32_t device) const
    {
        return link < kMaxLinks && device < kDeviceNumbers ? LinkInfo[link].pKeltChDevCtx[device].load() : nullptr;
    }

    // From device add.
    DEVICE_OBJECT* Pdo;
    WDFDEVICE WdfDevice;
    WDFDRIVER WdfDriver;
    WDFQUEUE DefaultQueue;
    uint16_t SubVendorId;
    uint16_t SubSystemId;
    uint8_t RevisionId;

    // Guards the children's capabilities, ports and callbacks, the DMA objects, the commit groups and
    // the managers' frame and clock state. It is held around a request handler, a power sequence, a
    // child's removal and each step of an interrupt work item. It is let go for a class driver's
    // callback and for a work-item flush, and neither the interrupt callback nor a response work item
    // takes it. Any spin lock may be taken under it.
    CWaitLock ControllerLock;

    // The parent cannot be made to stop calling the interrupt callback, which therefore reaches the
    // managers only through this pointer, and holds the lock meanwhile. The pointer is set from the end
    // of prepare hardware until release begins.
    CSpinLock InterruptLock;
    const CKeltHAL* pInterruptTarget;

    // Changes before a power sequence waits for the controller lock.
    std::atomic<PowerPhase> Power;

    // From prepare hardware.
    void* RegisterBase;
    uint8_t ControllersCount;
    bool GSyncMasterPresent;
    uint16_t AggMasterId;
    uint16_t D2dLinksCount;
    uint32_t AggregationManagerList; // the links that switch banks together
    bool EnableSplitDma;
    bool GSyncSymmetricDma;
    bool GSyncBSForAll;
    bool GSyncMasterIntrEnable; // the master's completion event stands for every link's
    KEVENT GSyncOpCompletionEvent[kMaxLinks];
    uint32_t PdoHwIdRevision;
    KELT_LINK_INFO LinkInfo[kMaxLinks];
    PoolPtr<COruBusResourceInterfaceV2> pKeltOruHwResourceInterface;
    PoolPtr<CDmaHelper> pDmaHelper;
    PoolPtr<CKeltHAL> pKeltHAL;

    // From enumeration and from requests.
    KELT_AGGREGATOR_DEVICE_CONTEXT* pKeltAggDevCtx;
    PoolPtr<AGGREGATION_CONNECTION_MAP, kAggregationTag> pAggConnectionMap[kConnectionMapSlots];
    PoolPtr<KELT_COMMIT_GROUP> pSdcaCommitGroup[kCommitGroupSlots];
    PoolPtr<KELT_COMMIT_CTRL_GROUP<KELT_DMA_COMMIT_CONTROL>> pKeltCommitGroup; // only during a streaming request
    PoolList<KELT_PERIPHERAL_LINK> PeripheralLinkList;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(KELT_DEVICE_CONTEXT, Kelt_GetDeviceContext)

// Shared by the controller's queue and the children's.
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL Kelt_EvtIoInternalDeviceControl;
