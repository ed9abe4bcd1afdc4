// Oak: which links and pads each pin configuration gives, and the pads' electrical settings.
#include "oak/kelt_hwoak.h"
#include "oruidentifiers.h"

using namespace oak;

// One of the three pad registers. Each message is given the link and the pin configuration.
struct oak::PadControl {
    GlobalRegister Register;
    Field Bits;
    bool SetWhenInUse;
    const char* InvalidClockPad; // null where the clock pad has no such control
    const char* InvalidDataPad;  // and the lane
};

namespace {

constexpr PinSelection kVariant1Links[] = {
    {1, 1, {3, 0, 1, 1}},   {2, 2, {1, 1, 1, 1}},   {3, 3, {2, 0, 1, 1}},   {4, 4, {3, 0, 0, 1}},
    {5, 5, {1, 1, 0, 1}},   {6, 6, {2, 0, 0, 1}},   {7, 7, {3, 0, 1, 0}},   {8, 8, {1, 1, 1, 0}},
    {9, 9, {2, 0, 1, 0}},   {10, 10, {3, 0, 0, 0}}, {11, 11, {1, 1, 0, 0}}, {12, 12, {2, 0, 0, 0}},
    {13, 14, {1, 0, 0, 0}}, {15, 16, {3, 0, 0, 0}}, {17, 17, {2, 0, 1, 2}}, {18, 19, {1, 0, 1, 2}},
    {20, 20, {2, 0, 0, 2}}, {21, 22, {1, 0, 0, 2}}, {25, 25, {4, 0, 0, 0}}, {26, 26, {0, 4, 0, 0}},
    {27, 27, {0, 0, 4, 0}}, {28, 28, {0, 0, 0, 4}},
};

constexpr PinSelection kVariant2Links[] = {
    {2, 2, {1, 0, 0, 0}}, {3, 3, {4, 1, 0, 0}}, {4, 4, {3, 2, 0, 0}}, {5, 5, {2, 3, 0, 0}}, {6, 6, {1, 4, 0, 0}},
};

constexpr PinSelection kVariant3Links[] = {
    {6, 7, {1, 0, 0, 0}},   {8, 9, {4, 1, 0, 0}},   {10, 11, {3, 2, 0, 0}}, {12, 12, {2, 1, 0, 0}},
    {13, 14, {0, 0, 4, 1}}, {15, 16, {0, 0, 3, 2}}, {17, 17, {0, 0, 2, 1}}, {18, 19, {4, 0, 0, 1}},
    {20, 21, {3, 0, 0, 2}}, {22, 22, {2, 0, 0, 1}}, {23, 23, {1, 0, 0, 2}}, {24, 25, {2, 1, 0, 1}},
    {26, 27, {1, 1, 0, 1}}, {34, 34, {2, 0, 1, 0}}, {35, 35, {2, 0, 0, 0}}, {36, 37, {1, 1, 0, 1}},
};

constexpr PinSelection kVariant4Links[] = {
    {6, 8, {1, 0, 0, 0}},   {9, 10, {4, 1, 0, 0}},  {11, 12, {3, 2, 0, 0}}, {13, 13, {2, 1, 0, 0}},
    {14, 15, {0, 0, 4, 1}}, {16, 17, {0, 0, 3, 2}}, {18, 18, {0, 0, 2, 1}}, {19, 20, {4, 0, 0, 1}},
    {21, 22, {3, 0, 0, 2}}, {23, 23, {2, 0, 0, 1}}, {24, 24, {1, 0, 0, 2}}, {25, 27, {1, 1, 1, 1}},
    {28, 29, {2, 1, 1, 1}}, {34, 35, {2, 0, 1, 0}}, {36, 38, {2, 0, 0, 0}}, {41, 42, {4, 0, 0, 0}},
};

struct PadRow {
    uint8_t FirstPinConfig;
    uint8_t LastPinConfig;
    LinkPads Links[kMaxLinks];
};

constexpr PadRow kVariant1PadRows[] = {
    {1, 1, {{0, 1, 2, 3}, {}, {4, 5}, {6, 7}}},
    {2, 2, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
    {3, 3, {{0, 1, kNoPad, 3}, {}, {4, 5}, {6, 7}}},
    {4, 4, {{0, 1, 2, 3}, {}, {}, {6, 7}}},
    {5, 5, {{0, 1}, {2, 3}, {}, {6, 7}}},
    {6, 6, {{0, 1, kNoPad, 3}, {}, {}, {6, 7}}},
    {7, 7, {{0, 1, 2, 3}, {}, {4, 5}, {}}},
    {8, 8, {{0, 1}, {2, 3}, {4, 5}, {}}},
    {9, 9, {{0, 1, kNoPad, 3}, {}, {4, 5}, {}}},
    {10, 10, {{0, 1, 2, 3}, {}, {}, {}}},
    {11, 11, {{0, 1}, {2, 3}, {}, {}}},
    {12, 12, {{0, 1, kNoPad, 3}, {}, {}, {}}},
    {13, 14, {{0, 1}, {}, {}, {}}},
    {15, 16, {{0, 1, 2, 3}, {}, {}, {}}},
    {17, 18, {{0, 1, 2}, {}, {4, 5}, {6, 7, 3}}},
    {19, 19, {{0, 1}, {}, {4, 5}, {6, 7, 3}}},
    {20, 20, {{0, 1, 2}, {}, {}, {6, 7, 3}}},
    {21, 22, {{0, 1}, {}, {}, {6, 7, 3}}},
    {25, 25, {{0, 1, 2, 3, 5}, {}, {}, {}}},
    {26, 26, {{}, {2, 3, 5, 7, 1}, {}, {}}},
    {27, 27, {{}, {}, {4, 5, 7, 1, 2}, {}}},
    {28, 28, {{}, {}, {}, {6, 7, 1, 2, 5}}},
};

constexpr PadRow kVariant4PadRows[] = {
    {6, 8, {{5, 6}, {}, {}, {}}},
    {9, 10, {{5, 6, 1, 3, 4}, {0, 2}, {}, {}}},
    {11, 12, {{5, 6, 1, 3}, {0, 2, 4}, {}, {}}},
    {13, 13, {{5, 6, 1}, {0, 2}, {}, {}}},
    {14, 15, {{}, {}, {5, 6, 1, 3, 4}, {0, 2}}},
    {16, 17, {{}, {}, {5, 6, 1, 3}, {0, 2, 4}}},
    {18, 18, {{}, {}, {5, 6, 1}, {0, 2}}},
    {19, 20, {{5, 6, 1, 3, 4}, {}, {}, {0, 2}}},
    {21, 22, {{5, 6, 1, 3}, {}, {}, {0, 2, 4}}},
    {23, 23, {{5, 6, 1}, {}, {}, {0, 2}}},
    {24, 24, {{5, 6}, {}, {}, {0, 2, 4}}},
    {25, 27, {{5, 6}, {3, 4}, {8, 1}, {0, 2}}},
    {28, 29, {{5, 6, 7}, {3, 4}, {8, 1}, {0, 2}}},
    {34, 35, {{5, 6, 7}, {}, {8, 4}, {}}},
    {36, 38, {{5, 6, 8}, {}, {}, {}}},
    {41, 42, {{5, 6, 1, 3, 4}, {}, {}, {}}},
};

struct PadTable {
    uint32_t LastPinConfig;
    std::span<const PadRow> Rows;
    PadToBitMap Keepers;
    PadToBitMap Drivers; // in the Schmitt-trigger and the output-enable register alike

    LinkPads Find(uint32_t pinConfig, uint32_t link) const
    {
        for (const PadRow& row : Rows) {
            if (pinConfig >= row.FirstPinConfig && pinConfig <= row.LastPinConfig) {
                return row.Links[link];
            }
        }
        return {};
    }
};

constexpr PadTable kVariant1Pads{
    .LastPinConfig = 30,
    .Rows = kVariant1PadRows,
    .Keepers = {kNoPad, 0, 1, 2, kNoPad, 3, kNoPad, 4, kNoPad},
    .Drivers = {0, 1, 2, 3, 4, 5, 6, 7, kNoPad},
};

constexpr PadTable kVariant4Pads{
    .LastPinConfig = 42,
    .Rows = kVariant4PadRows,
    .Keepers = {kNoPad, 1, 4, 2, 3, kNoPad, 0, 1, 1},
    .Drivers = {0, 1, 2, 3, 4, 5, 6, 7, 8},
};

struct Variant {
    uint8_t Revision;
    std::span<const PinSelection> Links;
    const PadTable* Pads;
};

constexpr Variant kVariants[] = {
    {kOakVariant1, kVariant1Links, &kVariant1Pads},
    {kOakVariant2, kVariant2Links, nullptr},
    {kOakVariant3, kVariant3Links, nullptr},
    {kOakVariant4, kVariant4Links, &kVariant4Pads},
};

// An unknown revision has neither links nor pads.
constexpr Variant FindVariant(uint8_t revision)
{
    for (const Variant& variant : kVariants) {
        if (variant.Revision == revision) {
            return variant;
        }
    }
    return {};
}

constexpr PadControl kKeepers{
    .Register = mmORU_SW_PAD_KEEPER_EN,
    .Bits = {6, 0},
    .SetWhenInUse = true,
    .InvalidClockPad = nullptr,
    .InvalidDataPad = "Invalid Keepers Pad Configuration for SdW Controller:%d, PinConfig:%d, Multilane:%d",
};

constexpr PadControl kSchmittTriggers{
    .Register = mmORU_PAD_SCHMEN_CTRL,
    .Bits = {14, 0},
    .SetWhenInUse = true,
    .InvalidClockPad = "Invalid Schmen Pad Configuration for SdW Controller:%d, PinConfig:%d, Clock",
    .InvalidDataPad = "Invalid Schmen Pad Configuration for SdW Controller:%d, PinConfig:%d, Multilane:%d",
};

constexpr PadControl kOutputDisables{
    .Register = mmORU_PAD_DISABLE_OE_CTRL,
    .Bits = {14, 0},
    .SetWhenInUse = false,
    .InvalidClockPad = "Invalid OE Control Pad Configuration for SdW Controller:%d, PinConfig:%d, Clock",
    .InvalidDataPad = "Invalid OE Control Pad Configuration for SdW Controller:%d, PinConfig:%d, Multilane:%d",
};

} // namespace

void CKeltHwOak::GetControllerSelection(void* registerBase, ControllerSelection* selection, uint8_t revisionId)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    if (selection == nullptr || registerBase == nullptr) {
        status = Kelt_LogNull(selection == nullptr ? "pSw" : "RegisterBase", STATUS_INVALID_PARAMETER);
        return;
    }
    SelectLinks(registerBase, FindVariant(revisionId).Links, selection);
    LogSelection(selection);
}

