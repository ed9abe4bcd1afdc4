// A data port's capabilities: the stored record, the two requests that give it, and the lanes that it allows.
#include <algorithm>

#include "kelt_ioctl.h"
#include "kelt_ioctlhelper.h"

namespace {

using Form = CDataPortCapabilities::Form;

template <typename T>
std::span<const T> FirstUpTo(std::span<const T> entries, size_t count)
{
    return entries.first(std::min(count, entries.size()));
}

// The list with which a record ends.
std::span<const uint32_t> TrailingList(std::span<const uint8_t> record, size_t offset, uint32_t count)
{
    const std::span<const uint8_t> room = record.subspan(offset);
    return FirstUpTo<uint32_t>({reinterpret_cast<const uint32_t*>(room.data()), room.size() / sizeof(uint32_t)}, count);
}

template <typename Record>
CDataPortCapabilities::ChannelPrepare ChannelPrepareOf(const Record& record)
{
    CDataPortCapabilities::ChannelPrepare prepare{.Simplified = record.SimplifiedChannelPrepareSM != 0};
    if (record.ChannelPrepareTimeoutPresent != 0) {
        prepare.TimeoutMs = record.ChannelPrepareTimeoutInMS;
    }
    return prepare;
}

// Dumps

const char* NameOf(uint32_t value, std::span<const char* const> names)
{
    return value < names.size() ? names[value] : "Unknown";
}

const char* Kelt_DataPortTypeString(KELT_DATAPORT_TYPE type)
{
    constexpr const char* kNames[] = {"Invalid", "Full", "Simplified", "Reduced"};
    return NameOf(type, kNames);
}

const char* Kelt_DataPortDirectionString(KELT_DATAPORT_DIRECTION direction)
{
    constexpr const char* kNames[] = {"Invalid", "Sink", "Source"};
    return NameOf(direction, kNames);
}

const char* Kelt_ChannelPrepareTypeString(KELT_CHANNEL_PREPARE_TYPE type)
{
    constexpr const char* kNames[] = {"Invalid", "Full Channel", "Simplified Channel"};
    return NameOf(type, kNames);
}

void LogShortForm(const KELT_CHILD_DEVICE_CONTEXT& child, const KELT_DATAPORT_CAPABILITIES& caps)
{
    KELT_DEBUG("");
    KELT_DEBUG("************* [SW%d][Dev%02d]DataPort Capabilities *************", child.LinkId, child.DeviceNumber);
    KELT_DEBUG("DataPortNumber        : %lu", caps.DataPortNumber);
    KELT_DEBUG("DataPortType          : %s (0x%X)", Kelt_DataPortTypeString(caps.DataPortType), caps.DataPortType);
    KELT_DEBUG("Direction             : %s (0x%X)", Kelt_DataPortDirectionString(caps.Direction), caps.Direction);
    KELT_DEBUG("ChannelPrepareType    : %s (0x%X)", Kelt_ChannelPrepareTypeString(caps.ChannelPrepareType),
               caps.ChannelPrepareType);
    KELT_DEBUG("EndpointId            : %lu", caps.EndpointId);
    KELT_DEBUG(kClosingLine);
}

void LogHeader(const KELT_DATAPORT_CAPABILITIES_HEADER& header)
{
    KELT_DEBUG("Header Version                  : %lu", header.HeaderVersion);
    KELT_DEBUG("DataPortNumber                  : %lu", header.DataPortNumber);
}

template <typename Record>
void LogChannelPrepare(const Record& caps)
{
    KELT_DEBUG("SimplifiedChannelPrepareSM      : %s", FlagName(caps.SimplifiedChannelPrepareSM));
    KELT_DEBUG("ChannelPrepareTimeoutPresent    : %s", FlagName(caps.ChannelPrepareTimeoutPresent));
    KELT_DEBUG("ChannelPrepareTimeoutInMS       : %lu", caps.ChannelPrepareTimeoutInMS);
}

template <typename T>
void LogList(const char* format, std::span<const T> entries, size_t limit)
{
    uint32_t index = 0;
    for (const T entry : FirstUpTo(entries, limit)) {
        KELT_DEBUG(format, index++, entry);
    }
}

template <typename Record>
void LogLanes(const Record& caps)
{
    KELT_DEBUG("LaneListCount                   : %lu", caps.LaneListCount);
    LogList<uint8_t>("\tLaneList[%u]                  : %u", caps.LaneList, caps.LaneListCount);
}

// How many list entries a record of this size was made for: the padding at its end is not one.
template <typename Record>
size_t EntriesFor(const CDataPortCapabilities& stored)
{
    return (stored.Bytes().size() - sizeof(Record)) / sizeof(uint32_t) + 1;
}

void LogPort0(const KELT_CHILD_DEVICE_CONTEXT& child, const CDataPortCapabilities& stored)
{
    const KELT_DATAPORT0_CAPABILITIES& caps = *stored.Port0();
    KELT_DEBUG("************* [SW%d][Dev%02d]DataPort0 Capabilities2 *************", child.LinkId, child.DeviceNumber);
    LogHeader(caps.Header);
    KELT_DEBUG("WordLengthsSupported            : 0x%016llX", caps.WordLengthsSupported);
    KELT_DEBUG("BRAFlowControlled               : %s", FlagName(caps.BRAFlowControlled));
    KELT_DEBUG("BRAImpDefResponseSupported      : %s", FlagName(caps.BRAImpDefResponseSupported));
    KELT_DEBUG("BRARoleSupported                : %lu", caps.BRARoleSupported);
    LogChannelPrepare(caps);
    KELT_DEBUG("ImpDefDp0InterruptsSupported    : 0x%X", caps.ImpDefDp0InterruptsSupported);
    KELT_DEBUG("ImpDefBptSupported              : %s", FlagName(caps.ImpDefBptSupported));
    LogLanes(caps);
    KELT_DEBUG("BRAModeCount                    : %lu", caps.BRAModeCount);
    LogList("\tBRAModeList[%u]               : 0x%X", stored.BraModeOffsets(),
            EntriesFor<KELT_DATAPORT0_CAPABILITIES>(stored));
    KELT_DEBUG(kClosingLine);
}

void LogPortN(const KELT_CHILD_DEVICE_CONTEXT& child, const CDataPortCapabilities& stored)
{
    const KELT_DATAPORTN_CAPABILITIES& caps = *stored.PortN();
    KELT_DEBUG("************* [SW%d][Dev%02d]DataPort%d Capabilities2 *************", child.LinkId, child.DeviceNumber,
               caps.Header.DataPortNumber);
    LogHeader(caps.Header);
    KELT_DEBUG("DataPortType                    : %s (0x%X)", Kelt_DataPortTypeString(caps.DataPortType),
               caps.DataPortType);
    KELT_DEBUG("Direction                       : %s (0x%X)", Kelt_DataPortDirectionString(caps.Direction),
               caps.Direction);
    KELT_DEBUG("WordLengthsSupported            : 0x%016llX", caps.WordLengthsSupported);
    KELT_DEBUG("MaxGroupingSupportedPresent     : %s", FlagName(caps.MaxGroupingSupportedPresent));
    KELT_DEBUG("MaxGroupingSupported            : %lu", caps.MaxGroupingSupported);
    LogChannelPrepare(caps);
    KELT_DEBUG("ImpDefDpNInterruptsSupported    : 0x%X", caps.ImpDefDpNInterruptsSupported);
    KELT_DEBUG("ChannelNumberList               : 0x%X", caps.ChannelNumberList);
    KELT_DEBUG("ModesSupportedPresent           : %s", FlagName(caps.ModesSupportedPresent));
    KELT_DEBUG("ModesSupported                  : 0x%X", caps.ModesSupported);
    KELT_DEBUG("MaxAsyncBuffer                  : %u", caps.MaxAsyncBuffer);
    KELT_DEBUG("BlockPackingModePresent         : %s", FlagName(caps.BlockPackingModePresent));
    KELT_DEBUG("BlockPackingMode                : %s", FlagName(caps.BlockPackingMode));
    KELT_DEBUG("PortEncodingTypePresent         : %s", FlagName(caps.PortEncodingTypePresent));
    KELT_DEBUG("PortEncodingType                : 0x%X", caps.PortEncodingType);
    LogLanes(caps);
    KELT_DEBUG("ChannelCombinationListCount     : %lu", caps.ChannelCombinationListCount);
    LogList("\tChannelCombinationList[%u]      : 0x%X", stored.ChannelCombinations(),
            EntriesFor<KELT_DATAPORTN_CAPABILITIES>(stored));
    KELT_DEBUG(kClosingLine);
}

// The two forms of the full request.
struct FullForm {
    Form Layout;
    size_t MinimumBytes;
    const char* Name;
    void (*Log)(const KELT_CHILD_DEVICE_CONTEXT& child, const CDataPortCapabilities& stored);
};

constexpr FullForm kPort0Form{Form::Port0, sizeof(KELT_DATAPORT0_CAPABILITIES), "pKeltDataPort0Capabilities", LogPort0};
constexpr FullForm kPortNForm{Form::PortN, sizeof(KELT_DATAPORTN_CAPABILITIES), "pKeltDataPortNCapabilities", LogPortN};

CDataPortCapabilities FromShortForm(const KELT_DATAPORT_CAPABILITIES& given)
{
    // Cleared as bytes, padding and all, since a diagnostic tool may be shown the stored record.
    KELT_DATAPORTN_CAPABILITIES record;
    std::memset(&record, 0, sizeof(record));
    record.Header.DataPortNumber = given.DataPortNumber;
    record.Direction = given.Direction;
    record.DataPortType = given.DataPortType;
    record.SimplifiedChannelPrepareSM = given.ChannelPrepareType == ChannelPrepareType_Simplified;
    return CDataPortCapabilities::Copy(Form::Short, {reinterpret_cast<const uint8_t*>(&record), sizeof(record)});
}

} // namespace

