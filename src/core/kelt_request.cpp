// Retrieving a request's buffers.
#include "kelt_request.h"

namespace {

constexpr size_t kLabelBytes = 96;

NTSTATUS LogRetrieval(NTSTATUS status, const char* labelFormat, uint32_t length, const LogSite& site)
{
    if (NT_SUCCESS(status) && !Kelt_IsLogEnabled(kLogVerbose)) {
        return status;
    }
    char label[kLabelBytes];
    RtlStringCbPrintfA(label, sizeof(label), labelFormat, length);
    return Kelt_LogResult(label, status, kLogVerbose, site);
}

} // namespace

NTSTATUS CRequestBuffer::RetrieveInput(WDFREQUEST request, size_t minimum, const char* label, const LogSite& site)
{
    size_t length = 0;
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, minimum, &m_Data, &length);
    m_Length = static_cast<uint32_t>(length);
    return LogRetrieval(status, label, m_Length, site);
}

NTSTATUS CRequestBuffer::RetrieveOutput(WDFREQUEST request, size_t minimum, const char* label, const LogSite& site)
{
    size_t length = 0;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, minimum, &m_Data, &length);
    m_Length = static_cast<uint32_t>(length);
    return LogRetrieval(status, label, m_Length, site);
}
