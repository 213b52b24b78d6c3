#include "collision.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

namespace libzel::sim {

namespace {

constexpr float kEpsilon = 1e-6F;
constexpr float kMaxStepLength = 1.0F;       // cm per pass
constexpr float kMaxStepTurn = 0.08726647F;  // 5 degrees per pass
// Overlap up to this deep counts as touching where the resolver checks that
// a turn sweeps past the walls: rounding at table coordinates of a few
// metres reaches about this far. A pose the resolver accepts is held to the
// strict test instead (no contact at all), and a push out of a wall goes a
// few units in the last place further than the overlap, so that the pose it
// reaches is clear whatever the rounding; see clearingMargin. A push shorter
// than this tolerance is rounding, not a wall pushing the robot.
constexpr float kOverlapTolerance = 1e-3F;
// Units in the last place of the pose's coordinates a push out of a wall
// goes past the overlap it measured, on the first push; each further push
// of the same clearing doubles it.
constexpr float kClearingUlps = 2.0F;
// A slide along the wall shorter than this share of the motion left is the
// rounding of a perpendicular approach, not a motion along the wall.
constexpr float kSlideShare = 1e-4F;
// Nor is one shorter than this many units in the last place of the pose's
// coordinates: a sub-step that ends against a wall leaves nothing to slide
// along but the rounding of its push, which points either way along the
// wall and would turn the robot to face along it, by as much as a right
// angle, in a motion that barely moved it.
constexpr float kSlideUlps = 8.0F;
// A footprint that reaches no deeper than one sub-step across a wall's line
// is pushed back across the line even where an end of the wall pokes into
// its side less deep: it glances off the end and slides on.
constexpr float kGlanceDepth = kMaxStepLength;
// Share of the footprint's smaller half-size that a sub-step, a push out of
// a wall or a step of a checked turn may move any point of the footprint.
// Below the whole half-size, the footprint before and after such a move
// share its centre (a footprint holds the disc of that radius around its
// centre), so no wall's line can pass between them, and a footprint that
// moved into a wall still has its centre on the side it came from: it is
// pushed back, not through. For a footprint wider than 2 cm turning near
// its centre, the 1 cm and 5 degree caps are the smaller.
constexpr float kSwingShare = 0.9F;
// Footprints under 0.1 cm a side (points, needles) step as if they were
// 0.1 cm: sound for any footprint from that size up, and a footprint of no
// size still moves on.
constexpr float kMinSwingHalfSize = 0.05F;
// Pushes tried to clear a pose of the walls it newly overlaps. Between two
// walls at an angle each push out of one reaches a little into the other,
// less each time; a dozen settle any angle that is not close to a wedge.
constexpr int kMaxClearingPushes = 12;

MapElement wallSegment(float x1, float y1, float x2, float y2) {
    return MapElement{MapElementKind::Wall, x1, y1, x2, y2, 0.0F};
}

// So many units in the last place of a pose's coordinates (those of 1 cm
// near the origin).
float ulpsAt(SimPose p, float ulps) {
    const float scale = std::max({std::fabs(p.x), std::fabs(p.y), 1.0F});
    return ulps * scale * std::numeric_limits<float>::epsilon();
}

// The first clearing push's margin beyond the overlap at a pose: a few
// units in the last place of its coordinates, the size of the rounding in
// the footprint's position and in the distance to a wall's line.
float clearingMargin(SimPose p) { return ulpsAt(p, kClearingUlps); }

bool isFinite(SimPose p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.heading); }

// Half extent of the box along a unit axis (nx, ny).
float extentAlong(const FootprintBox& box, float nx, float ny) {
    return std::fabs(nx * box.forwardX + ny * box.forwardY) * box.halfLength +
           std::fabs(nx * box.leftX + ny * box.leftY) * box.halfWidth;
}

}  // namespace

bool insideThickWall(float x, float y, const MapElement& wall) {
    const float t = std::max(wall.width, 0.0F);
    const float ex = wall.x2 - wall.x1;
    const float ey = wall.y2 - wall.y1;
    const float len = std::hypot(ex, ey);
    if (wall.kind != MapElementKind::Wall || t < 0.01F || len <= kEpsilon) {
        return false;  // outlined as one segment, see buildWallSegments
    }
    const float relX = x - wall.x1;
    const float relY = y - wall.y1;
    const float along = (relX * ex + relY * ey) / len;
    const float across = (relX * -ey + relY * ex) / len;
    return along > 0.0F && along < len && std::fabs(across) < t / 2.0F;
}

