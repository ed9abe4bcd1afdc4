// The driver's whole life, once for every allocation, framework call, loan and bus command that can fail in it.
//
// A failure names its run. To replay it alone, with the driver's messages:
//   KELT_FAULT=<N> KELT_TRACE=1 build/test/tests/driver_tests --gtest_filter='FaultSweep.*/<name>'
#include <algorithm>
#include <map>
#include <optional>
#include <variant>

#include "environment.h"
#include "fixture.h"
#include "host/verifier.h"
#include "lifecycle.h"
#include "messages.h"

namespace {

using board::Answer;
using board::Command;
using board::LoanFault;
using board::Opcode;
using host::Fault;
using sim::LifeCycle;

// What is made to fail: one of the host layer's countdowns, the parent's loans, or the commands of all links.
using HostFault = Fault& (host::System::*)();

struct Kind {
    const char* name;
    std::variant<HostFault, LoanFault, Answer> what;
    unsigned shards = 1; // test cases that share its runs
};

constexpr unsigned kCommandShards = 4;

constexpr Kind kKinds[] = {
    {"Pool", &host::System::PoolFault},
    {"Framework", &host::System::FrameworkFault},
    {"LoanRefused", LoanFault::Refuse},
    {"LoanShort", LoanFault::Short},
    {"LoanMisaligned", LoanFault::Misalign},
    {"LoanWithoutMdl", LoanFault::NoMdl},
    {"LoanWithoutAddress", LoanFault::NoVirtualAddress},
    {"CommandFailed", Answer::Failed, kCommandShards},
    {"CommandUnanswered", Answer::None, kCommandShards},
    {"CommandIgnored", Answer::Ignored, kCommandShards},
};

struct Sweep {
    Generation generation;
    Kind kind;
    Fault::Mode mode;
    unsigned shard;

