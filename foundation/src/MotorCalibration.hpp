#pragma once

#include <numbers>

namespace libzel::foundation {

// Gains for the coprocessor's velocity controller.
struct PidGains {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
};

// Per-motor constants: encoder ticks to radians, the velocity low-pass
// coefficient and, optionally, velocity-controller gains. A plain value,
// copied wherever it goes. The optional gains are stored in place: three
// doubles followed by a presence flag.
struct MotorCalibration {
    double ticks_to_rad = 2.0 * std::numbers::pi / 1440.0;
    double vel_lpf_alpha = 0.5;
    PidGains pid_gains;
    bool has_pid_gains = false;

    // Throws std::invalid_argument naming the first faulty field.
    void validate() const;
};

}  // namespace libzel::foundation
