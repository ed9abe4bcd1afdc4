// What all request handlers share.
#pragma once

#include <cstring>
#include <span>

#include "kelt_device.h"

// A handler runs at passive level under the controller lock, and leaves completing the request to
// the dispatcher. The information starts at 0. A peripheral's handler is given null when the request
// did not come through a peripheral's device.
using KELT_DEVICE_HANDLER = NTSTATUS(KELT_DEVICE_CONTEXT* device, WDFREQUEST request, uint32_t* information);
using KELT_PERIPHERAL_HANDLER = NTSTATUS(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request, uint32_t* information);

// One of a request's two buffers. It may be the caller's live memory, so a record is read out of it
// once and checked in the copy. Reaching past its end stops the system: check the length first.
class CRequestBuffer {
public:
    // A label names the retrieval in the trace, and is formatted with the length.
    static constexpr const char* kInputLabel = "WdfRequestRetrieveInputBuffer (with BuffLen=0x%x)";
    static constexpr const char* kOutputLabel = "WdfRequestRetrieveOutputBuffer (with BuffLen=0x%x)";

    NTSTATUS RetrieveInput(WDFREQUEST request, size_t minimum, const char* label = kInputLabel,
                           const LogSite& site = LogSite::Here());
    NTSTATUS RetrieveOutput(WDFREQUEST request, size_t minimum, const char* label = kOutputLabel,
                            const LogSite& site = LogSite::Here());

    void* Address() const { return m_Data; }
    uint32_t Length() const { return m_Length; }
    bool Holds(uint64_t offset, uint64_t bytes) const { return offset <= m_Length && bytes <= m_Length - offset; }

    std::span<uint8_t> Bytes(size_t offset, size_t bytes) const
    {
        if (!Holds(offset, bytes)) {
            RtlFailFast(FAST_FAIL_RANGE_CHECK_FAILURE);
        }
        return {static_cast<uint8_t*>(m_Data) + offset, bytes};
    }

    template <typename T>
    T Read(size_t offset = 0) const
    {
        T value;
        std::memcpy(&value, Bytes(offset, sizeof(T)).data(), sizeof(T));
        return value;
    }

    template <typename T>
    void Write(size_t offset, const T& value) const
    {
        std::memcpy(Bytes(offset, sizeof(T)).data(), &value, sizeof(T));
    }

    // Entries that are worked on in place. Only for memory whose alignment can be trusted: a kernel
    // sender's, or the system's copy.
    template <typename T>
    std::span<T> Array(size_t offset, size_t count) const
    {
        return {reinterpret_cast<T*>(Bytes(offset, count * sizeof(T)).data()), count};
    }

private:
    void* m_Data = nullptr;
    uint32_t m_Length = 0;
};
