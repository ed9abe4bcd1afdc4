// How a peripheral answers the bus, and what a test can do to it.
#include "board/peripheral_model.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "board/manager.h"
#include "host/verifier.h"

namespace board {

namespace {

// Models one device on the bus: accesses are decoded into control registers, port registers or
// memory, and alerts, bus clock and port layouts are worked out from what those hold. The manager
// drives it in steps: Refresh lets an unattached device fall into step and puts its ports on the
// wire, SwitchBankIfDue brings a written frame control into force, and NextChange says when to
// look again. Plugging and interrupts from a test go through Manager::Change, and sample calls
// through Manager::CatchUp first. Attachment, number and bank are separate states, and a reset, a
// disable and a clock stop each clear a different share of them.
constexpr uint32_t kScpIntStat1 = 0x40;
constexpr uint32_t kScpIntMask1 = 0x41;
constexpr uint32_t kScpIntStat2 = 0x42;
constexpr uint32_t kScpIntStat3 = 0x43;
// One address, two meanings: reads give the status that PeekControl puts together, so a value
// written there is stored but never read back through it.
constexpr uint32_t kScpStat = kScpCtrl;
constexpr uint32_t kScpSystemCtrl = 0x45;
constexpr uint32_t kScpDevNumber = 0x46;
constexpr uint32_t kScpAddrPage1 = 0x48;
constexpr uint32_t kScpAddrPage2 = 0x49;
constexpr uint32_t kScpBusClockBase = 0x4D;
constexpr uint32_t kScpFirstDevId = 0x50;
constexpr uint32_t kScpLastDevId = 0x55;
constexpr std::array<uint32_t, 2> kScpBusClockScale{0x62, 0x72};

constexpr Bits kStatBank{6, 6};
constexpr Bits kStatClockStopNotFinished{0, 0};

constexpr uint8_t kWakeUpEnable = 0x08;
constexpr uint8_t kClockStopMode1 = 0x04;
constexpr uint8_t kClockStopPrepare = 0x01;

constexpr Bits kDevNumber{3, 0};

// The three interrupt status registers as one word. Each of the first two has a top bit that leads
// to the next, and the other bits from 3 up stand for ports 0 to 14.
constexpr Bits kIntStat3{23, 16};
constexpr Bits kIntStat2{15, 8};
constexpr Bits kIntStat1{7, 0};
constexpr uint32_t kLeadsToIntStat3 = 0x8000;
constexpr uint32_t kLeadsToIntStat2 = 0x80;
constexpr uint8_t kOwnInterrupts = 0x07;
// Indexed by port number. Ports 0 to 3 take bits 3 to 6, ports 4 to 10 bits 8 to 14, and ports 11
// to 14 bits 16 to 19; bits 7 and 15 are skipped because they lead to the next register.
constexpr std::array<unsigned, 15> kCascadeBit{3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19};

constexpr uint16_t kPaged = 0x8000;
constexpr Bits kPage2{30, 23};
constexpr Bits kPage1{22, 15};
constexpr Bits kWithinPage{14, 0};

constexpr unsigned kBulkPort = 0;
// AddPort refuses higher numbers, which keeps a port number within the 15 entries of kCascadeBit.
constexpr unsigned kLastPort = 14;
constexpr uint32_t kPortBytes = 0x100;

// The control registers take all but the start of port 0's block.
bool IsControl(uint32_t address)
{
    // The upper bound also keeps an address that passes within the 0x100 entries of m_control.
    return address >= kScpIntStat1 && address < kPortBytes;
}

} // namespace

PeripheralModel::PeripheralModel(Manager& manager, Wire& wire, const PeripheralConfig& config)
    : m_manager(manager), m_wire(wire), m_config(config)
{
    // Lane 0 is wired here for each peripheral, so the configured lanes may not name it again.
    m_lanes[0] = &manager.Wiring().ManagerLane(0);
    for (const LaneWiring& wiring : config.lanes) {
        if (wiring.lane == 0 || wiring.lane >= m_lanes.size()) {
            host::Fail(host::Format("a peripheral's lane %u cannot be wired", wiring.lane));
        }
        // An empty wire name means a lane that runs to the manager; a name joins the shared lane
        // of that name.
        m_lanes[wiring.lane] =
            wiring.wire.empty() ? &manager.Wiring().ManagerLane(wiring.managerLane) : &wire.SharedLane(wiring.wire);
    }

    if (config.bulkPort) {
        AddPort(kBulkPort, false);
    }
    for (const unsigned port : config.sinkPorts) {
        AddPort(port, false);
    }
    for (const unsigned port : config.sourcePorts) {
        AddPort(port, true);
    }
    // Setting a control also declares it, so the configured ones exist in memory from the start,
    // with value 0.
    for (const MultiByteControl& control : config.controls) {
        m_memory.SetControl(control, 0);
    }
}

void PeripheralModel::AddPort(unsigned port, bool isSource)
{
    const std::string name =
        host::Format("port %u of peripheral %012" PRIX64 " on link %u", port, m_config.id, m_manager.Index());
    // The range is tested first, so a number that is too high never enters the map. try_emplace
    // leaves an existing port alone and reports false, so port 3 listed as both sink and source
    // fails on its second entry.
    if (port > kLastPort || !m_ports.try_emplace(port, name, isSource, m_config).second) {
        host::Fail(name + " is beyond the last port, or listed twice");
    }
}

const DataPort& PeripheralModel::PortAt(unsigned port) const
{
    if (!m_ports.contains(port)) {
        host::Fail(host::Format("peripheral %012" PRIX64 " has no port %u", m_config.id, port));
    }
    return m_ports.at(port);
}

DataPort& PeripheralModel::PortAt(unsigned port)
{
    // Lends the const overload's check to this one; the cast only gives back the access that a
    // non-const object had already.
    return const_cast<DataPort&>(std::as_const(*this).PortAt(port));
}

unsigned PeripheralModel::LinkIndex() const
{
    return m_manager.Index();
}

// Attachment

void PeripheralModel::Plug()
{
    if (m_plugged) {
        return;
    }
    m_manager.Change([this] {
        m_plugged = true;
        // Plugged into an enabled link it is a latecomer, and alerts once attached until it has a
        // number. Plugged in beforehand, it depends on its delay in Synchronise.
        m_late = m_manager.IsEnabled();
    });
}

void PeripheralModel::Unplug()
{
    m_manager.Change([this] {
        // A bus reset does not touch m_interruptStatus or m_wantsWake, so unplugging clears them
        // itself below.
        BusWasReset();
        m_plugged = false;
        m_interruptStatus = 0;
        m_wantsWake = false;
        for (auto& [number, port] : m_ports) {
            port.ClearInterrupts();
        }
    });
}

void PeripheralModel::LoseNumber()
{
    m_number = 0;
    // Interrupt masks, page registers and clock base all go with this. The pending interrupt bits,
    // m_systemControl and the live bank are kept apart from m_control and stay.
    m_control = {};
    for (auto& [number, port] : m_ports) {
        port.ResetRegisters();
    }
}

// What it was told for the clock stop stays, so that it can wake a link that is disabled.
void PeripheralModel::LinkWasDisabled()
{
    // A switch still waiting would otherwise move the device off bank 0 after it was put back
    // there.
    m_pendingSwitch.reset();
    LoseNumber();
    m_attached = false;
    m_late = false;
    m_asks = false;
    m_attachesAt.reset();
    m_bank = 0;
}

void PeripheralModel::BusWasReset()
{
    LinkWasDisabled();
    m_systemControl = 0;
    // A ready time of zero makes the status register report the clock stop preparation as
    // finished.
    m_clockStopReadyAt = {};
}

void PeripheralModel::ClockWasStopped()
{
    if (!m_attached) {
        return;
    }
    // Prepared means that the bit is set and the time since it last changed has run out. A device
    // configured with no prepare time is never counted as unprepared.
    const bool prepared = (m_systemControl & kClockStopPrepare) != 0 && host::Now() >= m_clockStopReadyAt;
    if (!prepared && m_config.clockStopPrepareTime != Duration::zero()) {
        ++m_unpreparedClockStops;
    }
    // In this mode the device drops off the bus and must synchronise and be numbered again.
    // Otherwise it stays attached and keeps its number.
    if ((m_systemControl & kClockStopMode1) != 0) {
        LoseNumber();
        m_attached = false;
    }
}

DeviceStatus PeripheralModel::Status() const
{
    if (!m_attached) {
        return DeviceStatus::Absent;
    }
    // Without a number the alert says that it came late, and its interrupts do not show. With a
    // number, unmasked interrupts decide.
    return (m_number == 0 ? m_late : IsAlerting()) ? DeviceStatus::Alert : DeviceStatus::Attached;
}

bool PeripheralModel::IsInFrame() const
{
    // The device must agree with the manager on the whole frame control byte. One that missed the
    // write before a switch differs, and Refresh takes its ports off the wire.
    return m_attached && m_frameControl == m_manager.FrameControl();
}

Duration PeripheralModel::SynchronisationDelay() const
{
    return m_config.synchronisationDelay.value_or(m_manager.BoardConfig().synchronisationDelay);
}

// It attaches once it has followed a running clock for its delay, counted from the end of a bus reset, and starts
// again after a reset, a disable or a clock stop. Those with the same delay may still fall into step some frames
// apart, each drawing its own. One that takes any time at all attaches to a bus that is already up, and so comes like
// a latecomer.
void PeripheralModel::Synchronise()
{
    if (!m_plugged || m_attached || !m_manager.IsClockRunning() || m_manager.IsResetting()) {
        // Forgetting the time makes the wait start over in full once the clock runs again.
        m_attachesAt.reset();
        return;
    }
    if (!m_attachesAt) {
        // The spread is a drawn number of frames: a draw of 3 adds three frame lengths to the
        // delay, rounded up.
        const auto frames = static_cast<int64_t>(m_manager.Chances().UpTo(m_manager.Timing().attachSpreadFrames));
        m_waitsToAttach = SynchronisationDelay() + RoundUp(m_manager.FrameLength() * frames);
        m_attachesAt = TimeAfter(m_waitsToAttach);
    }
    if (host::Now() < *m_attachesAt) {
        return;
    }
    m_attachesAt.reset();
    m_attached = true;
    // A device plugged in before the link was enabled, with a wait of zero, attaches without an
    // alert; any other wait makes it late, and it asks once to be numbered.
    m_late = m_late || m_waitsToAttach != Duration::zero();
    m_asks = m_late;
    m_turn = m_manager.TakeTurn();
    // Nobody wrote a frame control to the newcomer, so it takes over the manager's bank and shape.
    // Without this IsInFrame could fail and its ports stay silent.
    SwitchBank(m_manager.Bank(), m_manager.FrameControl());
}

void PeripheralModel::Refresh()
{
    // Comes first, so that a device that attaches now has its bank and frame control before its
    // ports are laid out.
    Synchronise();
    for (auto& [number, port] : m_ports) {
        const bool runs = number != kBulkPort && IsInFrame() && port.IsReady(m_bank);
        // An empty layout takes the port off the wire. The bulk port is never run here; its layout
        // is asked for through BulkLayout.
        m_manager.Wiring().Run(port, runs ? port.LayoutIn(m_bank, m_lanes) : std::nullopt);
    }
}

Duration PeripheralModel::NextChange() const
{
    // kNever stands in for a time that is not set, so it never wins over a real one.
    Duration next = std::min(m_attachesAt.value_or(kNever), m_pendingSwitch ? m_pendingSwitch->at : kNever);
    for (const auto& [number, port] : m_ports) {
        next = std::min(next, port.NextChange());
    }
    return next;
}

void PeripheralModel::SwitchBankIfDue()
{
    if (m_pendingSwitch && host::Now() >= m_pendingSwitch->at) {
        // The pending switch is emptied as it is taken, so it is carried out once.
        const PendingSwitch due = *std::exchange(m_pendingSwitch, std::nullopt);
        SwitchBank(due.bank, due.frameControl);
    }
}

void PeripheralModel::SwitchBank(unsigned bank, uint8_t frameControl)
{
    m_bank = bank;
    m_frameControl = frameControl;
    // A written frame control reaches its register only here, so until the switch takes hold a
    // read still gives the old value.
    m_control[kScpFrameCtrl[bank]] = frameControl;
    for (auto& [number, port] : m_ports) {
        port.BankSwitched();
    }
}

uint32_t PeripheralModel::BusClock() const
{
    constexpr std::array<uint32_t, 4> kBases{0, 19'200'000, 24'000'000, 24'576'000};
    constexpr unsigned kLargestScale = 5;

    const unsigned base = m_control[kScpBusClockBase];
    const unsigned scale = m_control[kScpBusClockScale[m_bank]];
    // A scale of 1 leaves the base as it is and each step up halves it: base 1 with scale 2 gives
    // 19,200,000 >> 1 = 9,600,000 Hz. A base of 0 or above 3, or a scale outside 1 to 5, gives 0.
    return base < kBases.size() && scale >= 1 && scale <= kLargestScale ? kBases[base] >> (scale - 1) : 0;
}

bool PeripheralModel::IsBulkPortEnabled() const
{
    // The configuration is asked first, because PortAt fails for a port that the device lacks.
    return m_config.bulkPort && PortAt(kBulkPort).HasChannels(m_bank);
}

std::optional<Layout> PeripheralModel::BulkLayout() const
{
    return m_config.bulkPort && IsInFrame() ? PortAt(kBulkPort).LayoutIn(m_bank, m_lanes) : std::nullopt;
}

// Registers

uint32_t PeripheralModel::FullAddress(uint16_t address) const
{
    if ((address & kPaged) == 0 || !m_config.paging) {
        return address;
    }
    // With 0x01 in page register 2 and 0x02 in page register 1, address 0x8010 becomes 0x800000 +
    // 0x10000 + 0x10 = 0x810010.
    return static_cast<uint32_t>(kPage2.Holding(m_control[kScpAddrPage2]) | kPage1.Holding(m_control[kScpAddrPage1]) |
                                 kWithinPage.Holding(address));
}

bool PeripheralModel::Has(uint32_t address) const
{
    if (address == kScpAddrPage1 || address == kScpAddrPage2) {
        return m_config.paging;
    }
    // Each port owns 0x100 addresses, so 0x312 belongs to port 3. The control range is tested
    // before the ports, as it lies in port 0's block.
    return address >= kFirstMemoryAddress || IsControl(address) || m_ports.contains(address / kPortBytes);
}

uint8_t PeripheralModel::Peek(uint32_t address) const
{
    if (address >= kFirstMemoryAddress) {
        return m_memory.Peek(address);
    }
    if (IsControl(address)) {
        return PeekControl(address);
    }
    return Has(address) ? PortAt(address / kPortBytes).Read(static_cast<uint8_t>(address)) : 0;
}

std::optional<uint8_t> PeripheralModel::Read(uint32_t address)
{
    if (!Has(address)) {
        return std::nullopt;
    }
    if (address == kScpIntStat1) {
        // Reading this register counts as asking about the interrupt, so it no longer calls for a
        // wake. Peek leaves the request alone.
        m_wantsWake = false;
    }
    return address >= kFirstMemoryAddress ? m_memory.Read(address) : Peek(address);
}

bool PeripheralModel::Write(uint32_t address, uint8_t value)
{
    if (!Has(address)) {
        return false;
    }
    if (address >= kFirstMemoryAddress) {
        m_memory.Write(address, value);
    } else if (IsControl(address)) {
        WriteControl(address, value);
    } else if (DataPort& port = PortAt(address / kPortBytes);
               port.Write(static_cast<uint8_t>(address), value, m_bank)) {
        // The port's Write returns true for a change to transport settings that are in use, and
        // the wire is told of it.
        m_wire.LiveTransportWrite(port, address, value);
    }
    return true;
}

uint8_t PeripheralModel::PeekControl(uint32_t address) const
{
    if (address >= kScpFirstDevId && address <= kScpLastDevId) {
        // The highest byte comes first: with the id 0x0123456789AB, 0x50 reads 0x01 (a shift of
        // 40) and 0x55 reads 0xAB.
        return static_cast<uint8_t>(m_config.id >> 8 * (kScpLastDevId - address));
    }
    switch (address) {
    case kScpIntStat1:
        return static_cast<uint8_t>(kIntStat1.Of(InterruptCascade()) | m_interruptStatus);
    case kScpIntStat2:
        return static_cast<uint8_t>(kIntStat2.Of(InterruptCascade()));
    case kScpIntStat3:
        return static_cast<uint8_t>(kIntStat3.Of(InterruptCascade()));
    case kScpStat:
        return static_cast<uint8_t>(kStatBank.Holding(m_bank) |
                                    kStatClockStopNotFinished.Holding(host::Now() < m_clockStopReadyAt));
    case kScpSystemCtrl:
        return m_systemControl;
    case kScpDevNumber:
        return static_cast<uint8_t>(m_number);
    default:
        return m_control[address];
    }
}

void PeripheralModel::WriteControl(uint32_t address, uint8_t value)
{
    switch (address) {
    case kScpIntStat1:
        // Writing ones clears the device's own bits. Port bits are derived from the ports on each
        // read, so they cannot be cleared here.
        m_interruptStatus &= static_cast<uint8_t>(~value);
        break;
    case kScpSystemCtrl:
        WriteSystemControl(value);
        break;
    case kScpDevNumber:
        // Only the low four bits count. A number ends the latecomer's alert; writing 0 to a
        // numbered device resets its registers, while one that has no number ignores it.
        if (kDevNumber.Of(value) != 0) {
            m_number = kDevNumber.Of(value);
            m_late = false;
        } else if (m_number != 0) {
            LoseNumber();
        }
        break;
    case kScpFrameCtrl[0]:
    case kScpFrameCtrl[1]:
        // A later write replaces a switch that is still waiting, even one for the other bank.
        m_pendingSwitch = {
            .bank = address == kScpFrameCtrl[1] ? 1U : 0U, .frameControl = value, .at = m_manager.BankSwitchTime()};
        SwitchBankIfDue();
        break;
    default:
        m_control[address] = value;
    }
}

void PeripheralModel::WriteSystemControl(uint8_t value)
{
    // Compared with the old value before it is overwritten: a change of the prepare bit either way
    // restarts the time, and writing the same bit again does not.
    if (((value ^ m_systemControl) & kClockStopPrepare) != 0) {
        m_clockStopReadyAt = TimeAfter(m_config.clockStopPrepareTime);
    }
    // The mode 1 bit does not stick on a device without that mode, so ClockWasStopped never sees
    // it there.
    m_systemControl = m_config.clockStopMode1 ? value : value & static_cast<uint8_t>(~kClockStopMode1);
}

std::vector<uint8_t> PeripheralModel::Peek(uint32_t address, size_t bytes) const
{
    std::vector<uint8_t> values(bytes);
    for (uint8_t& value : values) {
        value = Peek(address++);
    }
    return values;
}

void PeripheralModel::Poke(uint32_t address, uint8_t value)
{
    if (address < kFirstMemoryAddress) {
        host::Fail(host::Format("0x%X is a peripheral's register, and cannot be poked", address));
    }
    m_memory.Poke(address, value);
}

void PeripheralModel::Poke(uint32_t address, std::span<const uint8_t> bytes)
{
    for (const uint8_t value : bytes) {
        Poke(address++, value);
    }
}

// Interrupts and wake

uint32_t PeripheralModel::InterruptCascade() const
{
    uint32_t cascade = 0;
    for (const auto& [number, port] : m_ports) {
        cascade |= port.IsAlerting() ? 1U << kCascadeBit[number] : 0;
    }
    // The third register has to be folded in first, as its lead bit lies in the second. An alert
    // on port 12 sets 0x20000, then 0x28000, then 0x28080, so the registers read 0x80, 0x80 and
    // 0x02.
    cascade |= kIntStat3.Of(cascade) != 0 ? kLeadsToIntStat3 : 0;
    cascade |= kIntStat2.Of(cascade) != 0 ? kLeadsToIntStat2 : 0;
    return cascade;
}

bool PeripheralModel::IsAlerting() const
{
    // SCP_IntMask1 covers the device's own bits; what the ports report is taken as it comes.
    return (m_interruptStatus & m_control[kScpIntMask1]) != 0 || InterruptCascade() != 0;
}

void PeripheralModel::RaiseInterrupt(uint8_t bits)
{
    m_manager.Change([&] {
        m_interruptStatus |= bits & kOwnInterrupts;
        RequestWake();
    });
}

void PeripheralModel::WithdrawInterrupt()
{
    m_manager.Change([&] { m_interruptStatus = 0; });
}

void PeripheralModel::RaisePortInterrupt(unsigned port, uint8_t bits)
{
    m_manager.Change([&] {
        PortAt(port).RaiseInterrupt(bits);
        RequestWake();
    });
}

// The masks went with the number, so without one any interrupt is worth a wake.
void PeripheralModel::RequestWake()
{
    m_wantsWake = m_wantsWake || m_number == 0 || IsAlerting();
}

bool PeripheralModel::TakeWakeRequest()
{
    const bool pending = m_interruptStatus != 0 || std::any_of(m_ports.begin(), m_ports.end(), [](const auto& entry) {
                             return entry.second.HasInterrupt();
                         });
    // The order matters. While waking is not enabled the request is kept for later; once enabled
    // it is used up, even if the interrupt has been withdrawn since and no wake follows.
    return (m_systemControl & kWakeUpEnable) != 0 && std::exchange(m_wantsWake, false) && pending;
}

// Samples

void PeripheralModel::Feed(unsigned port, SampleSource source)
{
    // Time that has already passed is settled before the source changes.
    m_manager.CatchUp();
    PortAt(port).Feed(std::move(source));
}

std::vector<Sample> PeripheralModel::Heard(unsigned port, unsigned channel) const
{
    m_manager.CatchUp();
    return PortAt(port).Heard(channel);
}

void PeripheralModel::ForgetHeard()
{
    m_manager.CatchUp();
    for (auto& [number, port] : m_ports) {
        port.ForgetHeard();
    }
}

} // namespace board
