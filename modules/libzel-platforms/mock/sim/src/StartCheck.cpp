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

// Whether the footprint's centre lies inside a thick wall's outline. A
// footprint that meets none of the outline's sides while its centre is
// inside lies wholly within the wall, out of reach of the contact test.
bool centreInsideThickWall(const FootprintBox& box, const MapElement& w) {
    const float t = std::max(w.width, 0.0F);
    const float ex = w.x2 - w.x1;
    const float ey = w.y2 - w.y1;
    const float len = std::hypot(ex, ey);
    if (t < 0.01F || len <= 1e-6F) {
        return false;  // outlined as one segment, which has no inside
    }
    const float relX = box.centreX - w.x1;
    const float relY = box.centreY - w.y1;
    const float along = (relX * ex + relY * ey) / len;
    const float across = (relX * -ey + relY * ex) / len;
    return along > 0.0F && along < len && std::fabs(across) < t / 2.0F;
}

// Whether the footprint's centre lies off the table, edges included in it.
bool centreOffTable(const FootprintBox& box, float width, float height) {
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
        if (reachesIntoOutline(box, SimMap{0.0F, 0.0F, {w}}) || centreInsideThickWall(box, w)) {
            overlaps.walls.push_back(i);
        }
    }
    const SimMap border{table.width, table.height, {}};
    overlaps.border = table.width > 0.0F && table.height > 0.0F &&
                      (reachesIntoOutline(box, border) || centreOffTable(box, table.width, table.height));
    return overlaps;
}

}  // namespace libzel::sim
