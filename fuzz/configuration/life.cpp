// The target for the firmware's answers and the registry's values: well-behaved callers take the driver
// through its life on whatever it has made of them. It may refuse anything, but what it accepts must work.
#include <numeric>

#include "audio.h"
#include "host/verifier.h"
#include "settings.h"

using namespace std::chrono_literals;

namespace fuzz {
namespace {

constexpr uint32_t kFirmwareAddress = 0x2000;
constexpr size_t kFirmwareBytes = 52; // enough for a bulk transfer, and for the rings

void LoadFirmware(const sim::Codec& codec)
{
    Bytes firmware(kFirmwareBytes);
    std::iota(firmware.begin(), firmware.end(), static_cast<uint8_t>(host::Now() / 1us));
    Narrate("firmware load");
    if (codec.Driver().WriteMemory(kFirmwareAddress, firmware) == STATUS_SUCCESS &&
        codec.Hardware().Peek(kFirmwareAddress, firmware.size()) != firmware) {
        host::Fail("a memory write succeeded, and the peripheral holds other bytes");
    }
}

// A peripheral's own wire leads to no manager, so a port that prefers it may stay silent, but nothing
// that does arrive may be wrong.
void StreamAndLoad(Rig& rig, sim::Codec& codec, Choices& choices)
{
    const bool plays = !choices.OneIn(2);
    const callers::Format format{choices.Among({48000U, 16000U, 96000U}), choices.Among<uint8_t>({2, 1, 4}),
                                 choices.Among<uint8_t>({16, 24, 32})};
    codec.Hardware().ForgetHeard();
    sim::Audio audio(rig, plays ? DmaDirection_Transmit : DmaDirection_Receive, format,
                     {{&codec, plays ? kFirstSinkPort : kFirstSourcePort}});
    Narrate("stream");
    const bool runs = audio.Run() == STATUS_SUCCESS;
    LoadFirmware(codec);
    rig.RunFor(1ms);
    if (const std::string fault = audio.Fault(0); runs && plays && !fault.empty()) {
        host::Fail("a stream was accepted, and " + fault);
    }
    audio.Close();
}

void Live(Rig& rig, Choices& choices)
{
    std::vector<sim::Codec*> codecs;
    for (sim::Codec& codec : rig.Codecs()) {
        if (codec.HasDriver()) {
            codecs.push_back(&codec);
        }
    }
    if (codecs.empty()) {
        static_cast<void>(rig.WaitForIdle());
        return;
    }
    StreamAndLoad(rig, *choices.From(codecs), choices);

    sim::Codec& waker = *choices.From(codecs);
    Narrate(rig.WaitForIdle() ? "the controller is down" : "the controller stays up");
    waker.Hardware().RaiseInterrupt();
    rig.RunFor(1ms);
    StreamAndLoad(rig, waker, choices);

    // The settings are read again, and the answers that are damaged from then on are others.
    if (choices.OneIn(4) && NT_SUCCESS(rig.Stop())) {
        rig.controller.Start();
        host::Settle();
        LoadFirmware(waker);
    }
}

} // namespace
} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Script script({data, size});
    fuzz::Rig rig(script);
    fuzz::ApplySettings(rig, script.steps);
    if (NT_SUCCESS(rig.Boot())) {
        fuzz::Live(rig, script.board);
    }
    return 0;
}
