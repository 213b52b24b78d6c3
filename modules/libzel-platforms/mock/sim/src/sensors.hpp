#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "BeamTurns.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"

namespace libzel::sim {

// Reading of the analog sensor on a port at the world's current pose: a line
// sensor gives 1023 times the reflectance it sees (0 over a line and 1023
// elsewhere, by default), a range sensor gives its response to the nearest
// wall or piece its beam sees. Empty if the port has no sensor of a known
// kind. Draws no noise, and does not advance the world.
std::optional<std::uint16_t> sensorReading(const SimWorld& world, std::uint8_t port);

// Reading of `sensor` on the world's robot at pose `at`. With `noise`, the
// sensor's noise (and a range sensor's dropout) is drawn from it, in this
// order: the dropout's uniform draw, then the noise's normal one (only for a
// range reading that saw a wall), each only where the sensor has it;
// without, nothing is drawn.
std::uint16_t sensorReading(const SimWorld& world, const SimSensor& sensor, SimPose at, GaussianNoise* noise);
// The two halves of that: what the sensor sees of the world at pose `at`
// (a line sensor's reflectance, a range sensor's distance, cm), which
// depends on nothing else, and the reading of that with its draws.
float seenBy(const SimWorld& world, const SimSensor& sensor, SimPose at);
std::uint16_t readingOf(const SimSensor& sensor, float seen, GaussianNoise* noise);
// What the sensor sees, a range sensor's beam turns given (those of its beam).
float seenBy(const SimWorld& world, const SimSensor& sensor, SimPose at, const BeamTurns& turns);

// Reflectance a line sensor sees at (x, y): that of the darkest line the
// point lies on (isOnLine's test), else the floor's. With a spot of radius
// `spot` cm, the mean over 64 points spread evenly over the disc.
float reflectanceAt(const SimMap& map, float floorReflectance, float x, float y, float spot);

// Distance a range sensor at (ox, oy) looking along `direction` sees: the
// nearest hit of 5 rays spread evenly over a beam `beam` rad wide (both
// edges included), or of one ray for a beam of 0; limit without a hit.
float beamDistance(const WallGrid& walls, float ox, float oy, float direction, float limit, float beam);
// The same distance, the beam's turns given.
float beamDistance(const WallGrid& walls, float ox, float oy, float direction, float limit, const BeamTurns& turns);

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