std::vector<MapElement> buildWallSegments(const SimMap& map) {
    std::vector<MapElement> segments;
    for (const MapElement& e : map.elements) {
        if (e.kind != MapElementKind::Wall) {
            continue;
        }
        const float t = std::max(e.width, 0.0F);
        const float ex = e.x2 - e.x1;
        const float ey = e.y2 - e.y1;
        const float len = std::hypot(ex, ey);
        if (t < 0.01F || len <= kEpsilon) {
            segments.push_back(wallSegment(e.x1, e.y1, e.x2, e.y2));
            continue;
        }
        const float half = t / 2.0F;
        const float nx = -ey / len * half;
        const float ny = ex / len * half;
        const float ax = e.x1 + nx, ay = e.y1 + ny;
        const float bx = e.x2 + nx, by = e.y2 + ny;
        const float cx = e.x2 - nx, cy = e.y2 - ny;
        const float dx = e.x1 - nx, dy = e.y1 - ny;
        segments.push_back(wallSegment(ax, ay, bx, by));
        segments.push_back(wallSegment(bx, by, cx, cy));
        segments.push_back(wallSegment(cx, cy, dx, dy));
        segments.push_back(wallSegment(dx, dy, ax, ay));
    }
    if (map.width > 0.0F && map.height > 0.0F) {
        const float w = map.width;
        const float h = map.height;
        segments.push_back(wallSegment(0.0F, 0.0F, w, 0.0F));
        segments.push_back(wallSegment(w, 0.0F, w, h));
        segments.push_back(wallSegment(w, h, 0.0F, h));
        segments.push_back(wallSegment(0.0F, h, 0.0F, 0.0F));
    }
    return segments;
}

namespace {

// The footprint at a pose whose heading has cosine c and sine s.
FootprintBox footprintBoxWith(SimPose pose, const SimWorld& world, float c, float s) {
    FootprintBox box;
    box.forwardX = c;
    box.forwardY = s;
    box.leftX = -s;
    box.leftY = c;
    // The pose point sits at (poseOffsetX, poseOffsetY) in the body frame,
    // so the footprint centre is that far back along both axes.
    box.centreX = pose.x - world.poseOffsetX * c - world.poseOffsetY * box.leftX;
    box.centreY = pose.y - world.poseOffsetX * s - world.poseOffsetY * box.leftY;
    box.halfLength = world.footprintLength / 2.0F;
    box.halfWidth = world.footprintWidth / 2.0F;
    return box;
}

}  // namespace

FootprintBox footprintBox(SimPose pose, const SimWorld& world) {
    return footprintBoxWith(pose, world, std::cos(pose.heading), std::sin(pose.heading));
}

namespace {

inline Aabb boundsWithin(const FootprintBox& box) {
    const float ex = std::fabs(box.forwardX) * box.halfLength + std::fabs(box.leftX) * box.halfWidth;
    const float ey = std::fabs(box.forwardY) * box.halfLength + std::fabs(box.leftY) * box.halfWidth;
    return Aabb{box.centreX - ex, box.centreY - ey, box.centreX + ex, box.centreY + ey};
}

}  // namespace

Aabb boundsOf(const FootprintBox& box) { return boundsWithin(box); }