    std::string Name() const
    {
        return host::Format("%s_%s_%s_%u", board::Name(generation), kind.name,
                            mode == Fault::Mode::Once ? "Once" : "FromThenOn", shard);
    }
};

void PrintTo(const Sweep& sweep, std::ostream* out)
{
    *out << sweep.Name();
}

std::vector<Sweep> AllSweeps()
{
    std::vector<Sweep> sweeps;
    for (const Generation generation : sim::kGenerations) {
        for (const Kind& kind : kKinds) {
            for (unsigned shard = 0; shard < kind.shards; ++shard) {
                sweeps.push_back({generation, kind, Fault::Mode::Once, shard});
                sweeps.push_back({generation, kind, Fault::Mode::FromThenOn, shard});
            }
        }
    }
    return sweeps;
}

struct LostCommand {
    std::string_view step;
    Command command;
    Command previous; // on its link
};

std::string Describe(const Command& command, unsigned link)
{
    if (command.opcode == Opcode::Ping) {
        return host::Format("a PING on link %u", link);
    }
    return host::Format("a %s of 0x%X on device %u of link %u", command.opcode == Opcode::Read ? "read" : "write",
                        command.fullAddress, command.device, link);
}

constexpr uint32_t kScpCtrl = 0x44;
constexpr uint32_t kScpSystemCtrl = 0x45;
constexpr uint32_t kScpDevNumber = 0x46;
constexpr uint32_t kScpAddrPage1 = 0x48;
constexpr uint32_t kScpAddrPage2 = 0x49;
constexpr uint8_t kWakeUpEnable = 0x08;

constexpr uint32_t kPortStride = 0x100;
constexpr uint32_t kPorts = 15;
constexpr uint32_t kBankStride = 0x10;
constexpr uint32_t kPrepareCtrl = 0x05;
constexpr uint32_t kChannelEn = 0x20;
constexpr uint32_t kOffsetCtrl1 = 0x24;

bool IsWriteOf(const Command& command, uint32_t address)
{
    return command.opcode == Opcode::Write && command.fullAddress == address;
}

// Of a port that carries audio, and of either bank where there are two.
bool IsPortAccess(const Command& command, Opcode opcode, uint32_t offset)
{
    const uint32_t port = command.fullAddress / kPortStride;
    const uint32_t inPort = command.fullAddress % kPortStride;
    return command.opcode == opcode && port != 0 && port < kPorts &&
           (inPort == offset || (offset >= kChannelEn && inPort == offset + kBankStride));
}

// A child device is made before its number is written, and a link starts whatever its enumeration finds.
bool IsNumberWrite(const LostCommand& lost)
{
    return IsWriteOf(lost.command, kScpDevNumber);
}

// A peripheral that comes back is numbered outside any request. One that cannot be stays away.
bool IsNumbering(const LostCommand& lost)
{
    return lost.command.opcode != Opcode::Ping && lost.command.device == 0;
}

// A peripheral without page registers ignores writes to them, so the access goes out all the same.
bool IsIgnoredPageWrite(const LostCommand& lost)
{
    return lost.command.answer == Answer::Ignored &&
           (IsWriteOf(lost.command, kScpAddrPage1) || IsWriteOf(lost.command, kScpAddrPage2));
}

// Simpler ports lack the offset and the prepare control, so a prepare does not examine those writes.
bool IsOptionalPortWrite(const LostCommand& lost)
{
    return IsPortAccess(lost.command, Opcode::Write, kOffsetCtrl1) ||
           IsPortAccess(lost.command, Opcode::Write, kPrepareCtrl);
}

// After a bank switch each channel enable is read in the live bank and written to the other. The switch
// has happened by then and is reported as such; the port falls silent only at the next one. The write
// that starts a port follows no such read, and is not excused.
bool IsChannelEnableCopy(const LostCommand& lost)
{
    return IsPortAccess(lost.command, Opcode::Read, kChannelEn) ||
           (IsPortAccess(lost.command, Opcode::Write, kChannelEn) &&
            IsPortAccess(lost.previous, Opcode::Read, kChannelEn));
}

// The controller goes down whether or not the clock stops, and a link that still runs signals no wake.
bool IsClockStop(const LostCommand& lost)
{
    return lost.command.device == board::kBroadcast && IsWriteOf(lost.command, kScpCtrl);
}

// A peripheral whose wake cannot be enabled is logged, and does not keep the controller up.
bool IsWakeEnable(const LostCommand& lost)
{
    return IsWriteOf(lost.command, kScpSystemCtrl) && (lost.command.data & kWakeUpEnable) != 0;
}

// An effect may be missing without a failure being reported only where one of these says so.
struct Excuse {
    std::string_view step;
    std::string_view symptom; // how the step's complaint begins
    std::string_view lostIn;  // the step in which the command was lost
    bool (*covers)(const LostCommand&);
};

constexpr std::string_view kBrokenAudio = "channel ";
constexpr std::string_view kNoCallback = "no callback came";
constexpr std::string_view kNotTold = "the class driver was not told";

constexpr Excuse kExcuses[] = {
    {"enumerate", "a peripheral has a child device and no number", "start", IsNumberWrite},
    {"registers", "the register holds another value", "registers", IsIgnoredPageWrite},
    {"controls", "the control holds another value", "controls", IsIgnoredPageWrite},
    {"streams", kBrokenAudio, "streams", IsOptionalPortWrite},
    {"streams", kBrokenAudio, "streams", IsChannelEnableCopy},
    {"commit", kBrokenAudio, "commit", IsOptionalPortWrite},
    {"idle", "link ", "idle", IsClockStop},
    {"wake", kNoCallback, "idle", IsClockStop},
    {"wake", kNoCallback, "idle", IsWakeEnable},
    {"wake", kNoCallback, "wake", IsNumbering},
    {"replug", kNotTold, "replug", IsNumbering},
};

// One life on a machine of its own. When it ends, the verifier looks for what is left.
class Life {
public:
    Life(const Sweep& sweep, const std::string& label)
        : m_sweep(sweep), m_machine({.generation = sweep.generation}, {.label = label}), m_cycle(m_machine)
    {
        if (sim::TraceIsWanted()) {
            sim::ConsumeMessages(m_machine.system.Tracing(), sim::PrintMessage);
        }
    }

    // Says how many occasions there are for the fault.
    uint64_t LiveUnharmed()
    {
        for (const LifeCycle::Step& step : LifeCycle::Steps()) {
            const LifeCycle::Outcome outcome = m_cycle.Take(step);
            EXPECT_EQ(outcome.verdict, LifeCycle::Verdict::Held) << step.name << ": " << outcome.text;
        }
        return std::visit([this](auto what) { return Occasions(what); }, m_sweep.kind.what);
    }

    // Says what is wrong, a line for each step.
    std::string LiveWithFaultAt(uint64_t n)
    {
        std::visit([&](auto what) { Arm(what, n); }, m_sweep.kind.what);

        std::string wrong;
        for (const LifeCycle::Step& step : LifeCycle::Steps()) {
            const LifeCycle::Outcome outcome = m_cycle.Take(step);
            std::visit([&](auto what) { NoteVictims(what, step.name); }, m_sweep.kind.what);
            if (outcome.verdict == LifeCycle::Verdict::Wrong && !IsExcused(step.name, outcome.text)) {
                wrong +=
                    host::Format("%s; then in \"%s\" %s\n", m_firstVictim.c_str(), step.name, outcome.text.c_str());
            }
        }
        return m_firstVictim.empty() ? "the fault never fired\n" : wrong;
    }

private:
    board::Occasions When(uint64_t n) const
    {
        return m_sweep.mode == Fault::Mode::Once ? board::OnlyNth(n) : board::FromNth(n);
    }

