#pragma once

#include <vector>

#include "SimPose.hpp"
#include "SimWorld.hpp"

namespace libzel::sim {

// The outline the robot and the range sensors collide with: every wall of
// the map as one segment (thin) or four (thick), then the table border when
// the table has a positive width and height. Each entry is a Wall of width 0.
std::vector<MapElement> buildWallSegments(const SimMap& map);

// The robot's rectangular footprint at a pose.
struct FootprintBox {
    float centreX = 0.0F;
    float centreY = 0.0F;
    float forwardX = 1.0F;  // (cos h, sin h)
    float forwardY = 0.0F;
    float leftX = 0.0F;  // (-sin h, cos h)
    float leftY = 1.0F;
    float halfLength = 0.0F;  // along the forward axis
    float halfWidth = 0.0F;   // along the left axis
};

// Footprint of the robot whose pose point is at pose. The footprint is
// centred on the origin of the body frame in which sensors are mounted,
// i.e. at (-poseOffsetX, -poseOffsetY) relative to the pose point.
FootprintBox footprintBox(SimPose pose, const SimWorld& world);

// Overlap of a footprint with one wall segment. The other fields are
// meaningful only when hit is set.
struct WallContact {
    MapElement segment;
    float normalX = 0.0F;  // unit normal, from the segment's line toward the
    float normalY = 0.0F;  // footprint centre
    float directionX = 0.0F;  // unit vector from the first end point to the second
    float directionY = 0.0F;
    float penetration = 0.0F;  // how far the footprint reaches across the line
    bool hit = false;
};

WallContact contactWithWall(const FootprintBox& box, const MapElement& segment);
WallContact contactWithWall(SimPose pose, const SimWorld& world,
                            const MapElement& segment);

// Most passes simulateSegment makes before giving up.
inline constexpr int kMaxResolvePasses = 4000;

// Moves the footprint from start toward target in sub-steps of at most 1 cm
// and 5 degrees, stopping at walls and sliding along them. Returns the poses
// reached, possibly none. After kMaxResolvePasses passes the motion is cut
// off with a line on standard error.
std::vector<SimPose> simulateSegment(SimPose start, SimPose target,
                                     const SimWorld& world,
                                     const std::vector<MapElement>& walls);

}  // namespace libzel::sim
