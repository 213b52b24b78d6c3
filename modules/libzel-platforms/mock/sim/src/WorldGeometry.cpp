#include "WorldGeometry.hpp"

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

SimPose held(const SimPose& p) {
    return SimPose{finite(p.x, "x"), finite(p.y, "y"), wrapAngle(finite(p.heading, "heading"))};
}

Segment segmentOf(const MapElement& e) { return Segment{{e.x1, e.y1}, {e.x2, e.y2}}; }

// The same steps as the sensor's reading: the mount carried to the table by
// the pose, the ray cast through the world's wall grid.
RangeRay cast(const SimWorld& world, const SimPose& at, const RangeMount& mount) {
    const auto origin = composePose(at, mount.x - world.poseOffsetX, mount.y - world.poseOffsetY, 0.0F);
    const float direction = mount.angle + at.heading;
    const float distance = world.wallGrid().castRay(origin.x, origin.y, direction, mount.maxRange);
    return RangeRay{{origin.x, origin.y},
                    {origin.x + distance * std::cos(direction), origin.y + distance * std::sin(direction)},
                    distance};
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
        const auto sides = buildWallSegments(SimMap{0.0F, 0.0F, {w}});
        std::vector<Point> corners;
        if (sides.size() == 1) {
            corners = {{sides[0].x1, sides[0].y1}, {sides[0].x2, sides[0].y2}};
        } else {
            for (const auto& side : sides) {
                corners.push_back({side.x1, side.y1});
            }
        }
        out.push_back(std::move(corners));
    }
    return out;
}

std::array<Point, 4> WorldGeometry::footprint(const SimPose& pose) const {
    const auto box = footprintBox(held(pose), world_);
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

std::vector<float> WorldGeometry::rangeDistances(const std::vector<SimPose>& poses, const RangeMount& mount) const {
    std::vector<float> out;
    out.reserve(poses.size());
    for (const auto& pose : poses) {
        out.push_back(cast(world_, held(pose), mount).distance);
    }
    return out;
}

}  // namespace libzel::sim
