#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SimPose.hpp"

namespace libzel::sim {

// Most zones a world has: a tick records which ones the robot is in as one
// bit per zone of a 64-bit mask.
inline constexpr std::size_t kMaxZones = 64;

// A named rectangle of the table, sides parallel to its axes, for goals and
// checkpoints. The corners are kept in order: xMin <= xMax, yMin <= yMax.
struct SimZone {
    std::string name;
    float xMin = 0.0F;  // cm
    float yMin = 0.0F;
    float xMax = 0.0F;
    float yMax = 0.0F;
};

// The zone with corners (x1, y1) and (x2, y2), given in any order.
SimZone makeZone(std::string name, float x1, float y1, float x2, float y2);

// Whether (x, y) lies in the zone, its edges included.
bool insideZone(const SimZone& zone, float x, float y);

// Which of `zones` hold the pose point: bit i is set when zones[i] does.
// Zones beyond the first kMaxZones are not looked at.
std::uint64_t zoneMask(const std::vector<SimZone>& zones, const SimPose& pose);

}  // namespace libzel::sim
