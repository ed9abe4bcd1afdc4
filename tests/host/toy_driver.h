// A bus driver that only keeps a diary of its callbacks, and does in them whatever a test asks.
#pragma once

#include <gmock/gmock.h>
#include <map>
#include <utility>

#include "host/controller.h"
#include "host/system.h"

namespace host {

using namespace std::chrono_literals;

inline constexpr GUID kToyInterface{1};
inline constexpr uint32_t kToyCode = CTL_CODE(0x22, 1, METHOD_NEITHER, FILE_ANY_ACCESS);

struct NothingBelow : ParentDriver, AcpiDriver {
    bool HasParentDevice() const override { return false; }
    NTSTATUS QueryInterface(const GUID&, INTERFACE*, uint16_t, uint16_t, void*) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    void ControllerRemoved() override {}
    void VerifyNothingLeft() const override {}
    NTSTATUS InternalControl(uint32_t, std::span<const uint8_t>, std::span<uint8_t>, size_t&) override
    {
        return STATUS_NOT_SUPPORTED;
    }
};

class Toy {
public:
    // Loads the driver and adds its device, which idles after 10 ms.
    explicit Toy(SystemOptions options = {});

    // Starts the device with one child, whose queue forwards, and clears the diary.
    Child& StartWithChild();
    void AddChild();

    // The callbacks since the last look, as in "prepare up(final) child-down(D3)".
    std::string Diary() { return std::exchange(m_diary, {}); }

    // By the callback's name in the diary, without its argument.
    std::map<std::string, std::function<NTSTATUS()>> hooks;
    std::function<void(WDFREQUEST)> onRequest = [](WDFREQUEST request) { WdfRequestComplete(request, STATUS_SUCCESS); };
    WDFDEVICE device = nullptr;

private:
    static NTSTATUS Note(WDFOBJECT device, std::string name, WDF_POWER_DEVICE_STATE state = WdfPowerDeviceInvalid);
    static WDFDEVICE CreateDevice(WDFDEVICE_INIT* init, EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* onControl);
    static NTSTATUS AddDevice(WDFDRIVER driver, WDFDEVICE_INIT* init);

    std::string m_diary;
    NothingBelow m_below;

public:
    System system;
    Controller controller{m_below, m_below};
};

} // namespace host
