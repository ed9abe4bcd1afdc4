// The settings under the driver's registry key.
#include <optional>

#include "kelt_core.h"

namespace {

constexpr uint32_t kDriverVersionBytes = 128;

// A switch is on when the low byte of its value is not 0.
struct DeviceSwitch {
    const char16_t* Name;
    bool KELT_DEVICE_CONTEXT::*Member;
    bool Default;
    const char* Message;
};

constexpr DeviceSwitch kDeviceSwitches[] = {
    {u"GSyncSymmetricDma", &KELT_DEVICE_CONTEXT::GSyncSymmetricDma, true, "[DevConfig]GSyncSymmetricDma is 0x%x"},
    {u"GSyncBSForAll", &KELT_DEVICE_CONTEXT::GSyncBSForAll, true, "[DevConfig]GSyncBSForAll is 0x%x"},
    {u"GSyncMasterIntrEnable", &KELT_DEVICE_CONTEXT::GSyncMasterIntrEnable, true,
     "[DevConfig]GSyncMasterIntrEnable is 0x%x"},
    // Installed settings have this name with its blank.
    {u"EnableSplitDma ", &KELT_DEVICE_CONTEXT::EnableSplitDma, false, "[DevConfig]EnableSplitDMA  is 0x%x"},
};

struct LinkSetting {
    const char16_t* Name;
    ConfigParam Param;
    const char* Message;
};

constexpr const char16_t* kLinkKeys[kMaxLinks] = {u"SW0", u"SW1", u"SW2", u"SW3"};

constexpr LinkSetting kLinkSettings[] = {
    {u"Enabled", ConfigParam::Enabled, "[DevConfig][SW%d]Enabled is 0x%x"},
    {u"PowerMode", ConfigParam::PowerMode, "[DevConfig][SW%d]PowerMode is 0x%x"},
    {u"WakeUpEnable", ConfigParam::WakeUpEnable, "[DevConfig][SW%d]WakeUpEnable is 0x%x"},
    {u"ClockStopMode0", ConfigParam::ClockStopMode0, "[DevConfig][SW%d]ClockStopMode0 is 0x%x"},
    {u"ClockStopMode1", ConfigParam::ClockStopMode1, "[DevConfig][SW%d]ClockStopMode1 is 0x%x"},
    {u"MaxClockFreq", ConfigParam::MaxClockFreq, "[DevConfig][SW%d]MaxClockFreq is %d"},
    {u"DefFrameRate", ConfigParam::DefFrameRate, "[DevConfig][SW%d]DefFrameRate is %d"},
    {u"DefRowSize", ConfigParam::DefRowSize, "[DevConfig][SW%d]DefRowSize is %d"},
    {u"DefColSize", ConfigParam::DefColSize, "[DevConfig][SW%d]DefColSize is %d"},
    {u"DynamicFrameShape", ConfigParam::DynamicFrameShape, "[DevConfig][SW%d]DynamicFrameShape is 0x%x"},
    {u"MultiLaneEn", ConfigParam::MultiLaneEn, "[DevConfig][SW%d]MultiLaneEn is 0x%x"},
    {u"RegCommandPriority", ConfigParam::RegCommandPriority, "[DevConfig][SW%d]RegCommandPriority is 0x%x"},
    {u"BRAEnable", ConfigParam::BRAEnable, "[DevConfig][SW%d]BRAEnable is 0x%x"},
    {u"ClockScales", ConfigParam::ClockScales, "[DevConfig][SW%d]ClockScales is 0x%x"},
};

UNICODE_STRING Counted(const char16_t* text)
{
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

// Nothing for a value that is absent or of another type.
std::optional<uint32_t> ReadNumber(WDFKEY key, const char16_t* name)
{
    const UNICODE_STRING counted = Counted(name);
    uint32_t value = 0;
    return NT_SUCCESS(WdfRegistryQueryULong(key, &counted, &value)) ? std::optional(value) : std::nullopt;
}

void LogInstalledVersion(WDFKEY key)
{
    // A stored string need not be terminated, so the last character is kept out of the read.
    char16_t version[kDriverVersionBytes / sizeof(char16_t) + 1] = {};
    const UNICODE_STRING name = Counted(u"DriverVersion");
    uint32_t bytes = 0;
    uint32_t type = 0;
    if (NT_SUCCESS(WdfRegistryQueryValue(key, &name, kDriverVersionBytes, version, &bytes, &type)) && type == REG_SZ) {
        KELT_INFO("DriverVersion: %ws", version);
    }
}

void ReadTraceSettings(WDFKEY key)
{
    if (const auto value = ReadNumber(key, u"EnableDbgLogs")) {
        gEnableDbgLogs = static_cast<uint8_t>(*value);
        KELT_DEBUG("gEnableDbgLogsOnRelBuild is 0x%x", gEnableDbgLogs);
    }
    if (const auto value = ReadNumber(key, u"SdwLogMask")) {
        gLogMask = *value;
        KELT_DEBUG("GlobalDebugLvl is 0x%x", gLogMask);
    }
}

void ReadDeviceSwitches(WDFKEY key, KELT_DEVICE_CONTEXT& device)
{
    for (const DeviceSwitch& setting : kDeviceSwitches) {
        device.*setting.Member = setting.Default;
        if (const auto value = ReadNumber(key, setting.Name)) {
            const auto lowByte = static_cast<uint8_t>(*value);
            device.*setting.Member = lowByte != 0;
            KELT_DEBUG(setting.Message, lowByte);
        }
    }
}

void ReadLinkSettings(WDFKEY driverKey, uint32_t link, CSdwLinkConfigs& configs)
{
    const UNICODE_STRING name = Counted(kLinkKeys[link]);
    WDFKEY key = nullptr;
    if (!NT_SUCCESS(WdfRegistryOpenKey(driverKey, &name, STANDARD_RIGHTS_ALL, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        KELT_DEBUG("[DevConfig]No Reg Configs are configured for SW%d", link);
        return;
    }

    KELT_DEBUG("[DevConfig]Reg Configs are configured for SW%d", link);
    for (const LinkSetting& setting : kLinkSettings) {
        if (const auto value = ReadNumber(key, setting.Name)) {
            configs.SetRegValue(setting.Param, *value);
            KELT_LOG(kLogDebug | kLogAlways, setting.Message, link, *value);
        }
    }
    WdfRegistryClose(key);
}

} // namespace

void Kelt_ReadDebugParams(KELT_DEVICE_CONTEXT& device)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    WDFKEY key = nullptr;
    status = WdfDeviceOpenRegistryKey(device.WdfDevice, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(Kelt_LogResult("WdfDeviceOpenRegistryKey", status))) {
        return;
    }

    LogInstalledVersion(key);
    ReadTraceSettings(key);
    ReadDeviceSwitches(key, device);
    for (uint32_t link = 0; link < kMaxLinks; ++link) {
        ReadLinkSettings(key, link, *device.LinkInfo[link].pLinkConfigs);
    }
    WdfRegistryClose(key);
}
