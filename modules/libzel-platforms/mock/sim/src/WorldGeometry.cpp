/*
 * Builds one world from a description and answers drawing questions about it: outlines, footprint
 * corners, range rays and contact marks. Poses handed in pass through held() before use, so a bad
 * one throws and the rest match the form the world keeps. Rays go through the world's wall grid,
 * while contact marks are measured against the outline segments in double precision. The world is
 * set up in the constructor and only read afterwards, so the queries can be called in any order.
 */
#include "WorldGeometry.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "WallGrid.hpp"
#include "collision.hpp"

namespace libzel::sim {

namespace {

float finite(float value, const char* key) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string(key) + " must be finite");
    }
    return value;
}

// The braces evaluate left to right, so when several values are non-finite the message names x
// first, then y, then heading. The heading is checked before it is wrapped.
SimPose held(const SimPose& p) {
    return SimPose{finite(p.x, "x"), finite(p.y, "y"), wrapAngle(finite(p.heading, "heading"))};
}

Segment segmentOf(const MapElement& e) { return Segment{{e.x1, e.y1}, {e.x2, e.y2}}; }

// The same steps as the sensor's reading: the mount carried to the table by
// the pose, the ray cast through the world's wall grid.
RangeRay cast(const SimWorld& world, const SimPose& at, const RangeMount& mount) {
    // The pose point lies at the pose offset in the body frame, so the offset is taken off the
    // mount to get its position relative to the pose.
    const auto origin = composePose(at, mount.x - world.poseOffsetX, mount.y - world.poseOffsetY, 0.0F);
    const float direction = mount.angle + at.heading;
    const float distance = world.wallGrid().castRay(origin.x, origin.y, direction, mount.maxRange);
    return RangeRay{{origin.x, origin.y},
                    {origin.x + distance * std::cos(direction), origin.y + distance * std::sin(direction)},
                    distance};
}

using Near = std::pair<double, std::pair<double, double>>;  // distance, point

// The point of segment `s` nearest to (px, py), and how far it is.
Near closestOnSegment(double px, double py, const Segment& s) {
    const double x1 = s.from.x;
    const double y1 = s.from.y;
    const double ex = s.to.x - x1;
    const double ey = s.to.y - y1;
    const double length2 = ex * ex + ey * ey;
    // Clamping t keeps the result on the segment. From (0, 0) to (10, 0) with the point (13, 4), t
    // is 1.3, cut to 1, which gives (10, 0) at distance 5. A segment without length takes t = 0,
    // which avoids dividing by zero.
    const double t = length2 <= 0 ? 0.0 : std::min(1.0, std::max(0.0, ((px - x1) * ex + (py - y1) * ey) / length2));
    const double qx = x1 + t * ex;
    const double qy = y1 + t * ey;
    return {std::hypot(px - qx, py - qy), {qx, qy}};
}

// The point is inside when it lies on the same side of all four edges, whichever way round the
// corners run. A zero cross product is skipped, so a point on the border counts as inside.
bool inside(double px, double py, const std::array<Point, 4>& corners) {
    int sign = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const Point& a = corners[i];
        const Point& b = corners[(i + 1) % corners.size()];
        const double cross = (double{b.x} - a.x) * (py - a.y) - (double{b.y} - a.y) * (px - a.x);
        if (cross != 0) {
            if (sign == 0) {
                sign = cross > 0 ? 1 : -1;
            } else if ((cross > 0) != (sign > 0)) {
                return false;
            }
        }
    }
    return true;
}

