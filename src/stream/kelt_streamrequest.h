// What the newer and the older streaming requests check, build and undo alike.
#pragma once

#include "kelt_dmahelper.h"
#include "kelt_request.h"

// The start of every record of the newer requests.
struct KELT_RECORD_HEADER {
    uint32_t Size;
    uint8_t Version;
};

template <typename Record>
bool Kelt_IsHeaderAccepted(const Record& record, const CRequestBuffer& buffer)
{
    return record.Size == buffer.Length() || record.Version == kStreamingRecordVersion;
}

// How a request answers a handle that is no stream's. The message is given the handle.
struct HandleRefusal {
    const char* Message;
    NTSTATUS Status;
};
inline constexpr HandleRefusal kInvalidHandle{"Invalid DmaContainer:0x%p", STATUS_INVALID_PARAMETER};
inline constexpr HandleRefusal kHandleNotValid{"DmaContainer:0x%p is NOT valid", STATUS_UNSUCCESSFUL};

// A handle that has passed may be used as its stream. `calledFor` is given the handle, and may be null.
NTSTATUS Kelt_CheckStreamHandle(const KELT_DEVICE_CONTEXT& device, const void* handle, const char* calledFor,
                                const HandleRefusal& refusal = kInvalidHandle, const LogSite& site = LogSite::Here());

// A request whose input buffer is its stream: the buffer's address is the handle, and nothing is read from it.
class CHandleRequest {
public:
    NTSTATUS Retrieve(const KELT_DEVICE_CONTEXT& device, WDFREQUEST request, const char* calledFor,
                      const HandleRefusal& refusal = kInvalidHandle, const LogSite& site = LogSite::Here());

    CDmaContainer& Stream() const { return *static_cast<CDmaContainer*>(m_Input.Address()); }
    uint32_t Length() const { return m_Input.Length(); }

private:
    CRequestBuffer m_Input;
};

NTSTATUS Kelt_CheckEndpoint(uint8_t endpoint);
NTSTATUS Kelt_CheckLinkOfPort(const KELT_DATAPORT_INFO& port);
NTSTATUS Kelt_CheckPeripheralOfPort(const KELT_DATAPORT_INFO& port);

inline constexpr char kPortLogRule[] = "--------------------------------------------";

// The ports that an allocation request names.
class CInputDmaList {
public:
    ~CInputDmaList();

    NTSTATUS Add(const KELT_DATAPORT_INFO& port);
    const KELT_DATAPORT_LIST& Ports() const { return m_Ports; }

private:
    KELT_DATAPORT_LIST m_Ports;
};

// One allocation of a stream, new or reused. Unless it is kept, it takes back all that it did.
class CStreamAllocation {
public:
    explicit CStreamAllocation(KELT_DEVICE_CONTEXT& device) : m_Device(device) {}
    ~CStreamAllocation();

    CStreamAllocation(const CStreamAllocation&) = delete;
    CStreamAllocation& operator=(const CStreamAllocation&) = delete;

    NTSTATUS Create(uint8_t endpoint, uint32_t direction, const KELT_STREAM_FORMAT& format);
    NTSTATUS Build(const CInputDmaList& input, const char* step) const;

    // The stream's channels are configured already, so counting it once more cannot fail.
    void Reuse(CDmaContainer& stream) { m_pStream = &stream; }

    CDmaContainer& Stream() const { return *m_pStream; }
    void Keep() { m_pStream = nullptr; }

private:
    KELT_DEVICE_CONTEXT& m_Device;
    CDmaContainer* m_pStream = nullptr;
};

void Kelt_DestroyStream(KELT_DEVICE_CONTEXT& device, CDmaContainer& stream);

// Every channel of a capture writes the ring from its first sample, so one alone may fill it.
NTSTATUS Kelt_CheckCaptureRing(const CDmaContainer& stream);

inline const char* Kelt_ChannelUseString(const CHwDmaDescriptor& channel)
{
    return channel.m_UseCount == 1 ? "new" : "reuse";
}
