// The version of the private interface, and the controller's summary.
#include "kelt_fileioctl.h"

namespace {

uint8_t SelectedLinks(const CKeltHAL& hal)
{
    uint32_t links = 0;
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        bool selected = false;
        if (NT_SUCCESS(hal.Kelt_HalIsControllerSelected(&selected, link)) && selected) {
            links |= Bit(link);
        }
    }
    return static_cast<uint8_t>(links);
}

} // namespace

// It is for the caller to decide whether it can work with the version that it gets.
NTSTATUS Kelt_FileIoctlGetIoctlVersionInfo(KELT_DEVICE_CONTEXT* /*device*/, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    CRequestBuffer input;
    KELT_CHECK(status, input.RetrieveInput(request, sizeof(uint32_t)));
    const auto version = input.Read<uint32_t>();
    if (version == kPrivateIoctlVersion) {
        KELT_INFO("Received KELS IOCTL Version: 0x%x", version);
    } else {
        KELT_INFO("Received KELS IOCTL Version: 0x%x, Expected: %d", version, kPrivateIoctlVersion);
    }

    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(uint32_t)));
    output.Write(0, kPrivateIoctlVersion);
    *information = output.Length();
    return status;
}

NTSTATUS Kelt_FileIoctlGetControllersInfo(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;

    CRequestBuffer output;
    KELT_CHECK(status, output.RetrieveOutput(request, sizeof(KELT_CONTROLLERS_INFO), kFileOutputLabel));
    auto info = output.Read<KELT_CONTROLLERS_INFO>();
    if (info.Size != output.Length() && info.Version != kDiagnosticRecordVersion) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "[FileIoctl]Invalid Controller Info Version or Size");
    }

    // A caller that expects less learns the size that it needs.
    const uint32_t expectedSize = std::exchange(info.Size, uint32_t{sizeof(info)});
    if (expectedSize < info.Size) {
        output.Write(offsetof(KELT_CONTROLLERS_INFO, Size), info.Size);
        KELT_FAIL(status, STATUS_BUFFER_OVERFLOW, "[FileIoctl]Output Buffer size too small to fill controller info!!!");
    }

    info.Version = kDiagnosticRecordVersion;
    info.RevisionId = device->RevisionId;
    info.ControllersCount = device->ControllersCount;
    info.SelectedControllers = SelectedLinks(*device->pKeltHAL);
    info.GSyncMasterPresent = device->GSyncMasterPresent ? 1 : 0;
    info.AggregationManagerList = static_cast<uint8_t>(device->AggregationManagerList);
    output.Write(0, info);
    *information = info.Size;
    return status;
}
