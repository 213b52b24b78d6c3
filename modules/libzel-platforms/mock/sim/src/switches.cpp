/*
 * Decides whether a bump switch is pressed, from plane geometry in table coordinates.
 * bumperTouches carries the lever's two ends from the body frame onto the table, measures the
 * lever against nearby wall segments and, if none is close enough, against the pieces. Both checks
 * rest on segmentDistance.
 */
#include "switches.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "PieceTable.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"

namespace libzel::sim {

namespace {

double pointToSegment(double px, double py, double x1, double y1, double x2, double y2) {
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    const double squared = dx * dx + dy * dy;
    // A segment of no length keeps t at 0, so the distance is to its first point; touchesPiece
    // passes a disc's centre this way.
    double t = 0.0;
    if (squared > 0.0) {
        t = std::clamp(((px - x1) * dx + (py - y1) * dy) / squared, 0.0, 1.0);
    }
    return std::hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

// The sign of the turn from (ax, ay)->(bx, by) to (ax, ay)->(cx, cy).
int side(double ax, double ay, double bx, double by, double cx, double cy) {
    const double cross = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    return (cross > 0.0) - (cross < 0.0);
}

}  // namespace

double segmentDistance(double ax1, double ay1, double ax2, double ay2, double bx1, double by1, double bx2, double by2) {
    // Strictly opposite signs on both lines mean a proper crossing. A zero sign, from an end on
    // the line or a segment of no length, falls through to the end distances, which still give 0
    // where the two touch.
    const int s1 = side(ax1, ay1, ax2, ay2, bx1, by1);
    const int s2 = side(ax1, ay1, ax2, ay2, bx2, by2);
    const int s3 = side(bx1, by1, bx2, by2, ax1, ay1);
    const int s4 = side(bx1, by1, bx2, by2, ax2, ay2);
    if (s1 * s2 < 0 && s3 * s4 < 0) {
        return 0.0;  // they cross
    }
    return std::min({pointToSegment(ax1, ay1, bx1, by1, bx2, by2), pointToSegment(ax2, ay2, bx1, by1, bx2, by2),
                     pointToSegment(bx1, by1, ax1, ay1, ax2, ay2), pointToSegment(bx2, by2, ax1, ay1, ax2, ay2)});
}

// Whether the lever from a to b comes within reach of a piece's outline,
// or lies inside it.
bool touchesPiece(const SimPose& a, const SimPose& b, const SimPiece& piece) {
    const double reach = kBumperReach;
    if (piece.shape == PieceShape::Disc) {
        return segmentDistance(a.x, a.y, b.x, b.y, piece.pose.x, piece.pose.y, piece.pose.x, piece.pose.y) <=
               static_cast<double>(piece.radius) + reach;
    }
    const Outline box = outlineOf(piece);
    bool inside = true;  // the lever's first end, on the inner side of every edge
    for (std::size_t i = 0; i < box.count; ++i) {
        const auto& p = box.corners[i];
        const auto& q = box.corners[(i + 1) % box.count];
        if (segmentDistance(a.x, a.y, b.x, b.y, p[0], p[1], q[0], q[1]) <= reach) {
            return true;
        }
        // Only edges out of reach get here, so the lever crosses none of them and one end stands
        // for all of it. Corners must run counter-clockwise: with p = (0, 0) and q = (10, 0), an
        // end at y = 4 gives 40, the inner side.
        inside = inside && (q[0] - p[0]) * (a.y - p[1]) - (q[1] - p[1]) * (a.x - p[0]) >= 0.0F;
    }
    return inside;
}

bool bumperTouches(const SimWorld& world, const SimBumper& bumper) {
    const WallGrid& grid = world.wallGrid();
    if (grid.empty() && world.pieces.empty()) {
        return false;
    }
    // Taking off the pose offset makes the mount coordinates relative to the pose point, which is
    // what world.pose places on the table.
    const SimPose a = composePose(world.pose, bumper.x1 - world.poseOffsetX, bumper.y1 - world.poseOffsetY, 0.0F);
    const SimPose b = composePose(world.pose, bumper.x2 - world.poseOffsetX, bumper.y2 - world.poseOffsetY, 0.0F);
    const float margin = 2.0F * kBumperReach;
    const Aabb area{std::min(a.x, b.x) - margin, std::min(a.y, b.y) - margin, std::max(a.x, b.x) + margin,
                    std::max(a.y, b.y) + margin};
    thread_local std::vector<std::uint32_t> near;
    grid.segmentsNear(area, near);
    const auto& segments = grid.segments();
    const bool wall = std::any_of(near.begin(), near.end(), [&](std::uint32_t i) {
        const WallSegment& s = segments[i];
        return segmentDistance(a.x, a.y, b.x, b.y, s.x1, s.y1, s.x2, s.y2) <= static_cast<double>(kBumperReach);
    });
    return wall || std::any_of(world.pieces.pieces().begin(), world.pieces.pieces().end(),
                               [&](const SimPiece& piece) { return touchesPiece(a, b, piece); });
}

}  // namespace libzel::sim