CDataPortCapabilities CDataPortCapabilities::Copy(Form form, std::span<const uint8_t> record)
{
    CDataPortCapabilities copy;
    copy.m_pRecord = MakePoolBlock<uint8_t[]>(record.size());
    if (copy) {
        std::ranges::copy(record, copy.m_pRecord.get());
        copy.m_Size = static_cast<uint32_t>(record.size());
        copy.m_Form = form;
    }
    return copy;
}

const KELT_DATAPORT0_CAPABILITIES* CDataPortCapabilities::Port0() const
{
    return m_Form == Form::Port0 ? reinterpret_cast<const KELT_DATAPORT0_CAPABILITIES*>(m_pRecord.get()) : nullptr;
}

const KELT_DATAPORTN_CAPABILITIES* CDataPortCapabilities::PortN() const
{
    return m_Form != Form::Port0 ? reinterpret_cast<const KELT_DATAPORTN_CAPABILITIES*>(m_pRecord.get()) : nullptr;
}

uint64_t CDataPortCapabilities::WordLengthsSupported() const
{
    if (m_Form == Form::Short) {
        return UINT64_MAX;
    }
    return m_Form == Form::Port0 ? Port0()->WordLengthsSupported : PortN()->WordLengthsSupported;
}

CDataPortCapabilities::ChannelPrepare CDataPortCapabilities::Prepare() const
{
    return m_Form == Form::Port0 ? ChannelPrepareOf(*Port0()) : ChannelPrepareOf(*PortN());
}