NTSTATUS CKeltHwOak::Kelt_HwSetPadRegisters(uint32_t padControls)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = SwitchPads(padControls, true);
}

NTSTATUS CKeltHwOak::Kelt_HwClearPadRegisters(uint32_t padControls)
{
    KELT_TRACE_FUNCTION();
    SwitchPads(padControls, false);
    return STATUS_SUCCESS;
}

// Each control is tried whatever became of the others, and the last one gives the status.
NTSTATUS CKeltHwOak::SwitchPads(uint32_t padControls, bool inUse)
{
    NTSTATUS status = STATUS_SUCCESS;
    const uint32_t pinConfig = RegRead(mmORU_PIN_CONFIG);
    const uint8_t revision = m_pKeltDevCtx->RevisionId;
    const PadTable* const table = FindVariant(revision).Pads;
    if (table == nullptr) {
        KELT_FAIL(status, STATUS_INVALID_CONFIGURATION, "Unsupported HwRev:%d", revision);
    }
    if (pinConfig > table->LastPinConfig) {
        KELT_FAIL(status, STATUS_INVALID_CONFIGURATION, "Unsupported PinConfig:%d for HwRev:%x", pinConfig, revision);
    }

    const LinkPads pads = table->Find(pinConfig, m_LinkId);
    if ((padControls & kPadKeepers) != 0) {
        status =
            inUse ? SetHwPadKeeperRegisters(pads, table->Keepers) : ClearHwPadKeeperRegisters(pads, table->Keepers);
    }
    if ((padControls & kPadSchmittTriggers) != 0) {
        status =
            inUse ? SetHwPadSchmenRegisters(pads, table->Drivers) : ClearHwPadSchmenRegisters(pads, table->Drivers);
    }
    if ((padControls & kPadOutputEnables) != 0) {
        status = inUse ? SetHwPadOeControlRegisters(pads, table->Drivers)
                       : ClearHwPadOeControlRegisters(pads, table->Drivers);
    }
    return status;
}

