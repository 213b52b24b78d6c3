#pragma once

#include <cstdint>

namespace libzel::hal::analog {

// An analog input on ports 0..5, read as a raw 0..1023 value.
class AnalogSensor {
public:
    // Throws std::out_of_range "Port number out of range" for ports outside 0..5.
    explicit AnalogSensor(std::int32_t port);
    virtual ~AnalogSensor();
    AnalogSensor(const AnalogSensor&) = delete;
    AnalogSensor& operator=(const AnalogSensor&) = delete;

    virtual std::int32_t read();

    const std::int32_t port;
};

}  // namespace libzel::hal::analog