namespace {

// The footprint's half extents along a segment's direction and across its
// line: they depend only on the footprint's heading and size.
struct Extents {
    float along = 0.0F;
    float across = 0.0F;
};

inline Extents extentsOf(const FootprintBox& box, const WallSegment& segment) {
    return {extentAlong(box, segment.ux, segment.uy), extentAlong(box, segment.nx(), segment.ny())};
}

// The contact test itself, for a segment that blocks, inlined into the
// resolver's loops over the segments near the footprint.
inline WallContact contactOf(const FootprintBox& box, const WallSegment& segment, const Extents& extents) {
    WallContact contact;
    const float ux = segment.ux;
    const float uy = segment.uy;
    const float nx = segment.nx();
    const float ny = segment.ny();

    // Apart along the segment's direction or across its line.
    const float relX = box.centreX - segment.x1;
    const float relY = box.centreY - segment.y1;
    const float along = relX * ux + relY * uy;
    const float ru = extents.along;
    if (along + ru < 0.0F || along - ru > segment.length) {
        return contact;
    }
    const float lat = relX * nx + relY * ny;
    const float rn = extents.across;
    if (!(std::fabs(lat) < rn - kEpsilon)) {
        return contact;
    }

    // Apart along an axis of the footprint: the end points' span on the axis
    // misses the footprint's. Otherwise note the shorter way out along it.
    float sideDepth = std::numeric_limits<float>::infinity();
    float sidePushX = 0.0F;
    float sidePushY = 0.0F;
    const float axes[2][3] = {{box.forwardX, box.forwardY, box.halfLength}, {box.leftX, box.leftY, box.halfWidth}};
    for (const auto& axis : axes) {
        const float p1 = (segment.x1 - box.centreX) * axis[0] + (segment.y1 - box.centreY) * axis[1];
        const float p2 = (segment.x2 - box.centreX) * axis[0] + (segment.y2 - box.centreY) * axis[1];
        const float back = axis[2] - std::min(p1, p2);     // moving the box along -axis
        const float forward = std::max(p1, p2) + axis[2];  // moving the box along +axis
        if (!(back > kEpsilon && forward > kEpsilon)) {
            return contact;
        }
        const float d = std::min(back, forward);
        if (d < sideDepth) {
            sideDepth = d;
            const float sign = back < forward ? -1.0F : 1.0F;
            sidePushX = sign * axis[0];
            sidePushY = sign * axis[1];
        }
    }

    const float side = lat >= 0.0F ? 1.0F : -1.0F;
    contact.normalX = side * nx;
    contact.normalY = side * ny;
    contact.directionX = ux;
    contact.directionY = uy;
    contact.penetration = rn - std::fabs(lat);
    contact.hit = true;
    if (sideDepth < contact.penetration && contact.penetration > kGlanceDepth) {
        contact.pushX = sidePushX;
        contact.pushY = sidePushY;
        contact.depth = sideDepth;
        contact.onFace = false;
    } else {
        contact.pushX = contact.normalX;
        contact.pushY = contact.normalY;
        contact.depth = contact.penetration;
        contact.onFace = true;
    }
    return contact;
}

inline WallContact contactOf(const FootprintBox& box, const WallSegment& segment) {
    if (!segment.blocks()) {
        return WallContact{};
    }
    return contactOf(box, segment, extentsOf(box, segment));
}

}  // namespace

WallContact contactWithWall(const FootprintBox& box, const WallSegment& segment) { return contactOf(box, segment); }

WallContact contactWithWall(const FootprintBox& box, const MapElement& segment) {
    WallContact contact = contactWithWall(box, WallSegment::from(segment));
    contact.segment = segment;
    return contact;
}

WallContact contactWithWall(SimPose pose, const SimWorld& world, const MapElement& segment) {
    return contactWithWall(footprintBox(pose, world), segment);
}

namespace {

// Every segment of a plain list, in list order.
class ListedWalls {
public:
    explicit ListedWalls(const std::vector<MapElement>& walls) : walls_(walls) {}
    template <class Visit>
    void forEachNear(const Aabb& /*area*/, Visit&& visit) {
        for (std::size_t i = 0; i < walls_.size(); ++i) {
            visit(WallSegment::from(walls_[i]), walls_[i], static_cast<std::uint32_t>(i));
        }
    }
    // The segments that block, for the footprint's bounds, with its extents
    // along each.
    template <class Visit>
    void forEachNearBox(const FootprintBox& box, Visit&& visit) {
        forEachNear(boundsWithin(box), [&](const WallSegment& s, const MapElement& e, std::uint32_t index) {
            if (s.blocks()) {
                visit(s, e, index, extentsOf(box, s));
            }
        });
    }

private:
    const std::vector<MapElement>& walls_;
};

// How far around the footprint the resolver fetches the grid's segments at
// once, cm: the sub-steps, pushes and turns of a tick, and every retry of a
// robot pressed into walls, mostly stay within it and test the segments
// fetched instead of asking the grid again.
constexpr float kNeighbourhoodMargin = 2.0F;

bool within(const Aabb& inner, const Aabb& outer) {
    return inner.minX >= outer.minX && inner.maxX <= outer.maxX && inner.minY >= outer.minY && inner.maxY <= outer.maxY;
}

// Whether the segment's bounding box is apart from the area by clearly more
// than the rounding of the contact test (a few parts in 1e7 of the
// coordinates): such a segment has no contact with a footprint inside the
// area, and the test is skipped.
bool clearlyApart(const NearWalls::Segment& n, const Aabb& area) {
    const float scale = std::fabs(area.minX) + std::fabs(area.maxY) + n.absX1 + n.absY1;
    const float margin = 1e-3F + 1e-5F * scale;
    return n.minX > area.maxX + margin || n.maxX < area.minX - margin || n.minY > area.maxY + margin ||
           n.maxY < area.minY - margin;
}

// Whether the segment is clearly apart from every area inside `outer`: the
// test above with the largest margin any such area gets (the margin grows
// with the coordinates' magnitudes, and rounding keeps that order), against
// the outer bounds.
bool clearlyApartWithin(const NearWalls::Segment& n, const Aabb& outer) {
    const float magnitudeX = std::max(std::fabs(outer.minX), std::fabs(outer.maxX));
    const float magnitudeY = std::max(std::fabs(outer.minY), std::fabs(outer.maxY));
    const float scale = magnitudeX + magnitudeY + n.absX1 + n.absY1;
    const float margin = 1e-3F + 1e-5F * scale;
    return n.minX > outer.maxX + margin || n.maxX < outer.minX - margin || n.minY > outer.maxY + margin ||
           n.maxY < outer.minY - margin;
}

// How far around an area the resolver keeps the fetched segments that may
// touch it, cm: the pushes clearing one pose of the walls stay within it.
constexpr float kCloseMargin = 1.0F;

// The segments of a grid near an area, in outline order. The grid is asked
// for a neighbourhood a little larger than the area; later areas inside it,
// in this motion or a later one, visit the segments fetched then. Those are
// a superset of the grid's answer for the smaller area, in the same order,
// and a segment that does not touch an area has no contact there: contacts
// come out the same either way. Of those, the ones that may touch an area
// within kCloseMargin of the last are kept apart for the pushes that follow.
class GriddedWalls {
public:
    GriddedWalls(const WallGrid& grid, NearWalls& near) : grid_(grid), near_(near) {
        if (near_.grid != &grid_) {
            near_.grid = &grid_;
            near_.fetched = false;
        }
    }
    template <class Visit>
    void forEachNear(const Aabb& area, Visit&& visit) {
        for (const NearWalls::Segment& n : closeTo(area)) {
            if (!clearlyApart(n, area)) {
                visit(grid_.segments()[n.index], grid_.outline()[n.index], n.index);
            }
        }
    }

