/*
 * Builds zones with ordered corners, which the containment test relies on, and packs the zones
 * holding a pose into a bit mask.
 */
#include "zones.hpp"

#include <algorithm>
#include <utility>

namespace libzel::sim {

SimZone makeZone(std::string name, float x1, float y1, float x2, float y2) {
    return SimZone{std::move(name), std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

bool insideZone(const SimZone& zone, float x, float y) {
    return x >= zone.xMin && x <= zone.xMax && y >= zone.yMin && y <= zone.yMax;
}

std::uint64_t zoneMask(const std::vector<SimZone>& zones, const SimPose& pose) {
    std::uint64_t mask = 0;
    const std::size_t count = std::min(zones.size(), kMaxZones);
    for (std::size_t i = 0; i < count; ++i) {
        if (insideZone(zones[i], pose.x, pose.y)) {
            // The 64-bit one keeps shifts up to 63 defined; zones 0 and 2 together give 5.
            mask |= std::uint64_t{1} << i;
        }
    }
    return mask;
}

}  // namespace libzel::sim
