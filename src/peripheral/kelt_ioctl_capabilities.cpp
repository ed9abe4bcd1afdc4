// A peripheral's capabilities, and the map of its lanes that is made from them.
#include <algorithm>
#include <string_view>

#include "kelt_ioctl.h"

namespace {

constexpr Field kRevisionMajor{31, 16};
constexpr Field kDisCoRevisionMinor{15, 0};
constexpr Field kSdcaRevisionMinor{15, 8};

constexpr std::string_view kManagerLanePrefix = "mipi-sdw-manager-lane-";
constexpr std::string_view kPeripheralLinkPrefix = "mipi-sdw-peripheral-link-";

// Peripheral links are numbered from one above this, so that none is taken for a manager lane.
constexpr uint32_t kManagerLanes = 16;

// A lane's name, which need not end inside its field.
class CLaneName {
public:
    using NameField = std::remove_extent_t<decltype(KELT_PERIPHERAL_CAPABILITIES::LaneMapping)>;

    explicit CLaneName(const NameField& field) { std::memcpy(m_Text, field, sizeof(field)); }

    const char* Text() const { return m_Text; }
    bool Contains(std::string_view prefix) const { return Find(prefix) != std::string_view::npos; }

    // The word that follows a prefix. Empty unless the name begins with that prefix.
    std::string_view WordAfter(std::string_view prefix) const
    {
        if (Find(prefix) != 0) {
            return {};
        }
        const char* const end = m_Text + std::strlen(m_Text);
        const char* const word = std::find_if_not(m_Text + prefix.size(), end, IsBlank);
        return {word, std::find_if(word, end, IsBlank)};
    }

private:
    static bool IsBlank(char character) { return character == ' ' || (character >= '\t' && character <= '\r'); }

    size_t Find(std::string_view text) const { return std::string_view(m_Text).find(text); }

    char m_Text[sizeof(NameField) + 1] = {};
};

// The decimal number at the start of a word, if it is that of a manager lane. A field is too short
// for a number that would overflow.
std::optional<uint32_t> ParseManagerLane(std::string_view word)
{
    const bool negative = word.starts_with('-');
    if (negative || word.starts_with('+')) {
        word.remove_prefix(1);
    }

    std::optional<uint32_t> lane;
    for (const char character : word) {
        if (character < '0' || character > '9') {
            break;
        }
        lane = lane.value_or(0) * 10 + static_cast<uint32_t>(character - '0');
    }
    const uint32_t limit = negative ? 1 : kManagerLanes;
    return lane.value_or(limit) < limit ? lane : std::nullopt;
}

// Every peripheral that names a link gets the same id, for as long as the controller exists.
NTSTATUS InsertPeripheralLink(KELT_DEVICE_CONTEXT& device, const char* name, uint32_t& id)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    uint32_t highestId = kManagerLanes;
    for (const KELT_PERIPHERAL_LINK& link : device.PeripheralLinkList) {
        if (std::string_view(link.Name) == name) {
            KELT_INFO("Peripheral Link %s already exists", name);
            id = link.PeripheralLinkId;
            return status;
        }
        highestId = std::max(highestId, link.PeripheralLinkId);
    }

    auto link = MakePool<KELT_PERIPHERAL_LINK>();
    KELT_REQUIRE(status, link, "pKeltPeripheralLink", STATUS_INSUFFICIENT_RESOURCES);
    link->PeripheralLinkId = highestId + 1;
    status = RtlStringCbCopyA(link->Name, sizeof(link->Name), name);
    if (!NT_SUCCESS(status)) {
        return Kelt_LogFailure("RtlStringCbCopyA", status);
    }

    id = device.PeripheralLinkList.Append(std::move(link)).PeripheralLinkId;
    KELT_INFO("Peripheral Link %s=%d", name, id);
    return status;
}

void MapToManagerLane(KELT_CHILD_DEVICE_CONTEXT& child, uint32_t lane, const CLaneName& name)
{
    const std::optional<uint32_t> managerLane = ParseManagerLane(name.WordAfter(kManagerLanePrefix));
    if (!managerLane) {
        KELT_WARN("Invalid LaneMapping %s for LaneIndex %d, setting to 0", name.Text(), lane);
    }
    child.LaneMap[lane] = managerLane.value_or(0);
    KELT_INFO("Peripheral's LaneIndex%d <--> Controller's LaneIndex%d", lane, child.LaneMap[lane]);
}

