#pragma once

#include <cstdint>

namespace libzel::sim {

// A position move that the motor firmware runs for one wheel: drive the
// encoder count to `goal` at no more than `speedLimit`, slowing down so
// that the wheel stops there, then hold it there.
struct PositionMove {
    std::int64_t goal = 0;    // ticks, on the wheel's own (never reset) count
    float speedLimit = 0.0F;  // rad/s
    bool settled = false;     // reached the goal and came to rest, once
};

// The wheel model of one tick, as the firmware sees it: the wheel speed
// follows its target with gain `gain` (1/s, from the motor's lag and the
// tick's length), against viscous damping (1/s) and Coulomb friction
// (rad/s^2); no target beyond +-maxTarget (rad/s) can be set.
struct WheelResponse {
    float dt = 0.0F;
    float gain = 0.0F;
    float viscousDamping = 0.0F;
    float coulombFriction = 0.0F;
    float maxTarget = 0.0F;
};

// The fastest a wheel may go with `error` rad left to its goal (signed
// toward it) so that, braking at `deceleration` rad/s^2 from the end of a
// tick of `dt` s, it still stops at the goal. Never more than `speedLimit`.
float approachSpeed(float error, float speedLimit, float deceleration, float dt);

// The wheel target (rad/s) that makes a wheel turning at `speed` end the
// coming tick at `wanted` rad/s under `response`, clamped to its maxTarget.
float targetForSpeed(float wanted, float speed, const WheelResponse& response);

// Whether a wheel `error` rad from its goal and turning at `speed` rad/s
// has settled: within one encoder tick of the goal and moving less than
// half a tick per longest tick.
bool settledAt(float error, float speed, float ticksToRad);

}  // namespace libzel::sim
