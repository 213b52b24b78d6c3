#pragma once

// The simulation's own geometry of a world, for drawing it: the outline the
// robot and the range sensors meet, each wall's outline, the footprint and
// the range sensors' rays, computed by the very functions the simulation
// moves and measures with.

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "SimWorld.hpp"
#include "WorldDef.hpp"

namespace libzel::sim {

struct Point {
    float x = 0.0F;
    float y = 0.0F;

    friend bool operator==(const Point&, const Point&) = default;
};

struct Segment {
    Point from;
    Point to;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// A range sensor as a picture needs it: mount point in the body frame in
// which sensors are mounted, direction off the heading, range limit.
struct RangeMount {
    float x = 0.0F;
    float y = 0.0F;
    float angle = 0.0F;
    float maxRange = 0.0F;
};

// A range sensor's ray as its reading is taken: from the mount point to the
// nearest wall or the range limit, and its length.
struct RangeRay {
    Point origin;
    Point end;
    float distance = 0.0F;
};

// The table, walls and robot body of a description, kept as the attached
// world keeps them. Poses are taken as the world holds them: rounded to
// single precision, the heading wrapped; a non-finite one is refused with
// std::invalid_argument naming x, y or heading.
class WorldGeometry {
public:
    explicit WorldGeometry(const WorldDef& def);

    // Each thin wall, the four sides of each thick one, then the border of
    // a table with a size.
    std::vector<Segment> outline() const;
    // Per wall, in order: its two end points when it is outlined as one
    // segment, else the four corners of its outline, in order.
    std::vector<std::vector<Point>> wallOutlines() const;
    // The footprint's corners at a pose: front left, rear left, rear right,
    // front right.
    std::array<Point, 4> footprint(const SimPose& pose) const;
    RangeRay rangeRay(const SimPose& pose, const RangeMount& mount) const;
    // The distance the range sensor measures at each of `poses`.
    std::vector<float> rangeDistances(const std::vector<SimPose>& poses, const RangeMount& mount) const;
    // Where the footprint at each of `poses` touches the outline, for a
    // wall-contact mark: the middle of the stretch of the nearest segment
    // that lies nearest to it (within 0.05 cm), worked out in double
    // precision; none where no segment comes within 2 cm of the
    // footprint's bounding box.
    std::vector<std::optional<std::pair<double, double>>> contactPoints(const std::vector<SimPose>& poses) const;

private:
    SimWorld world_;
};

}  // namespace libzel::sim
