/*
 * Moves servos as plain values: both functions take a SimServo by copy and return the updated one.
 * commandServo records where a move starts and resets its clock; stepServo derives the angle from
 * that start and the total time run, so rounding does not build up in the angle from tick to tick.
 */
#include "servos.hpp"

#include <cmath>

namespace libzel::sim {

namespace {

float usable(float speed) { return std::isfinite(speed) && speed > 0.0F ? speed : 0.0F; }

}  // namespace

SimServo commandServo(SimServo servo, bool powered, const std::optional<ServoMotion>& motion, float worldSpeed) {
    if (powered != servo.powered || motion) {
        // A move starts afresh from where the servo stands.
        servo.from = servo.angle;
        servo.elapsed = 0.0;
    }
    servo.powered = powered;
    if (motion) {
        servo.target = motion->target;
        servo.speed = usable(motion->speed) > 0.0F ? motion->speed : usable(worldSpeed);
        if (!servo.started) {
            servo.started = true;
            servo.angle = motion->target;
            servo.from = motion->target;
        }
    }
    return servo;
}

SimServo stepServo(SimServo servo, float dt) {
    if (!servo.started || !servo.powered || !(dt > 0.0F)) {
        return servo;
    }
    servo.elapsed += static_cast<double>(dt);
    const double gap = static_cast<double>(servo.target) - static_cast<double>(servo.from);
    const double turned = static_cast<double>(servo.speed) * servo.elapsed;
    // From 0 to 90 at 60 deg/s, one second gives 60; after two, turned is 120, past the gap, and
    // the servo lands exactly on 90.
    if (servo.speed <= 0.0F || std::fabs(gap) <= turned) {
        servo.angle = servo.target;
    } else {
        servo.angle = static_cast<float>(static_cast<double>(servo.from) + (gap > 0.0 ? turned : -turned));
    }
    return servo;
}

}  // namespace libzel::sim