    // The segments that block, for the footprint's bounds, with its
    // extents along each, kept while the footprint keeps its heading and
    // size.
    template <class Visit>
    void forEachNearBox(const FootprintBox& box, Visit&& visit) {
        const Aabb area = boundsWithin(box);
        const std::vector<NearWalls::Segment>& close = closeTo(area);
        const std::array<float, 6> axes{box.forwardX, box.forwardY,   box.leftX,
                                        box.leftY,    box.halfLength, box.halfWidth};
        if (!near_.extentsKnown || std::bit_cast<std::array<std::uint32_t, 6>>(axes) !=
                                       std::bit_cast<std::array<std::uint32_t, 6>>(near_.extentsFor)) {
            near_.extents.clear();
            for (const NearWalls::Segment& n : close) {
                const Extents e = extentsOf(box, grid_.segments()[n.index]);
                near_.extents.push_back({e.along, e.across});
            }
            near_.extentsFor = axes;
            near_.extentsKnown = true;
        }
        for (std::size_t k = 0; k < close.size(); ++k) {
            // Every segment that may touch the area is tested: those clearly
            // apart from it have no contact, and telling them apart costs
            // about as much as the contact test's first step.
            const NearWalls::Segment& n = close[k];
            visit(grid_.segments()[n.index], grid_.outline()[n.index], n.index,
                  Extents{near_.extents[k][0], near_.extents[k][1]});
        }
    }

private:
    // The fetched segments that may touch the area, fetched again when the
    // area leaves the neighbourhood fetched last.
    const std::vector<NearWalls::Segment>& closeTo(const Aabb& area) {
        if (!near_.fetched || !within(area, Aabb{near_.minX, near_.minY, near_.maxX, near_.maxY})) {
            const Aabb around{area.minX - kNeighbourhoodMargin, area.minY - kNeighbourhoodMargin,
                              area.maxX + kNeighbourhoodMargin, area.maxY + kNeighbourhoodMargin};
            near_.minX = around.minX;
            near_.minY = around.minY;
            near_.maxX = around.maxX;
            near_.maxY = around.maxY;
            grid_.segmentsNear(around, near_.indices);
            near_.segments.clear();
            for (const std::uint32_t i : near_.indices) {
                const WallSegment& s = grid_.segments()[i];
                near_.segments.push_back({i, std::min(s.x1, s.x2), std::min(s.y1, s.y2), std::max(s.x1, s.x2),
                                          std::max(s.y1, s.y2), std::fabs(s.x1), std::fabs(s.y1)});
            }
            near_.fetched = true;
            near_.closeKnown = false;
        }
        if (!near_.closeKnown ||
            !within(area, Aabb{near_.closeMinX, near_.closeMinY, near_.closeMaxX, near_.closeMaxY})) {
            const Aabb close{area.minX - kCloseMargin, area.minY - kCloseMargin, area.maxX + kCloseMargin,
                             area.maxY + kCloseMargin};
            near_.closeMinX = close.minX;
            near_.closeMinY = close.minY;
            near_.closeMaxX = close.maxX;
            near_.closeMaxY = close.maxY;
            near_.close.clear();
            // A segment that blocks nothing has no contact and stops no
            // push: it is left out.
            for (const NearWalls::Segment& n : near_.segments) {
                if (grid_.segments()[n.index].blocks() && !clearlyApartWithin(n, close)) {
                    near_.close.push_back(n);
                }
            }
            near_.closeKnown = true;
            near_.extentsKnown = false;
        }
        return near_.close;
    }

