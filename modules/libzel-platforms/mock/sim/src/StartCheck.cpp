/*
 * Builds the robot and table from a world definition, then tests the start footprint against one
 * wall at a time and finally against the bare border, collecting the overlaps found.
 */
#include "StartCheck.hpp"

#include <algorithm>
#include <cmath>

#include "collision.hpp"

namespace libzel::sim {

namespace {

// Whether the footprint reaches into any segment of the outline of `map`.
bool reachesIntoOutline(const FootprintBox& box, const SimMap& map) {
    const auto outline = buildWallSegments(map);
    return std::any_of(outline.begin(), outline.end(),
                       [&](const MapElement& segment) { return contactWithWall(box, segment).hit; });
}

// Whether the footprint's centre lies off the table, edges included in it.
bool centreOffTable(const FootprintBox& box, float width, float height) {
    // Negating the in-range test makes a NaN centre count as off the table, since every comparison
    // with NaN is false.
    return !(box.centreX >= 0.0F && box.centreX <= width && box.centreY >= 0.0F && box.centreY <= height);
}

}  // namespace

StartOverlaps startOverlaps(const WorldDef& def) {
    SimWorld robot;
    placeRobot(robot, def);
    const FootprintBox box = footprintBox(robot.pose, robot);
    const SimMap table = tableAndWalls(def);

    StartOverlaps overlaps;
    for (std::size_t i = 0; i < table.elements.size(); ++i) {
        const MapElement& w = table.elements[i];
        // A map of this wall alone ties a hit to index i. The second test catches a footprint deep
        // inside a thick wall, where it reaches no outline segment.
        if (reachesIntoOutline(box, SimMap{0.0F, 0.0F, {w}}) || insideThickWall(box.centreX, box.centreY, w)) {
            overlaps.walls.push_back(i);
        }
    }
    const SimMap border{table.width, table.height, {}};
    // A table with a zero width or height never reports a border overlap. The centre test catches
    // a robot wholly outside, such as one centred at x = -500, which crosses no border segment.
    overlaps.border = table.width > 0.0F && table.height > 0.0F &&
                      (reachesIntoOutline(box, border) || centreOffTable(box, table.width, table.height));
    return overlaps;
}

}  // namespace libzel::sim
