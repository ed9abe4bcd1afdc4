// What a board and its peripherals are made of.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/scheduler.h"

namespace board {

using host::Duration;

enum class Generation { Birch, Cedar, Maple, Oak };

// How a link's error reason registers clear: the bits written as 1, or the bits written as 0. Writing the
// value read and then 0 clears under either.
enum class Clearing { ByWritingOnes, ByWritingZero };

// How a peripheral request (PREQ) is latched. By level, an alert that no PING has shown yet raises it again
// whenever the state changes are unmasked; by edge, only the moment that a peripheral comes asking does.
enum class Latching { Level, Edge };

// Which links a synchronisation point waits for: those pre-selected for it, or every link enabled for synchronisation.
// Either way only a link that is both holds its operation, and the held links fire once the whole set holds.
enum class SynchronisationSet { PreSelected, Enabled };

// When a run of the bulk port, which starts one transfer, ends: as its enable bit clears, or only once its enable
// status has fallen. Either way it works only while both read 1, but by its status a port that is enabled again before
// that status has shown the disable never stopped, and does not start another transfer.
enum class BulkRunEnd { AtEnableBit, AtEnableStatus };

// How device 0 shows while several unnumbered peripherals wait there: the highest of their statuses, or the OR of
// their bits, as they drive the line together, so that one attached and one in alert read 3.
enum class UnnumberedStatus { Highest, Ored };

// How an interrupt is signalled, which no register says: a level, raised again after a service while an unmasked
// status is still pending, or an edge (a message) that fires once, as a status rises.
enum class Signalling { Level, Edge };

// How long the silicon takes over each handshake. Nothing is done in the access that asks for it unless a value
// here is 0, which is the quickest reading that a register allows; a frame is rows x columns / (2 x bus clock) of the
// shape in force when it starts. The races draw each of these from the seed.
struct Handshakes {
    // The clock stops at the end of this frame after the clock-stop broadcast is answered: 1 for the frame in
    // progress, 2 for the next one. 0 stops it as the answer comes.
    unsigned clockStopFrames = 0;
    // The frames that a clock resume takes before the clock runs and the resume reads as done. An enable that starts
    // a stopped clock, on Oak, takes as many before the clock runs.
    unsigned clockResumeFrames = 0;

    // How long the enable status of the link, of a stream port and of the bulk port take to follow their enable bit,
    // either way.
    Duration enableStatusLag{};

    // How long a bus reset lasts: its done bit comes at its end, and no peripheral synchronises before it.
    Duration busResetTime{};

    // A bank switch, and a bulk transfer with its busy bit, start at the first frame boundary after the one that
    // asked, and not within the frame in progress.
    bool startAtFrameBoundary = false;

    // A bulk transfer, with its busy bit, starts so many frames later still: at the end of the frame in which it would
    // otherwise have started and so many - 1 more.
    unsigned bulkStartFrames = 0;

    // A command waits for the next frame start to be launched, so it takes one to two frames instead of one.
    bool launchAtFrameStart = false;

    // How long a command or response ring's pointer reset takes before it reads as done.
    Duration ringResetTime{};

    // The frames after a peripheral's status changes until the manager has seen it in one of its own PINGs. Each
    // device is seen in its own PING, so device 0 and a newly numbered device may change in different reports; a new
    // device number takes effect from the next frame.
    unsigned statusFrames = 0;

    // The frames after a synchronised operation fires until its completion bit rises, and after a peripheral asks
    // for a wake until the wake is signalled.
    unsigned completionFrames = 0;

    // The held operations of an armed synchronisation set fire at the synchronisation point, the end of the frame in
    // progress of its held link with the longest frame, instead of in the access that arms the set.
    bool fireAtSynchronisationPoint = false;

    // A peripheral's request (PREQ) latches up to so many frames before the kept status shows the peripheral that
    // asked. Each request draws its own lead, from 0 up, from the board's seed.
    unsigned requestLeadFrames = 0;

    // Each status change reaches the registers up to so many frames after the others of its instant, each drawn
    // from the board's seed: in any order among devices, and in order for each.
    unsigned changeSpreadFrames = 0;

    // A state that lasts less than the manager's PINGs may never show in what it keeps.
    bool briefStatesMissed = false;

    // The driver's own PINGs update what the manager keeps, as the manager's own do.
    bool driverPingsKept = false;