// Picks the segment nearest to the footprint and averages the points on it that are about equally
// near. With a side from x = 10 to 20 lying on a wall along y = 0, both corners are at distance 0
// and the mark is (15, 0). If that wall starts at x = 12, its end and the corner at 20 tie
// instead, giving (16, 0).
std::optional<std::pair<double, double>> contactPoint(const std::array<Point, 4>& corners,
                                                      const std::vector<Segment>& segments) {
    std::array<Segment, 4> edges{};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        edges[i] = Segment{corners[i], corners[(i + 1) % corners.size()]};
    }
    // The braced list selects the std::minmax overload that returns values; the two-argument form
    // would return references.
    const auto [lowX, highX] = std::minmax({corners[0].x, corners[1].x, corners[2].x, corners[3].x});
    const auto [lowY, highY] = std::minmax({corners[0].y, corners[1].y, corners[2].y, corners[3].y});
    std::optional<double> best;
    std::vector<std::pair<double, double>> points;
    std::vector<Near> candidates;
    for (const Segment& seg : segments) {
        // Only segments near the footprint can be the one it touches.
        if (std::max(seg.from.x, seg.to.x) < double{lowX} - 2.0 ||
            std::min(seg.from.x, seg.to.x) > double{highX} + 2.0 ||
            std::max(seg.from.y, seg.to.y) < double{lowY} - 2.0 ||
            std::min(seg.from.y, seg.to.y) > double{highY} + 2.0) {
            continue;
        }
        candidates.clear();
        for (const Point& c : corners) {
            // The stored point is the one on the wall, not the corner, so the mark lies on the
            // segment.
            candidates.push_back(closestOnSegment(c.x, c.y, seg));
        }
        for (const Point& end : {seg.from, seg.to}) {
            // A wall's end inside the footprint counts as distance 0, so an end poking into a side
            // is found even when no corner is near the wall.
            double distance = 0.0;
            if (!inside(end.x, end.y, corners)) {
                distance = closestOnSegment(end.x, end.y, edges[0]).first;
                for (std::size_t i = 1; i < edges.size(); ++i) {
                    distance = std::min(distance, closestOnSegment(end.x, end.y, edges[i]).first);
                }
            }
            candidates.push_back({distance, {end.x, end.y}});
        }
        const double nearest = std::min_element(candidates.begin(), candidates.end(), [](const Near& a, const Near& b) {
                                   return a.first < b.first;
                               })->first;
        // The strict comparison keeps the earlier segment on a tie, and the points restart with
        // each new best, so two walls are never averaged together.
        if (!best || nearest < *best) {
            best = nearest;
            points.clear();
            for (const auto& [distance, point] : candidates) {
                if (distance <= nearest + 0.05) {
                    points.push_back(point);
                }
            }
        }
    }
    if (!best) {
        return std::nullopt;
    }
    double x = 0.0;
    double y = 0.0;
    for (const auto& [px, py] : points) {
        x += px;
        y += py;
    }
    // The nearest candidate meets its own 0.05 limit, so there is at least one point to divide by.
    return std::pair{x / static_cast<double>(points.size()), y / static_cast<double>(points.size())};
}

}  // namespace

WorldGeometry::WorldGeometry(const WorldDef& def) : world_(tableAndWalls(def)) { placeRobot(world_, def); }

std::vector<Segment> WorldGeometry::outline() const {
    std::vector<Segment> out;
    out.reserve(world_.walls().size());
    for (const auto& e : world_.walls()) {
        out.push_back(segmentOf(e));
    }
    return out;
}

std::vector<std::vector<Point>> WorldGeometry::wallOutlines() const {
    std::vector<std::vector<Point>> out;
    out.reserve(world_.map().elements.size());
    for (const auto& w : world_.map().elements) {
        // Each wall is outlined alone on a map of size zero, so that buildWallSegments adds no
        // table border to its sides.
        const auto sides = buildWallSegments(SimMap{0.0F, 0.0F, {w}});
        std::vector<Point> corners;
        if (sides.size() == 1) {
            corners = {{sides[0].x1, sides[0].y1}, {sides[0].x2, sides[0].y2}};
        } else {
            for (const auto& side : sides) {
                // Each side starts where the one before ended, so the start points alone give the
                // corners. A wall from (0, 0) to (10, 0) of width 2 yields (0, 1), (10, 1), (10,
                // -1), (0, -1).
                corners.push_back({side.x1, side.y1});
            }
        }
        out.push_back(std::move(corners));
    }
    return out;
}

std::array<Point, 4> WorldGeometry::footprint(const SimPose& pose) const {
    const auto box = footprintBox(held(pose), world_);
    // Signs along and across the heading, going round the box. Neighbours must stay adjacent,
    // since inside() and contactPoint() join consecutive corners into edges.
    constexpr std::array<std::pair<float, float>, 4> kSigns{
        {{1.0F, 1.0F}, {-1.0F, 1.0F}, {-1.0F, -1.0F}, {1.0F, -1.0F}}};
    std::array<Point, 4> corners{};
    for (std::size_t i = 0; i < kSigns.size(); ++i) {
        const float along = kSigns[i].first * box.halfLength;
        const float across = kSigns[i].second * box.halfWidth;
        corners[i] = {box.centreX + along * box.forwardX + across * box.leftX,
                      box.centreY + along * box.forwardY + across * box.leftY};
    }
    return corners;
}

RangeRay WorldGeometry::rangeRay(const SimPose& pose, const RangeMount& mount) const {
    return cast(world_, held(pose), mount);
}

// Shares cast() with rangeRay(), so both give the same distance for a pose. One non-finite pose
// throws and no distances are returned.
std::vector<float> WorldGeometry::rangeDistances(const std::vector<SimPose>& poses, const RangeMount& mount) const {
    std::vector<float> out;
    out.reserve(poses.size());
    for (const auto& pose : poses) {
        out.push_back(cast(world_, held(pose), mount).distance);
    }
    return out;
}

std::vector<std::optional<std::pair<double, double>>> WorldGeometry::contactPoints(
    const std::vector<SimPose>& poses) const {
    // The outline does not depend on the pose, so it is built once for the whole batch. Results
    // keep the order of the poses, with an empty entry where nothing is near.
    const auto segments = outline();
    std::vector<std::optional<std::pair<double, double>>> out;
    out.reserve(poses.size());
    for (const auto& pose : poses) {
        out.push_back(contactPoint(footprint(pose), segments));
    }
    return out;
}

}  // namespace libzel::sim
