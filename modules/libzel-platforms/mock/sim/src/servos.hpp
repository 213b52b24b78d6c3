#pragma once

#include <cstdint>
#include <optional>

namespace libzel::sim {

// A move a servo is told to make: to `target` degrees at `speed` deg/s
// (0: at the world's servo speed).
struct ServoMotion {
    float target = 0.0F;
    float speed = 0.0F;
};

// A simulated servo: where it stands and where it is going. It has no
// angle before its first command; the first one puts it at its target.
struct SimServo {
    bool started = false;
    bool powered = false;  // enabled: only a powered servo moves
    float angle = 0.0F;    // degrees
    float target = 0.0F;
    float speed = 0.0F;  // deg/s; 0 moves at once
    // The move under way began at `from` and has run `elapsed` seconds, so
    // that the angle is exact however the time is cut into ticks.
    float from = 0.0F;
    double elapsed = 0.0;
};

// The servo after a command: `powered` as the mode says, and with a motion,
// a new target at its speed (or `worldSpeed` for one without), or at once
// for a servo that had no angle yet. Speeds that are not positive and
// finite move at once.
SimServo commandServo(SimServo servo, bool powered, const std::optional<ServoMotion>& motion, float worldSpeed);

// The servo after `dt` seconds: a powered one turns toward its target at
// its speed and stops on it.
SimServo stepServo(SimServo servo, float dt);

}  // namespace libzel::sim
