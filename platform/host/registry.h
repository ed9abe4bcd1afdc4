// A key of the registry, as whoever installs the driver fills it. Names ignore case.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class RegistryKey {
public:
    struct Value {
        uint32_t type;
        std::vector<uint8_t> bytes;
    };

    RegistryKey& Set(std::string_view name, uint32_t number);       // REG_DWORD
    RegistryKey& Set(std::string_view name, std::string_view text); // REG_SZ, wide and terminated
    RegistryKey& SetRaw(std::string_view name, Value value);

    // Creates the subkey if it is not there.
    RegistryKey& Subkey(std::string_view name);

    // Null when there is none.
    const Value* FindValue(std::string_view name) const;
    const RegistryKey* FindSubkey(std::string_view name) const;

private:
    std::map<std::string, Value> m_values;
    std::map<std::string, RegistryKey> m_subkeys;
};

} // namespace host
