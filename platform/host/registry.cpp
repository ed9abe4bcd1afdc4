// The registry, and the framework's calls that read it.
#include "host/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/internal/kernel.h"

namespace host {
namespace {

// Stores a key's values and subkeys under lower-cased names, and folds each name the same way when
// it looks one up. On top of that sit the framework's calls: opening a key copies it into a
// KeyObject behind a handle, a query finds a value in that copy through FindValue and copies its
// bytes out, and closing deletes the object. Since handles work on copies, later changes to the
// source do not show through a key that is already open.
std::string Folded(std::string_view name)
{
    std::string folded(name);
    for (char& letter : folded) {
        // The inner cast matters because tolower is undefined for a negative char, which is what a
        // byte above 127 is where char is signed.
        letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    }
    return folded;
}

// Returns a pointer into the map itself, or null. Map nodes do not move, so it stays good while
// other entries are added, until its own entry or the map goes away.
template <class Map>
const typename Map::mapped_type* FindIn(const Map& map, std::string_view name)
{
    const auto found = map.find(Folded(name));
    return found != map.end() ? &found->second : nullptr;
}

std::vector<uint8_t> BytesAt(const void* data, size_t bytes)
{
    const auto* const first = static_cast<const uint8_t*>(data);
    return {first, first + bytes};
}

} // namespace

RegistryKey& RegistryKey::Set(std::string_view name, uint32_t number)
{
    return SetRaw(name, {REG_DWORD, BytesAt(&number, sizeof(number))});
}

RegistryKey& RegistryKey::Set(std::string_view name, std::string_view text)
{
    // Each char becomes one char16_t without any decoding. The size below counts the terminator,
    // so "ab" is stored as 6 bytes.
    const std::u16string wide(text.begin(), text.end());
    return SetRaw(name, {REG_SZ, BytesAt(wide.c_str(), (wide.size() + 1) * sizeof(char16_t))});
}

RegistryKey& RegistryKey::SetRaw(std::string_view name, Value value)
{
    // An existing value whose name differs only in case is replaced, along with its type.
    m_values[Folded(name)] = std::move(value);
    return *this;
}

RegistryKey& RegistryKey::Subkey(std::string_view name)
{
    // Returns the child and not this key, so calls chained after it fill the child. The reference
    // survives adding further subkeys, as map nodes stay in place.
    return m_subkeys[Folded(name)];
}

const RegistryKey::Value* RegistryKey::FindValue(std::string_view name) const
{
    return FindIn(m_values, name);
}

const RegistryKey* RegistryKey::FindSubkey(std::string_view name) const
{
    return FindIn(m_subkeys, name);
}

namespace internal {
namespace {

// Holds a copy, so that a test may change the registry at any time.
struct KeyObject : Object {
    static constexpr ObjectKind kKind = ObjectKind::Key;

    // The copy is deep: it takes the values and the whole tree of subkeys.
    explicit KeyObject(RegistryKey opened) : key(std::move(opened)) {}
    bool DriverMayDelete() const override { return true; }
    bool DriverMustDelete() const override { return true; }

    const RegistryKey key;
};

// Turns a found key into a handle. A null source means that the key does not exist, and this is
// answered before CallFails is asked, so a missing key does not count as a call that could fail.
// The handle is null on both failures.
NTSTATUS OpenKey(const char* call, const RegistryKey* source, const WDF_OBJECT_ATTRIBUTES* attributes, WDFKEY* key)
{
    *key = nullptr;
    if (source == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (CallFails(call)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *key = Objects().Create<KeyObject>(Objects().driver, attributes, *source).As<WDFKEY>();
    return STATUS_SUCCESS;
}

// On success the value points into the key object's own copy, so it must not be used after the
// handle is deleted. On STATUS_INSUFFICIENT_RESOURCES the pointer is set as well, so callers have
// to go by the status.
NTSTATUS FindValue(const char* call, WDFKEY key, const UNICODE_STRING* name, const RegistryKey::Value*& value)
{
    value = EnterPassive<KeyObject>(key, call).key.FindValue(Narrow(*name));
    if (value == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return CallFails(call) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

} // namespace
} // namespace internal
} // namespace host

using namespace host::internal;

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, uint32_t keyType, uint32_t /*access*/,
                                  const WDF_OBJECT_ATTRIBUTES* attributes, WDFKEY* key)
{
    EnterPassiveCall(__func__);
    Objects().Get(device, ObjectKind::Device, __func__);
    const auto& driverKey = TheKernel().driverKey;
    // The driver key is optional and is dereferenced only when it is set. Another key type, or no
    // driver key, passes null and ends as STATUS_OBJECT_NAME_NOT_FOUND.
    return OpenKey(__func__, keyType == PLUGPLAY_REGKEY_DRIVER && driverKey ? &*driverKey : nullptr, attributes, key);
}

NTSTATUS WdfRegistryOpenKey(WDFKEY parent, const UNICODE_STRING* name, uint32_t /*access*/,
                            const WDF_OBJECT_ATTRIBUTES* attributes, WDFKEY* key)
{
    // The subkey found lies inside the parent's copy. OpenKey copies it once more, so the new
    // handle does not depend on the parent staying open.
    return OpenKey(__func__, EnterPassive<KeyObject>(parent, __func__).key.FindSubkey(Narrow(*name)), attributes, key);
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, const UNICODE_STRING* name, uint32_t* value)
{
    const host::RegistryKey::Value* found = nullptr;
    if (const NTSTATUS status = FindValue(__func__, key, name, found); !NT_SUCCESS(status)) {
        return status;
    }
    // SetRaw can store a REG_DWORD of any length, so the size is checked too; the copy below reads
    // exactly four bytes.
    if (found->type != REG_DWORD || found->bytes.size() != sizeof(*value)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::memcpy(value, found->bytes.data(), sizeof(*value));
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryValue(WDFKEY key, const UNICODE_STRING* name, uint32_t bufferBytes, void* buffer,
                               uint32_t* valueBytes, uint32_t* valueType)
{
    const host::RegistryKey::Value* found = nullptr;
    if (const NTSTATUS status = FindValue(__func__, key, name, found); !NT_SUCCESS(status)) {
        return status;
    }
    // Size and type are reported before the buffer is judged, so a caller can learn the size from
    // a call that fails. A 6-byte value with a 4-byte buffer sets the size to 6, returns
    // STATUS_BUFFER_OVERFLOW and copies nothing.
    if (valueBytes != nullptr) {
        *valueBytes = static_cast<uint32_t>(found->bytes.size());
    }
    if (valueType != nullptr) {
        *valueType = found->type;
    }
    if (found->bytes.size() > bufferBytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::copy(found->bytes.begin(), found->bytes.end(), static_cast<uint8_t*>(buffer));
    return STATUS_SUCCESS;
}

void WdfRegistryClose(WDFKEY key)
{
    Objects().Delete(EnterPassive<KeyObject>(key, __func__));
}
