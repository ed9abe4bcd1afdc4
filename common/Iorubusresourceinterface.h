// What the co-processor's bus driver offers the drivers of its children: the register window, the
// interrupt, and loans of memory that the co-processor can reach.
#pragma once

#include "platform/kernel.h"

inline constexpr uint16_t kOruBusResourceInterfaceVersion = 2;

enum OruResourceOperation : uint32_t {
    OruResource_GetSharedMemory = 2,     // OruSystemAddress
    OruResource_ReleaseSharedMemory = 3, // OruSystemAddress, as the loan filled it
    OruResource_ClockNotice = 4,         // KELT_ORU_CLOCK_REQUEST
};

// A loan has succeeded when both BaseAddress and VirtualAddress are set.
struct OruSystemAddress {
    void* VirtualAddress;
    uint64_t PhysicalAddress;
    MDL* pMdl;
    uint32_t RequestedSize;
    uint32_t GrantedSize;
    uint32_t BaseAddress; // where the co-processor sees the memory
    uint8_t Reserved[12];
};
static_assert(sizeof(OruSystemAddress) == 48);
static_assert(offsetof(OruSystemAddress, pMdl) == 0x10);
static_assert(offsetof(OruSystemAddress, RequestedSize) == 0x18);
static_assert(offsetof(OruSystemAddress, BaseAddress) == 0x20);

struct KELT_ORU_CLOCK_REQUEST {
    uint32_t ClockFrequency; // Hz; 0 when no link's clock fits a family
    uint8_t Reserved;
    uint8_t ControllerActive;
    uint8_t Padding[2];
};
static_assert(sizeof(KELT_ORU_CLOCK_REQUEST) == 8);
static_assert(offsetof(KELT_ORU_CLOCK_REQUEST, ControllerActive) == 5);

struct ORU_INTERRUPT_STATUS {
    uint32_t IntStat;
    uint32_t IntStat1;
    uint32_t OruErrStat;
    uint32_t OruSwI2sErrReason;
    uint32_t OruSwI2sErrReason1;
};
static_assert(sizeof(ORU_INTERRUPT_STATUS) == 20);

// Called at up to dispatch level, at any time after the query. It cannot be taken back.
using ORU_INTERRUPT_CALLBACK = NTSTATUS(void* callbackContext, const ORU_INTERRUPT_STATUS* status);

// The outcome is read from the record, not from the result.
using ORU_REQUEST_RESOURCE = NTSTATUS(void* context, void* record, uint32_t bytes, OruResourceOperation operation);

// The child fills in CallbackContext and InterruptCallback before its query; the parent fills the rest.
struct ORU_BUS_RESOURCE_INTERFACE {
    INTERFACE Header;
    void* RegisterBase;
    void* CallbackContext;
    void* Reserved0;
    ORU_INTERRUPT_CALLBACK* InterruptCallback;
    void* Reserved1;
    ORU_REQUEST_RESOURCE* RequestResource;
};
static_assert(sizeof(ORU_BUS_RESOURCE_INTERFACE) == 80);
static_assert(offsetof(ORU_BUS_RESOURCE_INTERFACE, RegisterBase) == 0x20);
static_assert(offsetof(ORU_BUS_RESOURCE_INTERFACE, InterruptCallback) == 0x38);
static_assert(offsetof(ORU_BUS_RESOURCE_INTERFACE, RequestResource) == 0x48);

// The interface-specific data of the query.
struct ORU_BUS_RESOURCE_QUERY {
    uint32_t Version;
    uint8_t VersionByte;
    uint8_t Padding[3];
    void* Reserved;
};
static_assert(sizeof(ORU_BUS_RESOURCE_QUERY) == 16);

// A child driver's hold on one version of the interface.
class IOruBusResourceInterface {
public:
    virtual void Deinitialize() = 0;
    virtual NTSTATUS Initialize() = 0;

protected:
    ~IOruBusResourceInterface() = default;
};
