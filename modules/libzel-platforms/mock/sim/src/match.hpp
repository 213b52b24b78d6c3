#pragma once

// Several robots on one table: each is a world of its own robot on the
// match's table, and each is an obstacle to the others.

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "SimWorld.hpp"
#include "WorldDef.hpp"

namespace libzel::sim {

// The robots of a match, in the world's robot order, each built from its
// robotWorldDef and standing clear of the others, which block it.
std::vector<SimWorld> matchRobots(const WorldDef& def);

// The four sides of a robot's footprint where it stands, as walls of width
// 0: what the other robots of a match meet and their range sensors see.
std::array<MapElement, 4> footprintOutline(const SimWorld& robot);

// Gives each robot the other robots' footprints, where they stand, as its
// obstacles.
void blockByOthers(std::span<SimWorld> robots, std::size_t robot);

// Advances every robot by dt seconds, in order: each moves against the
// table's walls and the others' footprints where they stand, so no two
// footprints ever overlap, and pushes the pieces (shared by all) against
// the walls and the others' footprints. A robot whose motion a robot stopped or deflected
// and the robot it met both see the contact (lastTickContact and
// lastTickRobotContact). Afterwards each robot's obstacles are the others
// where they ended, so readings see the world after the tick.
void tickMatch(std::span<SimWorld> robots, float dt);

// Whether a robot whose last tick's motion something held back ends up
// against the footprint whose sides are `other`: it met that robot.
bool meets(const SimWorld& robot, const std::array<MapElement, 4>& other);

// Pairs (i, j), i < j, of robots of a description whose footprints at their
// start poses reach into each other deeper than the resolver's tolerance.
std::vector<std::pair<std::size_t, std::size_t>> robotsOverlappingAtStart(const WorldDef& def);

}  // namespace libzel::sim
