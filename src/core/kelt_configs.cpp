// The parameters of a link: their defaults, their widths, and which source wins.
#include "kelt_configs.h"

#include "debug.h"

namespace {

enum class Kind {
    Byte,
    Word,
    Mask, // a word that always keeps the bits of its default
};

struct Definition {
    ConfigParam Param;
    Kind Type;
    uint32_t Default;
};

constexpr Definition kDefinitions[kConfigParams] = {
    {ConfigParam::SwInterfaceRevision, Kind::Word, 0},
    {ConfigParam::ClockStopMode0, Kind::Byte, 1},
    {ConfigParam::ClockStopMode1, Kind::Byte, 0},
    {ConfigParam::MaxClockFreq, Kind::Word, 12'000'000},
    {ConfigParam::DefFrameRate, Kind::Word, 48'000},
    {ConfigParam::DefRowSize, Kind::Word, 50},
    {ConfigParam::DefColSize, Kind::Word, 10},
    {ConfigParam::DynamicFrameShape, Kind::Byte, 0},
    {ConfigParam::CommandErrorThreshold, Kind::Word, 0},
    {ConfigParam::Enabled, Kind::Byte, 0}, // but for the first link
    {ConfigParam::WakeUpEnable, Kind::Byte, 0},
    {ConfigParam::PowerMode, Kind::Word, PowerMode_PowerDown},
    {ConfigParam::MultiLaneEn, Kind::Mask, 1},
    {ConfigParam::RegCommandPriority, Kind::Byte, 0},
    {ConfigParam::ClockScales, Kind::Mask, 1},
    {ConfigParam::BRAEnable, Kind::Byte, 1},
};

constexpr uint32_t IndexOf(ConfigParam param)
{
    return static_cast<uint32_t>(param);
}

consteval bool DefinitionsAreInOrder()
{
    for (uint32_t index = 0; index < kConfigParams; ++index) {
        if (IndexOf(kDefinitions[index].Param) != index) {
            return false;
        }
    }
    return true;
}
static_assert(DefinitionsAreInOrder());

constexpr uint32_t Fit(ConfigParam param, uint32_t value)
{
    const Definition& definition = kDefinitions[IndexOf(param)];
    if (definition.Type == Kind::Byte) {
        return static_cast<uint8_t>(value);
    }
    return definition.Type == Kind::Mask ? value | definition.Default : value;
}

} // namespace

CSdwLinkConfigs::CSdwLinkConfigs(uint32_t linkIndex)
{
    for (const Definition& definition : kDefinitions) {
        m_Parameters[IndexOf(definition.Param)].Default = definition.Default;
    }
    m_Parameters[IndexOf(ConfigParam::Enabled)].Default = linkIndex == 0 ? 1 : 0;
}

uint32_t CSdwLinkConfigs::ConfigParamRead(ConfigParam param) const
{
    if (IndexOf(param) >= kConfigParams) {
        KELT_ERROR("Invalid ConfigParam:%d", param);
        return 0;
    }
    const Parameter& parameter = m_Parameters[IndexOf(param)];
    return parameter.RegValue.value_or(parameter.AcpiValue.value_or(parameter.Default));
}

void CSdwLinkConfigs::SetAcpiValue(ConfigParam param, uint32_t value)
{
    m_Parameters[IndexOf(param)].AcpiValue = Fit(param, value);
}

void CSdwLinkConfigs::SetRegValue(ConfigParam param, uint32_t value)
{
    m_Parameters[IndexOf(param)].RegValue = Fit(param, value);
}
