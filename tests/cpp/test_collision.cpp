// GCC 12 reports a false -Wmaybe-uninitialized for vectors inside the
// brace-initialised case tables below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "SimPoseAssertions.hpp"
#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"
#include "collision.hpp"

namespace libzel::sim {
namespace {

constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0F;
constexpr float kDeg30 = std::numbers::pi_v<float> / 6.0F;

using fixtures::wall;

SimWorld robot(SimMap map = {}) { return fixtures::standardRobot(std::move(map)); }

using fixtures::expectPose;

// Rounding left when a footprint is pushed out to touch a wall.
constexpr float kOverlapAllowance = 1e-3F;
using fixtures::isFinite;

// A segment far from everything, so that contacts are tested but none occur.
const std::vector<MapElement> kFarWall = {wall(1e5F, 1e5F, 1e5F + 1.0F, 1e5F)};

// --- wall outline ---

TEST(BuildWallSegments, OutlinesWallsThenTheBorder) {
    struct Case {
        std::string name;
        SimMap map;
        std::vector<MapElement> expected;
    };
    const std::vector<Case> cases = {
        {"thin wall", {0, 0, {wall(1, 2, 3, 4, 0.005F)}}, {wall(1, 2, 3, 4)}},
        {"negative width", {0, 0, {wall(1, 2, 3, 4, -3.0F)}}, {wall(1, 2, 3, 4)}},
        {"width 2 vertical, 1 cm to each side",
         {0, 0, {wall(10, 0, 10, 20, 2.0F)}},
         {wall(9, 0, 9, 20), wall(9, 20, 11, 20), wall(11, 20, 11, 0), wall(11, 0, 9, 0)}},
        {"width 4 horizontal",
         {0, 0, {wall(0, 5, 10, 5, 4.0F)}},
         {wall(0, 7, 10, 7), wall(10, 7, 10, 3), wall(10, 3, 0, 3), wall(0, 3, 0, 7)}},
        {"degenerate thick wall", {0, 0, {wall(5, 5, 5, 5, 2.0F)}}, {wall(5, 5, 5, 5)}},
        {"lines and unknown kinds are skipped",
         {0,
          0,
          {MapElement{MapElementKind::Line, 0, 0, 9, 9, 1.0F},
           MapElement{static_cast<MapElementKind>(7), 0, 0, 9, 9, 1.0F}}},
         {}},
        {"border", {30, 20, {}}, {wall(0, 0, 30, 0), wall(30, 0, 30, 20), wall(30, 20, 0, 20), wall(0, 20, 0, 0)}},
        {"walls come before the border",
         {30, 20, {wall(1, 1, 2, 2)}},
         {wall(1, 1, 2, 2), wall(0, 0, 30, 0), wall(30, 0, 30, 20), wall(30, 20, 0, 20), wall(0, 20, 0, 0)}},
        {"zero width table has no border", {0, 20, {}}, {}},
        {"zero height table has no border", {30, 0, {}}, {}},
        {"negative table has no border", {-30, 20, {}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildWallSegments(c.map), c.expected);
    }
}

// --- footprint and contact ---

TEST(FootprintBox, IsCentredOnTheSensorFrameOrigin) {
    SimWorld w = robot();
    w.poseOffsetX = 3.0F;
    w.poseOffsetY = 2.0F;
    struct Case {
        SimPose pose;
        float centreX, centreY;
    };
    const std::vector<Case> cases = {
        {{10, 20, 0}, 7, 18},
        {{10, 20, kHalfPi}, 12, 17},
        {{10, 20, -kPi}, 13, 22},
    };
    for (const Case& c : cases) {
        const FootprintBox box = footprintBox(c.pose, w);
        EXPECT_NEAR(box.centreX, c.centreX, 1e-5F);
        EXPECT_NEAR(box.centreY, c.centreY, 1e-5F);
        // Same point as a sensor mounted at the body frame's origin.
        const SimPose origin = composePose(c.pose, -w.poseOffsetX, -w.poseOffsetY, 0.0F);
        EXPECT_NEAR(box.centreX, origin.x, 1e-5F);
        EXPECT_NEAR(box.centreY, origin.y, 1e-5F);
        EXPECT_EQ(box.halfLength, 10.0F);
        EXPECT_EQ(box.halfWidth, 7.5F);
    }
}

TEST(ContactWithWall, SeparatingAxisTestAgainstOneSegment) {
    SimWorld w = robot();
    w.footprintWidth = 10.0F;
    w.footprintLength = 10.0F;
    const MapElement floor = wall(-20, 0, 20, 0);
    struct Case {
        std::string name;
        SimPose pose;
        MapElement segment;
        bool hit;
        float normalX, normalY, penetration;
        float pushX, pushY, depth;  // the way out the resolver takes
    };
    const float diagonal = 5.0F * std::numbers::sqrt2_v<float>;  // half a diagonal
    const std::vector<Case> cases = {
        {"overlap from above", {0, 4, 0}, floor, true, 0, 1, 1, 0, 1, 1},
        {"overlap from below", {0, -4, 0}, floor, true, 0, -1, 1, 0, -1, 1},
        {"centre on the line", {3, 0, 0}, floor, true, 0, 1, 5, 0, 1, 5},
        {"touching is no contact", {0, 5, 0}, floor, false, 0, 0, 0, 0, 0, 0},
        {"clear of the line", {0, 6, 0}, floor, false, 0, 0, 0, 0, 0, 0},
        {"beyond the second end", {26, 0, 0}, floor, false, 0, 0, 0, 0, 0, 0},
        // The wall's end pokes 1 cm into the back of the footprint: the way
        // out is forward, not 5 cm sideways across the line.
        {"reaching over the second end", {24, 0, 0}, floor, true, 0, 1, 5, 1, 0, 1},
        {"end touching the back is no contact", {25, 0, 0}, floor, false, 0, 0, 0, 0, 0, 0},
        {"beyond the first end", {-25.5F, 1, 0}, floor, false, 0, 0, 0, 0, 0, 0},
        // Turned 45 degrees beyond the end, the footprint reaches across the
        // line and along past the end point, yet misses the wall.
        {"turned footprint beyond the end", {25.5F, 3, kPi / 4}, floor, false, 0, 0, 0, 0, 0, 0},
        {"rotated footprint reaches further",
         {0, 6.5F, kPi / 4},
         floor,
         true,
         0,
         1,
         diagonal - 6.5F,
         0,
         1,
         diagonal - 6.5F},
        {"degenerate segment", {1, 1, 0}, wall(1, 1, 1, 1), false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WallContact contact = contactWithWall(c.pose, w, c.segment);
        ASSERT_EQ(contact.hit, c.hit);
        if (c.hit) {
            EXPECT_EQ(contact.segment, c.segment);
            EXPECT_NEAR(contact.normalX, c.normalX, 1e-6F);
            EXPECT_NEAR(contact.normalY, c.normalY, 1e-6F);
            EXPECT_NEAR(contact.directionX, 1.0F, 1e-6F);
            EXPECT_NEAR(contact.directionY, 0.0F, 1e-6F);
            EXPECT_NEAR(contact.penetration, c.penetration, 1e-5F);
            EXPECT_NEAR(contact.pushX, c.pushX, 1e-6F);
            EXPECT_NEAR(contact.pushY, c.pushY, 1e-6F);
            EXPECT_NEAR(contact.depth, c.depth, 1e-5F);
            EXPECT_EQ(contact.onFace, c.pushX == c.normalX && c.pushY == c.normalY);
        }
    }
}

// --- simulateSegment: free motion ---

TEST(SimulateSegment, StartEqualToTargetReachesNothing) {
    const SimWorld w = robot();
    const std::vector<MapElement> walls = {wall(-5, 0, 5, 0)};  // even while overlapping
    for (const SimPose p : {SimPose{0, 0, 0}, SimPose{3, 2, -kPi}, SimPose{0, 3, kPi}}) {
        EXPECT_TRUE(simulateSegment(p, p, w, walls).empty());
    }
    // A full turn is no turn.
    EXPECT_TRUE(simulateSegment({0, 0, 1.0F}, {0, 0, 1.0F + kTwoPi}, w, kFarWall).empty());
}

TEST(SimulateSegment, FreeMotionInSubStepsOfOneCentimetreAndFiveDegrees) {
    const SimWorld w = robot();
    const float fiveDeg = 0.08726647F;
    struct Case {
        std::string name;
        SimPose start, target;
        std::vector<SimPose> expected;
    };
    const std::vector<Case> cases = {
        {"2.5 cm ahead", {0, 0, 0}, {2.5F, 0, 0}, {{1, 0, 0}, {2, 0, 0}, {2.5F, 0, 0}}},
        {"turn of 0.2 rad", {0, 0, 0}, {0, 0, 0.2F}, {{0, 0, fiveDeg}, {0, 0, 2 * fiveDeg}, {0, 0, 0.2F}}},
        {"move and turn together", {0, 0, 0}, {0, -1.5F, -0.1F}, {{0, -1, -fiveDeg}, {0, -1.5F, -0.1F}}},
        {"turn across pi takes the short way", {5, 5, 3.1F}, {5, 5, -3.1F}, {{5, 5, 3.1F + 0.0831853F - kTwoPi}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SimPose> t = simulateSegment(c.start, c.target, w, kFarWall);
        ASSERT_EQ(t.size(), c.expected.size());
        for (std::size_t i = 0; i < t.size(); ++i) {
            expectPose(t[i], c.expected[i], 1e-5F);
        }
    }
}

TEST(SimulateSegment, NonFinitePosesReachNothing) {
    const SimWorld w = robot();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(simulateSegment({0, 0, 0}, {inf, 0, 0}, w, kFarWall).empty());
    EXPECT_TRUE(simulateSegment({0, 0, 0}, {1, 1, nan}, w, kFarWall).empty());
    EXPECT_TRUE(simulateSegment({nan, 0, 0}, {1, 0, 0}, w, kFarWall).empty());
}

// --- simulateSegment: walls ---

TEST(SimulateSegment, DrivingStraightIntoAWallStopsTouchingIt) {
    struct Case {
        MapElement wallAhead;
        SimPose start, target;
        SimPose touching;  // half the 20 cm length short of the wall
        SimPose further;   // pressing on from there
        // The footprint is centred at minus this from the pose point, in
        // the frame sensor mounts are given in.
        float offsetX = 0.0F, offsetY = 0.0F;
    };
    const std::vector<Case> cases = {
        {wall(30, -50, 30, 50), {0, 0, 0}, {40, 0, 0}, {20, 0, 0}, {25, 0, 0}},
        {wall(-50, 30, 50, 30), {0, 0, kHalfPi}, {0, 40, kHalfPi}, {0, 20, kHalfPi}, {0, 25, kHalfPi}},
        {wall(-30, 50, -30, -50), {0, 0, kPi}, {-40, 0, kPi}, {-20, 0, kPi}, {-25, 0, kPi}},
        {wall(50, -30, -50, -30), {0, 0, -kHalfPi}, {0, -40, -kHalfPi}, {0, -20, -kHalfPi}, {0, -25, -kHalfPi}},
        // Ahead with the pose point 5 cm in front of the centre or behind
        // it; sideways (half the 15 cm width short) with it 5 cm to the
        // left or right.
        {wall(30, -50, 30, 50), {0, 0, 0}, {40, 0, 0}, {25, 0, 0}, {30, 0, 0}, 5, 0},
        {wall(30, -50, 30, 50), {0, 0, 0}, {40, 0, 0}, {15, 0, 0}, {20, 0, 0}, -5, 0},
        {wall(-50, 30, 50, 30), {0, 0, 0}, {0, 40, 0}, {0, 27.5F, 0}, {0, 32.5F, 0}, 0, 5},
        {wall(-50, 30, 50, 30), {0, 0, 0}, {0, 40, 0}, {0, 17.5F, 0}, {0, 22.5F, 0}, 0, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "heading " << c.start.heading << " pose point at (" << c.offsetX << ", "
                                        << c.offsetY << ")");
        SimWorld w = robot();
        w.poseOffsetX = c.offsetX;
        w.poseOffsetY = c.offsetY;
        const std::vector<MapElement> walls = {c.wallAhead};
        const std::vector<SimPose> t = simulateSegment(c.start, c.target, w, walls);
        ASSERT_FALSE(t.empty());
        expectPose(t.back(), c.touching, 1e-4F);
        EXPECT_EQ(t.back().heading, c.start.heading);
        // Pressing on from there goes nowhere.
        for (const SimPose& p : simulateSegment(t.back(), c.further, w, walls)) {
            expectPose(p, c.touching, 1e-4F);
        }
    }
    // Where the arithmetic is exact, pressing on reaches no pose at all.
    const SimWorld w = robot();
    const std::vector<MapElement> walls = {wall(30, -50, 30, 50)};
    EXPECT_TRUE(simulateSegment({20, 0, 0}, {25, 0, 0}, w, walls).empty());
    EXPECT_TRUE(simulateSegment({20, 0, 0}, {25, 0, 0.01F}, w, walls).size() == 1U);
}

TEST(SimulateSegment, ObliqueApproachSlidesAndFacesAlongTheWall) {
    const SimWorld w = robot();
    const std::vector<MapElement> walls = {wall(-200, 0, 200, 0)};
    // At 30 degrees to the wall the footprint reaches sin30*10 + cos30*7.5
    // across it, and keeps that clearance once it has turned.
    const float clearance = 0.5F * 10.0F + std::sqrt(3.0F) / 2.0F * 7.5F;
    struct Case {
        float heading;
        float forward;  // cm driven along the heading
        float finalHeading;
    };
    const std::vector<Case> cases = {
        {-kDeg30, 60.0F, 0.0F},       // moving right: ends facing +x
        {-kPi + kDeg30, 60.0F, kPi},  // moving left: ends facing -x
        // Backing: the back turns onto the wall and the robot backs on the
        // way it went, rather than turning round to face its motion.
        {kDeg30, -60.0F, 0.0F},       // backing left: ends facing +x
        {kPi - kDeg30, -60.0F, kPi},  // backing right: ends facing -x
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heading << " " << c.forward);
        const SimPose start{0, 30, c.heading};
        const SimPose target = composePose(start, c.forward, 0, 0);
        const std::vector<SimPose> t = simulateSegment(start, target, w, walls);
        ASSERT_FALSE(t.empty());
        // Facing along the wall (pi and -pi are the same way).
        EXPECT_NEAR(wrapAngle(t.back().heading - c.finalHeading), 0.0F, 1e-6F);
        // The motion along the wall is kept in full; the part into it is not.
        EXPECT_NEAR(t.back().x, target.x, 1e-3F);
        EXPECT_NEAR(t.back().y, clearance, 1e-3F);
        for (const SimPose& p : t) {
            EXPECT_GE(p.y, clearance - 1e-3F);
        }
    }
    // A turn still to come when the wall is met is dropped, either way.
    for (const float turn : {-0.3F, 0.3F}) {
        SCOPED_TRACE(turn);
        const SimPose start{0, clearance + 1.0F, -kDeg30};  // meets it within 3 passes
        const SimPose target = composePose(start, 60, 0, turn);
        const std::vector<SimPose> t = simulateSegment(start, target, w, walls);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.back().heading, 0.0F);
        EXPECT_NEAR(t.back().x, target.x, 1e-3F);
    }
}

TEST(SimulateSegment, DeepestContactWinsAndTheEarlierOnATie) {
    SimWorld square = robot();
    square.footprintWidth = 10.0F;
    square.footprintLength = 10.0F;
    // Two walls ahead; the nearer one is penetrated deeper and stops the
    // robot wherever it is listed.
    {
        const std::vector<MapElement> walls = {wall(15.5F, -50, 15.5F, 50), wall(15.2F, -50, 15.2F, 50)};
        const std::vector<SimPose> t = simulateSegment({0, 0, 0}, {30, 0, 0}, square, walls);
        ASSERT_FALSE(t.empty());
        EXPECT_NEAR(t.back().x, 10.2F, 1e-4F);
    }
    // Moving diagonally into a corner: the first sub-step reaches deeper
    // into the nearer wall, and the robot turns to slide along that one,
    // wherever it is listed. Entered equally deep, the one listed first
    // decides.
    const float up = std::atan2(1.0F, 0.0F);
    struct Case {
        std::string name;
        std::vector<MapElement> walls;
        float finalHeading;
        float x, y;  // pressed into the corner
    };
    const std::vector<Case> cases = {
        {"deeper into the upright wall", {wall(5.3F, -50, 5.3F, 50), wall(-50, 5.6F, 50, 5.6F)}, up, 0.3F, 0.6F},
        {"deeper into the upright wall, listed last",
         {wall(-50, 5.6F, 50, 5.6F), wall(5.3F, -50, 5.3F, 50)},
         up,
         0.3F,
         0.6F},
        {"deeper into the wall across", {wall(5.6F, -50, 5.6F, 50), wall(-50, 5.3F, 50, 5.3F)}, 0.0F, 0.6F, 0.3F},
        {"equally deep, upright listed first",
         {wall(5.25F, -50, 5.25F, 50), wall(-50, 5.25F, 50, 5.25F)},
         up,
         0.25F,
         0.25F},
        {"equally deep, across listed first",
         {wall(-50, 5.25F, 50, 5.25F), wall(5.25F, -50, 5.25F, 50)},
         0.0F,
         0.25F,
         0.25F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SimPose> t = simulateSegment({0, 0, 0}, {10, 10, 0}, square, c.walls);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.back().heading, c.finalHeading);
        EXPECT_NEAR(t.back().x, c.x, 1e-4F);
        EXPECT_NEAR(t.back().y, c.y, 1e-4F);
    }
}

TEST(SimulateSegment, WallsDoNotBlockTurningOrMovingAway) {
    const SimWorld w = robot();
    const std::vector<MapElement> walls = {wall(-50, 0, 50, 0)};
    struct Case {
        std::string name;
        SimPose start, target;
    };
    const std::vector<Case> cases = {
        {"pure turn clear of the wall", {0, 13, 0}, {0, 13, kHalfPi}},
        {"pure turn overlapping the wall", {0, 5, kHalfPi}, {0, 5, -2.0F}},
        {"moving away from an overlapped wall", {0, 5, kHalfPi}, {0, 10, kHalfPi}},
        {"moving along an overlapped wall", {0, 5, kHalfPi}, {-6, 5, kHalfPi}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SimPose> t = simulateSegment(c.start, c.target, w, walls);
        ASSERT_FALSE(t.empty());
        expectPose(t.back(), c.target, 1e-5F);
    }
}

// Lowest y of the footprint's corners, worked out from the pose alone.
float lowestCorner(SimPose p, const SimWorld& w) {
    float lowest = std::numeric_limits<float>::infinity();
    for (const float along : {-0.5F, 0.5F}) {
        for (const float across : {-0.5F, 0.5F}) {
            const SimPose corner = composePose(p, along * w.footprintLength - w.poseOffsetX,
                                               across * w.footprintWidth - w.poseOffsetY, 0.0F);
            lowest = std::min(lowest, corner.y);
        }
    }
    return lowest;
}

TEST(SimulateSegment, TurnThatWouldSwingIntoAWallPushesTheRobotClear) {
    // Turning on the spot just clear of a wall: the corners swing towards
    // it, so the robot is pushed away and makes the whole turn. With the
    // pose point off the footprint's centre the footprint swings about that
    // point, further than about its centre.
    struct Case {
        std::string name;
        float offsetX, offsetY;
        float heading;
    };
    const std::vector<Case> cases = {
        {"centred", 0, 0, 0},
        {"pose point at the front", 9, 0, kHalfPi / 3},
        {"pose point to the side", 0, 6, 0},
        {"pose point far behind", -12, 4, -kHalfPi},
    };
    const std::vector<MapElement> walls = {wall(-80, 0, 80, 0)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld w = robot();
        w.poseOffsetX = c.offsetX;
        w.poseOffsetY = c.offsetY;
        // Half a centimetre above the wall.
        const SimPose start{0, 0.5F - lowestCorner({0, 0, c.heading}, w), c.heading};
        for (const float turn : {1.5F, -1.5F, 3.0F}) {
            SCOPED_TRACE(turn);
            const SimPose target{start.x, start.y, wrapAngle(start.heading + turn)};
            const std::vector<SimPose> t = simulateSegment(start, target, w, walls);
            ASSERT_FALSE(t.empty());
            for (const SimPose& p : t) {
                EXPECT_GE(lowestCorner(p, w), -kOverlapAllowance);
            }
            EXPECT_NEAR(wrapAngle(t.back().heading - target.heading), 0.0F, 1e-5F);
        }
    }
}

TEST(SimulateSegment, SnapToFaceAlongAWallKeepsTheHeadingWhereTheSnapWouldOverlap) {
    // The pose point 12 cm ahead of the footprint's centre: sliding along
    // the floor and turning to face along it would swing the footprint's
    // back down through the floor, so the heading is kept.
    SimWorld w = robot();
    w.poseOffsetX = 12.0F;
    const std::vector<MapElement> walls = {wall(-100, 0, 100, 0)};
    const SimPose start{0, 12, -0.6F};
    ASSERT_GE(lowestCorner(start, w), 0.0F);
    const std::vector<SimPose> t = simulateSegment(start, composePose(start, 30, 0, 0), w, walls);
    ASSERT_FALSE(t.empty());
    for (const SimPose& p : t) {
        EXPECT_GE(lowestCorner(p, w), -kOverlapAllowance);
    }
    EXPECT_GT(t.back().x, start.x + 10.0F);  // it still slides along
}

TEST(SimulateSegment, SnapToFaceAlongAWallIsNotMadeWhereTheTurnWouldSweepThroughAWall) {
    // The pose point 12 cm ahead of the footprint's centre, backing nearly
    // straight onto a wall 0.31 cm thick and sliding a little to the left:
    // turning about the pose point so that its back lies along the wall
    // (heading 0) would end clear of it, but on the way round a back corner
    // dips 0.77 cm below the wall's top face, through the wall and out the
    // other side. The turn is not made: the heading is kept and the
    // footprint stays above the wall.
    SimWorld w = robot();
    w.poseOffsetX = 12.0F;
    const std::vector<MapElement> walls = buildWallSegments({0, 0, {wall(-40, 0, 40, 0, 0.31F)}});
    const float heading = 1.5F;
    const float top = 0.155F;
    const SimPose start{0, top + 0.5F - lowestCorner({0, 0, heading}, w), heading};
    const std::vector<SimPose> t = simulateSegment(start, composePose(start, -2, 0, 0), w, walls);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().heading, heading);
    for (const SimPose& p : t) {
        EXPECT_GE(lowestCorner(p, w), top - kOverlapAllowance);
    }
}

TEST(SimulateSegment, ASubStepThatEndsAgainstAWallNeverTurnsTheRobotBeyondItsWheels) {
    // A robot alone backs into a diagonal wall while turning slowly. Each
    // tick moves it well under one sub-step, so a tick that meets the wall
    // leaves nothing to slide along: the robot stops against the wall, and
    // turns at most as far as its wheels do (by rounding, the push out of
    // the wall once left a slide of 1.6e-6 cm, and the robot turned 0.61 rad
    // in one tick to face along the wall).
    SimWorld w = robot({200, 120, {wall(0, 92, 35, 0)}});
    w.pose = {30, 60, 0};
    const std::vector<MapElement>& walls = w.walls();
    constexpr float kDt = 0.02F;
    struct Phase {
        std::int32_t left;
        std::int32_t right;
        int ticks;
    };
    bool touched = false;
    int tick = 0;
    for (const Phase& phase : std::vector<Phase>{{0, 0, 5}, {-4, 4, 36}, {-1, -61, 22}, {0, 0, 30}}) {
        w.setMotorPercent(w.diffPorts[0], phase.left);
        w.setMotorPercent(w.diffPorts[1], phase.right);
        for (int k = 0; k < phase.ticks; ++k, ++tick) {
            // The wheels' speeds in this tick lie between those at its
            // start and their targets.
            float wheels = 0.0F;
            for (std::size_t i = 0; i < 2; ++i) {
                wheels += std::max(std::fabs(w.wheelSpeed[i]), std::fabs(w.wheelTarget[w.diffPorts[i]]));
            }
            const float wheelTurn = kDt * w.wheelRadius * wheels / w.trackWidth;
            const SimPose before = w.pose;
            w.tick(kDt);
            SCOPED_TRACE(testing::Message() << "tick " << tick << " from (" << before.x << ", " << before.y << ", "
                                            << before.heading << ")");
            EXPECT_LE(std::fabs(wrapAngle(w.pose.heading - before.heading)), wheelTurn + 1e-5F);
            EXPECT_LT(std::hypot(w.pose.x - before.x, w.pose.y - before.y), 1.0F);  // one sub-step
            for (const MapElement& s : walls) {
                const WallContact c = contactWithWall(w.pose, w, s);
                EXPECT_FALSE(c.hit && c.penetration > kOverlapAllowance);
            }
            touched = touched || w.lastTickContact;
        }
    }
    EXPECT_TRUE(touched);  // it did back into the wall
}

TEST(SimulateSegment, WallEndsStopOnlyWhatRunsIntoThem) {
    const SimWorld w = robot();  // 20 long, 15 wide
    struct Case {
        std::string name;
        std::vector<MapElement> walls;
        SimPose start, target;
        SimPose expected;
    };
    const std::vector<Case> cases = {
        // The end of a thin wall meets the middle of the front: the robot
        // stops there and is not pushed sideways off its line.
        {"head-on into a wall end", {wall(30, 0, 80, 0)}, {0, 0, 0}, {40, 0, 0}, {20, 0, 0}},
        {"head-on into a thick wall end", {wall(30, 2, 80, 2, 4.0F)}, {0, 0, 0}, {40, 0, 0}, {20, 0, 0}},
        // Straight down onto a wall whose end lies 0.3 cm inside the front
        // edge: the front meets the wall's face well within a sub-step, so
        // the robot stops on it rather than slipping 0.3 cm sideways off
        // the end and on down past the wall.
        {"front edge onto a wall end 0.3 cm inside it",
         {wall(7.2F, -2.5F, 60, -2.5F)},
         {0, 20, -kHalfPi},
         {0, -20, -kHalfPi},
         {0, 7.5F, -kHalfPi}},
        // Running along a wall whose end is flush with a side: the end does
        // not hold the robot back.
        {"past the end of a thick wall, flush", {wall(-50, -8.5F, 5, -8.5F, 2.0F)}, {0, 0, 0}, {30, 0, 0}, {30, 0, 0}},
        {"away from a wall end at the front", {wall(10, 0, 60, 0)}, {0, 0, 0}, {-10, 0, 0}, {-10, 0, 0}},
        // Beyond the wall's end a turned footprint reaches across the wall's
        // line but does not touch the wall.
        {"beyond the end, turned", {wall(-60, 0, -17, 0)}, {0, 3, 0.7F}, {0, -3, 0.7F}, {0, -3, 0.7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SimPose> t = simulateSegment(c.start, c.target, w, c.walls);
        ASSERT_FALSE(t.empty());
        expectPose(t.back(), c.expected, 1e-3F);
    }
}

TEST(SimulateSegment, IterationLimitCutsOffWithOneLineOnStandardError) {
    const SimWorld w = robot();
    struct Case {
        float distance;
        std::size_t poses;
        std::string message;
    };
    const std::string prefix = "[tarvik-sim] simulateSegment: hit iteration limit (4000); ";
    const std::vector<Case> cases = {
        {3998, 3998, ""},  // the 3999th pass finds nothing left to do
        {3999, 3999, prefix + "physics truncated at (3999.0, 7.0)\n"},
        {5000, 4000, prefix + "physics truncated at (4000.0, 7.0)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        testing::internal::CaptureStderr();
        const std::vector<SimPose> t = simulateSegment({0, 7, 0}, {c.distance, 7, 0}, w, kFarWall);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(t.size(), c.poses);
        EXPECT_EQ(t.back().x, static_cast<float>(c.poses));
    }
}

TEST(SimulateSegment, IterationLimitReachedFromATick) {
    SimWorld w = robot(SimMap{10000.0F, 10000.0F, {}});
    w.pose = {100, 5000, 0};
    w.wheelTarget = {15, 15, 0, 0};
    w.wheelSpeed = {15, 15, 0, 0};
    testing::internal::CaptureStderr();
    w.tick(100.0F);  // 45 m proposed in one step
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tarvik-sim] simulateSegment: hit iteration limit (4000); "
              "physics truncated at (4100.0, 5000.0)\n");
    expectPose(w.pose, {4100, 5000, 0}, 1e-3F);
}

// --- clear starts stay clear ---

// Every pose a motion reaches is clear of every wall by the contact test
// itself, not only to within rounding, when the footprint starts clear:
// cases found by fuzzing, where a slide far from the origin or a turn about
// a pose point far from the footprint's centre ended a few units in the last
// place inside a wall.
TEST(SimulateSegment, FootprintThatStartsClearStaysClearOfEveryWall) {
    struct Case {
        std::string name;
        SimMap map;
        float footprintWidth;
        float footprintLength;
        float poseOffsetX;
        float poseOffsetY;
        SimPose start;
        SimPose target;
    };
    const std::vector<Case> cases = {
        {"needle-thin footprint turning about a far pose point beside a thin wall",
         {0, 0, {wall(-1000, -984.313721F, -1029.48584F, -1013.84271F, 0.0110390084F)}},
         22.0101929F,
         1.67638063e-07F,
         -20,
         -20,
         {-1000, -1000, -3.14159274F},
         {-1200, -1200, -10.141593F}},
        {"turn and slide along a thick slanted wall a metre from the origin",
         {0, 0, {wall(-1000, -992.1875F, 1000, -46.8446045F, 17.8357849F)}},
         2.97024369F,
         14.7665405F,
         20,
         19.9993896F,
         {-1000, -1000, -3.14159274F},
         {-1200, -1200, -10.141593F}},
        // The end of the wall sits on the table's border and pokes into the
        // side of the footprint: the way out of it along that side would
        // take the footprint's centre off the table.
        {"thin footprint beside a wall's end on the border",
         {200, 150, {wall(0, 42.7444725F, 200, 80.6742783F, 0.31F)}},
         4.0892005F,
         0.627296567F,
         -6.45705605F,
         7.1829834F,
         {-6.2942028F, 47.3851318F, 0.0298850145F},
         {-7.80322123F, 48.474968F, -0.00692578964F}},
        {"slide at 30 degrees along a wall thirty metres out",
         {0, 0, {wall(2900, 3020, 3200, 3020, 2.0F)}},
         20,
         25,
         3,
         -2,
         {3000, 3000, kDeg30},
         {3080, 3046.2F, kDeg30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld w{c.map};
        w.footprintWidth = c.footprintWidth;
        w.footprintLength = c.footprintLength;
        w.poseOffsetX = c.poseOffsetX;
        w.poseOffsetY = c.poseOffsetY;
        const auto clear = [&](SimPose p) {
            for (const MapElement& segment : w.walls()) {
                if (contactWithWall(p, w, segment).hit) {
                    return false;
                }
            }
            return true;
        };
        ASSERT_TRUE(clear(c.start));
        const std::vector<SimPose> reached = simulateSegment(c.start, c.target, w, w.walls());
        ASSERT_FALSE(reached.empty());
        // On a table, the footprint's centre stays on it.
        const auto onTable = [&](SimPose p) {
            const FootprintBox box = footprintBox(p, w);
            return c.map.width <= 0.0F || c.map.height <= 0.0F ||
                   (box.centreX >= 0.0F && box.centreX <= c.map.width && box.centreY >= 0.0F &&
                    box.centreY <= c.map.height);
        };
        for (std::size_t i = 0; i < reached.size(); ++i) {
            EXPECT_TRUE(clear(reached[i]) && onTable(reached[i]))
                << "pose " << i << " (" << reached[i].x << ", " << reached[i].y << ", " << reached[i].heading << ")";
        }
    }
}

// A footprint as thin as 0.1 cm, or one turning about a pose point far
// outside it, takes sub-steps short enough that it cannot jump a wall of no
// thickness between two of them, however far one call moves it.
TEST(SimulateSegment, ThinFootprintsAndFarPosePointsNeverPassThroughAWall) {
    struct Case {
        std::string name;
        float width, length;
        float offsetX;
        SimPose start;  // lowest corner 0.5 cm above the wall
        SimPose target;
    };
    const std::vector<Case> cases = {
        {"needle 0.1 cm wide moving 2 cm sideways", 0.1F, 20, 0, {0, 0, 0}, {0, -2, 0}},
        {"plate 0.1 cm thick driving 30 cm ahead", 20, 0.1F, 0, {0, 0, -kHalfPi}, {0, -30, -kHalfPi}},
        {"1 mm square driving 50 cm ahead", 0.1F, 0.1F, 0, {0, 0, -kHalfPi}, {0, -50, -kHalfPi}},
        {"1 cm wide turning 0.4 rad about a pose point 100 cm ahead", 1, 20, 100, {0, 0, 0}, {0, 0, 0.4F}},
        {"needle turning a full half turn about a pose point 30 cm ahead", 0.1F, 20, 30, {0, 0, -0.3F}, {0, 0, 2.8F}},
    };
    const std::vector<MapElement> walls = {wall(-300, 0, 300, 0)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld w = robot();
        w.footprintWidth = c.width;
        w.footprintLength = c.length;
        w.poseOffsetX = c.offsetX;
        const float lift = 0.5F - lowestCorner(c.start, w);
        const SimPose start{c.start.x, c.start.y + lift, c.start.heading};
        const SimPose target{c.target.x, c.target.y + lift, c.target.heading};
        const std::vector<SimPose> t = simulateSegment(start, target, w, walls);
        ASSERT_FALSE(t.empty());
        for (const SimPose& p : t) {
            if (lowestCorner(p, w) < -kOverlapAllowance) {
                ADD_FAILURE() << "through the wall at (" << p.x << ", " << p.y << ", " << p.heading << ")";
                break;
            }
        }
    }
}

// A world remembers the last motion it resolved: a robot pressed into a
// wall with a steady command asks for the same one tick after tick.
TEST(SimulateSegment, PressedRobotTicksAsIfEveryMotionWereWorkedOutAfresh) {
    // Driving on into the corner of the table once it got there: it slides
    // into the corner, turns to face the border ahead and stays pressed.
    SimWorld remembering = robot(SimMap{100, 80, {}});
    remembering.pose = {80, 60, 0.6F};
    remembering.setMotorPercent(0, 80);
    remembering.setMotorPercent(1, 80);
    SimWorld afresh = remembering;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        remembering.tick(0.05F);
        afresh.setMap(afresh.map());  // a new grid: nothing to remember
        afresh.tick(0.05F);
        ASSERT_EQ(remembering.pose.x, afresh.pose.x);
        ASSERT_EQ(remembering.pose.y, afresh.pose.y);
        ASSERT_EQ(remembering.pose.heading, afresh.pose.heading);
        ASSERT_EQ(remembering.lastTickContact, afresh.lastTickContact);
    }
    EXPECT_TRUE(remembering.lastTickContact);
    EXPECT_NEAR(remembering.pose.y, 70.0F, 1e-3F);  // its front against the border
    EXPECT_NEAR(remembering.pose.heading, kHalfPi, 1e-6F);
}

TEST(SimulateSegment, PressedRobotMovesOnWhenItsFootprintOrTheWallsChange) {
    struct Case {
        std::string name;
        void (*change)(SimWorld&);
    };
    const std::vector<Case> cases = {
        {"shorter footprint", [](SimWorld& w) { w.footprintLength -= 4.0F; }},
        {"pose point further ahead", [](SimWorld& w) { w.poseOffsetX += 2.0F; }},
        {"wall moved away", [](SimWorld& w) { w.setMap({0, 0, {wall(50, -50, 50, 50)}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Driving straight at a wall 10 cm ahead of the footprint's front.
        SimWorld w = robot(SimMap{0, 0, {wall(30, -50, 30, 50)}});
        w.setMotorPercent(0, 60);
        w.setMotorPercent(1, 60);
        w.wheelSpeed = {9, 9, 0, 0};
        for (int i = 0; i < 40; ++i) {
            w.tick(0.05F);
        }
        ASSERT_NEAR(w.pose.x, 20.0F, 1e-4F);
        w.tick(0.05F);
        ASSERT_NEAR(w.pose.x, 20.0F, 1e-4F);
        c.change(w);
        w.tick(0.05F);
        EXPECT_GT(w.pose.x, 20.5F);
    }
}

// --- degenerate maps ---

TEST(SimulateSegment, DegenerateMapsNeverHangOrLeaveTheFiniteRange) {
    struct Case {
        std::string name;
        SimMap map;
        SimPose start;
        float footprintWidth = 15.0F, footprintLength = 20.0F;
        float timeConstant = 0.1F;
    };
    const std::vector<Case> cases = {
        {"zero table, no walls", {0, 0, {}}, {0, 0, 0}},
        {"zero-length walls only", {0, 0, {wall(3, 3, 3, 3), wall(0, 0, 0, 0, 5.0F), wall(1, 0, 1, 1e-7F)}}, {0, 0, 0}},
        {"starting inside a thick wall", {0, 0, {wall(-20, 0, 20, 0, 10.0F)}}, {0, 0, 0.3F}},
        {"walls through the start pose",
         {0,
          0,
          {wall(40, 50, 60, 50), wall(50, 40, 50, 60), wall(40, 40, 60, 60), wall(40, 60, 60, 40),
           wall(50, 50, 50, 50)}},
         {50, 50, 0}},
        {"corridor narrower than the robot", {0, 0, {wall(-100, 5, 100, 5), wall(-100, -5, 100, -5)}}, {0, 0, 0.1F}},
        {"table smaller than the robot", {1, 1, {}}, {0.5F, 0.5F, 0}},
        {"table of zero height, started on it", {100, 0, {}}, {50, 0, 0}},
        {"robot outside the table", {50, 50, {}}, {-100, -100, 2.0F}},
        {"zero footprint", {0, 0, {wall(20, -50, 20, 50)}}, {0, 0, 0}, 0.0F, 0.0F},
        {"zero time constant", {0, 0, {wall(30, -50, 30, 50)}}, {0, 0, 0}, 15.0F, 20.0F, 0.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld w = robot(c.map);
        w.footprintWidth = c.footprintWidth;
        w.footprintLength = c.footprintLength;
        w.motorTimeConstant = c.timeConstant;
        w.pose = c.start;
        w.sensors[0] = fixtures::rangeSensor(10.0F, 80.0F);
        w.sensors[1] = SimSensor{};  // a line sensor at the body origin
        for (int i = 0; i < 200; ++i) {
            // Forward, spin, backward, curve: every direction against the walls.
            const int phase = (i / 25) % 4;
            const std::int32_t left = phase == 0 ? 100 : phase == 1 ? -100 : phase == 2 ? -80 : 30;
            const std::int32_t right = phase == 0 ? 100 : phase == 1 ? 100 : phase == 2 ? -100 : 100;
            w.setMotorPercent(0, left);
            w.setMotorPercent(1, right);
            w.tick(0.05F);
            ASSERT_TRUE(isFinite(w.pose)) << "tick " << i;
            ASSERT_GE(w.pose.heading, -kPi);
            ASSERT_LE(w.pose.heading, kPi);
            const auto range = w.sensorReading(0);
            ASSERT_TRUE(range.has_value() && *range <= 1023) << "tick " << i;
            const auto line = w.sensorReading(1);
            ASSERT_TRUE(line == 0 || line == 1023) << "tick " << i;
        }
        EXPECT_EQ(w.path().size(), 200U);
    }
}

TEST(SimulateSegment, ZeroLengthWallsLeaveTheMotionFree) {
    SimWorld free = robot();
    SimWorld dotted = robot(SimMap{0, 0, {wall(0, 0, 0, 0), wall(10, 0, 10, 0, 4.0F)}});
    for (SimWorld* w : {&free, &dotted}) {
        w->setMotorPercent(0, 80);
        w->setMotorPercent(1, 100);
        for (int i = 0; i < 40; ++i) {
            w->tick(0.05F);
        }
    }
    expectPose(dotted.pose, free.pose, 1e-3F);
    EXPECT_GT(dotted.pose.x, 20.0F);
}

}  // namespace
}  // namespace libzel::sim