std::span<const uint32_t> CDataPortCapabilities::ChannelCombinations() const
{
    const KELT_DATAPORTN_CAPABILITIES* const record = PortN();
    if (record == nullptr) {
        return {};
    }
    return TrailingList(Bytes(), offsetof(KELT_DATAPORTN_CAPABILITIES, ChannelCombinationList),
                        record->ChannelCombinationListCount);
}

std::span<const uint32_t> CDataPortCapabilities::BraModeOffsets() const
{
    const KELT_DATAPORT0_CAPABILITIES* const record = Port0();
    if (record == nullptr) {
        return {};
    }
    return TrailingList(Bytes(), offsetof(KELT_DATAPORT0_CAPABILITIES, BRAModeList), record->BRAModeCount);
}

// A short record never replaces a stored one, which may say more.
NTSTATUS Kelt_SDCAIoctlSetDataPortCapabilities(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                               uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_DATAPORT_CAPABILITIES> record;
    KELT_CHECK(status, record.RetrieveSized(request));
    KELT_CHECK(status, Kelt_CheckDataPortNumber(*child, record->DataPortNumber));

    CDataPortCapabilities& stored = child->DataPort[record->DataPortNumber].pKeltDataPortCaps;
    if (stored) {
        KELT_WARN("[SW%d][Dev%02d][DP%d] is already configured. Skipping this request!!", child->LinkId,
                  child->DeviceNumber, record->DataPortNumber);
    } else {
        stored = FromShortForm(*record);
        if (!stored) {
            return status = Kelt_LogNull(kPortNForm.Name, STATUS_INSUFFICIENT_RESOURCES);
        }
        LogShortForm(*child, *record);
    }
    *information = record.Length();
    return status;
}

