// What the driver's tests share.
#include "fixture.h"

#include <algorithm>
#include <random>

#include "environment.h"
#include "host/verifier.h"
#include "messages.h"

namespace {

// Sets up the simulated machine that a test runs on and turns what happens on it into values and
// gtest results. MachineTest builds the machine unbooted, with the seed from the environment, and
// the test boots it. Messages and ExitsOf both listen through the machine's trace and finish by
// switching the consumer off and emptying the sink, so running ExitsOf during the life of a
// Messages ends that collecting. The remaining helpers build or read back plain data, or check one
// outcome.
host::SystemOptions OptionsFromEnvironment()
{
    return {.seed = sim::NumberInEnvironment("KELT_SEED").value_or(0)};
}

} // namespace

// Instantiated in a source file because the header would repeat it in each test file that includes
// it.
ON_EVERY_BOARD(EveryBoard);

// The parameter order is what gtest's PRED_FORMAT2 macros call with: the text of both arguments,
// then their values.
testing::AssertionResult HasStatus(const char* call, const char* name, NTSTATUS actual, NTSTATUS expected)
{
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << call << host::Format(" gave 0x%08X, not ", actual) << name;
}

testing::AssertionResult IsIntact(const Audio& audio, size_t minimumSamples)
{
    const std::string fault = audio.Fault(minimumSamples);
    return fault.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << fault;
}

void ExpectAlertIsDelivered(Codec& codec, std::optional<size_t> callbacksBefore)
{
    // Counted before the alert is raised, so that the later check measures this alert alone.
    const size_t before = codec.Driver().Interrupts().size();
    if (callbacksBefore) {
        EXPECT_EQ(before, *callbacksBefore);
    }
    codec.Hardware().RaiseInterrupt();
    host::Sleep(2ms);
    EXPECT_EQ(codec.Driver().Interrupts().size(), before + 1);
    EXPECT_FALSE(codec.Hardware().IsAlerting());
}

std::vector<uint8_t> Noise(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> noise(bytes);
    // Each 32-bit output of the generator is cut to its low byte.
    std::generate(noise.begin(), noise.end(), std::mt19937(seed));
    return noise;
}

std::vector<KELT_REGISTER_ENTRY> ListOf(uint32_t address, const std::vector<uint8_t>& values)
{
    std::vector<KELT_REGISTER_ENTRY> entries;
    for (const uint8_t value : values) {
        // The address is a copy used as a cursor: 0x2000 with {5, 6} gives {0x2000, 5} and
        // {0x2001, 6}.
        entries.push_back({address++, value});
    }
    return entries;
}

std::vector<KELT_REGISTER_ENTRY> ListOf(uint32_t address, size_t count)
{
    return ListOf(address, std::vector<uint8_t>(count));
}

std::vector<uint8_t> ValuesOf(const std::vector<KELT_REGISTER_ENTRY>& entries)
{
    std::vector<uint8_t> values(entries.size());
    std::ranges::transform(entries, values.begin(), &KELT_REGISTER_ENTRY::Value);
    return values;
}

std::vector<NTSTATUS> ExitsOf(sim::Machine& machine, std::string_view function, const std::function<void()>& action)
{
    constexpr uint16_t kExitEvent = 2;

    std::vector<NTSTATUS> statuses;
    host::Trace& trace = machine.system.Tracing();
    trace.SetEventSink([&](const host::EtwEvent& event) {
        if (event.descriptor.Id == kExitEvent && event.Text(1) == function) {
            statuses.push_back(static_cast<NTSTATUS>(event.Number(2)));
        }
    });
    trace.EnableConsumer();
    action();
    trace.DisableConsumer();
    // The sink refers to locals of this function, so it has to go before the return.
    trace.SetEventSink({});
    return statuses;
}

Messages::Messages(sim::Machine& machine) : m_trace(machine.system.Tracing())
{
    sim::ConsumeMessages(m_trace, [this](const std::string& text) {
        m_texts.push_back(text);
        if (sim::TraceIsWanted()) {
            sim::PrintMessage(text);
        }
    });
}

Messages::~Messages()
{
    // The sink holds this object's address and must not outlive it.
    m_trace.DisableConsumer();
    m_trace.SetEventSink({});
}

size_t Messages::Count(std::string_view text) const
{
    // Counts messages, not occurrences: one that holds the text twice counts once, and an empty
    // text matches each message.
    return std::count_if(m_texts.begin(), m_texts.end(),
                         [&](const std::string& message) { return message.find(text) != std::string::npos; });
}

MachineTest::MachineTest(const board::Config& config) : machine(config, OptionsFromEnvironment())
{
    if (sim::TraceIsWanted()) {
        sim::ConsumeMessages(machine.system.Tracing(), sim::PrintMessage);
    }
}

NTSTATUS MachineTest::BootAndHold()
{
    return callers::InTurn([&] { return machine.Boot(); }, [&] { return machine.controller.HoldInD0(); });
}

Audio MachineTest::Playback(Codec& codec, const callers::Format& format, uint8_t endpoint, uint8_t port)
{
    return {machine, DmaDirection_Transmit, format, {{&codec, port}}, endpoint};
}

Audio MachineTest::Capture(Codec& codec, const callers::Format& format, uint8_t endpoint, uint8_t port)
{
    return {machine, DmaDirection_Receive, format, {{&codec, port}}, endpoint};
}

std::string GenerationName(const testing::TestParamInfo<Generation>& info)
{
    return board::Name(info.param);
}

std::string SynchronisationSetName(board::SynchronisationSet set)
{
    return set == board::SynchronisationSet::PreSelected ? "PreSelected" : "Enabled";
}

std::string BoardAndClearingName(const testing::TestParamInfo<BoardAndClearing>& info)
{
    const auto [generation, clearing] = info.param;
    // Joined without a separator, as gtest accepts just letters, digits and underscores here.
    return board::Name(generation) +
           std::string(clearing == board::Clearing::ByWritingOnes ? "ClearedByOnes" : "ClearedByZero");
}