// One pad without a bit leaves the whole register as it was.
NTSTATUS CKeltHwOak::WritePadControl(const PadControl& control, const LinkPads& pads, const PadToBitMap& bits,
                                     bool inUse)
{
    const uint32_t pinConfig = RegRead(mmORU_PIN_CONFIG);
    const uint32_t value = RegRead(control.Register);

    uint32_t linkBits = 0;
    const auto add = [&](uint8_t pad) {
        const bool valid = pad < kPads && bits[pad] < kPads;
        linkBits |= valid ? control.Bits.Put(Bit(bits[pad])) : 0;
        return valid;
    };
    if (control.InvalidClockPad != nullptr && !add(pads.Clock)) {
        KELT_ERROR(control.InvalidClockPad, m_LinkId, pinConfig);
        return STATUS_INVALID_CONFIGURATION;
    }
    const uint8_t lanes[] = {pads.Lane0, pads.Lane1, pads.Lane2, pads.Lane3};
    for (uint32_t lane = 0; lane < std::size(lanes); ++lane) {
        if ((lane == 0 || HasBit(m_LaneMask, lane)) && !add(lanes[lane])) {
            KELT_ERROR(control.InvalidDataPad, m_LinkId, pinConfig, lane);
            return STATUS_INVALID_CONFIGURATION;
        }
    }
    RegWrite(control.Register, inUse == control.SetWhenInUse ? value | linkBits : value & ~linkBits);
    return STATUS_SUCCESS;
}

NTSTATUS CKeltHwOak::SetHwPadKeeperRegisters(const LinkPads& pads, const PadToBitMap& bits)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = WritePadControl(kKeepers, pads, bits, true);
}

NTSTATUS CKeltHwOak::ClearHwPadKeeperRegisters(const LinkPads& pads, const PadToBitMap& bits)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = WritePadControl(kKeepers, pads, bits, false);
}

NTSTATUS CKeltHwOak::SetHwPadSchmenRegisters(const LinkPads& pads, const PadToBitMap& bits)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = WritePadControl(kSchmittTriggers, pads, bits, true);
}

NTSTATUS CKeltHwOak::ClearHwPadSchmenRegisters(const LinkPads& pads, const PadToBitMap& bits)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = WritePadControl(kSchmittTriggers, pads, bits, false);
}

NTSTATUS CKeltHwOak::SetHwPadOeControlRegisters(const LinkPads& pads, const PadToBitMap& bits)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = WritePadControl(kOutputDisables, pads, bits, true);
}

NTSTATUS CKeltHwOak::ClearHwPadOeControlRegisters(const LinkPads& pads, const PadToBitMap& bits)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    return status = WritePadControl(kOutputDisables, pads, bits, false);
}
