#pragma once

#include <vector>

#include "MotionResult.hpp"
#include "NearWalls.hpp"
#include "SimPose.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "WallSegment.hpp"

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

// Bounding rectangle of a footprint.
Aabb boundsOf(const FootprintBox& box);

// Overlap of a footprint with one wall segment. The other fields are
// meaningful only when hit is set.
struct WallContact {
    MapElement segment;
    float normalX = 0.0F;     // unit normal, from the segment's line toward the
    float normalY = 0.0F;     // footprint centre
    float directionX = 0.0F;  // unit vector from the first end point to the second
    float directionY = 0.0F;
    float penetration = 0.0F;  // how far the footprint reaches across the line
    bool hit = false;
    // The way out of the wall the resolver takes: a unit vector away from
    // the wall and the distance to move along it. Across the wall's line
    // (normal and penetration) for a footprint that meets the wall's face;
    // along a side of the footprint when an end of the wall pokes into that
    // side deeper than the footprint reaches across the line.
    float pushX = 0.0F;
    float pushY = 0.0F;
    float depth = 0.0F;
    bool onFace = false;  // whether the way out is across the wall's line
};

// A contact exists only where the footprint and the segment overlap: they
// are not apart along the segment's direction, its normal, or either axis of
// the footprint (the end points included).
WallContact contactWithWall(const FootprintBox& box, const MapElement& segment);
WallContact contactWithWall(SimPose pose, const SimWorld& world, const MapElement& segment);
WallContact contactWithWall(const FootprintBox& box, const WallSegment& segment);

// Most passes simulateSegment makes before giving up.
inline constexpr int kMaxResolvePasses = 4000;

// Moves the footprint from start toward target in sub-steps of at most 1 cm
// and 5 degrees, stopping at walls and sliding along them. Returns the poses
// reached, possibly none. After kMaxResolvePasses passes the motion is cut
// off with a line on standard error.
//
// A footprint that starts clear of every wall stays clear, by contactWithWall
// itself and not only to within rounding: a sub-step that moves into a wall
// is pushed back out, a few units in the last place past touching, and
// slides along it; a turn, or the turn to face along a wall, that would
// swing the footprint into a wall is pushed clear if a short push does it,
// and is otherwise not made. Walls the footprint already overlaps at the
// start do not hold it back from leaving.
std::vector<SimPose> simulateSegment(SimPose start, SimPose target, const SimWorld& world,
                                     const std::vector<MapElement>& walls);
// The same motion against a grid of the outline: the same poses, found by
// testing only the segments near the footprint.
std::vector<SimPose> simulateSegment(SimPose start, SimPose target, const SimWorld& world, const WallGrid& walls);

// The end of simulateSegment's motion, without keeping the poses on the way.
MotionResult resolveMotion(SimPose start, SimPose target, const SimWorld& world, const WallGrid& walls);

// The same answer as resolveMotion, reusing and updating near: near must
// only ever be used with grids that outlive its use with them (a grid at the
// address of one that is gone would be taken for it).
MotionResult resolveMotion(SimPose start, SimPose target, const SimWorld& world, const WallGrid& walls,
                           NearWalls& near);

}  // namespace libzel::sim
