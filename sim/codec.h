// A peripheral on the board, together with the class driver that loads on its child device.
#pragma once

#include <memory>
#include <vector>

#include "board/peripheral.h"
#include "callers/class_driver.h"

namespace sim {

class Codec {
public:
    explicit Codec(board::Peripheral& hardware);

    board::Peripheral& Hardware() const { return m_hardware; }
    uint8_t Link() const { return static_cast<uint8_t>(m_hardware.LinkIndex()); }

    // Once its child device has arrived.
    bool HasDriver() const { return m_driver != nullptr; }
    callers::ClassDriver& Driver() const;
    uint8_t Number() const { return Driver().Information().DeviceNumber; }
    NTSTATUS StartStatus() const { return m_startStatus; }

    // Loads the class driver, which then does what the fields below say.
    void Arrive(host::Child& device);
    NTSTATUS Declare();

    // The truth about one of its ports.
    KELT_DATAPORTN_CAPABILITIES PortCapabilities(unsigned port) const;
    KELT_DATAPORT0_CAPABILITIES BulkCapabilities() const;

    uint32_t sdcaRevision = 0x1000; // 1.0; the firmware states it

    bool declares = true; // its capabilities and those of all its ports
    bool listens = true;
    KELT_PERIPHERAL_CAPABILITIES capabilities; // at first the truth about it
    std::vector<uint8_t> preferredLanes;       // of every port

private:
    board::Peripheral& m_hardware;
    std::unique_ptr<callers::ClassDriver> m_driver;
    NTSTATUS m_startStatus = STATUS_NO_SUCH_DEVICE;
};

} // namespace sim
