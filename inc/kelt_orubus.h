// The controller's hold on its parent bus: the resource interface, and memory borrowed through it.
#pragma once

#include "Iorubusresourceinterface.h"
#include "kelt_pool.h"
#include "kelt_types.h"
#include "platform/framework.h"

class COruBusResourceInterfaceV2 final : public IOruBusResourceInterface {
public:
    explicit COruBusResourceInterfaceV2(WDFDEVICE device) : Device(device) {}

    void Deinitialize() override;
    NTSTATUS Initialize() override;

    template <typename Record>
    void RequestResource(Record& record, OruResourceOperation operation) const
    {
        Interface.RequestResource(Interface.Header.Context, &record, sizeof(record), operation);
    }

    ORU_BUS_RESOURCE_QUERY Query = {.Version = kOruBusResourceInterfaceVersion};
    WDFDEVICE Device;
    NTSTATUS QueryStatus = STATUS_SUCCESS;
    ORU_BUS_RESOURCE_INTERFACE Interface = {};
};

// Messages show a block's physical address in two halves.
inline constexpr Field kPhysicalAddressHigh{63, 32};
inline constexpr Field kPhysicalAddressLow{31, 0};

// A block of memory shared with the co-processor. It goes back to the parent with its owner, so no
// ring or port may name it by then.
class CSharedMemory {
public:
    enum class Outcome { Granted, NoRecord, NoBaseAddress, NoVirtualAddress, ShortGrant };

    CSharedMemory() = default;
    CSharedMemory(CSharedMemory&&) = default;
    CSharedMemory& operator=(CSharedMemory&& other) noexcept;
    ~CSharedMemory() { Return(); }

    // Whatever the outcome, what the parent did lend is returned in the end.
    Outcome Borrow(const COruBusResourceInterfaceV2& parent, uint32_t bytes);
    void Return();

    explicit operator bool() const { return m_pRecord != nullptr; }
    const OruSystemAddress* Record() const { return m_pRecord.get(); }
    const OruSystemAddress* operator->() const { return Record(); }

private:
    const COruBusResourceInterfaceV2* m_pParent = nullptr;
    PoolPtr<OruSystemAddress> m_pRecord;
};

ORU_INTERRUPT_CALLBACK Kelt_OruInterruptCallback;
