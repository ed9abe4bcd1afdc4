// What the callers share: building a request's records, and sending several requests in turn.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "host/request.h"

namespace callers {

template <typename T>
host::Input In(const T& record)
{
    return {&record, sizeof(record)};
}

template <typename T>
host::Output Out(T& record)
{
    return {&record, sizeof(record)};
}

// Runs the steps until one fails, and gives the last status.
template <typename... Steps>
NTSTATUS InTurn(Steps... steps)
{
    NTSTATUS status = STATUS_SUCCESS;
    static_cast<void>((... && NT_SUCCESS(status = steps())));
    return status;
}

// A record that ends in an array: a zero-filled buffer of just the length that its entries need, and
// at least the record's own.
template <typename T, typename Entry>
class Record {
public:
    Record(size_t entriesOffset, std::span<const Entry> entries, size_t trailingBytes = 0)
        : m_bytes(std::max(sizeof(T), entriesOffset + entries.size_bytes() + trailingBytes)),
          m_entries(reinterpret_cast<Entry*>(m_bytes.data() + entriesOffset), entries.size())
    {
        std::copy(entries.begin(), entries.end(), m_entries.begin());
    }

    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    T* operator->() { return reinterpret_cast<T*>(m_bytes.data()); }
    uint32_t Size() const { return static_cast<uint32_t>(m_bytes.size()); }
    host::Input Input() const { return {m_bytes.data(), m_bytes.size()}; }
    host::Output Output() { return {m_bytes.data(), m_bytes.size()}; }

    // Fetches what the driver has written into the entries.
    void CopyEntriesTo(std::span<Entry> entries) const
    {
        std::copy(m_entries.begin(), m_entries.end(), entries.begin());
    }

private:
    std::vector<uint8_t> m_bytes;
    std::span<Entry> m_entries;
};

} // namespace callers
