// What the driver's tests share: a machine for each generation, and ways to say what is expected of it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <tuple>

#include "audio.h"
#include "callers/record.h"
#include "kelt_ioctls.h"
#include "machine.h"

using namespace std::chrono_literals;

using board::Generation;
using callers::In;
using callers::Out;
using sim::Audio;
using sim::Codec;
using sim::kSinkPort;
using sim::kSourcePort;

testing::AssertionResult HasStatus(const char* call, const char* name, NTSTATUS actual, NTSTATUS expected);

#define EXPECT_STATUS(call, expected) EXPECT_PRED_FORMAT2(HasStatus, call, expected)
#define ASSERT_STATUS(call, expected) ASSERT_PRED_FORMAT2(HasStatus, call, expected)
#define EXPECT_OK(call) EXPECT_STATUS(call, STATUS_SUCCESS)
#define ASSERT_OK(call) ASSERT_STATUS(call, STATUS_SUCCESS)

// Every channel at the far end is an unbroken ramp of at least so many samples.
testing::AssertionResult IsIntact(const Audio& audio, size_t minimumSamples);

// The peripheral alerts, and its class driver's interrupt callback is called once and clears the alert;
// and had been called so many times before, where that is given.
void ExpectAlertIsDelivered(Codec& codec, std::optional<size_t> callbacksBefore = {});

// Bytes without a pattern, the same for the same seed.
std::vector<uint8_t> Noise(size_t bytes, uint32_t seed = 1);

// Entries for consecutive registers, with these values or with zeros.
std::vector<KELT_REGISTER_ENTRY> ListOf(uint32_t address, const std::vector<uint8_t>& values);
std::vector<KELT_REGISTER_ENTRY> ListOf(uint32_t address, size_t count);
std::vector<uint8_t> ValuesOf(const std::vector<KELT_REGISTER_ENTRY>& entries);

// The statuses with which one of the driver's functions returned during the action, from its exit events.
std::vector<NTSTATUS> ExitsOf(sim::Machine& machine, std::string_view function, const std::function<void()>& action);

// Collects the driver's messages, as an ETW consumer gets them.
class Messages {
public:
    explicit Messages(sim::Machine& machine);
    ~Messages();

    size_t Count(std::string_view text) const; // of those that contain it
    bool Contain(std::string_view text) const { return Count(text) != 0; }
    void Clear() { m_texts.clear(); }

    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    host::Trace& m_trace;
    std::vector<std::string> m_texts;
};

// The machine is not booted yet. When the test ends, the verifier has its say on what is left.
//
// KELT_TRACE=1 in the environment prints the driver's messages, and KELT_SEED=N picks a schedule.
class MachineTest : public testing::Test {
protected:
    explicit MachineTest(const board::Config& config);

    board::Link& Link(unsigned index = 0) { return machine.board.LinkAt(index); }

    // Boots, and keeps the controller from idling.
    NTSTATUS BootAndHold();

    // A stream of one port, not yet run.
    Audio Playback(Codec& codec, const callers::Format& format = {}, uint8_t endpoint = 0, uint8_t port = kSinkPort);
    Audio Capture(Codec& codec, const callers::Format& format = {}, uint8_t endpoint = 1, uint8_t port = kSourcePort);

    sim::Machine machine;
};

class EveryBoard : public MachineTest, public testing::WithParamInterface<Generation> {
protected:
    EveryBoard() : MachineTest({.generation = GetParam()}) {}
};

class Oak : public MachineTest {
protected:
    Oak() : MachineTest({.generation = Generation::Oak}) {}
};

// The parts do not say whether a synchronisation point waits for the pre-selected links or for every
// enabled one, so a test of synchronised links runs under both readings.
inline constexpr board::SynchronisationSet kSynchronisationSets[] = {board::SynchronisationSet::PreSelected,
                                                                     board::SynchronisationSet::Enabled};
std::string SynchronisationSetName(board::SynchronisationSet set);

inline board::SynchronisationSet SetOf(board::SynchronisationSet set)
{
    return set;
}
template <typename... Others>
board::SynchronisationSet SetOf(const std::tuple<board::SynchronisationSet, Others...>& param)
{
    return std::get<board::SynchronisationSet>(param);
}

// An Oak whose parameter is the reading of the set, or a tuple that starts with it.
template <typename Param = board::SynchronisationSet>
class SynchronisedOak : public MachineTest, public testing::WithParamInterface<Param> {
protected:
    SynchronisedOak() : MachineTest({.generation = Generation::Oak, .synchronisationSet = SetOf(this->GetParam())}) {}
};

// The parts disagree on whether an error reason clears where ones are written or where 0 is, so a test
// that raises one runs under both rules.
using BoardAndClearing = std::tuple<Generation, board::Clearing>;
inline constexpr board::Clearing kClearings[] = {board::Clearing::ByWritingOnes, board::Clearing::ByWritingZero};

class EveryBoardAndClearing : public MachineTest, public testing::WithParamInterface<BoardAndClearing> {
protected:
    EveryBoardAndClearing()
        : MachineTest({.generation = TheGeneration(), .errorReasonClearing = std::get<board::Clearing>(GetParam())})
    {
    }

    static Generation TheGeneration() { return std::get<Generation>(GetParam()); }
    static bool IsOak() { return TheGeneration() == Generation::Oak; }
};

std::string GenerationName(const testing::TestParamInfo<Generation>& info);
std::string BoardAndClearingName(const testing::TestParamInfo<BoardAndClearing>& info);

// For a fixture that derives from EveryBoard.
#define ON_EVERY_BOARD(Suite) INSTANTIATE_TEST_SUITE_P(, Suite, testing::ValuesIn(sim::kGenerations), GenerationName)
// For one that derives from EveryBoardAndClearing.
#define ON_EVERY_BOARD_AND_CLEARING(Suite)                                                                          \
    INSTANTIATE_TEST_SUITE_P(, Suite,                                                                               \
                             testing::Combine(testing::ValuesIn(sim::kGenerations), testing::ValuesIn(kClearings)), \
                             BoardAndClearingName)
#define ON_TWO_LINK_BOARDS(Suite)                                                                               \
    INSTANTIATE_TEST_SUITE_P(, Suite, testing::Values(Generation::Birch, Generation::Cedar, Generation::Maple), \
                             GenerationName)
