// Command and response words, one command a frame.
#include "board/command_engine.h"

#include <cstring>
#include <utility>

#include "board/manager.h"
#include "host/verifier.h"

namespace board {

namespace {

constexpr Bits kSspTag{63, 63};
constexpr Bits kOpcode{46, 44};
constexpr Bits kDevice{43, 40};
// Lies inside kDevice, so kFields covers it without naming it.
constexpr Bits kPingSspTag{42, 42};
constexpr Bits kAddress{39, 24};
constexpr Bits kData{14, 7};
constexpr Bits kAcknowledge{1, 0};

// What every command has outside its fields.
constexpr uint64_t kFraming = 0xB10078;
// The acknowledge bits are left out: kFraming has 0 there, so a command word with either of them
// set is not well formed.
constexpr uint64_t kFields = kSspTag.Mask() | kOpcode.Mask() | kDevice.Mask() | kAddress.Mask() | kData.Mask();

constexpr uint32_t kRingRunning = 3;
constexpr uint32_t kEntryBytes = sizeof(uint64_t);

bool IsWellFormed(uint64_t word)
{
    const auto opcode = static_cast<Opcode>(kOpcode.Of(word));
    return (word & ~kFields) == kFraming &&
           (opcode == Opcode::Ping || opcode == Opcode::Read || opcode == Opcode::Write);
}

Command Decode(uint64_t word, bool fromRing)
{
    const auto opcode = static_cast<Opcode>(kOpcode.Of(word));
    if (opcode == Opcode::Ping) {
        return {.sspTag = kPingSspTag.Of(word) != 0, .fromRing = fromRing};
    }
    return {.opcode = opcode,
            .device = kDevice.Of(word),
            .address = static_cast<uint16_t>(kAddress.Of(word)),
            .fullAddress = kAddress.Of(word),
            .data = static_cast<uint8_t>(kData.Of(word)),
            .sspTag = kSspTag.Of(word) != 0,
            .fromRing = fromRing};
}

std::optional<uint64_t> Encode(const Command& command, Manager& manager)
{
    if (command.answer == Answer::None) {
        return std::nullopt;
    }
    // A PING that a fault gave another answer skips this and gets the ordinary form with its
    // acknowledge code.
    if (command.opcode == Opcode::Ping && command.answer == Answer::Ignored) {
        return PingWord(manager.AnswerPing());
    }
    return kOpcode.Holding(static_cast<uint64_t>(command.opcode)) | kDevice.Holding(command.device) |
           kAddress.Holding(command.address) | kData.Holding(command.data) |
           kAcknowledge.Holding(static_cast<uint64_t>(command.answer));
}

} // namespace

// Two bits a device: four of them where the data would be, and the rest in place of the address.
uint64_t PingWord(const DeviceStatuses& statuses)
{
    uint64_t packed = 0;
    for (size_t device = 0; device < statuses.size(); ++device) {
        // Device 5 with status 1 sets bit 10 here; the shift by 8 below makes that bit 2 of the
        // address, which is bit 26 of the word.
        packed |= static_cast<uint64_t>(statuses[device]) << 2 * device;
    }
    return kData.Holding(packed) | kAddress.Holding(packed >> 8);
}

CommandEngine::CommandEngine(Manager& manager, const CommandMap& map)
    : m_manager(manager),
      m_registers(manager.Registers()),
      m_map(map),
      m_resetTimer([this] { Refresh(); }),
      m_timer([this] { Complete(); })
{
}

void CommandEngine::Post()
{
    // A ring command on the bus does not stand in the way; only another immediate one does,
    // whether it waits or is being sent.
    if (m_posted || (m_onBus && !m_onBus->fromRing)) {
        host::Fail(
            host::Format("link %u was given an immediate command while it was busy with another", m_manager.Index()));
    }
    // The word is copied now, so later writes to the command registers do not change a command
    // that still waits for its launch.
    m_posted = {.word = uint64_t{m_registers.Get(m_map.commandHigh)} << 32 | m_registers.Get(m_map.commandLow)};
    Refresh();
}

// Needs a command from Post that has not yet gone to the bus, as m_posted is used without a check.
void CommandEngine::Launch(const std::optional<SyncPoint>& syncPoint)
{
    m_posted->launched = true;
    m_posted->syncPoint = syncPoint;
    Refresh();
}

void CommandEngine::WriteStatus(uint32_t value)
{
    if (m_map.valid.bits.Of(value) != 0 && !m_manager.IsStuck(Stuck::ResponseValid)) {
        m_registers.Set(m_map.valid, 0);
    }
}

void CommandEngine::WriteCommandRingPointer(uint32_t value)
{
    // Only the reset bit is taken from the value; the read pointer itself cannot be set this way.
    m_registers.Set(m_map.readPointerReset, m_map.readPointerReset.bits.Of(value));
    Refresh();
}

// The reset bit reads 1 until the reset is over, and then clears itself with the pointer.
void CommandEngine::WriteResponseRingPointer(uint32_t value)
{
    const bool reset = m_map.writePointerReset.bits.Of(value) != 0;
    if (m_manager.IsStuck(Stuck::ResponseRingReset)) {
        m_registers.Set(m_map.writePointerReset, reset);
        if (reset) {
            // A pointer that reads 0 passes for a finished reset, so a stuck one shows something else.
            m_registers.Set(m_map.responseRing.writePointer, UINT8_MAX);
        }
    } else if (reset) {
        // A write without the reset bit does nothing, and a second reset during the first starts
        // its time anew.
        m_registers.Set(m_map.writePointerReset, 1);
        m_responseRingResetEndsAt = TimeAfter(m_manager.Timing().ringResetTime);
        Refresh();
    }
}

// The command ring's acknowledge rises once its reset is over, and falls as soon as the reset bit is cleared.
void CommandEngine::FollowRingResets()
{
    if (m_registers.Get(m_map.readPointerReset) == 0) {
        m_commandRingResetEndsAt.reset();
    } else if (!m_commandRingResetEndsAt) {
        // Set only when no end is known yet, so further refreshes with the bit still set do not
        // put the end off.
        m_commandRingResetEndsAt = TimeAfter(m_manager.Timing().ringResetTime);
    }
    if (!m_manager.IsStuck(Stuck::CommandRingReset)) {
        m_registers.Set(m_map.readPointerResetDone,
                        m_commandRingResetEndsAt && host::Now() >= *m_commandRingResetEndsAt);
    }
    // As long as the acknowledge stands, each refresh holds the pointer at 0.
    if (m_registers.Get(m_map.readPointerResetDone) != 0) {
        m_registers.Set(m_map.readPointer, 0);
    }

    if (m_responseRingResetEndsAt && host::Now() >= *m_responseRingResetEndsAt) {
        m_responseRingResetEndsAt.reset();
        m_registers.Set(m_map.writePointerReset, 0);
        m_registers.Set(m_map.responseRing.writePointer, 0);
    }

    // The command ring's reset may have ended long ago, with its bit still set.
    Duration next = m_responseRingResetEndsAt.value_or(kNever);
    // The end stays stored until the bit is cleared, so one that has passed must not go to the
    // timer again.
    if (m_commandRingResetEndsAt && *m_commandRingResetEndsAt > host::Now()) {
        next = std::min(next, *m_commandRingResetEndsAt);
    }
    if (next == kNever) {
        m_resetTimer.Cancel();
    } else {
        m_resetTimer.StartAt(next);
    }
}

void CommandEngine::Refresh()
{
    // Execute may lead back here while m_onBus is already empty. Going on would start the next
    // command before this one has its response; Complete refreshes once it is done.
    if (m_completing) {
        return;
    }

    FollowRingResets();
    // Stopping the ring is what ends a hang. A ring command already on the bus still runs to its
    // end, but Respond then drops its response.
    if (!IsRunning(m_map.commandRing)) {
        m_ringHung = false;
        if (m_onBus && m_onBus->fromRing) {
            m_onBus->orphaned = true;
        }
    }

    if (!m_manager.IsClockRunning()) {
        m_timer.Cancel();
        Abandon(m_onBus);
        // A posted command that has not been launched survives this, and still counts as busy.
        Abandon(m_posted);
    } else if (!m_onBus) {
        StartNext();
    }
    m_registers.Set(m_map.busy, m_posted || (m_onBus && !m_onBus->fromRing) || m_manager.IsStuck(Stuck::CommandBusy));
}

// Without a clock there are no frames, and a command is lost.
void CommandEngine::Abandon(std::optional<Pending>& pending)
{
    // The exchange empties the slot whether or not there is a sync point; only a synchronised
    // command is also reported, so that its group is not left waiting for it.
    if (pending && pending->launched && std::exchange(pending, std::nullopt)->syncPoint) {
        m_manager.CompleteSynchronised(Event::SyncBankSwitch);
    }
}

void CommandEngine::StartNext()
{
    // A launched immediate command goes ahead of the ring. One that is only posted does not hold
    // the ring up.
    m_onBus = m_posted && m_posted->launched ? std::exchange(m_posted, std::nullopt) : TakeFromRing();
    if (m_onBus) {
        const Bus& bus = m_manager.Wiring();
        const Ticks launch =
            m_manager.Timing().launchAtFrameStart ? bus.NextFrameStart(host::Now()) : Ticks(host::Now());
        const Duration frameLater = RoundUp(launch + bus.FrameLength());
        // The answer comes one frame after the launch, but a synchronised command waits at least
        // until the answer time that its group shares.
        m_timer.StartAt(m_onBus->syncPoint ? std::max(frameLater, m_onBus->syncPoint->answerTime) : frameLater);
    }
}

std::optional<CommandEngine::Pending> CommandEngine::TakeFromRing()
{
    const RingMap& ring = m_map.commandRing;
    const uint32_t last = Entries(ring) - 1;
    // The mask works as a remainder because Entries is a power of two. Equal pointers mean an
    // empty ring.
    const bool empty = (m_registers.Get(m_map.readPointer) & last) == (m_registers.Get(ring.writePointer) & last);
    if (!IsRunning(ring) || empty || m_registers.Get(m_map.readPointerReset) != 0 || m_ringHung ||
        m_ringAllowance == 0) {
        return std::nullopt;
    }
    // Only a command that is really taken uses up the allowance, so StallRingAfter(0) stops the
    // ring at once.
    --m_ringAllowance;

    Pending pending{.fromRing = true, .launched = true};
    std::memcpy(&pending.word, NextEntry(ring, m_map.readPointer, "the command ring").data(), kEntryBytes);
    return pending;
}

void CommandEngine::Complete()
{
    // The timer runs only while a command is on the bus, so there is one to take. Emptying m_onBus
    // lets the last Refresh start the next.
    const Pending pending = *std::exchange(m_onBus, std::nullopt);
    Command command = Decode(pending.word, pending.fromRing);

    m_completing = true;
    m_manager.Execute(command, IsWellFormed(pending.word), pending.syncPoint);
    m_completing = false;

    // The response goes out before Refresh, since Respond decides whether the ring hangs and so
    // whether another command may be taken from it.
    Respond(pending, Encode(command, m_manager));
    if (pending.syncPoint) {
        m_manager.CompleteSynchronised(Event::SyncBankSwitch);
    }
    Refresh();
}

void CommandEngine::Respond(const Pending& pending, std::optional<uint64_t> response)
{
    if (!pending.fromRing) {
        if (response && !m_manager.IsStuck(Stuck::CommandResponse)) {
            m_registers.Set(m_map.responseHigh, static_cast<uint32_t>(*response >> 32));
            m_registers.Set(m_map.responseLow, static_cast<uint32_t>(*response));
            // Set after both response words, so valid never stands with only half of them in
            // place. Without a response it is left as it was.
            m_registers.Set(m_map.valid, 1);
        }
    } else if (!pending.orphaned) {
        const RingMap& ring = m_map.responseRing;
        // A missing response blocks the ring until it is stopped. An orphaned command does not get
        // here, so it cannot hang a ring that was started again.
        m_ringHung = !response;
        if (response && IsRunning(ring)) {
            std::memcpy(NextEntry(ring, ring.writePointer, "the response ring").data(), &*response, kEntryBytes);
        }
    }
}

bool CommandEngine::IsRunning(const RingMap& ring) const
{
    return m_registers.Get(ring.control) == kRingRunning;
}

uint32_t CommandEngine::Entries(const RingMap& ring) const
{
    // Code 0 gives 2 entries, code 1 gives 4 and code 7 gives 256.
    return 2U << m_registers.Get(ring.sizeCode);
}

// A pointer names the last entry used.
std::span<uint8_t> CommandEngine::NextEntry(const RingMap& ring, Field pointer, const char* name)
{
    // The pointer moves first and the entry it then names is used: with 4 entries, 2 leads to 3,
    // and 3 wraps to 0.
    const uint32_t index = (m_registers.Get(pointer) + 1) % Entries(ring);
    m_registers.Set(pointer, index);
    return m_manager.Parent()
        .Dma(m_registers.Get(ring.address), Entries(ring) * kEntryBytes, name)
        .subspan(size_t{index} * kEntryBytes, kEntryBytes);
}

std::optional<std::string> CommandEngine::UserOf(uint32_t address, uint32_t bytes) const
{
    const auto uses = [&](const RingMap& ring) {
        // A running ring claims its whole extent, used entries or not: 4 entries cover 32 bytes. A
        // stopped one claims nothing.
        return IsRunning(ring) && Overlap(address, bytes, m_registers.Get(ring.address), Entries(ring) * kEntryBytes);
    };
    if (uses(m_map.commandRing)) {
        return "the command ring";
    }
    if (uses(m_map.responseRing)) {
        return "the response ring";
    }
    return std::nullopt;
}

} // namespace board
