#include "PositionMove.hpp"

#include <algorithm>
#include <cmath>

namespace libzel::sim {

namespace {

// The wheel model's own threshold: below it a wheel counts as at rest and
// friction takes the sign of the target instead.
constexpr float kAtRest = 1e-4F;
// A settled wheel moves less than this many ticks in the longest tick.
constexpr float kSettleTicksPerStep = 0.5F;
constexpr float kLongestStep = 0.05F;  // s

}  // namespace

float approachSpeed(float error, float speedLimit, float deceleration, float dt) {
    const float distance = std::fabs(error);
    const float limit = std::max(speedLimit, 0.0F);
    if (distance == 0.0F || limit == 0.0F || !(dt > 0.0F)) {
        return 0.0F;
    }
    // Going at v for this tick and then braking at a covers v*dt + v^2/(2a):
    // the largest v for which that is no more than the distance left.
    float speed = distance / dt;
    if (deceleration > 0.0F && std::isfinite(deceleration)) {
        const double a = deceleration;
        const double t = dt;
        speed = static_cast<float>(a * (std::sqrt(t * t + 2.0 * distance / a) - t));
    }
    return std::copysign(std::min({speed, limit, distance / dt}), error);
}

float targetForSpeed(float wanted, float speed, const WheelResponse& response) {
    if (!(response.dt > 0.0F) || !(response.gain > 0.0F)) {
        return 0.0F;
    }
    // The tick moves the speed by dt * (gain * (target - speed) - damping *
    // speed - friction * sign); solved here for the target.
    const float change = (wanted - speed) / response.dt + response.viscousDamping * speed;
    float sign = 0.0F;
    if (std::fabs(speed) > kAtRest) {
        sign = speed > 0.0F ? 1.0F : -1.0F;
    } else if (change != 0.0F) {
        sign = change > 0.0F ? 1.0F : -1.0F;
    }
    const float target = speed + (change + response.coulombFriction * sign) / response.gain;
    if (!std::isfinite(target)) {
        return 0.0F;
    }
    const float limit = std::max(response.maxTarget, 0.0F);
    return std::clamp(target, -limit, limit);
}

bool settledAt(float error, float speed, float ticksToRad) {
    return std::fabs(error) <= ticksToRad && std::fabs(speed) * kLongestStep <= kSettleTicksPerStep * ticksToRad;
}

}  // namespace libzel::sim
