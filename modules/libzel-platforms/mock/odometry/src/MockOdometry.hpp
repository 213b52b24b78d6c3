#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "IOdometry.hpp"
#include "Kinematics.hpp"
#include "MockHardware.hpp"

namespace libzel::odometry {

// Odometry of the desktop bundle: reads the simulated robot through the mock
// hardware, converting centimetres to metres. Without an attached world every
// read is zero. All instances measure from the mock hardware's one origin, so
// reset() on any of them moves it for all; path length and the last sample
// belong to each instance.
//
// A world whose odometry reads the encoders departs from that on purpose, as
// the robot's own odometry does: each update() integrates the wheels' counts
// since the previous update (or since the odometry was made, or since the
// world was attached) through the kinematics given, converting counts with
// the world's ticks_to_rad, and the reads give that pose, from the origin
// until the first update. reset() puts that pose back at the origin.
//
// Not synchronised: callers serialise calls on one instance.
class MockOdometry final : public IOdometry {
public:
    // `kinematics` is kept alive for the odometry's lifetime; only worlds
    // whose odometry reads the encoders use it.
    explicit MockOdometry(std::shared_ptr<kinematics::IKinematics> kinematics);

    void update(double dt) override;
    foundation::Pose getPose() override;
    DistanceFromOrigin getDistanceFromOrigin() override;
    double getHeading() override;
    double getHeadingError(double targetHeadingRad) override;
    double getAbsoluteHeading() override;
    double getPathLength() override;
    void reset() override;

private:
    std::shared_ptr<kinematics::IKinematics> kinematics_;
    double pathLength_ = 0.0;
    float lastX_ = 0.0F;  // previous update sample, metres
    float lastY_ = 0.0F;
    bool hasLast_ = false;
    std::uint64_t sampleWorld_ = 0;  // world generation of the last sample

    // The pose integrated from the encoders, in the world of `generation`.
    struct FromEncoders {
        std::uint64_t generation = 0;
        std::array<std::int32_t, 4> counts{};  // by wheel, at the last update
        double x = 0.0;                        // m, from the origin
        double y = 0.0;
        double heading = 0.0;  // rad, from the origin's
        double turned = 0.0;   // rad since the counts began in this world
        float startHeading = 0.0F;
    };
    // The state for the counts `now`: kept if taken in their world, else
    // started afresh from the origin and the counts of a new world (0).
    FromEncoders& inWorldOf(const mock::MockHardware::WheelCounts& now);
    void integrate(const mock::MockHardware::WheelCounts& now);

    FromEncoders encoders_;
};

}  // namespace libzel::odometry
