// kelt-bench: what the driver's operations cost on each generation, at the default 12 MHz and 50 x 10
// with tracing off, beside what they are meant to cost.
#include <cstdio>
#include <functional>
#include <string>

#include "audio.h"
#include "host/verifier.h"

using namespace std::chrono_literals;

namespace {

using board::Generation;
using host::Format;
using Milliseconds = std::chrono::duration<double, std::milli>;
using sim::Machine;

// BenchAccess expects a write to the first address to take one command and a write to the second
// to take three, so a change of either address can change the expected counts.
constexpr uint32_t kPlainAddress = 0x2000;
constexpr uint32_t kPagedAddress = 0x4400'0000;
constexpr size_t kKiB = 1024;

// Counts and times are differences between two readings. Only peakPoolBytes is absolute, the
// highest use since Measure reset the peak.
struct Cost {
    uint64_t commands;
    uint64_t registerAccesses;
    uint64_t allocations;
    size_t peakPoolBytes;
    uint64_t frames; // of link 0
    Milliseconds simulated;
    Milliseconds host;
};

// The text is printed whether or not the goal is met, so it has to read well in both cases.
struct Goal {
    bool met;
    std::string text;
};

// Stricter than NT_SUCCESS: a status such as STATUS_PENDING or STATUS_TIMEOUT also ends the
// measurement, because its figures would describe an unfinished operation.
void Must(NTSTATUS status)
{
    if (status != STATUS_SUCCESS) {
        host::Fail(Format("an operation under measurement gave 0x%08X", status));
    }
}

// STATUS_TIMEOUT counts as a success code under NT_SUCCESS, but Must accepts nothing except
// STATUS_SUCCESS, so a controller that stays busy is reported.
void MustIdle(Machine& machine)
{
    Must(machine.WaitForIdle() ? STATUS_SUCCESS : STATUS_TIMEOUT);
}

Cost Measure(Machine& machine, const std::function<void()>& operation)
{
    machine.system.ResetPoolPeak();
    // This has to be a copy, as it keeps the figures from before the operation. The reading
    // afterwards can be a reference.
    const host::Statistics before = machine.system.Stats();
    const uint64_t commands = machine.board.CommandCount();
    const uint64_t frames = machine.board.LinkAt(0).Frames();
    // Two clocks run side by side: host::Now gives simulated time, steady_clock the real time
    // spent simulating. The real one is read last, so that the readings above do not count towards
    // it.
    const host::Duration start = host::Now();
    const auto hostStart = std::chrono::steady_clock::now();

    operation();

    const host::Statistics& after = machine.system.Stats();
    // The values stand in the order of Cost's members, and a braced list is evaluated from left to
    // right.
    return {machine.board.CommandCount() - commands,        after.registerAccesses - before.registerAccesses,
            after.poolAllocations - before.poolAllocations, after.poolPeakBytes,
            machine.board.LinkAt(0).Frames() - frames,      host::Now() - start,
            std::chrono::steady_clock::now() - hostStart};
}

// The column widths must match those in Print. The name's 30 characters cover Print's indent of
// two and its 28 for the operation.
void PrintHeading(Generation generation)
{
    std::printf("\n%-30s %8s %9s %12s %7s %9s %9s  goal\n", board::Name(generation), "commands", "accesses",
                "simulated ms", "allocs", "peak pool", "host ms");
}

void Print(const char* operation, const Cost& cost, const Goal& goal)
{
    std::printf("  %-28s %8lu %9lu %12.3f %7lu %9zu %9.2f  %s: %s\n", operation, cost.commands, cost.registerAccesses,
                cost.simulated.count(), cost.allocations, cost.peakPoolBytes, cost.host.count(),
                goal.met ? "met" : "MISSED", goal.text.c_str());
}

// The count must be exact: fewer commands than expected miss the goal just as more do.
void PrintCommands(const char* operation, const Cost& cost, uint64_t commands)
{
    Print(operation, cost, {cost.commands == commands, Format("%lu on the bus", commands)});
}

void PrintTime(const char* operation, const Cost& cost, Milliseconds limit)
{
    Print(operation, cost, {cost.simulated <= limit, Format("at most %.0f ms", limit.count())});
}

// Both share and least are fractions. For example, 4096 bytes in 4400 frames give 0.931, printed
// as 93.1%, which meets a least of 0.90.
void PrintShare(const char* operation, const Cost& cost, double share, double least, const char* ofWhat)
{
    Print(operation, cost, {share >= least, Format("%.1f%% of %s, at least %.0f%%", 100 * share, ofWhat, 100 * least)});
}

// The class drivers are kept quiet, so that the figure is the bus driver's alone.
Cost MeasureStart(Machine& machine)
{
    for (sim::Codec& codec : machine.Codecs()) {
        codec.declares = codec.listens = false;
    }
    const Cost cost = Measure(machine, [&] { Must(machine.Boot()); });
    // The declarations left out of the measurement are made up here, because the later
    // measurements go through the class drivers.
    for (sim::Codec& codec : machine.Codecs()) {
        Must(codec.Declare());
    }
    return cost;
}

// The hold taken for the resume is not released here. It keeps the controller up through the
// access, transfer and stream measurements, until BenchOneLink gives it back.
void BenchPower(Machine& machine)
{
    PrintTime("cold start", MeasureStart(machine), 5ms);
    MustIdle(machine);
    PrintTime("resume from power-down", Measure(machine, [&] { Must(machine.controller.HoldInD0()); }), 3ms);
}

void BenchAccess(Machine& machine, callers::ClassDriver& driver)
{
    constexpr uint32_t kControlBytes = 4;
    const auto write = [&](uint32_t address) {
        return Measure(machine, [&] { Must(driver.WriteRegister(address, 1)); });
    };
    PrintCommands("register", write(kPlainAddress), 1);
    PrintCommands("paged register", write(kPagedAddress), 3);
    // Three commands for each byte of the control, so 12 for these four.
    PrintCommands("control of 4 bytes",
                  Measure(machine, [&] { Must(driver.WriteControl({.Function = 1, .Control = 1}, kControlBytes, 1)); }),
                  uint64_t{3} * kControlBytes);
}

void BenchTransfers(Machine& machine, callers::ClassDriver& withoutBulkPort, callers::ClassDriver& withBulkPort)
{
    const std::vector<uint8_t> block(4 * kKiB, 0x5A);
    // A whole frame for each byte would be a share of 100%. At 90%, the 4096 bytes may take at
    // most 4551 frames.
    const Cost rings = Measure(machine, [&] { Must(withoutBulkPort.WriteMemory(kPlainAddress, block)); });
    PrintShare("4096 bytes by the rings", rings, double(block.size()) / double(rings.frames), 0.90,
               "a command a frame");

    const std::vector<uint8_t> firmware(512 * kKiB, 0xA5);
    const Cost bulk = Measure(machine, [&] { Must(withBulkPort.WriteMemory(kPagedAddress, firmware)); });
    // Read after the write, from the latest transfer, so the write must have gone by bulk transfer
    // for the list to have an entry.
    const uint32_t bytesPerFrame = machine.board.LinkAt(0).BulkTransfers().back().bytesPerFrame;
    // At 16 bytes a frame, say, 512 KB would fill 32768 frames, and the goal of 95% would allow
    // 34492.
    PrintShare("512 KB by bulk transfer", bulk, double(firmware.size()) / double(bulk.frames * bytesPerFrame), 0.95,
               Format("%u bytes a frame", bytesPerFrame).c_str());
}

void BenchStream(Machine& machine, sim::Codec& codec)
{
    sim::Audio audio(machine, DmaDirection_Transmit, {}, {{&codec, sim::kSinkPort}});
    const Cost start = Measure(machine, [&] { Must(audio.Run()); });
    // This is all that the machine holds once the stream runs, not just what the start added.
    const size_t held = machine.system.Stats().poolBytes + machine.system.Stats().contextBytes;
    Print("stream start", start, {held <= 64 * kKiB, Format("%zu bytes held with contexts, at most 64 KiB", held)});

    const Cost running = Measure(machine, [&] { machine.RunFor(1s); });
    const uint64_t interrupts = audio.Stream().Notifications();
    // Without the check for interrupts, a stream that stood still would meet the goal, as it too
    // sends no command and allocates nothing. The last figure divides simulated by real time: 1000
    // ms simulated in 20 ms gives 50x.
    Print("1 s of 48 kHz stereo", running,
          {interrupts != 0 && running.commands == 0 && running.allocations == 0,
           Format("%lu interrupts without allocation or command (%.0fx real time)", interrupts,
                  running.simulated / running.host)});
    Must(audio.Close());
}

void BenchCycles(Machine& machine, sim::Codec& codec)
{
    constexpr int kCycles = 1000;
    // Each cycle ends with the controller idle, so the first reading of the pool is taken in that
    // state too.
    MustIdle(machine);
    const size_t before = machine.system.Stats().poolBytes;
    // The cost is the total of all the cycles, including each wait for idle, not the cost of one.
    const Cost cost = Measure(machine, [&] {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            sim::Audio audio(machine, DmaDirection_Transmit, {}, {{&codec, sim::kSinkPort}});
            Must(audio.Run());
            Must(audio.Close());
            MustIdle(machine);
        }
    });
    // The unsigned difference wraps when the pool has shrunk, and the cast makes it negative: from
    // 1000 bytes to 900 gives -100. That misses the goal as well, since only zero meets it.
    const auto growth = static_cast<int64_t>(machine.system.Stats().poolBytes - before);
    Print("1000 stream and power cycles", cost, {growth == 0, Format("no growth (%ld bytes)", growth)});
}

