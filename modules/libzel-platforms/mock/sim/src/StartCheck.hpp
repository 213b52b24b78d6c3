#pragma once

// Whether a robot starts clear of its table's walls and border, by the
// collision resolver's own contact test.

#include <cstddef>
#include <vector>

#include "WorldDef.hpp"

namespace libzel::sim {

// What the robot's footprint at its start pose overlaps.
struct StartOverlaps {
    std::vector<std::size_t> walls;  // indices into WorldDef::walls, in order
    bool border = false;             // the border of a bordered table, or the space off it

    bool clear() const { return walls.empty() && !border; }
};

// The walls the footprint at the start pose reaches into (deeper than the
// resolver's tolerance) or lies wholly within (a thick wall), and whether it
// crosses the border of a table with a size or lies off it. A footprint that
// only touches a wall, edge on edge, overlaps nothing: that is where the
// resolver stops a robot driven against it. Reads only the start, the
// footprint, the pose offset, the table and the walls, rounded as the world
// rounds them.
StartOverlaps startOverlaps(const WorldDef& def);

}  // namespace libzel::sim
