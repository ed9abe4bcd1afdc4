// The class requests that say what a class driver is called back for. The link's manager makes the calls.
//
// An unregister request does not wait for a call under way, since it may come from that very call.
#include "kelt_ioctl.h"

namespace {

using InterruptRegistration = CInputRecord<KELT_CALLBACK_REGISTRATION<KELT_INTERRUPT_CALLBACK>>;
using NotificationRegistration = CInputRecord<KELT_CALLBACK_REGISTRATION<KELT_NOTIFICATION_CALLBACK>>;

// Removal clears the callbacks only once, so one that came after it would outlive its class driver.
NTSTATUS CheckStillThere(const KELT_CHILD_DEVICE_CONTEXT& child)
{
    return child.SurpriseRemoved ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
}

} // namespace

NTSTATUS Kelt_SDCAIoctlRegisterIntrCallback(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    InterruptRegistration record;
    KELT_CHECK(status, record.RetrieveSized(request));
    KELT_CHECK(status, CheckStillThere(*child));

    child->InterruptCallback = record->Callback;
    child->InterruptContext = record->Context;
    KELT_INFO("[SW%d][Dev%02d]Registered the MFD Driver Interrupt Callback Handler 0x%p", child->LinkId,
              child->DeviceNumber, record->Callback);
    *information = record.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlUnRegisterIntrCallback(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                              uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    InterruptRegistration record;
    KELT_CHECK(status, record.RetrieveSized(request));

    child->InterruptCallback = nullptr;
    child->InterruptContext = nullptr;
    KELT_INFO("[SW%d][Dev%02d]UnRegistered the MFD Driver Interrupt Handler", child->LinkId, child->DeviceNumber);
    *information = record.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlRegisterNotifyCallback(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                              uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    NotificationRegistration record;
    KELT_CHECK(status, record.RetrieveSized(request));
    KELT_CHECK(status, CheckStillThere(*child));

    child->NotificationCallback = record->Callback;
    child->NotificationContext = record->Context;
    KELT_INFO("[SW%d][Dev%02d]Registered the MFD Driver Notification Callback Handler 0x%p", child->LinkId,
              child->DeviceNumber, record->Callback);
    *information = record.Length();
    return status;
}

// This is a class driver's last request, so what it declared goes too.
NTSTATUS Kelt_SDCAIoctlUnRegisterNotifyCallback(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                                uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    NotificationRegistration record;
    KELT_CHECK(status, record.RetrieveSized(request));
    if (record->Context != nullptr && record->Callback != nullptr) {
        KELT_WARN("[SW%d][Dev%02d]Valid context is passed for UnRegisterNotification", child->LinkId,
                  child->DeviceNumber);
    }

    child->NotificationCallback = nullptr;
    child->NotificationContext = nullptr;
    child->FreeCapabilities();
    KELT_INFO("[SW%d][Dev%02d]UnRegistered the MFD Driver Notification Handler", child->LinkId, child->DeviceNumber);
    *information = record.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlMaskInterrupts(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_PERIPHERAL_INTERRUPT_MASK> mask;
    KELT_CHECK(status, mask.RetrieveSized(request, "WdfRequestRetrieveInputBuffer (buffer length = 0x%X)"));
    KELT_DEBUG("[SW%d][Dev%02d]Kelt_SDCAIoctlMaskInterrupts::Size:0x%x, ScpInterrupt:0x%02X", child->LinkId,
               child->DeviceNumber, mask->Size, mask->ScpMask);

    KELT_CHECK(status, HalOf(*child).Kelt_HalPeripheralMaskSdcaInterrupts(child->DeviceNumber, &*mask, child->LinkId));
    *information = mask.Length();
    return status;
}

// Here it is the buffer that must have the record's size, whatever the record says.
NTSTATUS Kelt_SDCAIoctlMaskNotifications(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_PERIPHERAL_NOTIFICATION_MASK> mask;
    KELT_CHECK(status, mask.Retrieve(request));
    if (mask.Length() != sizeof(*mask)) {
        return status = Kelt_RefuseRecordSize(mask.Length(), mask->Size);
    }
    KELT_INFO("[SW%d][Dev%02d]Kelt_SDCAIoctlMaskNotifications::NotificationTypes:0x%02X", child->LinkId,
              child->DeviceNumber, mask->NotificationTypes);

    child->NotificationMask = *mask;
    *information = mask.Length();
    return status;
}
