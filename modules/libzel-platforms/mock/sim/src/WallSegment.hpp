#pragma once

#include <cmath>
#include <vector>

#include "SimWorld.hpp"

namespace libzel::sim {

// One straight piece of the wall outline with the quantities every contact
// and ray test needs, worked out once: the unit direction from the first end
// point to the second and the length. A segment of length 1e-6 cm or less,
// or with a coordinate that is not finite, blocks nothing.
struct WallSegment {
    float x1 = 0.0F;
    float y1 = 0.0F;
    float x2 = 0.0F;
    float y2 = 0.0F;
    float ux = 0.0F;  // unit direction, first end point to second
    float uy = 0.0F;
    float length = 0.0F;

    // Unit normal of the segment's line: the direction turned a quarter
    // turn counter-clockwise.
    float nx() const { return -uy; }
    float ny() const { return ux; }
    bool blocks() const { return length > 1e-6F && std::isfinite(ux) && std::isfinite(uy); }

    static WallSegment from(const MapElement& e) {
        WallSegment s{e.x1, e.y1, e.x2, e.y2, 0.0F, 0.0F, 0.0F};
        const float dx = e.x2 - e.x1;
        const float dy = e.y2 - e.y1;
        s.length = std::hypot(dx, dy);
        if (s.length > 1e-6F) {
            s.ux = dx * (1.0F / s.length);
            s.uy = dy * (1.0F / s.length);
        }
        return s;
    }
};

// Where the ray from (ox, oy) along the unit vector (c, s) crosses the
// segment from (x1, y1) to (x2, y2): sets t to the distance along the ray and
// returns true if the crossing lies within [0, best] on the ray and on the
// segment, end points included. A ray parallel to the segment never crosses
// it, and neither does one whose distance is not a number.
inline bool rayCrossing(float x1, float y1, float x2, float y2, float ox, float oy, float c, float s, float best,
                        float& t) {
    const float ex = x2 - x1;
    const float ey = y2 - y1;
    const float denom = ey * c - ex * s;
    if (!(std::fabs(denom) >= 1e-6F)) {
        return false;
    }
    const float ax = x1 - ox;
    const float ay = y1 - oy;
    const float along = (ax * ey - ay * ex) / denom;
    if (!(along >= 0.0F && along <= best)) {
        return false;
    }
    const float u = (ax * s - ay * c) / denom;
    if (!(u >= 0.0F && u <= 1.0F)) {
        return false;
    }
    t = along;
    return true;
}

// Distance along the ray from (ox, oy) along the unit vector (c, s) to the
// nearest of `walls` it crosses, or `limit` when none is nearer: the plain
// scan of every segment.
inline float nearestCrossing(const std::vector<MapElement>& walls, float ox, float oy, float c, float s, float limit) {
    float best = limit;
    float t = 0.0F;
    for (const MapElement& w : walls) {
        if (rayCrossing(w.x1, w.y1, w.x2, w.y2, ox, oy, c, s, best, t)) {
            best = t;
        }
    }
    return best;
}

}  // namespace libzel::sim
