// A peripheral's class driver.
#include "callers/class_driver.h"

#include <cstring>

#include "callers/record.h"
#include "host/verifier.h"
#include "kelt_ioctls.h"

namespace callers {

namespace {

// Plays the part of a peripheral's class driver: it wraps the bus requests in typed calls and
// answers the callbacks that come back. Nearly all requests go through Send, and the register and
// control lists through SendList, which also brings back a status for each entry. Listen registers
// this object for interrupts and notifications and then unmasks. From then on interrupts reach the
// handler, which by default clears them, and notifications queue work that unmasks them again. The
// results of both land in m_ownStatus, as no caller waits for them.
constexpr uint32_t kScpInterruptStatus = 0x40;
constexpr uint8_t kScpOwnInterrupts = 0x07; // the other bits follow the ports' status
// The port number times this is the address of the port's interrupt status, so port 3 has 0x300.
constexpr uint32_t kPortStride = 0x100;
constexpr uint8_t kNotificationTag = 0x5A;
constexpr auto kHandlerLimit = std::chrono::seconds(60);

// A memory request is three bytes longer than its data needs.
constexpr size_t kMemorySlack = sizeof(KELT_MEMORY_REQUEST) - 1 - offsetof(KELT_MEMORY_REQUEST, Data);

// Lays the bytes out from the offset of Data and fills in the header. BufferSize counts the data
// alone, without the slack.
class MemoryRequest : public Record<KELT_MEMORY_REQUEST, uint8_t> {
public:
    MemoryRequest(uint32_t address, std::span<const uint8_t> bytes)
        : Record(offsetof(KELT_MEMORY_REQUEST, Data), bytes, kMemorySlack)
    {
        (*this)->Size = Size();
        (*this)->Address = address;
        (*this)->BufferSize = static_cast<uint32_t>(bytes.size());
    }
};

// The entry's status means something only if the request itself succeeded, so a failed request
// takes precedence.
NTSTATUS StatusOfOne(NTSTATUS request, NTSTATUS entry)
{
    return NT_SUCCESS(request) ? entry : request;
}

} // namespace

// Both callbacks capture this, so the object must stay where it was built.
ClassDriver::ClassDriver(host::Child& device)
    : m_device(device),
      m_interruptHandler([this](const auto& interrupts) { m_ownStatus = ClearInterrupts(interrupts); }),
      m_attachWork("class driver's attach work", [this] { m_ownStatus = UnmaskInterrupts(); })
{
}

NTSTATUS ClassDriver::Send(uint32_t code, host::Input input, host::Output output)
{
    return m_device.DeviceControl(code, input, output).status;
}

NTSTATUS ClassDriver::Identify()
{
    return Send(IOCTL_SOUNDWIRE_GET_PERIPHERAL_INFORMATION, {}, Out(m_information));
}

// Taken by value, so that Size can be filled in without touching the caller's copy.
NTSTATUS ClassDriver::SetCapabilities(KELT_PERIPHERAL_CAPABILITIES capabilities)
{
    capabilities.Size = sizeof(capabilities);
    return Send(IOCTL_SOUNDWIRE_SET_PERIPHERAL_CAPABILITIES, In(capabilities));
}

NTSTATUS ClassDriver::SetPortCapabilities(KELT_DATAPORT_CAPABILITIES capabilities)
{
    capabilities.Size = sizeof(capabilities);
    return Send(IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES, In(capabilities));
}

NTSTATUS ClassDriver::SetPortCapabilities(const KELT_DATAPORTN_CAPABILITIES& capabilities,
                                          std::span<const uint32_t> channelCombinations)
{
    constexpr size_t kListOffset = offsetof(KELT_DATAPORTN_CAPABILITIES, ChannelCombinationList);
    Record<KELT_DATAPORTN_CAPABILITIES, uint32_t> record(kListOffset, channelCombinations, sizeof(uint32_t));
    // Copies everything before the list. Size has to be set afterwards, or the caller's value
    // would overwrite it.
    std::memcpy(&record->Header, &capabilities, kListOffset);
    record->Header.Size = record.Size();
    record->ChannelCombinationListCount = static_cast<uint32_t>(channelCombinations.size());
    return Send(IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES_2, record.Input());
}

NTSTATUS ClassDriver::SetBulkCapabilities(const KELT_DATAPORT0_CAPABILITIES& capabilities,
                                          const std::optional<KELT_BRA_MODE>& mode)
{
    // Either one entry or an empty span, so without a mode nothing follows the fixed part.
    const std::span<const KELT_BRA_MODE> modes(mode ? &*mode : nullptr, mode ? 1 : 0);
    Record<KELT_DATAPORT0_CAPABILITIES, KELT_BRA_MODE> record(sizeof(capabilities), modes);
    std::memcpy(&record->Header, &capabilities, sizeof(capabilities));
    record->Header.Size = record.Size();
    if (mode) {
        record->BRAModeCount = 1;
        // The list holds offsets from the start of the record, and the mode lies right behind the
        // fixed part.
        record->BRAModeList[0] = sizeof(capabilities);
    }
    return Send(IOCTL_SOUNDWIRE_SET_DATAPORT_CAPABILITIES_2, record.Input());
}

// Sends a list of entries and copies them back, so that each carries its own result. The entries
// are marked as not carried out beforehand, so one that the request never reaches cannot show a
// stale status.
template <typename List, typename Entry>
NTSTATUS ClassDriver::SendList(uint32_t code, std::span<Entry> entries, uint32_t commitId)
{
    for (Entry& entry : entries) {
        entry.Status = kNotCarriedOut;
    }
    // The list type already contains one entry, which is taken off to get the size of the header.
    Record<List, Entry> list(sizeof(List) - sizeof(Entry), entries);
    list->Size = list.Size();
    list->Count = static_cast<uint32_t>(entries.size());
    // Only the second forms of the lists have this field; for the others the commit id is ignored.
    if constexpr (requires { list->CommitId; }) {
        list->CommitId = commitId;
    }
    const NTSTATUS status = Send(code, list.Input());
    // Done even when the request fails, so that the caller can see how far it got.
    list.CopyEntriesTo(entries);
    return status;
}

NTSTATUS ClassDriver::ReadRegisters(std::span<KELT_REGISTER_ENTRY> entries)
{
    return SendList<KELT_REGISTER_LIST>(IOCTL_SOUNDWIRE_READ_REGISTERS, entries);
}

NTSTATUS ClassDriver::WriteRegisters(std::span<KELT_REGISTER_ENTRY> entries, std::optional<uint32_t> commitId)
{
    // What counts is whether an id is given, not its value: an id of 0 also picks the second form.
    return commitId ? SendList<KELT_REGISTER_LIST_2>(IOCTL_SOUNDWIRE_WRITE_REGISTERS_2, entries, *commitId)
                    : SendList<KELT_REGISTER_LIST>(IOCTL_SOUNDWIRE_WRITE_REGISTERS, entries);
}

NTSTATUS ClassDriver::ReadControls(std::span<KELT_AUDIO_CONTROL> controls)
{
    return SendList<KELT_AUDIO_CONTROL_LIST>(IOCTL_SDCA_READ_AUDIO_CONTROLS, controls);
}

NTSTATUS ClassDriver::WriteControls(std::span<KELT_AUDIO_CONTROL> controls, std::optional<uint32_t> commitId)
{
    return commitId ? SendList<KELT_AUDIO_CONTROL_LIST_2>(IOCTL_SDCA_WRITE_AUDIO_CONTROLS_2, controls, *commitId)
                    : SendList<KELT_AUDIO_CONTROL_LIST>(IOCTL_SDCA_WRITE_AUDIO_CONTROLS, controls);
}

NTSTATUS ClassDriver::ReadRegister(uint32_t address, uint8_t& value)
{
    KELT_REGISTER_ENTRY entry{.Address = address};
    const NTSTATUS status = ReadRegisters({&entry, 1});
    // The value is overwritten on failure too, so callers go by the status.
    value = entry.Value;
    return StatusOfOne(status, entry.Status);
}

NTSTATUS ClassDriver::WriteRegister(uint32_t address, uint8_t value, std::optional<uint32_t> commitId)
{
    KELT_REGISTER_ENTRY entry{.Address = address, .Value = value};
    const NTSTATUS status = WriteRegisters({&entry, 1}, commitId);
    return StatusOfOne(status, entry.Status);
}

NTSTATUS ClassDriver::ReadControl(const KELT_AUDIO_CONTROL_ADDRESS& address, uint32_t bytes, uint64_t& value)
{
    // The caller's value goes out with the request and is replaced by whatever stands in the entry
    // afterwards.
    KELT_AUDIO_CONTROL control{.Address = address, .ValueSize = bytes, .Value = value};
    const NTSTATUS status = ReadControls({&control, 1});
    value = control.Value;
    return StatusOfOne(status, control.Status);
}

NTSTATUS ClassDriver::WriteControl(const KELT_AUDIO_CONTROL_ADDRESS& address, uint32_t bytes, uint64_t value,
                                   std::optional<uint32_t> commitId)
{
    KELT_AUDIO_CONTROL control{.Address = address, .ValueSize = bytes, .Value = value};
    const NTSTATUS status = WriteControls({&control, 1}, commitId);
    return StatusOfOne(status, control.Status);
}

NTSTATUS ClassDriver::ReadMemory(uint32_t address, std::span<uint8_t> bytes)
{
    const MemoryRequest request(address, bytes);
    const NTSTATUS status = Send(IOCTL_SOUNDWIRE_READ_MEMORY, request.Input());
    // The data comes back in the request's own buffer, as no output is passed.
    request.CopyEntriesTo(bytes);
    return status;
}

NTSTATUS ClassDriver::WriteMemory(uint32_t address, std::span<const uint8_t> bytes)
{
    // The temporary request lives until the end of the full expression, and so throughout the
    // call.
    return Send(IOCTL_SOUNDWIRE_WRITE_MEMORY, MemoryRequest(address, bytes).Input());
}

NTSTATUS ClassDriver::PreparePort(uint32_t port, uint32_t endpoint, uint32_t channelMask)
{
    const KELT_PREPARE_DATAPORT_RECORD record{sizeof(record), port, endpoint, 0, channelMask};
    return Send(IOCTL_SOUNDWIRE_PREPARE_DATAPORT, In(record));
}

NTSTATUS ClassDriver::DepreparePort(uint32_t port, uint32_t endpoint, uint32_t channelMask)
{
    const KELT_PREPARE_DATAPORT_RECORD record{sizeof(record), port, endpoint, 0, channelMask};
    return Send(IOCTL_SOUNDWIRE_DEPREPARE_DATAPORT, In(record));
}

// With a commit id the whole record goes out under the second code; without one, only the port
// number under the first. In that case the record, with kCommitNow in it, is not sent.
NTSTATUS ClassDriver::SwitchPort(uint32_t code, uint32_t secondForm, uint32_t port, std::optional<uint32_t> commitId)
{
    const KELT_DATAPORT_COMMIT_RECORD record{sizeof(record), commitId.value_or(kCommitNow), port};
    return commitId ? Send(secondForm, In(record)) : Send(code, In(port));
}

NTSTATUS ClassDriver::StartPort(uint32_t port, std::optional<uint32_t> commitId)
{
    return SwitchPort(IOCTL_SOUNDWIRE_START_DATAPORT, IOCTL_SOUNDWIRE_START_DATAPORT_2, port, commitId);
}

NTSTATUS ClassDriver::StopPort(uint32_t port, std::optional<uint32_t> commitId)
{
    return SwitchPort(IOCTL_SOUNDWIRE_STOP_DATAPORT, IOCTL_SOUNDWIRE_STOP_DATAPORT_2, port, commitId);
}

NTSTATUS ClassDriver::AcquireClock(int32_t& references)
{
    return Send(IOCTL_SOUNDWIRE_ACQUIRE_CLOCK_REFERENCE, {}, Out(references));
}

NTSTATUS ClassDriver::ReleaseClock(int32_t& references)
{
    return Send(IOCTL_SOUNDWIRE_RELEASE_CLOCK_REFERENCE, {}, Out(references));
}

// Unmasking stands last, so that an interrupt which has been pending finds its callback
// registered. Both callbacks get this as their context, so the object must outlive the
// registrations.
NTSTATUS ClassDriver::Listen()
{
    const KELT_CALLBACK_REGISTRATION<KELT_INTERRUPT_CALLBACK> interrupt{sizeof(interrupt), this, OnInterrupt};
    const KELT_CALLBACK_REGISTRATION<KELT_NOTIFICATION_CALLBACK> notify{sizeof(notify), this, OnNotification};
    const KELT_PERIPHERAL_NOTIFICATION_MASK mask{sizeof(mask), kNotificationTag, {}, kNotifyAttached};
    return InTurn([&] { return Send(IOCTL_SOUNDWIRE_REGISTER_INTERRUPT_CALLBACK, In(interrupt)); },
                  [&] { return Send(IOCTL_SOUNDWIRE_REGISTER_NOTIFICATION_CALLBACK, In(notify)); },
                  [&] { return Send(IOCTL_SOUNDWIRE_MASK_NOTIFICATIONS, In(mask)); },
                  [&] { return UnmaskInterrupts(); });
}

NTSTATUS ClassDriver::UnmaskInterrupts()
{
    // Every bit of each port is unmasked, but of the SCP bits only those that are not derived from
    // the ports.
    KELT_PERIPHERAL_INTERRUPT_MASK mask{.Size = sizeof(mask), .ScpMask = kScpOwnInterrupts};
    std::fill(std::begin(mask.DpMask), std::end(mask.DpMask), UINT8_MAX);
    return Send(IOCTL_SOUNDWIRE_MASK_INTERRUPTS, In(mask));
}

// Writes the reported bits back to the status registers. If port 2 reports 0x01 and the SCP status
// is 0x0C, the writes are 0x01 to 0x200 and then 0x0C & 0x07 = 0x04 to 0x40.
NTSTATUS ClassDriver::ClearInterrupts(const KELT_PERIPHERAL_INTERRUPTS& interrupts)
{
    std::vector<KELT_REGISTER_ENTRY> writes;
    for (uint32_t port = 0; port < std::size(interrupts.DpInterrupts); ++port) {
        if (interrupts.DpInterrupts[port] != 0) {
            writes.push_back({port * kPortStride, interrupts.DpInterrupts[port]});
        }
    }
    // Added even when the value is 0, so the list is never empty and writes.back() below is valid.
    writes.push_back({kScpInterruptStatus, static_cast<uint8_t>(interrupts.ScpInterrupts & kScpOwnInterrupts)});
    const NTSTATUS status = WriteRegisters(writes);
    return StatusOfOne(status, writes.back().Status);
}

// The flag is set before the wait, so that interrupts which arrive meanwhile are recorded but not
// handled. A handler must not call this, as it would wait for itself until the limit.
// Notifications are not held back and still queue the attach work.
void ClassDriver::Pause()
{
    m_paused = true;
    if (!host::WaitUntil([this] { return !m_handlingInterrupt; }, kHandlerLimit)) {
        host::Fail("a class driver's interrupt handler does not end");
    }
}

// Replaces the default handler and with it the clearing of interrupts, which the new one has to
// see to itself.
void ClassDriver::SetInterruptHandler(std::function<void(const KELT_PERIPHERAL_INTERRUPTS&)> handler)
{
    m_interruptHandler = std::move(handler);
}

NTSTATUS ClassDriver::OnInterrupt(void* context, KELT_PERIPHERAL_INTERRUPTS* interrupts, uint32_t)
{
    ClassDriver& driver = *static_cast<ClassDriver*>(context);
    // Recorded before the check, so that interrupts during a pause can still be seen.
    driver.m_interrupts.push_back(*interrupts);
    if (!driver.m_paused) {
        // Pause waits on this flag, so it has to span the whole call of the handler.
        driver.m_handlingInterrupt = true;
        driver.m_interruptHandler(*interrupts);
        driver.m_handlingInterrupt = false;
    }
    return STATUS_SUCCESS;
}

// The controller may be powering up, and a request from here would wait for that to end.
NTSTATUS ClassDriver::OnNotification(void* context, KELT_PERIPHERAL_NOTIFICATION* notification, uint32_t, void*)
{
    ClassDriver& driver = *static_cast<ClassDriver*>(context);
    driver.m_notifications.push_back(*notification);
    // The work unmasks the interrupts again, outside this callback.
    driver.m_attachWork.Enqueue();
    return STATUS_SUCCESS;
}

} // namespace callers
