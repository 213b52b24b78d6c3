#pragma once

#include <cstdint>
#include <string>

#include "SimPose.hpp"

namespace libzel::sim {

class SimWorld;

// How near the lever of a bump switch must come to a wall to close it, cm.
inline constexpr float kBumperReach = 0.1F;

// A bump switch on the robot body: its lever from (x1, y1) to (x2, y2) in
// the body frame in which sensors are mounted, cm, and the level its
// digital port reads while the lever touches something.
struct SimBumper {
    std::uint8_t port = 0;
    float x1 = 0.0F;
    float y1 = 0.0F;
    float x2 = 0.0F;
    float y2 = 0.0F;
    bool pressedLevel = true;
    std::string name;
};

// What the world does to an input port from `at` seconds after the attach
// on: a digital port reads `value` != 0, an analog one reads `value`.
struct SimInput {
    std::uint8_t port = 0;
    bool analog = false;
    double at = 0.0;
    std::uint16_t value = 0;
};

// Whether the bumper's lever, on the robot at the world's pose, touches or
// overlaps a wall, the border or a piece: comes within kBumperReach of a
// segment of the wall outline or of a piece's outline.
bool bumperTouches(const SimWorld& world, const SimBumper& bumper);

// The shortest distance between the segments (ax1, ay1)-(ax2, ay2) and
// (bx1, by1)-(bx2, by2); 0 where they cross.
double segmentDistance(double ax1, double ay1, double ax2, double ay2, double bx1, double by1, double bx2, double by2);

}  // namespace libzel::sim
