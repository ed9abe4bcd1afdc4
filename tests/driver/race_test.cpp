// The driver under seeded schedules. KELT_SEED=N replays one seed, and KELT_SEEDS=N then goes on
// through that many.
#include <numeric>
#include <span>

#include "environment.h"
#include "fixture.h"
#include "host/verifier.h"
#include "lifecycle.h"
#include "messages.h"
#include "race.h"

namespace {

constexpr uint64_t kLifeCycleSeeds = 100;
constexpr uint64_t kRaceSeeds = 200;

// Beyond those, each race runs the seeds that once found a fault on some board.
// Alerts lost as the controller idled, a stream refused as the clock rose, a returning peripheral
// left in the bank that the link had just left, and one that came back before the manager saw it.
constexpr uint64_t kCallerSeeds[] = {1201, 1344, 1785, 2058, 2563, 3622, 3888, 4786};
// Alerts lost across a sleep or during an enumeration, and a returning peripheral whose running port
// was set up again, or that was left in the bank that the link had just left.
constexpr uint64_t kSleepSeeds[] = {203, 779, 1036, 1098, 1969, 2121, 2563, 2565, 2967, 3209, 3691, 4621, 4960};
// A stream refused as the clock rose.
constexpr uint64_t kChildRemovalSeeds[] = {716};

// At that level the driver reads back the registers that it writes, which would change the schedule.
constexpr uint32_t kAllButInformation = 0x10017;

class Races : public testing::TestWithParam<Generation> {
protected:
    // The run gives what went wrong. Each seed has a machine of its own.
    static void ForEachSeed(uint64_t usualCount, std::span<const uint64_t> foundFaults,
                            const std::function<std::string(sim::Machine&, uint64_t)>& run)
    {
        const std::optional<uint64_t> chosen = sim::NumberInEnvironment("KELT_SEED");
        const uint64_t count = sim::NumberInEnvironment("KELT_SEEDS", 1).value_or(chosen ? 1 : usualCount);
        const uint64_t first = chosen.value_or(1);
        const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();

        std::vector<uint64_t> seeds(count);
        std::iota(seeds.begin(), seeds.end(), first);
        if (!chosen) {
            seeds.insert(seeds.end(), foundFaults.begin(), foundFaults.end());
        }
        for (const uint64_t seed : seeds) {
            const RaceBoard board(GetParam(), seed);
            const std::string replay =
                host::Format("replay: KELT_SEED=%lu driver_tests --gtest_filter=%s.%s (%s)", seed,
                             test.test_suite_name(), test.name(), board.Describe().c_str());
            sim::Machine machine(board.config, {.seed = seed, .label = replay});
            if (sim::TraceIsWanted()) {
                machine.system.DriverKey().Set("SdwLogMask", kAllButInformation);
                sim::ConsumeMessages(machine.system.Tracing(), sim::PrintMessage);
            }
            if (const std::string faults = run(machine, seed); !faults.empty()) {
                ADD_FAILURE() << faults << replay;
            }
        }
    }

    static void RaceWith(Race::Upheaval upheaval, std::span<const uint64_t> foundFaults = {})
    {
        ForEachSeed(kRaceSeeds, foundFaults,
                    [=](sim::Machine& machine, uint64_t seed) { return Race(machine, seed, upheaval).Run(); });
    }
};
ON_EVERY_BOARD(Races);

TEST_P(Races, TheLifeCycleHolds)
{
    ForEachSeed(kLifeCycleSeeds, {}, [](sim::Machine& machine, uint64_t seed) {
        std::mt19937_64 random(seed);
        RaceSettings settings(GetParam(), random);

        // It expects the full clock, that the clocks stop, and that an alert starts them again.
        settings.scalesClock = false;
        settings.powerMode = random() % 2 == 0 ? RaceSettings::ClockStop : RaceSettings::PowerDown;
        settings.wakes = true;

        sim::LifeCycle life(machine);
        settings.Apply(machine);
        for (const sim::LifeCycle::Step& step : sim::LifeCycle::Steps()) {
            const sim::LifeCycle::Outcome outcome = life.Take(step);
            if (outcome.verdict != sim::LifeCycle::Verdict::Held) {
                return settings.Describe() + step.name + ": " + outcome.text + "\n";
            }
        }
        return std::string();
    });
}

TEST_P(Races, CallersMeetAlertsIdlingAndPeripheralsThatComeAndGo)
{
    RaceWith(Race::Upheaval::None, kCallerSeeds);
}

TEST_P(Races, TheSystemSleepsInTheMidst)
{
    RaceWith(Race::Upheaval::SystemSleep, kSleepSeeds);
}

TEST_P(Races, TheControllerRestartsInTheMidst)
{
    RaceWith(Race::Upheaval::Restart);
}

TEST_P(Races, ChildrenAreRemovedInTheMidst)
{
    RaceWith(Race::Upheaval::ChildRemoval, kChildRemovalSeeds);
}

TEST_P(Races, TheControllerIsRemovedInTheMidst)
{
    RaceWith(Race::Upheaval::ControllerRemoval);
}

} // namespace
