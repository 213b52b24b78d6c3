/*
 * Reads one analog port of the mock hardware, holding its claim in the port registry for the
 * object's lifetime.
 */
#include "AnalogSensor.hpp"

#include "MockHardware.hpp"
#include "PortCheck.hpp"
#include "PortRegistry.hpp"

namespace libzel::hal::analog {

AnalogSensor::AnalogSensor(std::int32_t port) : port(port) {
    requirePortAtMost(port, 5);
    // If this throws, the destructor never runs, so no release follows.
    analogPorts().claim(port);
    static_cast<void>(mock::MockHardware::instance().isReachable());
}

AnalogSensor::~AnalogSensor() { analogPorts().release(port); }

std::int32_t AnalogSensor::read() { return mock::MockHardware::instance().readAnalog(static_cast<std::uint8_t>(port)); }

}  // namespace libzel::hal::analog
