#include "collision.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace libzel::sim {

namespace {

constexpr float kEpsilon = 1e-6F;
constexpr float kMaxStepLength = 1.0F;       // cm per pass
constexpr float kMaxStepTurn = 0.08726647F;  // 5 degrees per pass

MapElement wallSegment(float x1, float y1, float x2, float y2) {
    return MapElement{MapElementKind::Wall, x1, y1, x2, y2, 0.0F};
}

bool isFinite(SimPose p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.heading);
}

// Half extent of the box along a unit axis (nx, ny).
float extentAlong(const FootprintBox& box, float nx, float ny) {
    return std::fabs(nx * box.forwardX + ny * box.forwardY) * box.halfLength +
           std::fabs(nx * box.leftX + ny * box.leftY) * box.halfWidth;
}

}  // namespace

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

FootprintBox footprintBox(SimPose pose, const SimWorld& world) {
    const float c = std::cos(pose.heading);
    const float s = std::sin(pose.heading);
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

WallContact contactWithWall(const FootprintBox& box, const MapElement& segment) {
    WallContact contact;
    contact.segment = segment;
    const float dx = segment.x2 - segment.x1;
    const float dy = segment.y2 - segment.y1;
    const float len = std::hypot(dx, dy);
    if (!(len > kEpsilon)) {
        return contact;
    }
    const float ux = dx * (1.0F / len);
    const float uy = dy * (1.0F / len);
    const float nx = -uy;
    const float ny = ux;

    const float relX = box.centreX - segment.x1;
    const float relY = box.centreY - segment.y1;
    const float along = relX * ux + relY * uy;
    const float ru = extentAlong(box, ux, uy);
    if (along + ru < 0.0F || along - ru > len) {
        return contact;
    }
    const float lat = relX * nx + relY * ny;
    const float rn = extentAlong(box, nx, ny);
    if (std::fabs(lat) < rn - kEpsilon) {
        const float side = lat >= 0.0F ? 1.0F : -1.0F;
        contact.normalX = side * nx;
        contact.normalY = side * ny;
        contact.directionX = ux;
        contact.directionY = uy;
        contact.penetration = rn - std::fabs(lat);
        contact.hit = true;
    }
    return contact;
}

WallContact contactWithWall(SimPose pose, const SimWorld& world, const MapElement& segment) {
    return contactWithWall(footprintBox(pose, world), segment);
}

std::vector<SimPose> simulateSegment(SimPose start, SimPose target, const SimWorld& world,
                                     const std::vector<MapElement>& walls) {
    std::vector<SimPose> trajectory;
    // A non-finite pose cannot be moved toward; nothing is reached.
    if (!isFinite(start) || !isFinite(target)) {
        return trajectory;
    }
    SimPose cur = start;
    float remX = target.x - start.x;
    float remY = target.y - start.y;
    float remH = wrapAngle(target.heading - start.heading);
    int passes = 0;

    while (true) {
        ++passes;
        const float dist = std::hypot(remX, remY);
        if (dist <= kEpsilon && std::fabs(remH) <= kEpsilon) {
            break;
        }
        const float len = dist > kEpsilon ? std::min(dist, kMaxStepLength) : 0.0F;
        const float turn =
            std::fabs(remH) > kEpsilon ? std::clamp(remH, -kMaxStepTurn, kMaxStepTurn) : 0.0F;
        const float stepX = dist > kEpsilon ? remX / dist * len : 0.0F;
        const float stepY = dist > kEpsilon ? remY / dist * len : 0.0F;
        const SimPose cand{cur.x + stepX, cur.y + stepY, wrapAngle(cur.heading + turn)};

        // Only a translating sub-step can run into a wall, and only a contact
        // it moves into counts; the deepest one wins, the earlier on a tie.
        WallContact contact;
        FootprintBox box;
        if (len > kEpsilon) {
            box = footprintBox(cand, world);
            for (const MapElement& segment : walls) {
                const WallContact c = contactWithWall(box, segment);
                if (c.hit && stepX * c.normalX + stepY * c.normalY < -kEpsilon &&
                    (!contact.hit || c.penetration > contact.penetration)) {
                    contact = c;
                }
            }
        }

        if (!contact.hit) {
            cur = cand;
            remX -= stepX;
            remY -= stepY;
            remH = wrapAngle(remH - turn);
            trajectory.push_back(cand);
        } else {
            const float nx = contact.normalX;
            const float ny = contact.normalY;
            // Push the footprint back out of the wall along the normal.
            const float sep = (box.centreX - contact.segment.x1) * nx +
                              (box.centreY - contact.segment.y1) * ny -
                              extentAlong(box, nx, ny);
            float resX = cand.x;
            float resY = cand.y;
            if (sep < 0.0F) {
                resX -= sep * nx;
                resY -= sep * ny;
            }
            const float movedX = resX - cur.x;
            const float movedY = resY - cur.y;
            remX -= movedX;
            remY -= movedY;

            float ux = contact.directionX;
            float uy = contact.directionY;
            if (remX * ux + remY * uy < 0.0F) {
                ux = -ux;
                uy = -uy;
            }
            const float slide = remX * ux + remY * uy;
            const bool translated = std::fabs(movedX) > kEpsilon || std::fabs(movedY) > kEpsilon;

            if (slide <= kEpsilon) {
                // Pressed straight into the wall: the rest of the motion and
                // of the turn is dropped.
                if (translated || std::fabs(wrapAngle(cand.heading - cur.heading)) > kEpsilon) {
                    trajectory.push_back(SimPose{resX, resY, cand.heading});
                }
                cur = SimPose{resX, resY, cand.heading};
                break;
            }
            // Slide along the wall, facing the way the robot slides.
            const float heading = std::atan2(uy, ux);
            if (translated || std::fabs(wrapAngle(heading - cur.heading)) > kEpsilon) {
                trajectory.push_back(SimPose{resX, resY, heading});
            }
            cur = SimPose{resX, resY, heading};
            remX = ux * slide;
            remY = uy * slide;
            remH = 0.0F;
        }

        if (passes >= kMaxResolvePasses) {
            break;
        }
    }

    if (passes >= kMaxResolvePasses) {
        std::fprintf(stderr,
                     "[tarvik-sim] simulateSegment: hit iteration limit (%d); "
                     "physics truncated at (%.1f, %.1f)\n",
                     kMaxResolvePasses, static_cast<double>(cur.x), static_cast<double>(cur.y));
    }
    return trajectory;
}

}  // namespace libzel::sim
