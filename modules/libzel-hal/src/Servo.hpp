#pragma once

#include <cstdint>

namespace libzel::hal::servo {

enum class ServoMode : std::uint8_t { FullyDisabled = 0, Disabled = 1, Enabled = 2 };

// A hobby servo on one port of the controller. Positions are in degrees.
class Servo {
public:
    // Throws std::out_of_range "Port number out of range" for ports outside 0..4.
    explicit Servo(std::int32_t port);
    ~Servo();
    Servo(const Servo&) = delete;
    Servo& operator=(const Servo&) = delete;

    void setPosition(float position);
    // The position last commanded through this object.
    float getPosition() const;
    void enable();
    void disable();
    // Moves toward `target` at `speed` degrees per second with the given
    // easing profile; the desktop servo moves at once.
    void setSmoothPosition(float target, float speed, std::int32_t easing);
    std::int32_t getPort() const { return port_; }

    // Switches every servo port fully off (no holding torque).
    static void fullyDisableAll();

private:
    void write(ServoMode mode) const;

    float position_ = 0.0F;
    std::int32_t port_;
};

}  // namespace libzel::hal::servo
