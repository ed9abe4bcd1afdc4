// A link's configuration. The registry beats ACPI, and ACPI beats the default.
#pragma once

#include <optional>

#include "kelt_types.h"

enum class ConfigParam : int32_t {
    SwInterfaceRevision,
    ClockStopMode0,
    ClockStopMode1,
    MaxClockFreq,
    DefFrameRate,
    DefRowSize,
    DefColSize,
    DynamicFrameShape,
    CommandErrorThreshold,
    Enabled,
    WakeUpEnable,
    PowerMode,
    MultiLaneEn,
    RegCommandPriority,
    ClockScales,
    BRAEnable,
};
inline constexpr uint32_t kConfigParams = 16;

// What an unused link does when the controller leaves D0.
enum KELT_POWER_MODE : uint32_t {
    PowerMode_None,
    PowerMode_ClockStop,
    PowerMode_PowerDown,
    PowerMode_Unknown = UINT32_MAX,
};

// Written only while the hardware is prepared, so it is read without a lock.
class CSdwLinkConfigs {
public:
    explicit CSdwLinkConfigs(uint32_t linkIndex);

    uint32_t ConfigParamRead(ConfigParam param) const;
    bool IsSet(ConfigParam param) const { return ConfigParamRead(param) != 0; }

    // Both cut the value to the parameter's width, and keep the default's bits in a mask.
    void SetAcpiValue(ConfigParam param, uint32_t value);
    void SetRegValue(ConfigParam param, uint32_t value);

private:
    struct Parameter {
        uint32_t Default;
        std::optional<uint32_t> AcpiValue;
        std::optional<uint32_t> RegValue;
    };

    Parameter m_Parameters[kConfigParams] = {};
};
