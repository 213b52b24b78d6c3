/*
 * Reads one digital port of the mock hardware as a bool, with the port claimed from construction
 * until destruction.
 */
#include "DigitalSensor.hpp"

#include "MockHardware.hpp"
#include "PortCheck.hpp"
#include "PortRegistry.hpp"

namespace libzel::hal::digital {

DigitalSensor::DigitalSensor(std::int32_t port) : port(port) {
    requirePortAtMost(port, 15);
    // Follows the range check; a throw from either leaves nothing for the destructor to release.
    digitalPorts().claim(port);
    static_cast<void>(mock::MockHardware::instance().isReachable());
}

DigitalSensor::~DigitalSensor() { digitalPorts().release(port); }

bool DigitalSensor::read() { return mock::MockHardware::instance().readDigital(static_cast<std::uint8_t>(port)); }

}  // namespace libzel::hal::digital