    void Arm(HostFault fault, uint64_t n) { (m_machine.system.*fault)().Arm(n, m_sweep.mode); }
    void Arm(LoanFault fault, uint64_t n) { m_machine.board.Parent().FailLoans(fault, When(n)); }
    void Arm(Answer answer, uint64_t n)
    {
        // A command that is lost can leave a port in slots that have been given to another.
        m_machine.board.TolerateClashes();
        m_machine.board.Faults().Add({.answer = answer, .when = When(n)});
    }

    uint64_t Occasions(HostFault fault) { return (m_machine.system.*fault)().Count(); }
    uint64_t Occasions(LoanFault) { return m_machine.board.Parent().LoansRequested(); }
    uint64_t Occasions(Answer) const { return m_machine.board.CommandCount(); }

    void NoteVictim(const std::string& victim, const char* step)
    {
        if (m_firstVictim.empty()) {
            m_firstVictim = host::Format("%s failed in \"%s\"", victim.c_str(), step);
        }
    }

    void NoteVictims(HostFault fault, const char* step)
    {
        if (const Fault& countdown = (m_machine.system.*fault)(); countdown.Fired()) {
            NoteVictim(countdown.Victim(), step);
        }
    }

    void NoteVictims(LoanFault, const char* step)
    {
        if (m_machine.board.Parent().LoansStruck() != 0) {
            NoteVictim("a loan", step);
        }
    }

    void NoteVictims(Answer, const char* step)
    {
        for (unsigned link = 0; link < m_machine.board.LinkCount(); ++link) {
            const std::vector<Command>& log = m_machine.board.LinkAt(link).Commands();
            for (size_t& i = m_commandsSeen[link]; i < log.size(); ++i) {
                if (log[i].struck) {
                    m_lost.push_back({step, log[i], i != 0 ? log[i - 1] : Command{}});
                    NoteVictim(Describe(log[i], link), step);
                }
            }
        }
    }

    bool IsExcused(std::string_view step, std::string_view symptom) const
    {
        // An interrupt is handed to its callback in a record from the pool. While none can be had the alert
        // stays pending, and is tried again; so one failure alone excuses nothing.
        const HostFault* const fault = std::get_if<HostFault>(&m_sweep.kind.what);
        if (fault != nullptr && *fault == &host::System::PoolFault && m_sweep.mode == Fault::Mode::FromThenOn) {
            return !m_firstVictim.empty() && symptom == kNoCallback;
        }

        return std::ranges::any_of(kExcuses, [&](const Excuse& excuse) {
            return excuse.step == step && symptom.starts_with(excuse.symptom) &&
                   std::ranges::any_of(m_lost, [&](const LostCommand& lost) {
                       return lost.step == excuse.lostIn && excuse.covers(lost);
                   });
        });
    }

    const Sweep& m_sweep;
    sim::Machine m_machine;
    LifeCycle m_cycle;

    std::string m_firstVictim;
    std::vector<LostCommand> m_lost;
    std::map<unsigned, size_t> m_commandsSeen; // by link
};

class FaultSweep : public testing::TestWithParam<Sweep> {
protected:
    static void Strike(uint64_t n)
    {
        const std::string label = host::Format("%s with KELT_FAULT=%lu", GetParam().Name().c_str(), n);
        const std::string wrong = Life(GetParam(), label).LiveWithFaultAt(n);
        EXPECT_TRUE(wrong.empty()) << label << ":\n" << wrong;
    }
};

TEST_P(FaultSweep, TheDriverHolds)
{
    if (const std::optional<uint64_t> only = sim::NumberInEnvironment("KELT_FAULT", 1)) {
        Strike(*only);
        return;
    }
    const Sweep& sweep = GetParam();
    const uint64_t occasions = Life(sweep, sweep.Name() + " without a fault").LiveUnharmed();
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(occasions, sweep.shard);
    RecordProperty("occasions", static_cast<int>(occasions));
    for (uint64_t n = 1 + sweep.shard; n <= occasions; n += sweep.kind.shards) {
        Strike(n);
    }
}

INSTANTIATE_TEST_SUITE_P(, FaultSweep, testing::ValuesIn(AllSweeps()),
                         [](const testing::TestParamInfo<Sweep>& info) { return info.param.Name(); });

} // namespace
