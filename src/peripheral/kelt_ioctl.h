// What the handlers of the class and aggregation requests share.
#pragma once

#include "kelt_hal.h"
#include "kelt_handlers.h"

// A class request that did not come through a peripheral's device has no peripheral to act on.
#define KELT_REQUIRE_CHILD(status, child) KELT_REQUIRE(status, child, "_pKeltChDevCtx", STATUS_INVALID_DEVICE_REQUEST)

inline const CKeltHAL& HalOf(const KELT_CHILD_DEVICE_CONTEXT& child)
{
    return *child.pKeltDevCtx->pKeltHAL;
}

inline bool IsLinkSettingOn(const KELT_CHILD_DEVICE_CONTEXT& child, ConfigParam setting)
{
    return child.pKeltDevCtx->LinkInfo[child.LinkId].pLinkConfigs->IsSet(setting);
}

// A few commands go out sooner one by one than the rings can be set up.
inline bool ShouldUseRings(const KELT_CHILD_DEVICE_CONTEXT& child, size_t commands)
{
    constexpr size_t kMaxSingleCommands = 50;
    return commands > kMaxSingleCommands && IsLinkSettingOn(child, ConfigParam::RegCommandPriority);
}

constexpr const char* FlagName(uint8_t flag)
{
    return flag != 0 ? "TRUE" : "FALSE";
}

// Ends the dump of a capability record.
inline constexpr const char* kClosingLine = "*************************************************************";

// Each reports what it refuses.
NTSTATUS Kelt_RefuseRecordSize(uint32_t length, uint32_t size, const LogSite& site = LogSite::Here());
NTSTATUS Kelt_CheckDataPortNumber(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort,
                                  const LogSite& site = LogSite::Here());

// A request's input buffer, and a copy of the record at its start that the caller can no longer change.
template <typename Record>
class CInputRecord : public CRequestBuffer {
public:
    NTSTATUS Retrieve(WDFREQUEST request, const char* label = kInputLabel, const LogSite& site = LogSite::Here())
    {
        const NTSTATUS status = RetrieveInput(request, sizeof(Record), label, site);
        if (NT_SUCCESS(status)) {
            m_Record = Read<Record>();
        }
        return status;
    }

    // For a record that begins with its size, which must be the length of the buffer.
    NTSTATUS RetrieveSized(WDFREQUEST request, const char* label = kInputLabel, const LogSite& site = LogSite::Here())
    {
        NTSTATUS status = STATUS_SUCCESS;
        KELT_CHECK(status, Retrieve(request, label, site));

        uint32_t size = 0;
        std::memcpy(&size, &m_Record, sizeof(size));
        return size == Length() ? status : Kelt_RefuseRecordSize(Length(), size, site);
    }

    const Record& operator*() const { return m_Record; }
    const Record* operator->() const { return &m_Record; }

private:
    Record m_Record = {};
};