void BenchOneLink(Generation generation)
{
    Machine machine({.generation = generation});
    sim::Codec& amplifier = machine.AddCodec(0);
    board::PeripheralConfig plain = machine.NewPeripheral();
    plain.bulkPort = false;
    sim::Codec& headset = machine.AddCodec(0, plain);
    // Set before BenchPower boots the machine, so that the link starts with it.
    machine.SetLinkProperty(0, "qor-sdw-corb-rirb-enable", 1);

    BenchPower(machine);
    BenchAccess(machine, amplifier.Driver());
    BenchTransfers(machine, headset.Driver(), amplifier.Driver());
    BenchStream(machine, amplifier);
    // Gives back the hold from BenchPower, since each cycle that follows waits for the controller
    // to idle.
    machine.controller.ReleaseFromD0();
    BenchCycles(machine, amplifier);
}

// A peripheral leaves while the controller idles, and the other's class driver waits for the wake. Where the clock
// started again, the wake looks for the one that left for as long as a peripheral may take to follow the clock.
void BenchDepartures(Generation generation)
{
    struct PowerMode {
        const char* operation;
        uint32_t value;
        bool mode1;
        Milliseconds limit;
    };
    // The two clock-stop rows share the value 1 and differ in ClockStopMode1 alone, which raises
    // the limit from 2 to 22 ms.
    static constexpr PowerMode kModes[] = {
        {"departure, running link", 0, false, 2ms},
        {"departure, clock stop 0", 1, false, 2ms},
        {"departure, clock stop 1", 1, true, 22ms},
        {"departure, power-down", 2, false, 22ms},
    };
    for (const PowerMode& mode : kModes) {
        // A new machine for each mode, because the link's settings are written before the boot and
        // the unplugged peripheral does not come back.
        Machine machine({.generation = generation});
        machine.LinkKey(0).Set("PowerMode", mode.value).Set("ClockStopMode1", mode.mode1);
        sim::Codec& stayer = machine.AddCodec(0);
        sim::Codec& leaver = machine.AddCodec(0);
        Must(machine.Boot());
        MustIdle(machine);
        leaver.Hardware().Unplug();
        PrintTime(mode.operation, Measure(machine, [&] { Must(stayer.Driver().Device().HoldInD0()); }), mode.limit);
    }
}

// A wait that ran out would take 100 ms by itself.
void BenchSynchronisedLinks()
{
    Machine machine({.generation = Generation::Oak});
    for (unsigned link = 0; link < machine.board.LinkCount(); ++link) {
        machine.AddCodec(link);
        machine.AddCodec(link);
    }
    machine.Synchronise(0xF, 0);

    PrintTime("four links in step: start", MeasureStart(machine), 20ms);
    // Waits for the power-down to begin, so that the idle time before it is not counted in the
    // next figure.
    Must(host::WaitUntil([&] { return machine.controller.Power().changing; }, 1s) ? STATUS_SUCCESS : STATUS_TIMEOUT);
    PrintTime("four links: power-down", Measure(machine, [&] { MustIdle(machine); }), 5ms);
}

} // namespace

// A missed goal shows only in its printed line and leaves the exit code at 0.
int main()
{
    for (const Generation generation : sim::kGenerations) {
        PrintHeading(generation);
        BenchOneLink(generation);
        BenchDepartures(generation);
        if (generation == Generation::Oak) {
            BenchSynchronisedLinks();
        }
    }
}