    const WallGrid& grid_;
    NearWalls& near_;
};

// Which side of the line through (ax, ay) and (bx, by) the point (px, py)
// lies on: positive to the left, 0 on it.
double side(double ax, double ay, double bx, double by, double px, double py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// Whether the segment from (ax, ay) to (bx, by) meets the wall segment s,
// touching included.
bool segmentsMeet(float ax, float ay, float bx, float by, const WallSegment& s) {
    const double d1 = side(s.x1, s.y1, s.x2, s.y2, ax, ay);
    const double d2 = side(s.x1, s.y1, s.x2, s.y2, bx, by);
    const double d3 = side(ax, ay, bx, by, s.x1, s.y1);
    const double d4 = side(ax, ay, bx, by, s.x2, s.y2);
    if (d1 == 0.0 && d2 == 0.0) {
        // On one line: they meet where their extents overlap.
        return std::max(std::min(ax, bx), std::min(s.x1, s.x2)) <= std::min(std::max(ax, bx), std::max(s.x1, s.x2)) &&
               std::max(std::min(ay, by), std::min(s.y1, s.y2)) <= std::min(std::max(ay, by), std::max(s.y1, s.y2));
    }
    return d1 * d2 <= 0.0 && d3 * d4 <= 0.0;
}

bool differs(SimPose a, SimPose b) {
    return std::fabs(a.x - b.x) > kEpsilon || std::fabs(a.y - b.y) > kEpsilon ||
           std::fabs(wrapAngle(a.heading - b.heading)) > kEpsilon;
}

// One run of the resolver over the walls; every pose reached goes to reach.
template <class Walls, class Reach>
class Resolver {
public:
    Resolver(const SimWorld& world, Walls& walls, Reach& reach) : world_(world), walls_(walls), reach_(reach) {
        const float hl = std::fabs(world.footprintLength) / 2.0F;
        const float hw = std::fabs(world.footprintWidth) / 2.0F;
        // The pose point turns the footprint about itself: its farthest
        // corner swings this far per radian.
        cornerRadius_ = std::hypot(std::fabs(world.poseOffsetX) + hl, std::fabs(world.poseOffsetY) + hw);
        swing_ = kSwingShare * std::max(std::min(hl, hw), kMinSwingHalfSize);
        clearingReach_ = std::min(kMaxStepLength + (hl + hw) * kMaxStepTurn, swing_);
        checkedTurn_ = cornerRadius_ * kMaxStepTurn > swing_ ? swing_ / cornerRadius_ : kMaxStepTurn;
    }

    bool touched() const { return touched_; }

    void run(SimPose start, SimPose target) {
        // A non-finite pose cannot be moved toward; nothing is reached.
        if (!isFinite(start) || !isFinite(target)) {
            return;
        }
        moveTo(start);
        remX_ = target.x - start.x;
        remY_ = target.y - start.y;
        remH_ = wrapAngle(target.heading - start.heading);
        int passes = 0;
        while (true) {
            ++passes;
            if (!pass() || passes >= kMaxResolvePasses) {
                break;
            }
        }
        if (passes >= kMaxResolvePasses) {
            std::fprintf(stderr,
                         "[tarvik-sim] simulateSegment: hit iteration limit (%d); "
                         "physics truncated at (%.1f, %.1f)\n",
                         kMaxResolvePasses, static_cast<double>(cur_.x), static_cast<double>(cur_.y));
        }
    }

private:
    // One sub-step; false when the motion is over.
    bool pass() {
        const float dist = std::hypot(remX_, remY_);
        if (dist <= kEpsilon && std::fabs(remH_) <= kEpsilon) {
            return false;
        }
        float len = dist > kEpsilon ? std::min(dist, kMaxStepLength) : 0.0F;
        float turn = std::fabs(remH_) > kEpsilon ? std::clamp(remH_, -kMaxStepTurn, kMaxStepTurn) : 0.0F;
        // A thin footprint, or one that turns about a far pose point, takes
        // shorter sub-steps: no point of it moves further than swing_.
        const float moves = len + std::fabs(turn) * cornerRadius_;
        if (moves > swing_) {
            const float share = swing_ / moves;
            len *= share;
            turn *= share;
        }
        const float stepX = dist > kEpsilon ? remX_ / dist * len : 0.0F;
        const float stepY = dist > kEpsilon ? remY_ / dist * len : 0.0F;
        const SimPose cand{cur_.x + stepX, cur_.y + stepY, wrapAngle(cur_.heading + turn)};

        // Only a contact the sub-step moves into stops it; the deepest one
        // wins, the earlier on a tie. Any other overlap is checked below.
        WallContact contact;
        bool otherOverlap = len <= kEpsilon;  // a pure turn is always checked
        const FootprintBox box = boxAt(cand);
        if (len > kEpsilon) {
            walls_.forEachNearBox(
                box, [&](const WallSegment& s, const MapElement& e, std::uint32_t, const Extents& extents) {
                    const WallContact c = contactOf(box, s, extents);
                    if (!c.hit) {
                        return;
                    }
                    if (stepX * c.pushX + stepY * c.pushY < -kEpsilon) {
                        if (!contact.hit || c.depth > contact.depth) {
                            contact = c;
                            contact.segment = e;
                        }
                    } else {
                        otherOverlap = true;
                    }
                });
        }

        if (!contact.hit) {
            const std::optional<SimPose> clear = otherOverlap ? cleared(cand) : cand;
            if (!clear) {
                // The turn would swing the footprint into a wall: the rest of
                // it is dropped. A move that cannot be made ends the motion.
                touched_ = true;
                if (turn == 0.0F) {
                    return false;
                }
                remH_ = 0.0F;
                return true;
            }
            if (std::hypot(clear->x - cand.x, clear->y - cand.y) > kOverlapTolerance) {
                touched_ = true;
            }
            moveTo(*clear);
            remX_ -= stepX;
            remY_ -= stepY;
            remH_ = wrapAngle(remH_ - turn);
            reach_(*clear);
            return true;
        }

        touched_ = true;
        // Push the footprint back out of the wall.
        float resX = cand.x;
        float resY = cand.y;
        float dirX = 0.0F;
        float dirY = 0.0F;
        if (contact.onFace) {
            const float nx = contact.normalX;
            const float ny = contact.normalY;
            const float sep = (box.centreX - contact.segment.x1) * nx + (box.centreY - contact.segment.y1) * ny -
                              extentAlong(box, nx, ny);
            if (sep < 0.0F) {
                resX -= sep * nx;
                resY -= sep * ny;
            }
            dirX = contact.directionX;
            dirY = contact.directionY;
        } else {
            // An end of the wall against a side: slide along that side.
            resX += contact.pushX * contact.depth;
            resY += contact.pushY * contact.depth;
            dirX = -contact.pushY;
            dirY = contact.pushX;
        }
        if (centreCrossesWall(cand, {resX, resY, cand.heading})) {
            // The way out would carry the footprint through another wall:
            // the motion ends where it is.
            return false;
        }
        remX_ -= resX - cur_.x;
        remY_ -= resY - cur_.y;
        if (remX_ * dirX + remY_ * dirY < 0.0F) {
            dirX = -dirX;
            dirY = -dirY;
        }
        const float slide = remX_ * dirX + remY_ * dirY;

        if (slide <= std::max(kEpsilon, ulpsAt(cur_, kSlideUlps)) + kSlideShare * std::hypot(remX_, remY_)) {
            // Pressed straight into the wall: the rest of the motion and of
            // the turn is dropped.
            const std::optional<SimPose> stop = firstClear({resX, resY, cand.heading}, {resX, resY, cur_.heading});
            if (stop) {
                if (differs(*stop, cur_)) {
                    reach_(*stop);
                }
                moveTo(*stop);
            }
            return false;
        }
        // Slide along a wall's face, turned to lie along it, or along the side
        // an end of a wall pokes into with the heading kept. A robot that
        // slides forward faces the way it slides; one that backs along the
        // wall, or slides with its heading across the slide, faces the way
        // along the wall nearer its heading, so it turns at most a right
        // angle and drives on the way it went. Where the turn to lie along
        // the wall would swing the footprint into a wall, the heading is kept.
        // The turn is made only if the footprint stays clear all the way
        // round, not just where it ends.
        std::optional<SimPose> next;
        if (contact.onFace) {
            const float face = box.forwardX * dirX + box.forwardY * dirY < 0.0F ? -1.0F : 1.0F;
            const SimPose snapped{resX, resY, std::atan2(face * dirY, face * dirX)};
            if (sweepsClear(SimPose{resX, resY, cand.heading}, snapped.heading)) {
                next = cleared(snapped);
            }
        }
        if (!next) {
            next = firstClear({resX, resY, cand.heading}, {resX, resY, cur_.heading});
        }
        if (!next) {
            return false;
        }
        if (differs(*next, cur_)) {
            reach_(*next);
        }
        moveTo(*next);
        remX_ = dirX * slide;
        remY_ = dirY * slide;
        remH_ = 0.0F;
        return true;
    }

    // The first of the two poses that is clear, or can be cleared.
    std::optional<SimPose> firstClear(SimPose a, SimPose b) {
        if (const std::optional<SimPose> clear = cleared(a)) {
            return clear;
        }
        return cleared(b);
    }

    // Whether the footprint turning about the pose point from `from` to
    // heading `to` stays clear at every step on the way (the end excluded):
    // a long turn must not carry it across a thin wall. The steps are 5
    // degrees, or as small as keeps the farthest corner's swing within
    // swing_ (a far pose point, a thin footprint). Turning about its own
    // centre, the footprint keeps that centre, so no wall's line can come
    // between where the turn starts and where it ends.
    bool sweepsClear(SimPose from, float to) {
        if (world_.poseOffsetX == 0.0F && world_.poseOffsetY == 0.0F) {
            return true;
        }
        const float angle = wrapAngle(to - from.heading);
        const int steps = static_cast<int>(std::ceil(std::fabs(angle) / checkedTurn_));
        for (int k = 1; k < steps; ++k) {
            const SimPose p{from.x, from.y,
                            wrapAngle(from.heading + angle * static_cast<float>(k) / static_cast<float>(steps))};
            if (deepestNewOverlap(p, kOverlapTolerance).hit) {
                return false;
            }
        }
        return true;
    }

    // The deepest overlap, deeper than tolerance, of the footprint at pose
    // with a wall that the footprint at the current pose does not overlap
    // already.
    struct Overlap {
        bool hit = false;
        float pushX = 0.0F;  // the way out of the wall, as WallContact's
        float pushY = 0.0F;
        float depth = 0.0F;
    };
    Overlap deepestNewOverlap(SimPose pose, float tolerance) {
        const FootprintBox box = boxAt(pose);
        Overlap worst;
        walls_.forEachNearBox(
            box, [&](const WallSegment& s, const MapElement&, std::uint32_t index, const Extents& extents) {
                const WallContact c = contactOf(box, s, extents);
                if (!c.hit || c.depth <= tolerance || (worst.hit && c.depth <= worst.depth)) {
                    return;
                }
                if (overlappedBefore(s, index)) {
                    return;  // overlapped already: leaving it is not held back
                }
                worst = {true, c.pushX, c.pushY, c.depth};
            });
        return worst;
    }

    // The pose itself if its footprint overlaps no wall the footprint at
    // the current pose does not overlap already; else the pose pushed out of
    // such walls, if a few short pushes clear it; else nothing. Any contact
    // counts, however shallow: a pose returned is clear of those walls by the
    // same test that finds contacts.
    std::optional<SimPose> cleared(SimPose pose) {
        SimPose p = pose;
        float margin = clearingMargin(pose);
        for (int push = 0; push <= kMaxClearingPushes; ++push) {
            const Overlap worst = deepestNewOverlap(p, 0.0F);
            if (!worst.hit) {
                if (std::hypot(p.x - pose.x, p.y - pose.y) > clearingReach_ || centreCrossesWall(pose, p)) {
                    return std::nullopt;
                }
                return p;
            }
            if (push == kMaxClearingPushes) {
                break;
            }
            p.x += worst.pushX * (worst.depth + margin);
            p.y += worst.pushY * (worst.depth + margin);
            margin *= 2.0F;
        }
        return std::nullopt;
    }

    // Whether a push from `from` to `to` (the same heading) carries the
    // footprint's centre across a wall. A push within swing_ cannot: the
    // footprint holds the disc of that radius around its centre. A longer
    // one (out of a wall's end along a side of the footprint, or a clearing
    // of a footprint thinner than the sub-step) must not carry a thin
    // footprint through a wall.
    bool centreCrossesWall(SimPose from, SimPose to) {
        const float dx = to.x - from.x;
        const float dy = to.y - from.y;
        if (!(std::hypot(dx, dy) > swing_)) {
            return false;
        }
        const FootprintBox box = boxAt(from);
        const float ax = box.centreX;
        const float ay = box.centreY;
        const float bx = ax + dx;
        const float by = ay + dy;
        const Aabb area{std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
        bool crosses = false;
        walls_.forEachNear(area, [&](const WallSegment& s, const MapElement&, std::uint32_t) {
            crosses = crosses || (s.blocks() && segmentsMeet(ax, ay, bx, by, s));
        });
        return crosses;
    }

    // The footprint at a pose; the cosine and sine of the last heading
    // asked for are kept, since pushes and slides keep the heading.
    FootprintBox boxAt(SimPose p) {
        if (!trigKnown_ || std::bit_cast<std::uint32_t>(p.heading) != std::bit_cast<std::uint32_t>(trigHeading_)) {
            trigHeading_ = p.heading;
            cos_ = std::cos(p.heading);
            sin_ = std::sin(p.heading);
            trigKnown_ = true;
        }
        return footprintBoxWith(p, world_, cos_, sin_);
    }

    // The footprint at the current pose.
    const FootprintBox& curBox() {
        if (!curBoxKnown_) {
            curBox_ = boxAt(cur_);
            curBoxKnown_ = true;
        }
        return curBox_;
    }

    // Whether the footprint at the current pose overlaps the segment deeper
    // than rounding. The pushes of a clearing meet the same few walls again
    // and again: the answer is kept per segment until the pose changes.
    bool overlappedBefore(const WallSegment& s, std::uint32_t index) {
        for (std::size_t k = 0; k < beforeCount_; ++k) {
            if (before_[k].index == index) {
                return before_[k].overlapped;
            }
        }
        const WallContact c = contactOf(curBox(), s);
        const bool overlapped = c.hit && c.depth > kOverlapTolerance;
        if (beforeCount_ < before_.size()) {
            before_[beforeCount_++] = {index, overlapped};
        }
        return overlapped;
    }

    void moveTo(SimPose p) {
        cur_ = p;
        curBoxKnown_ = false;
        beforeCount_ = 0;
    }

    const SimWorld& world_;
    Walls& walls_;
    Reach& reach_;
    bool trigKnown_ = false;
    float trigHeading_ = 0.0F;
    float cos_ = 1.0F;
    float sin_ = 0.0F;
    bool curBoxKnown_ = false;
    FootprintBox curBox_;
    struct Overlapped {
        std::uint32_t index;
        bool overlapped;
    };
    std::array<Overlapped, 16> before_{};  // overlappedBefore's answers
    std::size_t beforeCount_ = 0;
    float cornerRadius_ = 0.0F;         // pose point to the farthest corner, cm
    float swing_ = 0.0F;                // farthest any point moves in one step, cm
    float clearingReach_ = 0.0F;        // farthest a clearing push may carry a pose, cm
    float checkedTurn_ = kMaxStepTurn;  // step of a checked turn, rad
    SimPose cur_;
    float remX_ = 0.0F;
    float remY_ = 0.0F;
    float remH_ = 0.0F;
    bool touched_ = false;
};

template <class Walls>
std::vector<SimPose> trajectoryOf(SimPose start, SimPose target, const SimWorld& world, Walls& walls) {
    std::vector<SimPose> trajectory;
    auto reach = [&](SimPose p) { trajectory.push_back(p); };
    Resolver<Walls, decltype(reach)> resolver(world, walls, reach);
    resolver.run(start, target);
    return trajectory;
}

}  // namespace

std::vector<SimPose> simulateSegment(SimPose start, SimPose target, const SimWorld& world,
                                     const std::vector<MapElement>& walls) {
    ListedWalls listed(walls);
    return trajectoryOf(start, target, world, listed);
}

std::vector<SimPose> simulateSegment(SimPose start, SimPose target, const SimWorld& world, const WallGrid& walls) {
    NearWalls near;
    GriddedWalls gridded(walls, near);
    return trajectoryOf(start, target, world, gridded);
}

MotionResult resolveMotion(SimPose start, SimPose target, const SimWorld& world, const WallGrid& walls) {
    NearWalls near;
    return resolveMotion(start, target, world, walls, near);
}

MotionResult resolveMotion(SimPose start, SimPose target, const SimWorld& world, const WallGrid& walls,
                           NearWalls& near) {
    MotionResult result;
    result.end = start;
    auto reach = [&](SimPose p) {
        result.end = p;
        result.moved = true;
    };
    GriddedWalls gridded(walls, near);
    Resolver<GriddedWalls, decltype(reach)> resolver(world, gridded, reach);
    resolver.run(start, target);
    result.touched = resolver.touched();
    return result;
}

}  // namespace libzel::sim
