#pragma once

#include <cstdint>
#include <memory>

#include "IOdometry.hpp"
#include "Kinematics.hpp"

namespace libzel::odometry {

// Odometry of the desktop bundle: reads the simulated robot through the mock
// hardware, converting centimetres to metres. Without an attached world every
// read is zero. All instances measure from the mock hardware's one origin, so
// reset() on any of them moves it for all; path length and the last sample
// belong to each instance.
//
// Not synchronised: callers serialise calls on one instance.
class MockOdometry final : public IOdometry {
public:
    // `kinematics` is kept alive for the odometry's lifetime and never used.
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
};

}  // namespace libzel::odometry
