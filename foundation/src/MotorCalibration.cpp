/*
 * Checks a calibration's numbers when asked and changes none of them.
 */
#include "MotorCalibration.hpp"

#include <cmath>
#include <stdexcept>

namespace libzel::foundation {

void MotorCalibration::validate() const {
    // A negated comparison also rejects NaN, which compares false with everything.
    if (!(ticks_to_rad > 0.0)) {
        throw std::invalid_argument("MotorCalibration: ticks_to_rad must be > 0");
    }
    if (!(vel_lpf_alpha >= 0.0 && vel_lpf_alpha <= 1.0)) {
        throw std::invalid_argument("MotorCalibration: vel_lpf_alpha must be in [0, 1]");
    }
    // Gains are judged only while the flag is set.
    if (has_pid_gains && !(std::isfinite(pid_gains.kp) && std::isfinite(pid_gains.ki) && std::isfinite(pid_gains.kd))) {
        throw std::invalid_argument("MotorCalibration: pid gains must be finite");
    }
}

}  // namespace libzel::foundation
