/*
 * Runs several robots on one table by keeping a SimWorld for each and feeding it the others'
 * footprints as obstacle walls. A tick goes in index order: refresh a robot's obstacles, move it,
 * hand changed piece motion to the others. Only when all have moved are contacts shared between
 * both parties and the obstacles refreshed again. The check of start poses compares footprints
 * directly and needs no tick.
 */
#include "match.hpp"

#include <algorithm>
#include <cmath>

#include "collision.hpp"

namespace libzel::sim {

namespace {

// How near a footprint that a robot met ends, cm: the resolver stops a
// footprint a few units in the last place short of what it meets.
constexpr float kMeetingGap = 0.01F;

std::array<MapElement, 4> sidesOf(const FootprintBox& box) {
    const float fx = box.forwardX * box.halfLength;
    const float fy = box.forwardY * box.halfLength;
    const float lx = box.leftX * box.halfWidth;
    const float ly = box.leftY * box.halfWidth;
    // Front left, rear left, rear right, front right: joining each corner to the next traces the
    // perimeter, and the modulo below closes it. Another order would yield diagonals.
    const std::array<std::array<float, 2>, 4> corners{{
        {box.centreX + fx + lx, box.centreY + fy + ly},
        {box.centreX - fx + lx, box.centreY - fy + ly},
        {box.centreX - fx - lx, box.centreY - fy - ly},
        {box.centreX + fx - lx, box.centreY + fy - ly},
    }};
    std::array<MapElement, 4> sides{};
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const auto& a = corners[i];
        const auto& b = corners[(i + 1) % corners.size()];
        sides[i] = MapElement{MapElementKind::Wall, a[0], a[1], b[0], b[1], 0.0F, 0.0F};
    }
    return sides;
}

bool reachesInto(const FootprintBox& box, const std::array<MapElement, 4>& sides) {
    return std::any_of(sides.begin(), sides.end(),
                       [&](const MapElement& side) { return contactWithWall(box, side).hit; });
}

// Whether a point lies inside a footprint, edges excluded.
bool inside(const FootprintBox& box, float x, float y) {
    const float dx = x - box.centreX;
    const float dy = y - box.centreY;
    return std::fabs(dx * box.forwardX + dy * box.forwardY) < box.halfLength &&
           std::fabs(dx * box.leftX + dy * box.leftY) < box.halfWidth;
}

bool overlap(const FootprintBox& a, const FootprintBox& b) {
    // Equal footprints at the same pose have sides that merely run along each other's edges; the
    // centre tests settle that case whatever the side tests say.
    return reachesInto(a, sidesOf(b)) || reachesInto(b, sidesOf(a)) || inside(a, b.centreX, b.centreY) ||
           inside(b, a.centreX, a.centreY);
}

FootprintBox grown(FootprintBox box, float by) {
    box.halfLength += by;
    box.halfWidth += by;
    return box;
}

}  // namespace

std::vector<SimWorld> matchRobots(const WorldDef& def) {
    std::vector<SimWorld> robots;
    robots.reserve(def.robots.size());
    for (const auto& robot : def.robots) {
        robots.emplace_back(robotWorldDef(def, robot));
        robots.back().name = robot.name;
    }
    // Waits until every robot is placed, since outlines come from the others' poses. Done in the
    // loop above, the earlier robots would lack the later ones.
    for (std::size_t i = 0; i < robots.size(); ++i) {
        blockByOthers(robots, i);
    }
    return robots;
}

std::array<MapElement, 4> footprintOutline(const SimWorld& robot) { return sidesOf(footprintBox(robot.pose, robot)); }

void blockByOthers(std::span<SimWorld> robots, std::size_t robot) {
    std::vector<MapElement> others;
    others.reserve(4 * robots.size());
    for (std::size_t j = 0; j < robots.size(); ++j) {
        // A robot's own outline is left out, or it would collide with itself.
        if (j != robot) {
            const auto sides = footprintOutline(robots[j]);
            others.insert(others.end(), sides.begin(), sides.end());
        }
    }
    robots[robot].setObstacles(others);
}

bool meets(const SimWorld& robot, const std::array<MapElement, 4>& other) {
    // Needs the robot to have been held back, so one merely parked beside another has not met it.
    // The growth bridges the sliver the resolver leaves between a stopped footprint and what
    // stopped it.
    return robot.lastTickContact && reachesInto(grown(footprintBox(robot.pose, robot), kMeetingGap), other);
}

void tickMatch(std::span<SimWorld> robots, float dt) {
    for (std::size_t i = 0; i < robots.size(); ++i) {
        // Refreshed on each turn because lower-numbered robots have already moved: robot 1 faces
        // robot 0 at its new pose and robot 2 at its old one.
        blockByOthers(robots, i);
        const std::vector<PieceMotion> before = robots[i].pieces.motion();
        robots[i].tick(dt);
        robots[i].lastTickRobotContact = false;
        // The pieces are the table's: the others find them where this one left them.
        if (const std::vector<PieceMotion> after = robots[i].pieces.motion(); after != before) {
            for (std::size_t j = 0; j < robots.size(); ++j) {
                if (j != i) {
                    robots[j].setPieceMotion(after);
                }
            }
        }
    }
    // Whom each robot that a contact held back met.
    std::vector<bool> met(robots.size(), false);
    // Results are gathered in met because meets reads lastTickContact. Setting that flag during
    // this pass would make a robot that was only bumped look held back, and the contact could
    // spread along a row of touching robots.
    for (std::size_t i = 0; i < robots.size(); ++i) {
        for (std::size_t j = 0; j < robots.size(); ++j) {
            if (j != i && meets(robots[i], footprintOutline(robots[j]))) {
                met[i] = true;
                met[j] = true;
            }
        }
    }
    for (std::size_t i = 0; i < robots.size(); ++i) {
        if (met[i]) {
            robots[i].lastTickContact = true;
            robots[i].lastTickRobotContact = true;
        }
        // Robot 0 still holds the outlines from before the others moved, so its obstacles are
        // brought up to date here.
        blockByOthers(robots, i);
    }
}

std::vector<std::pair<std::size_t, std::size_t>> robotsOverlappingAtStart(const WorldDef& def) {
    std::vector<FootprintBox> boxes;
    boxes.reserve(def.robots.size());
    for (const auto& robot : def.robots) {
        SimWorld body;
        placeRobot(body, robot.def);
        boxes.push_back(footprintBox(body.pose, body));
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        // Starting at i + 1 reports a pair once: three robots are tested as (0, 1), (0, 2) and (1,
        // 2).
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            if (overlap(boxes[i], boxes[j])) {
                pairs.emplace_back(i, j);
            }
        }
    }
    return pairs;
}

}  // namespace libzel::sim
