// The parent bus: its interface, its loans of memory and its interrupt.
#include "kelt_orubus.h"

#include "kelt_hal.h"
#include "oruidentifiers.h"

NTSTATUS COruBusResourceInterfaceV2::Initialize()
{
    KELT_TRACE_FUNCTION(QueryStatus);

    Query.VersionByte = static_cast<uint8_t>(Query.Version);
    return QueryStatus = WdfFdoQueryForInterface(Device, &GUID_ORU_BUS_RESOURCE_INTERFACE, &Interface.Header,
                                                 sizeof(Interface), kOruBusResourceInterfaceVersion, &Query);
}

void COruBusResourceInterfaceV2::Deinitialize()
{
    KELT_TRACE_FUNCTION();
    Interface = {};
}

CSharedMemory& CSharedMemory::operator=(CSharedMemory&& other) noexcept
{
    if (this != &other) {
        Return();
        m_pParent = other.m_pParent;
        m_pRecord = std::move(other.m_pRecord);
    }
    return *this;
}

CSharedMemory::Outcome CSharedMemory::Borrow(const COruBusResourceInterfaceV2& parent, uint32_t bytes)
{
    Return();
    m_pParent = &parent;
    m_pRecord = MakePool<OruSystemAddress>();
    if (m_pRecord == nullptr) {
        return Outcome::NoRecord;
    }

    m_pRecord->RequestedSize = bytes;
    parent.RequestResource(*m_pRecord, OruResource_GetSharedMemory);
    if (m_pRecord->BaseAddress == 0) {
        return Outcome::NoBaseAddress;
    }
    if (m_pRecord->VirtualAddress == nullptr) {
        return Outcome::NoVirtualAddress;
    }
    return m_pRecord->GrantedSize < bytes ? Outcome::ShortGrant : Outcome::Granted;
}

void CSharedMemory::Return()
{
    if (m_pRecord != nullptr && m_pRecord->VirtualAddress != nullptr) {
        m_pParent->RequestResource(*m_pRecord, OruResource_ReleaseSharedMemory);
    }
    m_pRecord.reset();
}

NTSTATUS Kelt_OruInterruptCallback(void* callbackContext, const ORU_INTERRUPT_STATUS* status)
{
    KELT_INFO("IntStat=%08X,IntStat1=%08X", status->IntStat, status->IntStat1);
    if (status->OruErrStat != 0 || status->OruSwI2sErrReason != 0 || status->OruSwI2sErrReason1 != 0) {
        KELT_ERROR("OruErrStat=0x%X,OruSwI2sErrReason=0x%X,OruSwI2sErrReason1=0x%X", status->OruErrStat,
                   status->OruSwI2sErrReason, status->OruSwI2sErrReason1);
    }

    auto* const device = static_cast<KELT_DEVICE_CONTEXT*>(callbackContext);
    if (device == nullptr) {
        return Kelt_LogNull("pKeltDevCtx", STATUS_UNSUCCESSFUL);
    }

    const ScopedLock lock(device->InterruptLock);
    if (device->pInterruptTarget != nullptr) {
        device->pInterruptTarget->Kelt_HalHwDpcInterruptCallback(status->IntStat, status->IntStat1,
                                                                 status->OruSwI2sErrReason, status->OruSwI2sErrReason1);
    }
    return STATUS_SUCCESS;
}
