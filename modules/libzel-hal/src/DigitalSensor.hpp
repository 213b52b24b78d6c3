#pragma once

#include <cstdint>

namespace libzel::hal::digital {

// A digital input on ports 0..15.
class DigitalSensor {
public:
    // Throws std::out_of_range "Port number out of range" for ports outside 0..15.
    explicit DigitalSensor(std::int32_t port);
    ~DigitalSensor();
    DigitalSensor(const DigitalSensor&) = delete;
    DigitalSensor& operator=(const DigitalSensor&) = delete;

    bool read();

    const std::int32_t port;
};

}  // namespace libzel::hal::digital
