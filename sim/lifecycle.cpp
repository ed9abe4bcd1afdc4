// The driver's life from start to removal.
#include "lifecycle.h"

#include <algorithm>

#include "callers/diagnostic_tool.h"
#include "callers/ramp.h"
#include "host/verifier.h"

using namespace std::chrono_literals;

namespace sim {

namespace {

using Verdict = LifeCycle::Verdict;

// The two amplifiers' ids differ only in bit 40. They have to differ somewhere, because both sit
// on link 0 and Machine finds the class driver's codec by link and id together.
constexpr uint64_t kLeftId = 0x30'0A5C'2200'01;
constexpr uint64_t kRightId = 0x31'0A5C'2200'01;
constexpr uint64_t kHeadsetId = 0x30'0A5C'4100'01;

constexpr uint32_t kPlainRegister = 0x2000;
// Registers takes this address and the plain one through the same write, board check and read.
constexpr uint32_t kPagedRegister = 0x0123'4567;
// Rings sends 52 bytes from here: 32 of them lie below 0x8000 and the other 20 from 0x8000 on, so
// one transfer touches both sides of the boundary.
constexpr uint32_t kAcrossAPage = 0x7FE0;
constexpr uint32_t kFirmwareAddress = 0x4400'0000;
constexpr size_t kFirmwareBytes = 4096;

constexpr KELT_AUDIO_CONTROL_ADDRESS kVolume{.Function = 1, .Entity = 2, .Control = 2, .Channel = 1};
// The control that kVolume names by its parts, here under the address where the board keeps it.
// Requests use kVolume and the checks on the hardware use this address, so the two must go on
// meaning the same control. Both amplifiers are fitted out with it.
constexpr board::MultiByteControl kVolumeOnBoard{0x4040'0111, 2};

constexpr auto kListeningTime = 10ms;
// Reaching 384 samples within 10 ms takes a rate of at least 38,400 Hz. A slower stream has to be
// heard for longer before it can meet this minimum.
constexpr size_t kSamplesWhileListening = 384;
// The longest that a step waits for one event. It bounds a failing run, while a wait whose
// condition comes true ends sooner.
constexpr auto kPatience = 100ms;

// A step ends early by throwing its outcome.
void Require(NTSTATUS status, const char* request)
{
    // Stricter than NT_SUCCESS: a status such as STATUS_PENDING, which is not an error, still ends
    // the step.
    if (status != STATUS_SUCCESS) {
        throw LifeCycle::Outcome{Verdict::Refused, host::Format("%s gave 0x%08X", request, status)};
    }
}

void RequirePresent(bool present, const char* device)
{
    // A missing device counts as Refused and not as Wrong: there was nothing to send a request to,
    // so no effect could be missing.
    if (!present) {
        throw LifeCycle::Outcome{Verdict::Refused, host::Format("%s has no device", device)};
    }
}

// Gives the verdict Wrong, so it belongs after the request's own status has passed Require. The
// text is built by the caller even when the check holds.
void Check(bool holds, const std::string& otherwise)
{
    if (!holds) {
        throw LifeCycle::Outcome{Verdict::Wrong, otherwise};
    }
}

// Audio::Fault describes what is wrong with the stream, and an empty text means that nothing is.
// The text becomes the outcome's text as it stands.
void CheckIntact(const Audio& audio, size_t minimumSamples = kSamplesWhileListening)
{
    const std::string fault = audio.Fault(minimumSamples);
    Check(fault.empty(), fault);
}

void RequireChild(const Codec& codec)
{
    RequirePresent(codec.HasDriver(), "a peripheral");
}

// Throws unless the class driver started with STATUS_SUCCESS. Steps are taken even after earlier
// ones failed, so they reach the class driver through here rather than rely on Enumerate.
callers::ClassDriver& DriverOf(const Codec& codec)
{
    Require(codec.StartStatus(), "the class driver's start");
    return codec.Driver();
}

// Keeps bits 24 to 31 of each 32-bit ramp value. The first argument to Ramp goes up by one after
// every kRampPeriod bytes, so no two periods are made from the same arguments, and a block that
// lands one period off can be told apart. Steps pass different kinds so that bytes left by one are
// not taken for another's.
std::vector<uint8_t> Pattern(size_t bytes, unsigned kind)
{
    constexpr unsigned kTopByte = 24;
    std::vector<uint8_t> pattern(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        pattern[i] = static_cast<uint8_t>(callers::Ramp(kind + i / callers::kRampPeriod, i, 32) >> kTopByte);
    }
    return pattern;
}

void WriteAndReadBack(const Codec& codec, uint32_t address, const std::vector<uint8_t>& bytes)
{
    Require(DriverOf(codec).WriteMemory(address, bytes), "the memory write");
    // The board is asked between the write and the read. Without this, a write and a read that
    // both went to the same wrong address would agree with each other and pass.
    Check(codec.Hardware().Peek(address, bytes.size()) == bytes, "the peripheral holds other bytes");

    // Starts as zeroes and has the full length, since its size is what tells ReadMemory how much
    // to read. A read that reports success but fills nothing leaves the zeroes, which differ from
    // the pattern.
    std::vector<uint8_t> back(bytes.size());
    Require(DriverOf(codec).ReadMemory(address, back), "the memory read");
    Check(back == bytes, "other bytes came back");
}

std::string Describe(unsigned link, const KELT_PERIPHERALS_INFO& snapshot)
{
    // GSyncRole is the index into this table, so its values have to stay 0, 1 and 2 in this order.
    // Role 0 adds nothing to the line.
    constexpr const char* kRoles[] = {"", ", leads the synchronised links", ", synchronised"};
    std::string text = host::Format("\n         link %u: %u Hz, %u x %u%s", link, snapshot.BusClock, snapshot.FrameRows,
                                    snapshot.FrameColumns, kRoles[snapshot.GSyncRole]);
    for (const KELT_PERIPHERAL_INFO_ENTRY& peripheral : snapshot.Peripherals) {
        if (peripheral.Present != 0) {
            // The id is padded to twelve hexadecimal digits, so the left amplifier appears as
            // 300A5C220001. Only ports marked present are counted.
            text += host::Format("\n           device %u: %012lX, %s, %zd ports", peripheral.DeviceNumber,
                                 peripheral.DeviceId, peripheral.PeripheralState > 0 ? "attached" : "not attached",
                                 std::ranges::count_if(peripheral.Ports, &KELT_DATAPORT_INFO_ENTRY::Present));
        }
    }
    return text;
}

// Keeps the controller from idling for as long as it lives.
class ControllerHold {
public:
    // A failed hold does not throw here. It is kept for Status, which the user of the class has to
    // check before relying on the controller being up.
    explicit ControllerHold(host::Controller& controller) : m_controller(controller), m_status(controller.HoldInD0()) {}
    ~ControllerHold() { m_controller.ReleaseFromD0(); }
    ControllerHold(const ControllerHold&) = delete;
    ControllerHold& operator=(const ControllerHold&) = delete;

    NTSTATUS Status() const { return m_status; }

private:
    host::Controller& m_controller;
    const NTSTATUS m_status;
};

// A stream that is closed also when its step ends early.
class ScopedAudio : public Audio {
public:
    // A step that succeeds calls End itself, to judge the status, and the destructor then calls it
    // once more. Audio::Close therefore has to bear being called on a stream that is already
    // closed. The status goes to the life cycle's m_streamsEnded, which outlives the step.
    ScopedAudio(NTSTATUS& endStatus, Audio audio) : Audio(std::move(audio)), m_endStatus(endStatus) {}
    ~ScopedAudio() { End(); }

    NTSTATUS End()
    {
        const NTSTATUS status = Close();
        // The first failure stays: once m_endStatus holds an error, a later stream that closes
        // well does not erase it. Commit, Idle and Wake read it to tell an earlier stream's
        // failure from their own.
        m_endStatus = NT_SUCCESS(m_endStatus) ? status : m_endStatus;
        return status;
    }

private:
    NTSTATUS& m_endStatus;
};

} // namespace

// The references stay valid when more codecs are added, because Machine keeps its codecs in a
// deque and only appends to it. All properties set here must be in place before Start, whose Boot
// turns them into the firmware's tables.
LifeCycle::LifeCycle(Machine& machine)
    : m_machine(machine),
      m_left(machine.AddCodec(0, {.id = kLeftId, .controls = {kVolumeOnBoard}})),
      m_right(machine.AddCodec(0, {.id = kRightId, .controls = {kVolumeOnBoard}})),
      m_headset(machine.AddCodec(1, {.id = kHeadsetId, .bulkPort = false}))
{
    const unsigned links = machine.board.LinkCount();
    for (unsigned link = 0; link < links; ++link) {
        // Links without a peripheral are enabled too, since Start expects a clock on every link of
        // the board.
        machine.EnableLink(link);
        machine.SetLinkProperty(link, "qor-sdw-wakeup-enable", 1);
    }
    // Only the headset's link gets the rings, and Rings looks for their use on that link.
    machine.SetLinkProperty(1, "qor-sdw-corb-rirb-enable", 1);
    if (machine.board.Configuration().generation == board::Generation::Oak) {
        // One bit for each link: four links give (1 << 4) - 1 = 0xF, with link 0 as the master.
        machine.Synchronise((1U << links) - 1, 0);
    } else {
        constexpr uint32_t kClockStop = 1;
        machine.SetLinkProperty(0, "qor-sdw-power-mode", kClockStop);
    }
}

std::span<const LifeCycle::Step> LifeCycle::Steps()
{
    // The order matters. Commit looks at how the streams of Streams ended, Wake needs the
    // controller that Idle has let go down, and Removal takes the device away and so comes last.
    // The table is static because the returned span refers to it.
    static constexpr Step kSteps[] = {
        {"start", &LifeCycle::Start},
        {"enumerate", &LifeCycle::Enumerate},
        {"capabilities", &LifeCycle::Capabilities},
        {"registers", &LifeCycle::Registers},
        {"controls", &LifeCycle::Controls},
        {"rings", &LifeCycle::Rings},
        {"bulk", &LifeCycle::Bulk},
        {"alert", &LifeCycle::Alert},
        {"streams", &LifeCycle::Streams},
        {"commit", &LifeCycle::Commit},
        {"diagnostics", &LifeCycle::Diagnostics},
        {"idle", &LifeCycle::Idle},
        {"wake", &LifeCycle::Wake},
        {"replug", &LifeCycle::Replug},
        {"removal", &LifeCycle::Removal},
    };
    return kSteps;
}

LifeCycle::Outcome LifeCycle::Take(const Step& step)
{
    // The text returned by a step becomes a Held outcome, and a thrown Outcome is passed on as it
    // is. By the time it is caught, unwinding has closed the step's streams and released its hold
    // on the controller, so the next step does not inherit them. Other exceptions go through to
    // the caller.
    try {
        return {Verdict::Held, (this->*step.run)()};
    } catch (const Outcome& outcome) {
        return outcome;
    }
}

std::string LifeCycle::Start()
{
    Require(m_machine.Boot(), "the start");
    const board::Link& first = m_machine.board.LinkAt(0);
    for (unsigned link = 0; link < m_machine.board.LinkCount(); ++link) {
        Check(m_machine.board.LinkAt(link).IsClockRunning(), host::Format("link %u has no clock", link));
    }
    // The clock and frame shape are those of link 0 and stand for all the links in this text; the
    // loop checks only that each clock runs.
    return host::Format("%u links run at %u Hz, %u x %u", m_machine.board.LinkCount(), first.BusClock(),
                        first.Shape().rows, first.Shape().columns);
}

// A peripheral that follows the clock late comes as a newcomer, a little after the start. A link that idles
// meanwhile may give up its peripherals' numbers until it wakes, so the controller is kept up for as long as
// the step waits, and every number is judged on a running link.
std::string LifeCycle::Enumerate()
{
    const ControllerHold hold(m_machine.controller);
    Require(hold.Status(), "holding the controller in D0");
    const auto allArrived = [this] {
        return std::ranges::all_of(m_machine.Codecs(), &Codec::HasDriver) && m_machine.HasAggregator();
    };
    // A timeout is not an outcome in itself. The checks below then say whether a peripheral or the
    // aggregator is missing.
    if (host::WaitUntil(allArrived, kPatience)) {
        host::Settle();
    }
    for (const Codec& codec : m_machine.Codecs()) {
        RequireChild(codec);
        Check(codec.Hardware().DeviceNumber() != 0, "a peripheral has a child device and no number");
    }
    RequirePresent(m_machine.HasAggregator(), "the aggregator");
    return host::Format("%zu peripherals and the aggregator have devices", m_machine.Codecs().size());
}

std::string LifeCycle::Capabilities()
{
    for (const Codec& codec : m_machine.Codecs()) {
        const KELT_PERIPHERAL_INFORMATION& information = DriverOf(codec).Information();
        // Compares what the class driver was told with where the board has the peripheral. Wake
        // and Replug later compare the number again, to see that it was kept.
        Check(information.LinkId == codec.Link() && information.DeviceNumber == codec.Hardware().DeviceNumber(),
              "a class driver was told another place");
    }
    return "each class driver knows its place and has declared";
}

std::string LifeCycle::Registers()
{
    for (const uint32_t address : {kPlainRegister, kPagedRegister}) {
        constexpr uint8_t kValue = 0xA5;
        // Cleared for each address, so that the value read in the first round cannot pass for the
        // second one's.
        uint8_t back = 0;
        Require(DriverOf(m_left).WriteRegister(address, kValue), "the write");
        Check(m_left.Hardware().Peek(address) == kValue, "the register holds another value");
        Require(DriverOf(m_left).ReadRegister(address, back), "the read");
        Check(back == kValue, "another value came back");
    }
    return "a plain and a paged register read back";
}

std::string LifeCycle::Controls()
{
    // The two bytes differ, so an exchange of them would show as 0xC0F4.
    constexpr uint64_t kValue = 0xF4C0;
    uint64_t back = 0;
    Require(DriverOf(m_right).WriteControl(kVolume, kVolumeOnBoard.bytes, kValue), "the write");
    Check(m_right.Hardware().ControlValue(kVolumeOnBoard.address) == kValue, "the control holds another value");
    Require(DriverOf(m_right).ReadControl(kVolume, kVolumeOnBoard.bytes, back), "the read");
    Check(back == kValue, "another value came back");
    return "a control of two bytes reads back";
}

std::string LifeCycle::Rings()
{
    constexpr size_t kBytes = 52; // just enough to be sent through the rings
    WriteAndReadBack(m_headset, kAcrossAPage, Pattern(kBytes, 1));
    // The bytes would read back the same if they had gone as ordinary commands, so only the
    // board's record of commands can show that the rings were used.
    Check(std::ranges::any_of(m_machine.board.LinkAt(1).Commands(), &board::Command::fromRing), "no ring was used");
    return host::Format("%zu bytes across a page boundary read back", kBytes);
}

std::string LifeCycle::Bulk()
{
    WriteAndReadBack(m_left, kFirmwareAddress, Pattern(kFirmwareBytes, 2));
    const std::vector<board::BulkTransfer>& transfers = m_machine.board.LinkAt(0).BulkTransfers();
    // As in Rings, matching bytes do not show which way they went. This also has to come before
    // the call of back() below, which needs at least one transfer.
    Check(!transfers.empty(), "no bulk transfer was made");
    return host::Format("%zu bytes of firmware read back, %u a frame", kFirmwareBytes, transfers.back().bytesPerFrame);
}

// A failed start or power transition ends the device.
void LifeCycle::RequireController() const
{
    RequirePresent(m_machine.controller.State() == host::DeviceState::Started, "the controller");
}

void LifeCycle::AwaitInterrupt(Codec& codec)
{
    const callers::ClassDriver& driver = DriverOf(codec);
    // Counted before the alert is raised, so that callbacks from earlier steps are not taken for
    // this one. DriverOf has already thrown if the class driver did not start, so no alert is
    // raised that nobody would clear.
    const size_t before = driver.Interrupts().size();
    codec.Hardware().RaiseInterrupt();
    const auto called = [&] { return driver.Interrupts().size() > before; };
    // The callback alone is not enough: the peripheral must also have stopped alerting, which
    // shows that the clearing reached it.
    const bool served = host::WaitUntil([&] { return called() && !codec.Hardware().IsAlerting(); }, kPatience);

    // An alert is delivered again for as long as it lasts, so nothing would ever settle.
    if (!served) {
        codec.Hardware().WithdrawInterrupt();
    }
    host::Settle();

    if (!served) {
        // Looks for a reported failure first, in the controller and then in the class driver's own
        // requests. Only when neither has one does the Check below call the missing effect Wrong.
        RequireController();
        Require(driver.OwnStatus(), "the class driver's unmasking or clearing");
    }
    Check(served, called() ? "the peripheral still alerts" : "no callback came");
}

std::string LifeCycle::Alert()
{
    // An idle link would have to be woken first, which is a later step's business.
    uint8_t value = 0;
    Require(DriverOf(m_headset).ReadRegister(kPlainRegister, value), "a read");
    AwaitInterrupt(m_headset);
    return "the headset's callback came and cleared it";
}

std::string LifeCycle::Streams()
{
    for (const Codec& codec : m_machine.Codecs()) {
        // Called only for its check: a class driver that did not start ends the step before any
        // stream is set up.
        DriverOf(codec);
    }
    ScopedAudio playback(m_streamsEnded, Audio(m_machine, DmaDirection_Transmit, {.bits = 24, .flags = kStreamSplitDma},
                                               {{&m_left, kSinkPort, 1}, {&m_right, kSinkPort, 1}}, 0));
    ScopedAudio capture(m_streamsEnded,
                        Audio(m_machine, DmaDirection_Receive, {.rate = 16000}, {{&m_headset, kSourcePort}}, 1));
    Require(playback.Run(), "starting playback");
    Require(capture.Run(), "starting capture");

    // Both streams are already running, so the load has to share link 0 with the playback.
    WriteAndReadBack(m_right, kFirmwareAddress, Pattern(kFirmwareBytes, 3));

    // Far longer than the load takes, so that playback which ended with it falls short.
    m_machine.RunFor(3 * kListeningTime);
    CheckIntact(playback, 3 * kSamplesWhileListening);
    // At 16,000 Hz the 30 ms of RunFor alone bring 480 samples, enough for the default minimum of
    // 384. The playback above must reach 3 x 384 = 1152.
    CheckIntact(capture);

    // Ended by hand so that a failure to close becomes this step's outcome; the destructor would
    // only record it.
    Require(capture.End(), "ending capture");
    Require(playback.End(), "ending playback");
    return "playback and capture are bit-exact beside a firmware load";
}

std::string LifeCycle::Commit()
{
    // Machine::Aggregator calls host::Fail when there is no aggregator, so its absence is turned
    // into an outcome here first.
    RequirePresent(m_machine.HasAggregator(), "the aggregator");
    callers::Aggregator& aggregator = m_machine.Aggregator();

    std::vector<KELT_AGG_FUNCTION_INFO> members;
    for (Codec* codec : {&m_left, &m_right}) {
        codec->Hardware().ForgetHeard();
        members.push_back({.ControllerId = codec->Link(),
                           .PeripheralId = DriverOf(*codec).Information().DeviceNumber,
                           .FunctionNumber = kVolume.Function});
    }
    ScopedAudio playback(m_streamsEnded, Audio(m_machine, DmaDirection_Transmit, {.flags = kStreamSplitDma},
                                               {{&m_left, kSinkPort, 1}, {&m_right, kSinkPort, 1}}));
    // The stream is brought up piece by piece instead of with Run, because the starts of its ports
    // have to be queued in the group between the enable and the stream's own start.
    Require(playback.Allocate(), "the allocation");
    Require(playback.PreparePorts(), "preparing the ports");
    Require(playback.Stream().Enable(), "the enable");

    constexpr uint64_t kValue = 0xFA00;
    uint32_t group = 0;
    // The count before the group is opened. The volume and the starts of both ports are queued
    // under the same group number, and EndGroup must add exactly one switch for all of them.
    const size_t switches = m_machine.board.LinkAt(0).BankSwitches().size();
    Require(aggregator.CreateGroup(members, group), "creating the group");
    Require(aggregator.BeginGroup(group), "opening the group");
    Require(m_left.Driver().WriteControl(kVolume, kVolumeOnBoard.bytes, kValue, group), "queueing the volume");
    Require(playback.StartPorts(group), "queueing the starts");
    Require(aggregator.EndGroup(group), "the commit");
    Check(m_machine.board.LinkAt(0).BankSwitches().size() == switches + 1, "it did not take one bank switch");
    Check(m_left.Hardware().ControlValue(kVolumeOnBoard.address) == kValue, "the volume is not set");

    Require(playback.Stream().Start(), "the start");
    m_machine.RunFor(kListeningTime);
    // Asked before the samples are judged: a stream that Streams could not end may disturb this
    // one, and the fault would be put down to the wrong stream.
    Require(m_streamsEnded, "ending an earlier stream");
    CheckIntact(playback);

    Require(playback.End(), "ending playback");
    Require(aggregator.DestroyGroup(group), "destroying the group");
    return "two amplifiers start in one bank switch";
}

std::string LifeCycle::Diagnostics()
{
    callers::DiagnosticTool tool;
    uint32_t version = 0;
    Require(tool.Open(m_machine.controller), "opening the device");
    Require(tool.InterfaceVersion(version), "asking the version");
    Check(version == kPrivateIoctlVersion, "another version is reported");

    KELT_CONTROLLERS_INFO controllers{};
    Require(tool.Controllers(controllers), "the summary");
    Check(controllers.ControllersCount == m_machine.board.LinkCount(), "another number of links is reported");

    std::string table;
    const auto snapshot = std::make_unique<KELT_PERIPHERALS_INFO>();
    for (uint8_t link = 0; link < controllers.ControllersCount; ++link) {
        Require(tool.Snapshot(link, *snapshot), "a snapshot");
        table += Describe(link, *snapshot);
        for (const Codec& codec : m_machine.Codecs()) {
            // Passes a codec that is on another link or whose class driver did not start. Each
            // other one must be found in the entry of its own number, with its own id.
            Check(codec.Link() != link || !NT_SUCCESS(codec.StartStatus()) ||
                      snapshot->Peripherals[codec.Number()].DeviceId == codec.Hardware().Configuration().id,
                  "a peripheral is not listed");
        }
    }

    constexpr uint8_t kValue = 0x3C;
    const callers::DiagnosticTool::Peripheral headset{m_headset.Link(), DriverOf(m_headset).Information().DeviceNumber};
    KELT_REGISTER_ENTRY entries[] = {{kPlainRegister, kValue}};
    Require(tool.WriteRegisters(headset, entries), "the write");
    Check(m_headset.Hardware().Peek(kPlainRegister) == kValue, "the register holds another value");
    // Cleared so that 0x3C can only come from the read, and not from what the write left in the
    // entry.
    entries[0].Value = 0;
    Require(tool.ReadRegisters(headset, entries), "the read");
    // The request and the entry carry separate statuses, and both have to be a success before the
    // value counts.
    Require(entries[0].Status, "the read's entry");
    Check(entries[0].Value == kValue, "another value came back");
    return "a user process reaches a register and lists the bus" + table;
}

std::string LifeCycle::Idle()
{
    // Asked first, so that a device that has already failed is reported as Refused and not as one
    // that does not idle.
    RequireController();
    Check(m_machine.WaitForIdle(), "the controller does not idle");
    Require(m_streamsEnded, "ending a stream");

    // The clock is stopped only on a link that has a child device.
    std::ranges::for_each(m_machine.Codecs(), RequireChild);
    for (unsigned link = 0; link < m_machine.board.LinkCount(); ++link) {
        Check(!m_machine.board.LinkAt(link).IsClockRunning(), host::Format("link %u still has its clock", link));
    }
    return "the controller is down and every clock has stopped";
}

std::string LifeCycle::Wake()
{
    // A stream left open keeps its link running, so the alert would not meet an idle controller
    // and the step would prove nothing.
    Require(m_streamsEnded, "ending a stream");
    AwaitInterrupt(m_right);
    for (const Codec& codec : m_machine.Codecs()) {
        Check(codec.Hardware().DeviceNumber() == DriverOf(codec).Information().DeviceNumber,
              "a peripheral is back under another number");
    }
    return "an alert wakes it; all are back under their numbers";
}

std::string LifeCycle::Replug()
{
    callers::ClassDriver& driver = DriverOf(m_headset);
    // Keeps the headset's device up while the peripheral is gone. The Settle that follows lets
    // whatever the hold causes finish before notifications are counted.
    Require(driver.Device().HoldInD0(), "holding the headset's device in D0");
    host::Settle();
    const size_t before = driver.Notifications().size();

    m_headset.Hardware().Unplug();
    m_machine.RunFor(1ms);
    m_headset.Hardware().Plug();
    const bool told = host::WaitUntil([&] { return driver.Notifications().size() > before; }, kPatience);
    host::Settle();
    // Released before the checks, since a check that throws would leave the device held for the
    // steps that follow.
    driver.Device().ReleaseFromD0();

    Check(told, "the class driver was not told");
    Check(m_headset.Hardware().DeviceNumber() == driver.Information().DeviceNumber, "it is back under another number");
    return "the headset leaves, returns, and its driver is told";
}

std::string LifeCycle::Removal()
{
    host::Settle();
    RequireController();
    Require(m_machine.Remove(), "the removal");
    // Reached only when the removal succeeded. Otherwise the step has already ended, and the
    // unloading is left to Machine's destructor.
    m_machine.controller.Unload();
    for (unsigned link = 0; link < m_machine.board.LinkCount(); ++link) {
        Check(!m_machine.board.LinkAt(link).IsEnabled(), host::Format("link %u is still enabled", link));
    }
    return "the links are off, and the verifier finds nothing left";
}

} // namespace sim
