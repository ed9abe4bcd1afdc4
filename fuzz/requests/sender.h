// Sends well-formed requests, spoiling one of them on the way as the script says.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "rig.h"

namespace fuzz {

template <typename T>
Bytes BytesOf(const T& record)
{
    Bytes bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// A record that ends in an array, as long as its entries make it.
template <typename T, typename Entry>
Bytes BytesOf(const T& record, size_t entriesOffset, const std::vector<Entry>& entries)
{
    Bytes bytes = BytesOf(record);
    bytes.resize(entriesOffset);
    for (const Entry& entry : entries) {
        const Bytes more = BytesOf(entry);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    bytes.resize(std::max(bytes.size(), sizeof(record)));
    return bytes;
}

// Writes a field, if the record reaches that far.
template <typename T>
void Store(Bytes& record, size_t offset, const T& value)
{
    if (offset + sizeof(value) <= record.size()) {
        std::memcpy(&record[offset], &value, sizeof(value));
    }
}

// What lies beyond the record's end reads as 0.
template <typename T>
T Load(Bytes record, size_t offset = 0)
{
    T value;
    record.resize(offset + sizeof(value));
    std::memcpy(&value, &record[offset], sizeof(value));
    return value;
}

// Most records begin with their length.
inline Bytes Sized(Bytes record)
{
    Store(record, 0, static_cast<uint32_t>(record.size()));
    return record;
}

struct Message {
    host::Target* road;
    uint32_t code;
    Bytes input;
    Bytes output;
    std::optional<void*> handle; // passed as the input's address
    KPROCESSOR_MODE mode = KernelMode;
    host::Request::Kind kind = host::Request::Kind::DeviceControl;
    bool misaligned = false;
};

class Sender {
public:
    explicit Sender(Rig& rig);

    // The user-mode tool's handle, or the controller itself if none could be opened.
    host::Target& File() const;
    void ReopenFile();

    // The victim counts the coming requests from 0. Choices of all zeros leave it whole.
    void Spoil(int victim, Choices how);

    // The next request is spoilt for certain.
    void SpoilAtRandom(std::mt19937& random);

    // Gives the output of a request that succeeded.
    std::optional<Bytes> Send(Message message);

private:
    void Distort(Message& message, Choices choices);
    host::Target& AnyRoad(Choices& choices) const;

    Rig& m_rig;
    std::unique_ptr<host::Target> m_file;
    Bytes m_randomBytes;
    Choices m_distortions;
    int m_untilSpoilt = 0;
};

} // namespace fuzz
