#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "PieceTable.hpp"
#include "WorldFields.hpp"
#include "collision.hpp"
#include "match.hpp"
#include "sensors.hpp"
#include "switches.hpp"

namespace libzel::sim {
namespace {

constexpr double kPiD = std::numbers::pi;

RobotDef robotAt(const std::string& name, double x, double y, double heading) {
    RobotDef robot{name, defaultWorldDef()};
    robot.def.start = {x, y, heading};
    return robot;
}

// A 240 x 120 cm table with red at its left end facing right and blue at
// its right end facing left: the default robots, 15 cm wide, 20 cm long.
WorldDef headOn() {
    WorldDef def = defaultWorldDef();
    def.name = "match";
    def.table = {240.0, 120.0};
    def.robots = {robotAt("red", 30.0, 60.0, 0.0), robotAt("blue", 210.0, 60.0, kPiD)};
    return def;
}

bool overlapping(const SimWorld& a, const SimWorld& b) {
    const FootprintBox box = footprintBox(a.pose, a);
    for (const auto& side : footprintOutline(b)) {
        if (contactWithWall(box, side).hit) {
            return true;
        }
    }
    return false;
}

void driveAll(std::vector<SimWorld>& robots, int percent) {
    for (auto& robot : robots) {
        robot.setMotorPercent(0, percent);
        robot.setMotorPercent(1, percent);
    }
}

TEST(Match, RobotsDrivenHeadOnStopAtEachOthersFootprint) {
    const WorldDef def = headOn();
    checkWorldDef(def);
    auto robots = matchRobots(def);
    ASSERT_EQ(robots.size(), 2U);
    EXPECT_EQ(robots[0].name, "red");
    driveAll(robots, 100);
    bool met = false;
    for (int i = 0; i < 400; ++i) {
        tickMatch(robots, 0.01F);
        ASSERT_FALSE(overlapping(robots[0], robots[1])) << "tick " << i;
        ASSERT_FALSE(overlapping(robots[1], robots[0])) << "tick " << i;
        EXPECT_EQ(robots[0].lastTickRobotContact, robots[1].lastTickRobotContact) << "tick " << i;
        met = met || robots[0].lastTickRobotContact;
    }
    EXPECT_TRUE(met);
    // Pressed front to front: each robot's front (10 cm ahead of its pose)
    // at the other's, so the poses are one length apart, on the line.
    EXPECT_NEAR(robots[1].pose.x - robots[0].pose.x, 20.0F, 1e-3F);
    EXPECT_GT(robots[1].pose.x - robots[0].pose.x, 20.0F - 1e-4F);
    EXPECT_NEAR(robots[0].pose.y, 60.0F, 1e-3F);
    EXPECT_NEAR(robots[1].pose.y, 60.0F, 1e-3F);
    // Both drove at the same speed: they meet in the middle, give or take
    // the tick that the first in order takes before the other.
    EXPECT_NEAR(robots[0].pose.x + robots[1].pose.x, 240.0F, 0.5F);
    EXPECT_TRUE(robots[0].lastTickContact);
    EXPECT_TRUE(robots[1].lastTickContact);
    EXPECT_TRUE(robots[0].lastTickRobotContact);
    EXPECT_TRUE(robots[1].lastTickRobotContact);
}

TEST(Match, ARobotAtRestFeelsTheOneThatDrivesIntoIt) {
    WorldDef def = headOn();
    def.robots[1].def.start = {100.0, 60.0, kPiD / 2.0};
    auto robots = matchRobots(def);
    robots[0].setMotorPercent(0, 50);
    robots[0].setMotorPercent(1, 50);
    const SimPose still = robots[1].pose;
    bool felt = false;
    for (int i = 0; i < 400; ++i) {
        tickMatch(robots, 0.01F);
        ASSERT_FALSE(overlapping(robots[0], robots[1])) << "tick " << i;
        felt = felt || robots[1].lastTickRobotContact;
    }
    EXPECT_TRUE(felt);
    EXPECT_TRUE(robots[1].lastTickContact);
    EXPECT_EQ(robots[1].pose.x, still.x);
    EXPECT_EQ(robots[1].pose.y, still.y);
    // Red's front (10 cm ahead) at blue's side, 7.5 cm short of its pose.
    EXPECT_NEAR(robots[0].pose.x, 100.0F - 7.5F - 10.0F, 1e-3F);
}

TEST(Match, ABumperClosesOnTheOtherRobot) {
    WorldDef def = headOn();
    // Red's lever across its front edge, 10 cm ahead of its pose; blue
    // stands still, its side toward red.
    def.robots[0].def.bumpers = {BumperDef{3, 10.0, -5.0, 10.0, 5.0, true, "front"}};
    def.robots[1].def.start = {100.0, 60.0, kPiD / 2.0};
    auto robots = matchRobots(def);
    EXPECT_EQ(robots[0].digitalLevel(3), false);
    robots[0].setMotorPercent(0, 50);
    robots[0].setMotorPercent(1, 50);
    int closedAt = -1;
    for (int i = 0; i < 400 && closedAt < 0; ++i) {
        tickMatch(robots, 0.01F);
        if (robots[0].digitalLevel(3) == true) {
            closedAt = i;
        }
    }
    ASSERT_GE(closedAt, 0);
    // It closes only once the front is within the lever's reach of blue's side.
    EXPECT_GE(robots[0].pose.x + 10.0F, 92.5F - kBumperReach - 1e-3F);
    // Blue drives off: the lever opens again.
    robots[0].setMotorPercent(0, 0);
    robots[0].setMotorPercent(1, 0);
    robots[1].setMotorPercent(0, 100);
    robots[1].setMotorPercent(1, 100);
    for (int i = 0; i < 100; ++i) {
        tickMatch(robots, 0.01F);
    }
    EXPECT_EQ(robots[0].digitalLevel(3), false);
}

// A can between the robots on the line they drive along: red pushes it, and
// blue's world has it where red left it, after every tick.
WorldDef withCan(double blueX) {
    WorldDef def = headOn();
    def.robots[1].def.start = {blueX, 60.0, kPiD};
    PieceDef can;
    can.name = "can";
    can.radius = 3.0;
    can.x = 60.0;
    can.y = 60.0;
    def.pieces = {can};
    return def;
}

TEST(Match, ARobotPushesAPieceThatEveryRobotSees) {
    const WorldDef def = withCan(210.0);
    checkWorldDef(def);
    auto robots = matchRobots(def);
    robots[0].setMotorPercent(0, 40);
    robots[0].setMotorPercent(1, 40);
    for (int i = 0; i < 300; ++i) {
        tickMatch(robots, 0.01F);
        ASSERT_EQ(robots[0].pieces.pieces()[0].pose.x, robots[1].pieces.pieces()[0].pose.x) << "tick " << i;
        ASSERT_EQ(robots[0].pieces.pieces()[0].pose.y, robots[1].pieces.pieces()[0].pose.y) << "tick " << i;
    }
    const SimPiece& can = robots[1].pieces.pieces()[0];
    EXPECT_GT(can.pose.x, 70.0F);  // pushed along, ahead of red's front
    EXPECT_GE(can.pose.x - can.radius, robots[0].pose.x + 10.0F - PieceTable::kPinchDepth);
}

TEST(Match, APiecePressedIntoTheOtherRobotStopsThePusher) {
    // Blue stands with its front at x = 80: red pushes the can into it.
    auto robots = matchRobots(withCan(90.0));
    robots[0].setMotorPercent(0, 40);
    robots[0].setMotorPercent(1, 40);
    for (int i = 0; i < 400; ++i) {
        tickMatch(robots, 0.01F);
    }
    const SimPiece& can = robots[1].pieces.pieces()[0];
    EXPECT_NEAR(can.pose.x, 80.0F - can.radius, 0.1F);  // against blue's front
    // Red held back at the can (a stalled drive stands a tick or so short),
    // blue not pushed.
    EXPECT_LE(robots[0].pose.x + 10.0F, can.pose.x - can.radius + PieceTable::kPinchDepth);
    EXPECT_GT(robots[0].pose.x + 10.0F, can.pose.x - can.radius - 1.0F);
    EXPECT_EQ(robots[1].pose.x, 90.0F);
    EXPECT_EQ(robots[0].pieces.pieces()[0].pose.x, can.pose.x);
}

TEST(Match, RangeSensorReadsTheOtherRobot) {
    WorldDef def = headOn();
    def.robots[0].def.sensors = {SensorDef{SimSensorKind::RangeSensor, 0, 10.0, 0.0, 0.0, 150.0, "front"}};
    // Blue turned across red's view: its side faces red, 7.5 cm off its pose.
    def.robots[1].def.start = {100.0, 60.0, kPiD / 2.0};
    auto robots = matchRobots(def);
    const SimSensor& sensor = robots[0].sensors.at(0);
    // From the mount at x = 40 to blue's side at x = 92.5.
    EXPECT_NEAR(seenBy(robots[0], sensor, robots[0].pose), 52.5F, 1e-4F);
    EXPECT_EQ(robots[0].sensorReading(0), rangeResponse(seenBy(robots[0], sensor, robots[0].pose), 150.0F));

    // Once blue drives out of the way, red sees the border at x = 240.
    robots[1].setMotorPercent(0, 100);
    robots[1].setMotorPercent(1, 100);
    for (int i = 0; i < 200; ++i) {
        tickMatch(robots, 0.01F);
    }
    EXPECT_NEAR(seenBy(robots[0], sensor, robots[0].pose), 150.0F, 1e-4F);
    // A one-robot world of the same description sees only the walls.
    SimWorld alone(robotWorldDef(def, def.robots[0]));
    EXPECT_NEAR(seenBy(alone, sensor, alone.pose), 150.0F, 1e-4F);
}

TEST(Match, RobotsTakeTheMatchTableAndTheirOwnFields) {
    WorldDef def = headOn();
    def.walls = {SegmentDef{120.0, 0.0, 120.0, 30.0, 2.0, 0.0}};
    def.robots[1].def.footprint = {10.0, 12.0};
    def.robots[1].def.table = {1.0, 1.0};  // a robot's own table is not used
    const auto robots = matchRobots(def);
    for (const auto& robot : robots) {
        EXPECT_EQ(robot.map().width, 240.0F);
        EXPECT_EQ(robot.walls().size(), robots[0].walls().size());
    }
    EXPECT_EQ(robots[1].footprintLength, 12.0F);
    EXPECT_EQ(robots[0].footprintLength, 20.0F);
}

std::string whyInvalid(const WorldDef& def) {
    try {
        checkWorldDef(def);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(Match, CheckNamesTheFaultyRobot) {
    struct Case {
        const char* what;
        void (*change)(WorldDef&);
        const char* message;
    };
    const Case cases[] = {
        {"empty name", [](WorldDef& d) { d.robots[0].name = ""; }, "robot name '' must be"},
        {"name too long", [](WorldDef& d) { d.robots[0].name = std::string(33, 'a'); }, "must be 1..32"},
        {"name with a space", [](WorldDef& d) { d.robots[0].name = "red one"; }, "letters, digits"},
        {"repeated name", [](WorldDef& d) { d.robots[1].name = "red"; }, "robot name 'red' is given twice"},
        {"own field", [](WorldDef& d) { d.robots[1].def.wheelRadius = -1.0; }, "robot 'blue': wheel_radius"},
        {"overlapping", [](WorldDef& d) { d.robots[1].def.start = {45.0, 65.0, 1.0}; },
         "robots 'red' and 'blue' overlap"},
    };
    for (const auto& c : cases) {
        WorldDef def = headOn();
        c.change(def);
        EXPECT_NE(whyInvalid(def).find(c.message), std::string::npos) << c.what << ": " << whyInvalid(def);
    }
    WorldDef touching = headOn();
    touching.robots[1].def.start = {50.0, 60.0, 0.0};  // back to front, edge on edge
    EXPECT_EQ(whyInvalid(touching), "");
    EXPECT_EQ(whyInvalid(headOn()), "");
}

}  // namespace
}  // namespace libzel::sim
