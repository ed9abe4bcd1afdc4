// Many callers at once on a bus that will not keep still.
#include "race.h"

#include <algorithm>

#include "fixture.h"
#include "host/verifier.h"

using callers::InTurn;

namespace {

// Sets many concurrent callers on a simulated machine whose board and driver settings are drawn
// from a seed, and gathers each broken expectation as a line of text. After the boot come rounds
// in which threads send requests, stream, unplug peripherals, raise alerts and cause an upheaval
// such as a system sleep or a removal. The callers share counters and flags, such as a member's
// departures and m_controllerGoes, which tell them whether a result may be judged. When the rounds
// are over, the race checks that the survivors work and that removed devices are left alone. An
// empty result means that nothing failed.
constexpr unsigned kRounds = 6;
constexpr auto kIdleTimeout = 10ms;
constexpr auto kPatience = 200ms;
// Stands for never: Await fails the test after this long, so that a deadlock shows as a failure
// and not as a hang.
constexpr auto kForever = 60s;

constexpr uint32_t kScpIntStat1 = 0x40;
constexpr uint32_t kPort1IntStat = 0x100;
constexpr uint8_t kPortInterrupt = 0x20;

// Each kind of caller has addresses of its own.
constexpr uint32_t kPlainRegisters = 0x2000;
constexpr uint32_t kToolRegisters = 0x0234'0000;
// Sixteen registers below a 32 KB page boundary. A list of 52 entries runs from 0x0123'7FF0 to
// 0x0123'8023 and so needs a change of page on its way, while a list of up to three stays within
// one page.
constexpr uint32_t kPagedRegisters = 0x0123'7FF0;
constexpr uint32_t kMemory = 0x4400'0000;
constexpr size_t kEnoughForTheRings = 52;

constexpr KELT_AUDIO_CONTROL_ADDRESS kVolume{.Function = 1, .Entity = 2, .Control = 2, .Channel = 1};
// The address of kVolume as SDCA lays it out: 0x4000'0000, function 1 << 22, entity 2 << 7,
// control 2 << 3 and channel 1 add up to 0x4040'0111. The two constants must change together.
constexpr board::MultiByteControl kVolumeOnBoard{0x4040'0111, 2};

// A list request can succeed as a whole while one of its entries fails. The request's own failure
// takes precedence, then the first entry whose status is not STATUS_SUCCESS; an empty list yields
// the request's status.
NTSTATUS FirstFailure(NTSTATUS request, const std::vector<KELT_REGISTER_ENTRY>& entries)
{
    const auto failed = std::ranges::find_if(entries, [](const auto& entry) { return entry.Status != STATUS_SUCCESS; });
    return request != STATUS_SUCCESS || failed == entries.end() ? request : failed->Status;
}

} // namespace

// The seed is altered so that these draws do not repeat those of Race, which seeds its own
// generator with the plain value. The order of the draws decides what a seed means: one inserted
// in the middle changes the board for all the draws after it.
RaceBoard::RaceBoard(Generation generation, uint64_t seed) : config{.generation = generation}
{
    std::mt19937_64 random(seed ^ 0x5EED'B0A2'D000'0000);
    config.peripheralRequests = random() % 2 == 0 ? board::Latching::Level : board::Latching::Edge;
    config.errorReasonClearing = random() % 2 == 0 ? board::Clearing::ByWritingZero : board::Clearing::ByWritingOnes;
    config.synchronisationSet =
        random() % 2 == 0 ? board::SynchronisationSet::PreSelected : board::SynchronisationSet::Enabled;
    constexpr host::Duration kSynchronisationDelays[] = {0us, 0us, 100us, 2ms};
    // A value listed twice is drawn twice as often, so half of the boards have no delay here. The
    // tables below use the same device.
    config.synchronisationDelay = kSynchronisationDelays[random() % std::size(kSynchronisationDelays)];
    // Half of the boards have no lag, the others 1 to 800 us. The second draw is made only for the
    // latter, which shifts the later draws but keeps them repeatable.
    bulkReasonLag = std::chrono::microseconds(random() % 2 == 0 ? 0 : 1 + random() % 800);

    // Up to a few of the longest frames that the driver can choose, 256 x 16 at 6 MHz: 341 us.
    board::Handshakes& handshakes = config.handshakes;
    handshakes.clockStopFrames = static_cast<unsigned>(random() % 4);
    handshakes.clockResumeFrames = std::array{0U, 1U, 2U, 4U}[random() % 4];
    constexpr host::Duration kLags[] = {0us, 0us, 2us, 30us, 200us, 1200us};
    const auto lag = [&] { return kLags[random() % std::size(kLags)]; };
    handshakes.enableStatusLag = lag();
    handshakes.busResetTime = lag();
    handshakes.ringResetTime = lag();
    handshakes.completionFrames = static_cast<unsigned>(random() % 4);
    handshakes.startAtFrameBoundary = random() % 2 == 0;
    handshakes.launchAtFrameStart = random() % 2 == 0;
    handshakes.statusFrames = static_cast<unsigned>(random() % 4);
    handshakes.fireAtSynchronisationPoint = random() % 2 == 0;
    config.bulkRunEnd = random() % 2 == 0 ? board::BulkRunEnd::AtEnableBit : board::BulkRunEnd::AtEnableStatus;
    handshakes.bulkStartFrames = static_cast<unsigned>(random() % 4);
    config.managerInterrupt = random() % 2 == 0 ? board::Signalling::Level : board::Signalling::Edge;
    config.parentInterrupt = random() % 2 == 0 ? board::Signalling::Level : board::Signalling::Edge;
    config.seed = seed;
    config.unnumberedStatus = random() % 2 == 0 ? board::UnnumberedStatus::Highest : board::UnnumberedStatus::Ored;
    handshakes.requestLeadFrames = static_cast<unsigned>(random() % 4);
    handshakes.changeSpreadFrames = static_cast<unsigned>(random() % 4);
    handshakes.briefStatesMissed = random() % 2 == 0;
    handshakes.driverPingsKept = random() % 2 == 0;
    handshakes.pingShowsItsFrame = random() % 2 == 0;
    handshakes.synchronisedSwitchAtFrameBoundary = random() % 2 == 0;
    handshakes.attachSpreadFrames = std::array{0U, 1U, 3U, 8U}[random() % 4];
    handshakes.bulkReasonLead = std::array{0us, 0us, 30us, 800us}[random() % 4];
    handshakes.riseApart = std::array{0us, 0us, 3us, 40us, 400us}[random() % 5];
    handshakes.synchronisedSwitchLaterFrames = std::array{0U, 0U, 1U, 4U}[random() % 4];
}

// The arguments are matched to the format by position alone, so a new setting needs its text and
// its argument at the same place in both lists. Dividing by 1us turns a duration into the plain
// count that %ld expects.
std::string RaceBoard::Describe() const
{
    return host::Format(
        "PREQ latched by %s, error reasons cleared by writing %s, synchronised at %s links, peripherals in step after "
        "%ld us, bulk reasons %ld us late, the clock stopping %u frames after its answer and resuming in %u (on request, or by an enable on Oak), enable statuses %ld us late, bus resets of %ld us, ring resets of %ld us, completions and wakes %u frames late, bank switches and bulk transfers from %s, commands launched %s, statuses seen %u frames late, synchronised operations fired %s, bulk runs ended by the enable %s, bulk transfers %u frames later, the manager's interrupt by %s and the parent's by %s, device 0 as %s of those that wait there, requests up to %u frames ahead of their status, changes up to %u frames apart, brief states %s, the driver's PINGs %s and showing %s, synchronised bank switches from %s, peripherals of one delay attaching up to %u frames apart, bulk reasons up to %ld us before their done event, events, their statuses and the parent's interrupt up to %ld us apart, synchronised bank switches up to %u frame boundaries later",
        config.peripheralRequests == board::Latching::Edge ? "edge" : "level",
        config.errorReasonClearing == board::Clearing::ByWritingOnes ? "ones" : "0",
        config.synchronisationSet == board::SynchronisationSet::Enabled ? "all enabled" : "pre-selected",
        config.synchronisationDelay / 1us, bulkReasonLag / 1us, config.handshakes.clockStopFrames,
        config.handshakes.clockResumeFrames, config.handshakes.enableStatusLag / 1us,
        config.handshakes.busResetTime / 1us, config.handshakes.ringResetTime / 1us, config.handshakes.completionFrames,
        config.handshakes.startAtFrameBoundary ? "the next frame boundary" : "the frame in progress",
        config.handshakes.launchAtFrameStart ? "at the next frame start" : "at once", config.handshakes.statusFrames,
        config.handshakes.fireAtSynchronisationPoint ? "at the synchronisation point" : "as their set is armed",
        config.bulkRunEnd == board::BulkRunEnd::AtEnableBit ? "bit" : "status", config.handshakes.bulkStartFrames,
        config.managerInterrupt == board::Signalling::Edge ? "edge" : "level",
        config.parentInterrupt == board::Signalling::Edge ? "edge" : "level",
        config.unnumberedStatus == board::UnnumberedStatus::Ored ? "the OR" : "the highest",
        config.handshakes.requestLeadFrames, config.handshakes.changeSpreadFrames,
        config.handshakes.briefStatesMissed ? "missable" : "kept",
        config.handshakes.driverPingsKept ? "kept" : "not kept",
        config.handshakes.pingShowsItsFrame ? "their frame" : "the instant of their answer",
        config.handshakes.synchronisedSwitchAtFrameBoundary ? "the frame boundary after their answer" : "their answer",
        config.handshakes.attachSpreadFrames, config.handshakes.bulkReasonLead / 1us, config.handshakes.riseApart / 1us,
        config.handshakes.synchronisedSwitchLaterFrames);
}

// The generator is the caller's, taken by reference, so the number of draws here also shifts the
// choices that the race makes later. It varies: a generation other than Oak draws no set of links,
// and a synchronised set draws no dynamic shape.
RaceSettings::RaceSettings(Generation generation, std::mt19937_64& random)
{
    constexpr uint32_t kSynchronisedSets[] = {0x0, 0x0, 0x3, 0xF};
    const bool isOak = generation == Generation::Oak;

    powerMode = static_cast<PowerMode>(random() % 3);
    clockStopMode1 = random() % 2 == 0;
    wakes = random() % 4 != 0;
    synchronisedLinks = isOak ? kSynchronisedSets[random() % std::size(kSynchronisedSets)] : 0;
    masterCompletion = random() % 2 == 0;
    // Dynamic shapes and clock scaling are left out when links are synchronised, so
    // synchronisedLinks has to be settled before these two.
    dynamicShape = synchronisedLinks == 0 && random() % 4 == 0;
    scalesClock = isOak && synchronisedLinks == 0 && random() % 2 == 0;
}

// Writes the settings where the driver will find them, so it has to run before the boot; the
// constructor of Race sees to that. Links 0 and 1 are the ones that carry the race's peripherals.
void RaceSettings::Apply(sim::Machine& machine) const
{
    for (const unsigned link : {0U, 1U}) {
        machine.SetLinkProperty(link, "qor-sdw-power-mode", uint32_t{powerMode});
        machine.SetLinkProperty(link, "mipi-sdw-clock-stop-mode1-supported", clockStopMode1);
        machine.SetLinkProperty(link, "qor-sdw-wakeup-enable", wakes);
        machine.SetLinkProperty(link, "mipi-sdw-dynamic-frame-shape", dynamicShape);
        machine.LinkKey(link).Set("ClockScales", scalesClock ? 0x3 : 0x1);
        machine.SetLinkProperty(link, "qor-sdw-corb-rirb-enable", 1);
    }
    if (machine.board.Configuration().generation == Generation::Oak) {
        // Enables each link up to the highest of the set: 0x3 enables links 0 and 1, 0xF links 0
        // to 3, two of which have no peripheral of the race, and 0 none.
        for (unsigned link = 0; (synchronisedLinks >> link) != 0; ++link) {
            machine.EnableLink(link);
        }
        machine.Synchronise(synchronisedLinks, 0);
        machine.system.DriverKey().Set("GSyncMasterIntrEnable", masterCompletion);
    }
}

std::string RaceSettings::Describe() const
{
    return host::Format(
        "power mode %u, clock-stop mode %d, wake %d, dynamic shape %d, scaling %d, links 0x%X synchronised, %s "
        "completion\n",
        powerMode, clockStopMode1, wakes, dynamicShape, scalesClock, synchronisedLinks,
        masterCompletion ? "master" : "per-link");
}

// Looks straight into the peripheral's registers, without traffic on the bus. The two bits belong
// to the two kinds of alert that RaiseAlerts raises, so false means that neither is waiting to be
// cleared.
bool Race::Member::HasInterrupt() const
{
    return (Hardware().Peek(kScpIntStat1) & board::kImplementationDefinedInterrupt) != 0 ||
           (Hardware().Peek(kPort1IntStat) & kPortInterrupt) != 0;
}

// Members are initialised in the order of their declaration, so m_random must be declared before
// m_settings and m_latecomer, which draw from it, and m_members before the references that Add
// returns.
Race::Race(sim::Machine& machine, uint64_t seed, Upheaval upheaval)
    : m_machine(machine),
      m_upheaval(upheaval),
      m_board(machine.board.Configuration().generation, seed),
      m_random(seed),
      m_settings(machine.board.Configuration().generation, m_random),
      m_left(Add("left", 0, {.id = 0x30'0A5C'2200'01, .controls = {kVolumeOnBoard}}, true)),
      m_right(Add("right", 0, {.id = 0x31'0A5C'2200'01, .controls = {kVolumeOnBoard}}, true)),
      m_roamer(Add("roamer", 0, {.id = 0x30'0A5C'3300'01, .controls = {kVolumeOnBoard}}, false)),
      m_rover(Add("rover", 0, {.id = 0x30'0A5C'3400'01, .controls = {kVolumeOnBoard}}, false)),
      m_headset(Add("headset", 1, {.id = 0x30'0A5C'4100'01, .bulkPort = false, .controls = {kVolumeOnBoard}}, true)),
      m_dock(Add("dock", 1, {.id = 0x30'0A5C'5200'01, .controls = {kVolumeOnBoard}}, false)),
      m_latecomer(machine.AddCodec(OneIn(2) ? 0 : 1))
{
    // The latecomer must be absent at the boot. A round may plug it in, and CheckRecovery does so
    // in any case.
    m_latecomer.Hardware().Unplug();
    m_settings.Apply(machine);
}

// The returned reference is kept for the whole race, and CheckRecovery appends one more member, so
// m_members must be a container that leaves its elements in place as it grows at the end. A steady
// member is one that Roam does not unplug, which is why its failed requests count as faults.
Race::Member& Race::Add(const char* name, unsigned link, const board::PeripheralConfig& config, bool steady)
{
    return m_members.emplace_back(Member{name, m_machine.AddCodec(link, config), steady});
}

std::string Race::Run()
{
    Boot();
    // The first round with a fault is the last, so that the report stays close to the cause. A
    // removed controller ends the rounds as well, as there is nothing left to send requests to.
    for (unsigned round = 1; round <= kRounds && m_faults.empty() && !m_controllerGoes; ++round) {
        PlayRound(round == kRounds);
    }
    if (m_faults.empty() && !m_controllerGoes) {
        CheckRecovery();
    }
    CheckRemovedAreLeftAlone();

    // The class drivers' handlers refer to this object.
    m_machine.Remove();
    return m_faults.empty() ? m_faults : m_settings.Describe() + m_faults;
}

void Race::Boot()
{
    Succeeded(m_left, InTurn([&] { return m_machine.Boot(); }, [&] { return m_tool.Open(m_machine.controller); }),
              "the start");
    // A peripheral slow to follow the clock comes after the enumeration has given up, as a latecomer, and
    // the interrupt of its request may still be on its way when the start has settled.
    const auto loaded = [this] {
        return std::ranges::all_of(m_members, [](const Member& member) { return member.codec.HasDriver(); });
    };
    // The result can be ignored, because the loop below reports each member without a driver by
    // name.
    static_cast<void>(host::WaitUntil(loaded, kPatience));
    host::Settle();
    for (Member& member : m_members) {
        if (!member.codec.HasDriver()) {
            Check(false, member, "its class driver was never loaded");
            continue;
        }
        Check(member.codec.StartStatus() == STATUS_SUCCESS, member, "its class driver did not start");
        // Kept for two later uses: WasStruck finds the member's transfers by this number, and
        // CheckRecovery expects the peripheral to come back under it.
        member.number = member.Hardware().DeviceNumber();
        member.Driver().SetInterruptHandler([this, &member](const KELT_PERIPHERAL_INTERRUPTS& interrupts) {
            // The flag covers the whole callback, which is drawn out to as much as 500 us now and
            // then, so that NoteRemoval can catch a removal that returns while the callback is
            // still running.
            member.inCallback = true;
            Linger(OneIn(4) ? 500us : 0us);
            member.Driver().ClearInterrupts(interrupts);
            member.inCallback = false;
        });
    }
}

// A round begins about when the controller idles, or long after. Busy ones keep it up, so some are quiet.
void Race::PlayRound(bool last)
{
    if (OneIn(3)) {
        AlertAsItIdles();
    } else {
        // Either 20 ms, well past the idle timeout of 10 ms, or 8 ms. In the second case the
        // random delay of up to 3 ms in AwaitAwkwardMoment spreads the callers around the moment
        // of idling.
        host::Sleep(OneIn(3) ? 2 * kIdleTimeout : kIdleTimeout - 2ms);
    }

    // Drawn once for the round, so that it is busy or quiet as a whole: with 1 to 4 here, each of
    // the callers below that use it starts in one of 2 to one of 5 cases.
    const uint64_t rarity = 1 + Pick(4);
    std::vector<host::Thread> threads;
    const auto start = [&](const char* name, uint64_t oneIn, std::function<void()> body) {
        if (OneIn(oneIn)) {
            threads.emplace_back(name, [this, body = std::move(body)] {
                AwaitAwkwardMoment();
                body();
            });
        }
    };

    for (Member& member : m_members) {
        start(member.name, 1 + rarity, [this, &member] { SendRequests(member); });
        if (!member.steady) {
            start("roaming", 2, [this, &member] { Roam(member); });
        }
    }
    // The plan is captured by value, since the list is gone when the loop ends and the thread may
    // run on.
    for (const StreamPlan& plan : PlanStreams()) {
        start("stream", 1 + rarity, [this, plan] { Stream(plan); });
    }
    start("latecomer", kRounds / 2, [this] { m_latecomer.Hardware().Plug(); });
    start("tool", 1 + rarity, [this] { Diagnose(); });
    start("alerts", 1, [this] { RaiseAlerts(); });
    start("upheaval", last ? 1 : 2, [this, last] { CauseUpheaval(last); });
    // Destroying the threads has to wait for their bodies: the check below and the next round
    // count on no caller being left.
    threads.clear();

    if (!m_controllerGoes) {
        CheckAlertsAreDelivered();
    }
}

void Race::SendRequests(Member& member)
{
    const std::function<void()> requests[] = {
        [&] { AccessRegisters(member, kPlainRegisters, 1 + Pick(3)); },
        [&] { AccessRegisters(member, kPagedRegisters, 1 + Pick(3)); },
        [&] { AccessRegisters(member, OneIn(4) ? kPagedRegisters : kPlainRegisters, kEnoughForTheRings); },
        [&] { AccessMemory(member, member.Hardware().Configuration().bulkPort ? 64 + Pick(1000) : 1 + Pick(8)); },
        [&] { AccessControl(member); },
        [&] { HoldClock(member); },
    };
    // At least one request, then another in half of the cases, so two on average.
    do {
        requests[Pick(std::size(requests))]();
        Linger(300us);
    } while (OneIn(2));
}

// A peripheral that leaves forgets its page, so an access that straddles a departure is not judged.
void Race::AccessRegisters(Member& member, uint32_t address, size_t count)
{
    const unsigned departures = member.departures;
    const std::vector<uint8_t> values = PickBytes(count);
    std::vector<KELT_REGISTER_ENTRY> written = ListOf(address, values);
    // The list to read starts out with random bytes of its own, so a read that reports success
    // without filling in the values does not pass.
    std::vector<KELT_REGISTER_ENTRY> read = ListOf(address, PickBytes(count));

    // FirstFailure takes the list by reference and looks at the entries after the request has
    // returned, whichever argument is evaluated first. The values are compared only if both
    // requests succeeded and the peripheral neither left nor came back meanwhile.
    if (Succeeded(member, FirstFailure(member.Driver().WriteRegisters(written), written), "a list write") &&
        Succeeded(member, FirstFailure(member.Driver().ReadRegisters(read), read), "a list read") &&
        member.departures == departures) {
        Check(member.Hardware().Peek(address, count) == values, member, "its registers hold other values");
        Check(ValuesOf(read) == values, member, "other register values came back");
    }
}

// Now and then a transfer is struck, the caller's own or another's of its link: one that was struck
// must fail, and only one that was struck may.
void Race::AccessMemory(Member& member, size_t bytes)
{
    const unsigned departures = member.departures;
    const std::vector<uint8_t> written = PickBytes(bytes);
    std::vector<uint8_t> read(bytes);
    board::Link& link = m_machine.board.LinkAt(member.codec.Link());
    // Marks the end of the link's list of transfers, so that WasStruck looks only at those which
    // began during this access.
    const size_t transfers = link.BulkTransfers().size();
    if (member.Hardware().Configuration().bulkPort && OneIn(8)) {
        StrikeABulkTransfer(link);
    }

    member.accessingMemory = true;
    const NTSTATUS status = InTurn([&] { return member.Driver().WriteMemory(kMemory, written); },
                                   [&] { return member.Driver().ReadMemory(kMemory, read); });
    member.accessingMemory = false;

    // The clock rises for a stream that finds no room, but not for a bulk transfer.
    if (m_settings.scalesClock && status == STATUS_INSUFFICIENT_RESOURCES) {
        return;
    }
    // A departure can fail the access or lose the bytes, so neither outcome says anything about
    // the driver.
    if (member.departures != departures) {
        return;
    }
    if (WasStruck(link, transfers, member.number)) {
        Check(status != STATUS_SUCCESS, member, "a memory access that the board struck succeeded");
    } else if (Succeeded(member, status, "a memory access")) {
        Check(member.Hardware().Peek(kMemory, bytes) == written, member, "its memory holds other bytes");
        Check(read == written, member, "other bytes came back");
    }
}

void Race::StrikeABulkTransfer(board::Link& link)
{
    constexpr board::BulkError kErrors[] = {board::BulkError::HeaderResponse, board::BulkError::FooterResponse,
                                            board::BulkError::Crc, board::BulkError::Dma};
    constexpr board::BulkStrike kPlaces[] = {board::BulkStrike::BeforeTheFirstByte, board::BulkStrike::Partway,
                                             board::BulkStrike::AfterTheLastByte};
    // Hits the next bulk transfer on the link, whoever sends it, which is why AccessMemory checks
    // for a strike even when it ordered none. The reason for the error comes as late as this
    // seed's board has it.
    link.FailBulk(kErrors[Pick(std::size(kErrors))], board::Next(1), m_board.bulkReasonLag,
                  kPlaces[Pick(std::size(kPlaces))]);
}

// The list must only ever grow, or the starting point taken earlier would lie beyond its end.
bool Race::WasStruck(const board::Link& link, size_t since, unsigned device)
{
    const auto& transfers = link.BulkTransfers();
    return std::any_of(
        transfers.begin() + static_cast<ptrdiff_t>(since), transfers.end(),
        [=](const board::BulkTransfer& transfer) { return transfer.device == device && transfer.error; });
}

void Race::AccessControl(Member& member)
{
    const unsigned departures = member.departures;
    // Stays below 0x10000 because the control is two bytes wide; a larger value could not read
    // back equal.
    const uint64_t written = Pick(0x10000);
    uint64_t read = 0;
    const auto write = [&](std::optional<uint32_t> group) {
        return member.Driver().WriteControl(kVolume, kVolumeOnBoard.bytes, written, group);
    };

    // Half of the writes go through a group and take effect with its commit; an empty group makes
    // the other half plain writes.
    if (Succeeded(member, OneIn(2) ? InOneCommit({&member}, write) : write({}), "a control write") &&
        Succeeded(member, member.Driver().ReadControl(kVolume, kVolumeOnBoard.bytes, read), "a control read") &&
        member.departures == departures) {
        Check(member.Hardware().ControlValue(kVolumeOnBoard.address) == written, member, "its control is not set");
        Check(read == written, member, "another control value came back");
    }
}

// For so long that the controller may idle with the link running.
void Race::HoldClock(const Member& member)
{
    int32_t references = 0;
    // The release is sent only after a successful acquire, which keeps the references balanced. A
    // member that roams is left out.
    if (member.steady && Succeeded(member, member.Driver().AcquireClock(references), "acquiring the clock")) {
        Linger(OneIn(4) ? 2 * kIdleTimeout : 0ms);
        Succeeded(member, member.Driver().ReleaseClock(references), "releasing the clock");
    }
}

// Creates a group of the members' functions and has the caller's writes queued between its
// beginning and its end. The group is destroyed whether or not these succeed, and the status
// returned is that of the work, not of the destruction.
NTSTATUS Race::InOneCommit(const std::vector<Member*>& members, const std::function<NTSTATUS(uint32_t)>& queue)
{
    std::vector<KELT_AGG_FUNCTION_INFO> functions;
    for (const Member* member : members) {
        functions.push_back({.ControllerId = member->codec.Link(),
                             .PeripheralId = member->codec.Number(),
                             .FunctionNumber = kVolume.Function});
    }

    callers::Aggregator& aggregator = m_machine.Aggregator();
    uint32_t group = 0;
    NTSTATUS status = aggregator.CreateGroup(functions, group);
    if (NT_SUCCESS(status)) {
        status = InTurn([&] { return aggregator.BeginGroup(group); }, [&] { return queue(group); },
                        [&] { return aggregator.EndGroup(group); });
        aggregator.DestroyGroup(group);
    }
    return status;
}

void Race::Diagnose()
{
    // Both candidates are steady, one on each link, so a failure here cannot be put down to a
    // departure.
    const Member& member = OneIn(2) ? m_left : m_headset;
    const callers::DiagnosticTool::Peripheral place{member.codec.Link(), member.codec.Number()};

    const auto snapshot = std::make_unique<KELT_PERIPHERALS_INFO>();
    if (Succeeded(member, m_tool.Snapshot(place.link, *snapshot), "a snapshot")) {
        Check(snapshot->Peripherals[place.device].DeviceId == member.Hardware().Configuration().id, member,
              "the snapshot does not list it");
    }
    const std::vector<uint8_t> values = PickBytes(1 + Pick(4));
    if (Succeeded(member, m_tool.WriteRegisters(place, ListOf(kToolRegisters, values)), "the tool's write")) {
        Check(member.Hardware().Peek(kToolRegisters, values.size()) == values, member, "the tool's write is lost");
    }
}

// The work item is then on its way to the class driver as the power-down begins.
void Race::AlertAsItIdles()
{
    m_machine.controller.HoldInD0();
    host::Settle();
    m_machine.controller.ReleaseFromD0();
    // Holding and releasing the controller has started its idle time afresh. With the delay below,
    // the alert falls between 80 us before and 20 us after the 10 ms are up.
    host::Sleep(kIdleTimeout - 80us);
    Linger(100us);
    m_members[Pick(m_members.size())].Hardware().RaiseInterrupt();
}

// Raises at least one alert and goes on in three of four cases, so about four on average, each on
// a member picked anew.
void Race::RaiseAlerts()
{
    do {
        board::Peripheral& hardware = m_members[Pick(m_members.size())].Hardware();
        if (OneIn(4)) {
            hardware.RaisePortInterrupt(1, kPortInterrupt);
        } else {
            hardware.RaiseInterrupt();
        }
        Linger(OneIn(3) ? 3ms : 200us);
    } while (!OneIn(4));
}

void Race::Roam(Member& member)
{
    const host::PowerStatus& power = m_machine.controller.Power();
    do {
        const uint32_t powerDowns = power.powerDowns;
        // A departure goes unseen if the controller is not in D0. An earlier unseen one still
        // counts while the peripheral has device number 0, as it has not been enumerated since.
        member.leftUnseen = !power.IsInD0() || (member.leftUnseen && member.Hardware().DeviceNumber() == 0);
        // Counted at the departure and again at the return. An access that starts while the
        // peripheral is away, at a count of 3 say, ends at 4 if it comes back meanwhile, and is
        // not judged.
        ++member.departures;
        member.Hardware().Unplug();
        Linger(OneIn(2) ? 4ms : 100us);

        member.Hardware().Plug();
        ++member.departures;
        // The count of power-downs catches a controller that went down and came up again between
        // the two looks at IsInD0.
        member.leftUnseen |= !power.IsInD0() || power.powerDowns != powerDowns;
        Linger(1ms);
    } while (OneIn(3));
}

// The kind of upheaval is fixed for the whole race. A removal of the controller ends the rounds,
// so before the last round it is put off in half of the cases; in the last round it is certain.
void Race::CauseUpheaval(bool last)
{
    Linger(OneIn(2) ? 10ms : 0ms);
    if (m_upheaval == Upheaval::SystemSleep) {
        SleepSystem();
    } else if (m_upheaval == Upheaval::Restart) {
        Restart();
    } else if (m_upheaval == Upheaval::ChildRemoval) {
        RemoveChild(OneIn(2) ? m_roamer : m_dock);
    } else if (m_upheaval == Upheaval::ControllerRemoval && (last || OneIn(2))) {
        RemoveController();
    }
}

void Race::SleepSystem()
{
    // Counted on both sides of the sleep, so the value is odd while the system sleeps and changes
    // for a caller whose work overlaps it.
    ++m_sleeps;
    Succeeded(m_left, m_machine.controller.SleepSystem(), "the system's sleep");
    Linger(3ms);
    Succeeded(m_left, m_machine.controller.ResumeSystem(), "the system's resume");
    ++m_sleeps;
}

// Waits for the streaming calls under way to end and then bars new ones, so that a stop or removal
// does not begin in the middle of one. Restart lifts the bar once the controller runs again;
// RemoveController leaves it in place.
void Race::HoldOffStreaming()
{
    Await([this] { return m_streamingCalls == 0; });
    m_streamingHeldOff = true;
}

void Race::Restart()
{
    HoldOffStreaming();
    ++m_restarts;
    Succeeded(m_left, m_machine.Stop(), "the stop");
    Linger(2ms);
    Succeeded(m_left, m_machine.controller.Start(), "the restart");
    m_streamingHeldOff = false;
}

// It is alerting as it goes. A surprise may also find its class driver in the middle of registering.
void Race::RemoveChild(Member& member)
{
    // The recorded count also marks a member as removed. A later round may pick the same one,
    // which has no device left to remove.
    if (member.callbacksAtRemoval) {
        return;
    }
    member.Hardware().RaiseInterrupt();
    if (OneIn(2)) {
        Linger(300us);
        member.removing = true;
        member.Driver().Device().Remove();
        NoteRemoval(member);
        return;
    }
    // Listen runs on a thread of its own, so that the surprise removal can overtake it. The thread
    // refers to the member and ends with this scope.
    const host::Thread registration("registration", [&] { member.Driver().Listen(); });
    Linger(300us);
    member.removing = true;
    member.Driver().Device().SurpriseRemove();
    NoteRemoval(member);
}

void Race::RemoveController()
{
    HoldOffStreaming();
    // Set before the removal starts, because requests fail from then on and Succeeded must not
    // report them.
    m_controllerGoes = true;
    if (OneIn(3)) {
        m_machine.Remove();
    } else {
        m_machine.SurpriseRemove();
    }
    for (Member& member : m_members) {
        NoteRemoval(member);
    }
}

// The count taken here is the reference for CheckRemovedAreLeftAlone: one more callback after this
// point is a fault.
void Race::NoteRemoval(Member& member)
{
    Check(!member.inCallback, member, "its removal returned during a callback");
    member.callbacksAtRemoval = member.Callbacks();
}

// A link that keeps running, or may not wake the controller, is heard when something else has woken it.
void Race::CheckAlertsAreDelivered()
{
    // Only steady members are waited for, as an alert of one that roams may be lost with it. The
    // alert counts as delivered when the class driver's handler has cleared it in the hardware.
    const auto delivered = [](const Member& member) { return !member.steady || !member.HasInterrupt(); };
    const auto cannotWake = [this](const Member& member) {
        return m_machine.controller.Power().IsDown() &&
               (!m_settings.wakes || m_machine.board.LinkAt(member.codec.Link()).IsClockRunning());
    };
    for (const Member& member : m_members) {
        const host::Duration limit = host::Now() + kPatience;
        bool held = false;
        while (!delivered(member) && host::Now() < limit) {
            if (!held && cannotWake(member)) {
                // Remembered so that the controller is held once and released once per member,
                // however often the loop runs.
                held = true;
                m_machine.controller.HoldInD0();
            }
            host::Sleep(500us);
        }
        Check(delivered(member), member, "its alert is never delivered");
        if (held) {
            m_machine.controller.ReleaseFromD0();
        }
    }
}

void Race::CheckRecovery()
{
    m_machine.controller.HoldInD0();
    m_latecomer.Hardware().Plug();
    m_machine.RunFor(kIdleTimeout);
    host::Settle();

    // Added before the loop, so that the latecomer goes through the same checks as the others. It
    // is steady, so a failure to start is reported.
    Member& latecomer = m_members.emplace_back(Member{"latecomer", m_latecomer, true});
    if (!Succeeded(latecomer, m_latecomer.StartStatus(), "its class driver's start")) {
        return;
    }
    latecomer.number = m_latecomer.Number();

    for (Member& member : m_members) {
        Check(member.Hardware().DeviceNumber() == member.number, member,
              host::Format("it is back as device %u, not %u", member.Hardware().DeviceNumber(), member.number));
        // A removed member must still come back under its number, but it has no device to send
        // requests through.
        if (member.callbacksAtRemoval) {
            continue;
        }
        // Nobody unplugs peripherals any more, so from here on a failure of a former roamer counts
        // as well.
        member.steady = true;
        AccessRegisters(member, kPagedRegisters, 2);

        // One that was never seen to leave is not announced when it returns.
        if (member.leftUnseen) {
            member.Driver().UnmaskInterrupts();
        }
        member.Hardware().RaiseInterrupt();
        CheckAlertsAreDelivered();
        Stream({DmaDirection_Transmit, 0, {&member}});
    }

    m_machine.controller.ReleaseFromD0();
    Check(m_machine.WaitForIdle(), m_left, "the controller does not idle");

    // A port that was running when its child was removed is never stopped. A clock stops at the end of a frame
    // after it is told to, and may take a few of the longest: 256 x 16 at 3 MHz lasts 683 us.
    if (m_settings.powerMode != RaceSettings::KeepRunning && m_upheaval != Upheaval::ChildRemoval) {
        // Enough for four frames of 683 us, 2.7 ms: the one in progress and the three that the
        // board may add at most.
        m_machine.RunFor(3ms);
        for (const Member* member : {&m_left, &m_headset}) {
            Check(!m_machine.board.LinkAt(member->codec.Link()).IsClockRunning(), *member, "its link never rests");
        }
    }
}

// They are given every reason for a callback.
void Race::CheckRemovedAreLeftAlone()
{
    // The controller is kept awake, so that a missing callback is not merely due to its being
    // powered down.
    m_machine.controller.HoldInD0();
    for (const Member& member : m_members) {
        if (member.callbacksAtRemoval) {
            member.Hardware().RaiseInterrupt();
            m_machine.RunFor(1ms);
            member.Hardware().Unplug();
            member.Hardware().Plug();
            m_machine.RunFor(2ms);
            Check(member.Callbacks() == member.callbacksAtRemoval, member, "it was called back after its removal");
        }
    }
    m_machine.controller.ReleaseFromD0();
}

// Returns whether the request succeeded, so that callers skip their comparisons after a failure.
// The failure is reported only for a steady member while the controller stays. A success code
// other than STATUS_SUCCESS counts as a failure too.
bool Race::Succeeded(const Member& member, NTSTATUS status, const char* request)
{
    Check(status == STATUS_SUCCESS || !member.steady || m_controllerGoes, member,
          host::Format("%s gave 0x%08X", request, status));
    return status == STATUS_SUCCESS;
}

// Adds to the report and carries on, so that one round can show several faults, each with its time
// and member.
void Race::Check(bool holds, const Member& member, const std::string& otherwise)
{
    if (!holds) {
        m_faults += host::Format("at %ld us, %s: %s\n", host::Now() / 1us, member.name, otherwise.c_str());
    }
}

std::vector<uint8_t> Race::PickBytes(size_t count)
{
    // One draw seeds the whole block, so its length does not affect the choices that follow.
    return Noise(count, static_cast<uint32_t>(m_random()));
}

void Race::Linger(host::Duration atMost)
{
    // Whole microseconds from 0 up to and including the limit: 300us gives 0 to 300, and 0us
    // sleeps for 0.
    host::Sleep(1us * Pick(atMost / 1us + 1));
}

// Anywhere in the next few milliseconds, or inside the next power transition.
void Race::AwaitAwkwardMoment()
{
    const auto changing = [this] { return m_machine.controller.Power().changing; };
    // Half of the callers wait up to 4 ms for a power transition. If one comes, half of those then
    // start within 300 us, while it may still be going on; the remaining callers take up to 3 ms.
    const bool inTransition = OneIn(2) && host::WaitUntil(changing, 4ms);
    Linger(inTransition && OneIn(2) ? 300us : 3ms);
}

void Race::Await(const std::function<bool()>& condition)
{
    if (!host::WaitUntil(condition, kForever)) {
        host::Fail("a caller's turn never comes");
    }
}
