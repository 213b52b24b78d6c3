#include "MockOdometry.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include "IMotor.hpp"
#include "MockHardware.hpp"

namespace libzel::odometry {
namespace {

constexpr float kCentimetresToMetres = 0.01F;
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

mock::MockHardware& hardware() { return mock::MockHardware::instance(); }

// Wraps into [-pi, pi); pi itself maps to -pi.
double wrapHeading(double heading) {
    double w = std::fmod(heading + kPi, kTwoPi);
    if (w < 0.0) {
        w += kTwoPi;
        // A remainder a fraction of an ulp below zero rounds up to exactly
        // 2*pi here, which would give +pi; it belongs to -pi.
        if (w >= kTwoPi) {
            w = 0.0;
        }
    }
    return w - kPi;
}

// The world pose relative to the origin, stepped to the current time.
// Only meaningful while a world is attached.
mock::SimPose currentRelativePose() {
    hardware().advanceWorld();
    return hardware().relativePose();
}

}  // namespace

MockOdometry::MockOdometry(std::shared_ptr<kinematics::IKinematics> kinematics) : kinematics_(std::move(kinematics)) {}

void MockOdometry::update(double /*dt*/) {
    if (!hardware().hasWorld()) {
        return;
    }
    // A sample taken in another world (replaced, or detached and attached
    // again) is not a start point of travel in this one.
    const std::uint64_t world = hardware().worldGeneration();
    if (world != sampleWorld_) {
        hasLast_ = false;
        sampleWorld_ = world;
    }
    const mock::SimPose relative = currentRelativePose();
    const float x = kCentimetresToMetres * relative.x;
    const float y = kCentimetresToMetres * relative.y;
    if (hasLast_) {
        const float dx = x - lastX_;
        const float dy = y - lastY_;
        pathLength_ += static_cast<double>(std::sqrt(dx * dx + dy * dy));
    }
    lastX_ = x;
    lastY_ = y;
    hasLast_ = true;
}

foundation::Pose MockOdometry::getPose() {
    hal::motor::ensureBemfEnabled("IOdometry::getPose");
    if (!hardware().hasWorld()) {
        return foundation::Pose{};
    }
    const mock::SimPose relative = currentRelativePose();
    return foundation::Pose{kCentimetresToMetres * relative.x, kCentimetresToMetres * relative.y, 0.0F,
                            relative.heading};
}

DistanceFromOrigin MockOdometry::getDistanceFromOrigin() {
    hal::motor::ensureBemfEnabled("IOdometry::getDistanceFromOrigin");
    const foundation::Pose pose = getPose();
    const float straightLine = std::sqrt(pose.x * pose.x + pose.y * pose.y + pose.z * pose.z);
    return DistanceFromOrigin{static_cast<double>(pose.x), static_cast<double>(pose.y),
                              static_cast<double>(straightLine)};
}

double MockOdometry::getHeading() {
    if (!hardware().hasWorld()) {
        return 0.0;
    }
    return wrapHeading(static_cast<double>(currentRelativePose().heading));
}

double MockOdometry::getHeadingError(double targetHeadingRad) { return wrapHeading(targetHeadingRad - getHeading()); }

double MockOdometry::getAbsoluteHeading() {
    if (!hardware().hasWorld()) {
        return 0.0;
    }
    hardware().advanceWorld();
    return wrapHeading(static_cast<double>(hardware().worldPose().heading));
}

double MockOdometry::getPathLength() {
    hal::motor::ensureBemfEnabled("IOdometry::getPathLength");
    return pathLength_;
}

void MockOdometry::reset() {
    lastX_ = 0.0F;
    lastY_ = 0.0F;
    hasLast_ = false;
    hardware().resetWorldOrigin();
}

}  // namespace libzel::odometry
