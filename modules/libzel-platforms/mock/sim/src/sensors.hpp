#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "SimWorld.hpp"
#include "WallGrid.hpp"

namespace libzel::sim {

// Reading of the analog sensor on a port at the world's current pose: a line
// sensor gives 0 over a line and 1023 elsewhere, a range sensor gives its
// response to the nearest wall or piece. Empty if the port has no sensor of a known
// kind. Noise-free, and does not advance the world.
std::optional<std::uint16_t> sensorReading(const SimWorld& world, std::uint8_t port);

// Whether (x, y) lies on a floor line of the map: within the line's half
// width, but at least 0.75 cm, of its segment.
bool isOnLine(const SimMap& map, float x, float y);

// Distance along the ray from (ox, oy) in direction angle to the nearest
// wall segment it crosses, or limit when none is nearer. End points count.
float castRay(float ox, float oy, float angle, float limit, const std::vector<MapElement>& walls);
// The same distance found through the grid of the outline.
float castRay(float ox, float oy, float angle, float limit, const WallGrid& walls);

// 10-bit response of a range sensor to a wall at distance d (cm): 275 with
// nothing within maxRange, 188 from 45 cm on, rising linearly from contact
// to 727 at 3 cm, flat to 10 cm, then falling along a quadratic.
std::uint16_t rangeResponse(float d, float maxRange);

}  // namespace libzel::sim