NTSTATUS Kelt_SDCAIoctlSetDataPortCapabilities2(KELT_CHILD_DEVICE_CONTEXT* child, WDFREQUEST request,
                                                uint32_t* information)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);
    KELT_REQUIRE_CHILD(status, child);

    CInputRecord<KELT_DATAPORT_CAPABILITIES_HEADER> header;
    KELT_CHECK(status, header.RetrieveSized(request));
    KELT_CHECK(status, Kelt_CheckDataPortNumber(*child, header->DataPortNumber));

    const FullForm& form = header->DataPortNumber == kBulkPort ? kPort0Form : kPortNForm;
    CRequestBuffer record;
    KELT_CHECK(status, record.RetrieveInput(request, form.MinimumBytes));

    CDataPortCapabilities& stored = child->DataPort[header->DataPortNumber].pKeltDataPortCaps;
    stored = CDataPortCapabilities::Copy(form.Layout, record.Bytes(0, record.Length()));
    if (!stored) {
        return status = Kelt_LogNull(form.Name, STATUS_INSUFFICIENT_RESOURCES);
    }
    form.Log(*child, stored);
    *information = record.Length();
    return status;
}

NTSTATUS Kelt_GetDataPortControllerLanes(const KELT_DEVICE_CONTEXT* device, uint32_t link, uint32_t deviceNumber,
                                         uint32_t dataPort, KELT_LANE_LIST& lanes)
{
    NTSTATUS status = STATUS_SUCCESS;
    KELT_TRACE_FUNCTION(status);

    lanes = {};
    if (device == nullptr || link >= kMaxLinks || deviceNumber >= kDeviceNumbers || dataPort >= kDataPorts) {
        return status = STATUS_INVALID_PARAMETER;
    }

    const KELT_CHILD_DEVICE_CONTEXT* const child = device->Child(link, deviceNumber);
    const KELT_DATAPORTN_CAPABILITIES* const caps =
        child != nullptr && dataPort != kBulkPort ? child->DataPort[dataPort].pKeltDataPortCaps.PortN() : nullptr;
    if (caps == nullptr || caps->LaneListCount == 0) {
        KELT_WARN("DP:%d does not have preferred lane,using default lane 0", dataPort);
        lanes = {.Count = 1, .Lanes = {0}};
        return status;
    }
    if (caps->LaneListCount > kMaxLanes) {
        KELT_FAIL(status, STATUS_BUFFER_TOO_SMALL, "Insufficient LaneCount provided. Required:%d, Provided:%d",
                  caps->LaneListCount, kMaxLanes);
    }

    const std::span<const uint8_t> peripheralLanes(caps->LaneList, caps->LaneListCount);
    if (std::ranges::max(peripheralLanes) >= kMaxLanes) {
        KELT_FAIL(status, STATUS_INVALID_PARAMETER, "DP:%d has an invalid lane in its LaneList", dataPort);
    }
    for (const uint8_t lane : peripheralLanes) {
        lanes.Lanes[lanes.Count++] = child->LaneMap[lane];
    }
    return status;
}
