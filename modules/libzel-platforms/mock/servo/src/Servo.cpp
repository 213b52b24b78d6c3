#include "Servo.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "MockHardware.hpp"
#include "PortCheck.hpp"
#include "PortRegistry.hpp"

namespace libzel::hal::servo {
namespace {

// The register holds the position truncated toward zero, as its low 16 bits.
// Positions beyond the 32-bit range saturate instead of overflowing.
std::uint16_t registerPosition(float position) {
    constexpr float kLow = static_cast<float>(std::numeric_limits<std::int32_t>::min());
    constexpr float kHigh = 2147483520.0F;  // largest float below 2^31
    const std::int32_t whole = position <= kLow    ? std::numeric_limits<std::int32_t>::min()
                               : position >= kHigh ? static_cast<std::int32_t>(kHigh)
                                                   : static_cast<std::int32_t>(position);
    // Keeps the value modulo 65536: -1.5 truncates to -1 and gives 65535, 70000 gives 4464.
    return static_cast<std::uint16_t>(whole);
}

float requireFinite(float position) {
    if (!std::isfinite(position)) {
        throw std::invalid_argument("servo position must be finite");
    }
    return position;
}

// A command of this servo: the register, and for a world that simulates
// servos, the power and (given a speed) a move to `target` at `speed`
// deg/s, 0 for the world's servo speed.
void command(std::int32_t port, ServoMode mode, float position, std::optional<float> speed = std::nullopt) {
    mock::MockHardware::instance().commandServo(static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(mode),
                                                registerPosition(position), speed.has_value(), position,
                                                speed.value_or(0.0F));
}

}  // namespace

Servo::Servo(std::int32_t port) : port_(port) {
    requirePortAtMost(port, 4);
    servoPorts().claim(port);
    static_cast<void>(mock::MockHardware::instance().isReachable());
}

Servo::~Servo() { servoPorts().release(port_); }

void Servo::write(ServoMode mode) const { command(port_, mode, position_); }

void Servo::setPosition(float position) {
    position_ = requireFinite(position);
    command(port_, ServoMode::Enabled, position_, 0.0F);
}

float Servo::getPosition() const {
    // Where the world simulates servos, the angle the servo has reached.
    return mock::MockHardware::instance().servoAngle(static_cast<std::uint8_t>(port_)).value_or(position_);
}

void Servo::enable() { write(ServoMode::Enabled); }

void Servo::disable() { write(ServoMode::Disabled); }

void Servo::setSmoothPosition(float target, float speed, std::int32_t /*easing*/) {
    // The easing is not simulated: the move runs at `speed` throughout.
    position_ = requireFinite(target);
    command(port_, ServoMode::Enabled, position_, speed);
}

void Servo::fullyDisableAll() {
    for (std::int32_t port = 0; port < static_cast<std::int32_t>(mock::MockHardware::kServoPorts); ++port) {
        command(port, ServoMode::FullyDisabled, 0.0F);  // no power: a simulated servo stands still
    }
}

}  // namespace libzel::hal::servo
