#pragma once

#include <utility>

namespace libzel::sim {

// Pose of the simulated robot's pose point on the table: x and y in
// centimetres, heading in radians (counter-clockwise positive, y points
// 90 degrees counter-clockwise from x).
struct SimPose {
    float x = 0.0F;
    float y = 0.0F;
    float heading = 0.0F;
};

// Where the point (dx, dy) of p's body frame (cm) lies on the table, given
// the cosine and sine of p's heading.
inline std::pair<float, float> bodyPoint(SimPose p, float c, float s, float dx, float dy) {
    return {p.x + c * dx - s * dy, p.y + s * dx + c * dy};
}

}  // namespace libzel::sim