    // A PING's answer shows the statuses of the frame that carried it, not of the instant that it is answered.
    bool pingShowsItsFrame = false;

    // A bulk transfer's error reason may latch up to this long before its done event, as well as with it: each
    // failed transfer draws its lead from the board's seed, and its done event comes that much after its reason,
    // which still comes as its busy bit clears or, for a struck transfer, its lag after that.
    Duration bulkReasonLead{};

    // An event, the link's status bit and the parent's interrupt rise up to this long apart, instead of in one
    // access; so do the wake status, the wake event and the host's wake signal. Each rises after the one before it,
    // drawn for each from the board's seed, and one on its way arrives whatever the driver clears or masks meanwhile.
    Duration riseApart{};

    // Peripherals with the same synchronisation delay attach up to so many frames apart, in either order.
    unsigned attachSpreadFrames = 0;

    // A synchronised bank switch takes hold at a frame boundary after its answer, as a lone one does, and not at
    // its answer.
    bool synchronisedSwitchAtFrameBoundary = false;

    // With that, it waits for up to so many further boundaries, at a later stream synchronisation point: each
    // synchronised switch draws its count from the board's seed, for every link of its set at once.
    unsigned synchronisedSwitchLaterFrames = 0;
};

struct Config {
    Generation generation = Generation::Maple;

    // The PCI revision, which also picks Oak's variant. By default the generation's newest.
    std::optional<uint8_t> revision;

    // By default one that wires every link. Its lanes by link are 4, 1 on Birch and Cedar; 3, 2 on
    // Maple; 2, 1, 1, 1 on Oak's variant 4, and one each on variant 1.
    std::optional<uint32_t> pinConfig;

    uint16_t subVendorId = 0x1D2C;
    uint16_t subSystemId = 0x7310;
    bool hasParentDevice = true;

    // The DMA channels that each of Oak's links reports, at most 8 of each.
    unsigned transmitChannels = 8;
    unsigned receiveChannels = 8;

    Clearing errorReasonClearing = Clearing::ByWritingZero;
    Latching peripheralRequests = Latching::Level;
    SynchronisationSet synchronisationSet = SynchronisationSet::PreSelected;
    BulkRunEnd bulkRunEnd = BulkRunEnd::AtEnableBit;
    UnnumberedStatus unnumberedStatus = UnnumberedStatus::Highest;
    // The link's state changes, events and errors; and the words that carry each source on to the parent, where a
    // word that already holds a bit tells nothing new by edge.
    Signalling managerInterrupt = Signalling::Level;
    Signalling parentInterrupt = Signalling::Level;

    // Draws what the board chooses for each event: a request's lead, a change's spread, the order of attachments.
    uint64_t seed = 1;

    // How long a peripheral takes to synchronise after the clock starts, unless its own setting says.
    Duration synchronisationDelay{};

    Handshakes handshakes;
};

// The length of a handshake that does not end.
inline constexpr Duration kNever = Duration::max();

// Where one of a peripheral's lanes 1 to 7 leads: to the wire of that name, which all peripherals
// that name it share, or without a name to a lane of the manager.
struct LaneWiring {
    unsigned lane = 1;
    unsigned managerLane = 0;
    std::string wire;
};

struct MultiByteControl {
    uint32_t address = 0;
    unsigned bytes = 2;
};

struct PeripheralConfig {
    // Version and unique number (4 bits each), manufacturer and part (16 each), class (8).
    uint64_t id = 0x30'0A5C'1001'01;

    // Data ports 1 to 14. The registers of any other port are not answered.
    std::vector<unsigned> sinkPorts{1, 3};
    std::vector<unsigned> sourcePorts{2, 4};
    bool bulkPort = true;

    // Lane 0 always leads to the manager's lane 0. A lane that is not listed leads nowhere.
    std::vector<LaneWiring> lanes;

    bool paging = true;

    // Every other address from 0x1000 up is plain memory.
    std::vector<MultiByteControl> controls;

    // How long SCP_Stat reads "not finished" after a prepare or de-prepare; 0 for the simplified handshake.
    Duration clockStopPrepareTime = std::chrono::microseconds(40);
    bool clockStopMode1 = true;

    // A port that needs no prepare runs without one.
    bool needsChannelPrepare = true;
    Duration channelPrepareTime = std::chrono::microseconds(100);

    // In place of the board's synchronisation delay.
    std::optional<Duration> synchronisationDelay;
};

} // namespace board
