// The checks that the class requests share, and the smallest of those requests: the controller's
// version, a peripheral's information and the clock references.
#include "kelt_ioctl.h"

namespace {

constexpr Field kSubSystemDevice{31, 16};
constexpr Field kSubSystemVendor{15, 0};

using ClockReferenceChange = NTSTATUS (CKeltHAL::*)(uint32_t link, int32_t* count) const;

NTSTATUS ChangeClockReferences(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information,
                               const char* step, ClockReferenceChange change)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_REQUIRE_CHILD(status, child);

    int32_t count = 0;
    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(count)));
    KELT_TRY(status, step, (HalOf(*child).*change)(child->LinkId, &count));

    output.Write(0, count);
    *information = output.Length();
    return status;
}

} // namespace

NTSTATUS Kelt_RefuseRecordSize(uint32_t length, uint32_t size, const LogSite& site)
{
    Kelt_Log(site, kLogError, "[SDCAIoctl]Input Buffer size does not match Received %llu expected %lu  !!!",
             uint64_t{length}, size);
    return STATUS_INFO_LENGTH_MISMATCH;
}

NTSTATUS Kelt_CheckDataPortNumber(const KELT_CHILD_DEVICE_CONTEXT& child, uint32_t dataPort, const LogSite& site)
{
    if (dataPort >= kDataPorts) {
        Kelt_Log(site, kLogError, "[SW%d][Dev%02d]Invalid DataPort %lu", child.LinkId, child.DeviceNumber, dataPort);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Kelt_SDCAIoctlControllerVersion(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE(status, device, "_pKeltDevCtx", STATUS_INVALID_DEVICE_REQUEST);

    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(kClassInterfaceVersion)));

    output.Write(0, kClassInterfaceVersion);
    KELT_INFO("[SW]SdcaIoctlControllerVersion = 0x%X", kClassInterfaceVersion);
    *information = output.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlPeripheralInformation(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                             uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);
    KELT_REQUIRE(status, child->pKeltDevCtx, "pKeltDevCtx", STATUS_INVALID_DEVICE_REQUEST);

    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(KELT_PERIPHERAL_INFORMATION)));

    // The reserved fields keep what the caller put there.
    auto record = output.Read<KELT_PERIPHERAL_INFORMATION>();
    record.Size = sizeof(record);
    record.SubSystemId =
        kSubSystemDevice.Put(child->pKeltDevCtx->SubSystemId) | kSubSystemVendor.Put(child->pKeltDevCtx->SubVendorId);
    record.LinkId = static_cast<uint8_t>(child->LinkId);
    record.LinkSubId = 0;
    record.DeviceNumber = child->DeviceNumber;
    output.Write(0, record);

    KELT_DEBUG("[SW%d][Dev%02d]SubSystemId=0x%X", child->LinkId, child->DeviceNumber, record.SubSystemId);
    *information = output.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlAcquireClockReference(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                             uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = ChangeClockReferences(child, request, information, "Kelt_HalPeripheralAcquireClockReference",
                                          &CKeltHAL::Kelt_HalPeripheralAcquireClockReference);
}

NTSTATUS Kelt_SDCAIoctlReleaseClockReference(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                             uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = ChangeClockReferences(child, request, information, "Kelt_HalPeripheralReleaseClockReference",
                                          &CKeltHAL::Kelt_HalPeripheralReleaseClockReference);
}