NTSTATUS MapToPeripheralLink(KELT_CHILD_DEVICE_CONTEXT& child, uint32_t lane, const CLaneName& name)
{
    char linkName[sizeof(KELT_PERIPHERAL_LINK::Name)] = {};
    static_assert(sizeof(CLaneName::NameField) - kPeripheralLinkPrefix.size() < sizeof(linkName));
    std::ranges::copy(name.WordAfter(kPeripheralLinkPrefix), linkName);
    KELT_INFO("Peripheral's LaneIndex%d <--> Peripheral Link %s", lane, linkName);

    const NTSTATUS status = InsertPeripheralLink(*child.pKeltDevCtx, linkName, child.LaneMap[lane]);
    if (!NT_SUCCESS(status)) {
        KELT_ERROR("Failed to create/find peripheral link for %s, status: 0x%x", linkName, status);
    }
    return status;
}

// Lane 0 is always the manager's lane 0. A lane with a name of neither kind keeps the place it had.
NTSTATUS MapLanes(KELT_CHILD_DEVICE_CONTEXT& child)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t lane = 1; lane < kMaxLanes; ++lane) {
        const CLaneName name(child.pKeltPeripheralCaps->LaneMapping[lane]);
        if (name.Contains(kManagerLanePrefix)) {
            MapToManagerLane(child, lane, name);
        } else if (name.Contains(kPeripheralLinkPrefix)) {
            KeepFirstFailure(status, MapToPeripheralLink(child, lane, name));
        }
    }
    return status;
}

void LogCapabilities(const KELT_CHILD_DEVICE_CONTEXT& child)
{
    const KELT_PERIPHERAL_CAPABILITIES& caps = *child.pKeltPeripheralCaps;
    KELT_DEBUG("************* [SW%d]Peripheral:%d details/caps *************", child.LinkId, child.DeviceNumber);
    KELT_DEBUG("DisCo Interface Revision        : %02d.%02d", kRevisionMajor.Get(caps.DisCoInterfaceRevision),
               kDisCoRevisionMinor.Get(caps.DisCoInterfaceRevision));
    KELT_DEBUG("SDCA Interface Revision         : %02d.%02d", kRevisionMajor.Get(caps.SdcaInterfaceRevision),
               kSdcaRevisionMinor.Get(caps.SdcaInterfaceRevision));
    KELT_DEBUG("WakeUpUnavilable                : %s", FlagName(caps.WakeUpUnavilable));
    KELT_DEBUG("TestModeSupported               : %s", FlagName(caps.TestModeSupported));
    KELT_DEBUG("PagingSupported                 : %s", FlagName(caps.PagingSupported));
    KELT_DEBUG("ClockStopMode1Supported         : %s", FlagName(caps.ClockStopMode1Supported));
    KELT_DEBUG("DataPortSourceList              : 0x%02X (bitmap)", caps.DataPortSourceList);
    KELT_DEBUG("DataPortSinkList                : 0x%02X (bitmap)", caps.DataPortSinkList);
    KELT_DEBUG("DataPort0Supported              : %s", FlagName(caps.DataPort0Supported));
    KELT_DEBUG("SimplifiedClockStopPrepare      : %s", FlagName(caps.SimplifiedClockStopPrepare));
    KELT_DEBUG("ClockStopPrepareTimeout         : %d", caps.ClockStopPrepareTimeout);
    KELT_DEBUG("CommitRegisterSupported         : %s", FlagName(caps.CommitRegisterSupported));
    KELT_DEBUG("ChannelPrepareTimeout           : %d", caps.ChannelPrepareTimeout);
    KELT_DEBUG("Port15ReadBehavior              : %d", caps.Port15ReadBehavior);
}

} // namespace

// The record stays stored also when one of its lanes cannot be mapped.
NTSTATUS Kelt_SDCAIoctlSetPeripheralCapabilities(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                                 uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);
    KELT_REQUIRE(status, child->pKeltDevCtx, "pKeltDevCtx", STATUS_INVALID_DEVICE_REQUEST);

    CInputRecord<KELT_PERIPHERAL_CAPABILITIES> record;
    KELT_CHECK(status, record.RetrieveSized(request));

    if (child->pKeltPeripheralCaps != nullptr) {
        KELT_DEBUG("SW[%d]Deleting previous PeripheralCaps", child->LinkId);
        child->pKeltPeripheralCaps.reset();
    }
    child->pKeltPeripheralCaps = MakePool<KELT_PERIPHERAL_CAPABILITIES>(*record);
    KELT_REQUIRE(status, child->pKeltPeripheralCaps, "pKeltPeripheralCaps", STATUS_INSUFFICIENT_RESOURCES);

    LogCapabilities(*child);
    status = MapLanes(*child);
    KELT_DEBUG(kClosingLine);
    *information = record.Length();
    return status;
}
