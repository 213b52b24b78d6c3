// Claws: jaws that follow their servo, close on a piece and hold it at its
// width, carry it through turns without letting it into a wall, and let it
// go where it is when they open or lose power; on nothing they close fully.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "PieceTable.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "WorldDef.hpp"
#include "switches.hpp"

namespace {

using libzel::sim::GripperDef;
using libzel::sim::PieceDef;
using libzel::sim::PieceShape;
using libzel::sim::ServoMotion;
using libzel::sim::SimPose;
using libzel::sim::SimWorld;
using libzel::sim::WorldDef;

constexpr float kDt = 0.01F;

// The default 15 x 20 cm robot at (40, 50) heading along x on a 200 x 100
// table, a claw on servo 0 whose mouth is centred 14 cm ahead (8 cm wide
// open at 90 degrees, shut at 0), servos at 90 deg/s, and a can of radius 3
// in the mouth.
WorldDef clawWorld() {
    WorldDef def = libzel::sim::defaultWorldDef();
    def.table = {200.0, 100.0};
    def.start = {40.0, 50.0, 0.0};
    def.servoSpeed = 90.0;
    def.grippers = {GripperDef{0, 14.0, 0.0, 90.0, 0.0, 8.0, 5.0}};
    PieceDef can;
    can.name = "can";
    can.shape = PieceShape::Disc;
    can.radius = 3.0;
    can.x = 54.0;
    can.y = 50.0;
    def.pieces = {can};
    return def;
}

void run(SimWorld& world, float seconds) {
    for (int i = 0; i < static_cast<int>(std::lround(seconds / kDt)); ++i) {
        world.tick(kDt);
    }
}

void drive(SimWorld& world, int left, int right, float seconds) {
    world.setMotorPercent(0, left);
    world.setMotorPercent(1, right);
    run(world, seconds);
}

void setServo(SimWorld& world, float angle) { world.commandServo(0, true, ServoMotion{angle, 0.0F}); }

// The can's pose in the robot's frame.
SimPose canInRobot(const SimWorld& world) {
    const SimPose can = world.pieces.pieces()[0].pose;
    const float c = std::cos(world.pose.heading);
    const float s = std::sin(world.pose.heading);
    const float dx = can.x - world.pose.x;
    const float dy = can.y - world.pose.y;
    return SimPose{c * dx + s * dy, c * dy - s * dx, libzel::sim::wrapAngle(can.heading - world.pose.heading)};
}

TEST(Grippers, JawsStandOpenBeforeTheFirstCommandAndCloseFullyOnNothing) {
    WorldDef def = clawWorld();
    def.pieces.clear();
    SimWorld world(def);
    run(world, 0.1F);
    EXPECT_FLOAT_EQ(world.grippers[0].opening, 8.0F);
    setServo(world, 90.0F);
    run(world, 0.1F);
    setServo(world, 0.0F);
    run(world, 0.5F);  // 45 degrees down: half open
    EXPECT_NEAR(world.grippers[0].opening, 4.0F, 1e-3F);
    run(world, 0.6F);
    EXPECT_FLOAT_EQ(world.grippers[0].opening, 0.0F);
    EXPECT_FALSE(world.grippers[0].held.has_value());
}

TEST(Grippers, ClosingOnAPieceHoldsItAtItsWidthAndCarriesItFixedToTheRobot) {
    SimWorld world(clawWorld());
    setServo(world, 90.0F);
    run(world, 0.1F);
    setServo(world, 0.0F);
    run(world, 1.2F);
    ASSERT_EQ(world.grippers[0].held, std::optional<std::size_t>(0));
    EXPECT_FLOAT_EQ(world.grippers[0].opening, 6.0F);  // the jaws stop at its width
    EXPECT_TRUE(world.pieces.carried(0).has_value());
    const SimPose held = canInRobot(world);
    EXPECT_NEAR(held.x, 14.0F, 1e-3F);
    EXPECT_NEAR(held.y, 0.0F, 1e-3F);
    drive(world, 50, 50, 1.0F);
    drive(world, -40, 40, 1.5F);  // a turn on the spot
    drive(world, 50, 30, 1.0F);
    EXPECT_GT(std::fabs(world.pose.heading), 0.5F);
    const SimPose after = canInRobot(world);
    EXPECT_NEAR(after.x, held.x, 1e-3F);
    EXPECT_NEAR(after.y, held.y, 1e-3F);
    EXPECT_FALSE(world.lastTickContact);
}

// The can's deepest reach into the walls and the border.
float depthInWalls(const SimWorld& world) {
    const auto outline = libzel::sim::outlineOf(world.pieces.pieces()[0]);
    float deepest = 0.0F;
    for (const auto& wall : world.walls()) {
        deepest = std::max(deepest, libzel::sim::penetration(outline, libzel::sim::outlineOf(wall)));
    }
    return deepest;
}

TEST(Grippers, AHeldPieceNeverEntersAWallAndStopsTheRobotAsAWallWould) {
    WorldDef def = clawWorld();
    def.walls = {libzel::sim::SegmentDef{75.0, 0.0, 75.0, 100.0, 0.0}};
    SimWorld world(def);
    setServo(world, 90.0F);
    run(world, 0.1F);
    setServo(world, 0.0F);
    run(world, 1.2F);
    ASSERT_TRUE(world.grippers[0].held.has_value());
    bool stopped = false;
    // On toward the wall, then turning against it: the can, 14 cm ahead,
    // meets it before the footprint does.
    for (const auto [left, right] : {std::pair{50, 50}, std::pair{-40, 40}, std::pair{40, -40}}) {
        world.setMotorPercent(0, left);
        world.setMotorPercent(1, right);
        for (int i = 0; i < 150; ++i) {
            world.tick(kDt);
            ASSERT_LE(depthInWalls(world), libzel::sim::PieceTable::kPinchDepth + 1e-3F) << i;
            stopped = stopped || world.lastTickContact;
        }
    }
    EXPECT_TRUE(stopped);
    EXPECT_LT(world.pose.x + 14.0F + 3.0F, 75.5F);
    EXPECT_TRUE(world.grippers[0].held.has_value());  // still held
}

TEST(Grippers, OpeningBeyondItsWidthOrLosingPowerLetsThePieceGoWhereItIs) {
    for (const bool disable : {false, true}) {
        SimWorld world(clawWorld());
        setServo(world, 90.0F);
        run(world, 0.1F);
        setServo(world, 0.0F);
        run(world, 1.2F);
        drive(world, 50, 50, 0.5F);
        drive(world, 0, 0, 0.5F);
        ASSERT_TRUE(world.grippers[0].held.has_value());
        if (disable) {
            world.commandServo(0, false, std::nullopt);
            run(world, kDt);
        } else {
            setServo(world, 90.0F);
            run(world, 0.6F);  // 54 degrees: 4.8 cm, still holding
            EXPECT_TRUE(world.grippers[0].held.has_value());
            run(world, 0.2F);  // 72 degrees: 6.4 cm, beyond its width
        }
        EXPECT_FALSE(world.grippers[0].held.has_value()) << disable;
        EXPECT_FALSE(world.pieces.carried(0).has_value());
        const SimPose left = world.pieces.pieces()[0].pose;
        drive(world, -50, -50, 1.0F);  // backing away leaves it standing
        EXPECT_NEAR(world.pieces.pieces()[0].pose.x, left.x, 1e-3F) << disable;
        EXPECT_NEAR(world.pieces.pieces()[0].pose.y, left.y, 1e-3F);
    }
}

TEST(Grippers, BumpersFeelPiecesAsTheyFeelWalls) {
    WorldDef def = clawWorld();
    def.grippers.clear();
    def.bumpers = {libzel::sim::BumperDef{0, 10.0, 7.5, 10.0, -7.5, true, ""}};
    def.pieces[0].x = 53.05;  // its near edge 0.05 cm from the lever
    SimWorld world(def);
    EXPECT_EQ(world.digitalLevel(0), std::optional(true));
    world.pose.x = 39.8F;  // 0.25 cm away
    EXPECT_EQ(world.digitalLevel(0), std::optional(false));
    def.pieces[0].shape = PieceShape::Box;
    def.pieces[0].size = {4.0, 4.0};
    def.pieces[0].x = 52.05;  // a box's face 0.05 cm from the lever
    SimWorld boxed(def);
    EXPECT_EQ(boxed.digitalLevel(0), std::optional(true));
    boxed.pose.x = 39.0F;
    EXPECT_EQ(boxed.digitalLevel(0), std::optional(false));
}

}  // namespace
