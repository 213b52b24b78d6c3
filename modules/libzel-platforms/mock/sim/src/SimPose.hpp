#pragma once

namespace libzel::sim {

// Pose of the simulated robot's pose point on the table: x and y in
// centimetres, heading in radians (counter-clockwise positive, y points
// 90 degrees counter-clockwise from x).
struct SimPose {
    float x = 0.0F;
    float y = 0.0F;
    float heading = 0.0F;
};

}  // namespace libzel::sim
