#pragma once

#include "Pose.hpp"

namespace libzel::odometry {

// Where the robot stands relative to the odometry origin, in metres.
struct DistanceFromOrigin {
    double forward = 0.0;        // along the origin's x axis
    double lateral = 0.0;        // along the origin's y axis, 90 degrees counter-clockwise
    double straight_line = 0.0;  // straight-line distance from the origin
};

// The platform's single source of truth for the robot's pose. Positions are
// metres, angles radians; headings are wrapped into [-pi, pi). Always held
// by std::shared_ptr.
class IOdometry {
public:
    virtual ~IOdometry() = default;

    // Takes a sample for the path length. `dt` is the caller's time step,
    // seconds; an implementation that follows its own clock ignores it.
    virtual void update(double dt) = 0;
    // Pose relative to the origin.
    virtual foundation::Pose getPose() = 0;
    virtual DistanceFromOrigin getDistanceFromOrigin() = 0;
    // Heading relative to the origin's heading.
    virtual double getHeading() = 0;
    // How far to turn, counter-clockwise positive, to face `targetHeadingRad`
    // (measured like getHeading()).
    virtual double getHeadingError(double targetHeadingRad) = 0;
    // Heading in the platform's own frame, independent of the origin.
    virtual double getAbsoluteHeading() = 0;
    // Distance travelled since creation, metres; survives reset().
    virtual double getPathLength() = 0;
    // Makes the current pose the origin.
    virtual void reset() = 0;

protected:
    IOdometry() = default;
    IOdometry(const IOdometry&) = default;
    IOdometry& operator=(const IOdometry&) = default;
};

}  // namespace libzel::odometry
