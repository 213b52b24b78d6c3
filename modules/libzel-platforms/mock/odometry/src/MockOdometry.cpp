#include "MockOdometry.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include "IMotor.hpp"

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

MockOdometry::MockOdometry(std::shared_ptr<kinematics::IKinematics> kinematics) : kinematics_(std::move(kinematics)) {
    if (const auto now = hardware().encoderCounts()) {
        FromEncoders& state = inWorldOf(*now);
        state.counts = now->counts;  // travel counts from here on
    }
}

MockOdometry::FromEncoders& MockOdometry::inWorldOf(const mock::MockHardware::WheelCounts& now) {
    if (encoders_.generation != now.worldGeneration) {
        encoders_ = FromEncoders{};
        encoders_.generation = now.worldGeneration;
        encoders_.startHeading = now.startHeading;
    }
    return encoders_;
}

void MockOdometry::integrate(const mock::MockHardware::WheelCounts& now) {
    FromEncoders& state = inWorldOf(now);
    std::array<double, 4> turn{};  // rad, by wheel
    for (std::size_t i = 0; i < now.wheels; ++i) {
        turn[i] = static_cast<double>(static_cast<std::int64_t>(now.counts[i]) - state.counts[i]) *
                  static_cast<double>(now.ticksToRad);
    }
    state.counts = now.counts;
    // The motion in the body frame at the last update, m and rad.
    double forward = 0.0;
    double sideways = 0.0;
    double rotation = 0.0;
    if (const auto* diff = dynamic_cast<const kinematics::DifferentialKinematics*>(kinematics_.get())) {
        const double left = diff->wheelRadius() * turn[0];
        const double right = diff->wheelRadius() * turn[1];
        forward = 0.5 * (left + right);
        rotation = (right - left) / diff->trackWidth();
    } else if (const auto* mec = dynamic_cast<const kinematics::MecanumKinematics*>(kinematics_.get())) {
        const double r = mec->wheelRadius();
        forward = r * 0.25 * (turn[0] + turn[1] + turn[2] + turn[3]);
        sideways = r * 0.25 * (turn[0] - turn[1] - turn[2] + turn[3]);
        rotation = r * 0.25 * (turn[1] - turn[0] - turn[2] + turn[3]) / (0.5 * (mec->wheelBase() + mec->trackWidth()));
    } else {
        return;  // no kinematics to read the counts through
    }
    // As an arc: a constant twist over the interval moves the body by its
    // displacement turned by half the rotation and shortened to the chord.
    const double half = 0.5 * rotation;
    const double chord = std::fabs(half) < 1e-9 ? 1.0 : std::sin(half) / half;
    const double along = state.heading + half;
    const double dx = chord * (std::cos(along) * forward - std::sin(along) * sideways);
    const double dy = chord * (std::sin(along) * forward + std::cos(along) * sideways);
    state.x += dx;
    state.y += dy;
    state.heading += rotation;
    state.turned += rotation;
    pathLength_ += std::hypot(dx, dy);
}

void MockOdometry::update(double /*dt*/) {
    if (const auto now = hardware().encoderCounts()) {
        integrate(*now);
        return;
    }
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
    if (const auto now = hardware().encoderCounts()) {
        const FromEncoders& state = inWorldOf(*now);
        return foundation::Pose{static_cast<float>(state.x), static_cast<float>(state.y), 0.0F,
                                static_cast<float>(wrapHeading(state.heading))};
    }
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
    if (const auto now = hardware().encoderCounts()) {
        return wrapHeading(inWorldOf(*now).heading);
    }
    if (!hardware().hasWorld()) {
        return 0.0;
    }
    return wrapHeading(static_cast<double>(currentRelativePose().heading));
}

double MockOdometry::getHeadingError(double targetHeadingRad) { return wrapHeading(targetHeadingRad - getHeading()); }

double MockOdometry::getAbsoluteHeading() {
    if (const auto now = hardware().encoderCounts()) {
        const FromEncoders& state = inWorldOf(*now);
        return wrapHeading(static_cast<double>(state.startHeading) + state.turned);
    }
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
    if (const auto now = hardware().encoderCounts()) {
        FromEncoders& state = inWorldOf(*now);
        state.counts = now->counts;
        state.x = 0.0;
        state.y = 0.0;
        state.heading = 0.0;
    }
    hardware().resetWorldOrigin();
}

}  // namespace libzel::odometry
