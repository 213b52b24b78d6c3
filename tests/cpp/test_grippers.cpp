// Claws: jaws that follow their servo, close on a piece and hold it at its
// width, carry it through turns without letting it into a wall, and let it
// go where it is when they open or lose power; on nothing they close fully.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PieceTable.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "WorldDef.hpp"
#include "WorldFields.hpp"
#include "collision.hpp"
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
    EXPECT_FLOAT_EQ(*world.servoAngle(0), 67.5F);      // and so does their servo, told to go on to 0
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

// Pieces that cannot make way before a held can: one or two against a wall
// straight ahead of it, where the footprint never reaches them.
struct Blocking {
    const char* name;
    std::vector<PieceDef> pieces;
};

PieceDef blocker(const char* name, double x, PieceShape shape) {
    PieceDef piece;
    piece.name = name;
    piece.shape = shape;
    piece.radius = 3.0;
    piece.size = {6.0, 6.0};
    piece.x = x;
    piece.y = 50.0;
    return piece;
}

void PrintTo(const Blocking& blocking, std::ostream* out) { *out << blocking.name; }

class GrippersBlocked : public testing::TestWithParam<Blocking> {};

TEST_P(GrippersBlocked, AHeldPiecePushingPiecesThatCannotMakeWayStopsTheRobotWithoutOverlapping) {
    WorldDef def = clawWorld();
    def.walls = {libzel::sim::SegmentDef{80.0, 0.0, 80.0, 100.0, 0.0}};
    for (const PieceDef& piece : GetParam().pieces) {
        def.pieces.push_back(piece);
    }
    SimWorld world(def);
    setServo(world, 90.0F);
    run(world, 0.1F);
    setServo(world, 0.0F);
    run(world, 1.2F);
    ASSERT_TRUE(world.grippers[0].held.has_value());
    const auto& pieces = world.pieces.pieces();
    bool stopped = false;
    world.setMotorPercent(0, 50);
    world.setMotorPercent(1, 50);
    for (int i = 0; i < 300; ++i) {
        world.tick(kDt);
        stopped = stopped || world.lastTickContact;
        for (std::size_t a = 0; a < pieces.size(); ++a) {
            const auto outline = libzel::sim::outlineOf(pieces[a]);
            for (std::size_t b = a + 1; b < pieces.size(); ++b) {
                ASSERT_LE(libzel::sim::penetration(outline, libzel::sim::outlineOf(pieces[b])), 0.05F)
                    << pieces[a].name << " into " << pieces[b].name << " at tick " << i;
            }
            for (const auto& wall : world.walls()) {
                ASSERT_LE(libzel::sim::penetration(outline, libzel::sim::outlineOf(wall)), 0.05F)
                    << pieces[a].name << " at tick " << i;
            }
        }
    }
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(world.grippers[0].held.has_value());
    // Stopped with the can against what it pushed: 80 cm less the pieces'
    // lengths, less the can's 3 cm and its 14 cm ahead of the pose point.
    const float room = 80.0F - 6.0F * static_cast<float>(GetParam().pieces.size()) - 3.0F - 14.0F;
    EXPECT_NEAR(world.pose.x, room, 0.1F);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, GrippersBlocked,
    testing::Values(Blocking{"disc", {blocker("b", 77.0, PieceShape::Disc)}},
                    Blocking{"box", {blocker("b", 77.0, PieceShape::Box)}},
                    Blocking{"two", {blocker("b", 77.0, PieceShape::Disc), blocker("c", 71.0, PieceShape::Box)}}),
    [](const testing::TestParamInfo<Blocking>& info) { return std::string(info.param.name); });

// The jaws where they stand on the table.
std::vector<libzel::sim::Outline> jawsOnTable(const SimWorld& world) {
    const auto body = libzel::sim::footprintBox(world.pose, world);
    const SimPose centre{body.centreX, body.centreY, world.pose.heading};
    std::vector<libzel::sim::Outline> jaws;
    for (const auto& jaw : world.jaws()) {
        const SimPose a = libzel::sim::composePose(centre, jaw[0], jaw[1], 0.0F);
        const SimPose b = libzel::sim::composePose(centre, jaw[2], jaw[3], 0.0F);
        jaws.push_back(libzel::sim::outlineOf(
            libzel::sim::MapElement{libzel::sim::MapElementKind::Wall, a.x, a.y, b.x, b.y, 0.0F}));
    }
    return jaws;
}

TEST(Grippers, APieceThatStartsAcrossAnOpenJawIsRefused) {
    WorldDef def = clawWorld();
    def.pieces[0].y = 54.0;  // the left jaw, open, runs along y = 54
    try {
        libzel::sim::checkWorldDef(def);
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "piece 'can' overlaps a jaw of the robot's claw at the start (the jaws stand fully open)");
    }
    def.pieces[0].y = 57.0;  // touching it from outside
    EXPECT_NO_THROW(libzel::sim::checkWorldDef(def));
}

TEST(Grippers, OpenJawsReachingAWallStopTheRobotAsAWallWould) {
    WorldDef def = clawWorld();
    def.pieces.clear();
    def.walls = {libzel::sim::SegmentDef{75.0, 0.0, 75.0, 100.0, 0.0}};
    SimWorld world(def);
    drive(world, 50, 50, 3.0F);
    EXPECT_TRUE(world.lastTickContact);
    // The jaws reach 14 + 2.5 cm ahead of the footprint's centre, beyond its
    // front at 10 cm.
    EXPECT_NEAR(world.pose.x, 75.0F - 16.5F, 0.05F);
    for (const auto& jaw : jawsOnTable(world)) {
        EXPECT_LE(libzel::sim::penetration(jaw, libzel::sim::outlineOf(world.walls()[0])),
                  libzel::sim::PieceTable::kPinchDepth);
    }
}

TEST(Grippers, OpenJawsPushAPieceTheyMeetInsteadOfPassingThroughIt) {
    // A can ahead, off the mouth's middle by more than the gap between it
    // and a jaw, on either side.
    for (const double across : {2.0, -3.0, 4.5}) {
        WorldDef def = clawWorld();
        def.pieces[0].x = 62.0;
        def.pieces[0].y = 50.0 + across;
        SimWorld world(def);
        world.setMotorPercent(0, 40);
        world.setMotorPercent(1, 40);
        float deepest = 0.0F;
        for (int i = 0; i < 150; ++i) {
            world.tick(kDt);
            for (const auto& jaw : jawsOnTable(world)) {
                deepest =
                    std::max(deepest, libzel::sim::penetration(libzel::sim::outlineOf(world.pieces.pieces()[0]), jaw));
            }
        }
        EXPECT_LE(deepest, 0.05F) << across;
        EXPECT_GT(world.pieces.pieces()[0].pose.x, 62.5F) << across;  // pushed along
    }
}

TEST(Grippers, OpeningJawsStopWithTheirServoAtAPieceThatCannotMakeWay) {
    // Shut, the robot turns left until a disc stands ahead of its front,
    // by the left jaw; then the jaws open toward it. A disc too heavy for
    // the drive, or a light one with a wall just behind it, cannot make way.
    const float heading = std::numbers::pi_v<float> / 4.0F;
    const float c = std::cos(heading);
    const float s = std::sin(heading);
    // Robot frame once turned: the disc at (14, 5), the wall along y = 7.
    const auto onTable = [&](float x, float y) {
        return std::array<float, 2>{40.0F + c * x - s * y, 50.0F + s * x + c * y};
    };
    for (const bool walled : {false, true}) {
        WorldDef def = clawWorld();
        const auto disc = onTable(14.0F, 5.0F);
        def.pieces[0].radius = 2.0;
        def.pieces[0].x = disc[0];
        def.pieces[0].y = disc[1];
        def.pieces[0].mass = walled ? 0.1 : 50.0;
        if (walled) {
            const auto a = onTable(11.0F, 7.01F);
            const auto b = onTable(17.0F, 7.01F);
            def.walls = {libzel::sim::SegmentDef{a[0], a[1], b[0], b[1], 0.0}};
        }
        SimWorld world(def);
        setServo(world, 0.0F);
        run(world, 1.2F);
        ASSERT_FALSE(world.grippers[0].held.has_value());
        world.setMotorPercent(0, -30);
        world.setMotorPercent(1, 30);
        for (int i = 0; i < 500 && world.pose.heading < heading; ++i) {
            world.tick(kDt);
        }
        ASSERT_GE(world.pose.heading, heading);
        drive(world, 0, 0, 0.5F);
        const SimPose start = world.pieces.pieces()[0].pose;
        setServo(world, 90.0F);
        for (int i = 0; i < 100; ++i) {
            world.tick(kDt);
            for (const auto& jaw : jawsOnTable(world)) {
                ASSERT_LE(libzel::sim::penetration(libzel::sim::outlineOf(world.pieces.pieces()[0]), jaw), 0.05F)
                    << walled << " tick " << i;
            }
        }
        // The left jaw stands at the disc (its centre beside the jaw, across
        // the mouth), and the servo reads the angle it stopped at.
        const float across = canInRobot(world).y;
        EXPECT_NEAR(world.grippers[0].opening, 2.0F * (across - 2.0F), 0.1F) << walled;
        EXPECT_LT(world.grippers[0].opening, 7.0F) << walled;
        ASSERT_TRUE(world.servoAngle(0).has_value());
        EXPECT_NEAR(*world.servoAngle(0), libzel::sim::jawAngle(world.grippers[0], world.grippers[0].opening), 1e-3F)
            << walled;
        EXPECT_NEAR(world.pieces.pieces()[0].pose.x, start.x, 0.05F) << walled;
        EXPECT_NEAR(world.pieces.pieces()[0].pose.y, start.y, 0.05F) << walled;
    }
}

TEST(Grippers, JawsClosingOnAPieceOffTheMouthsMiddleHoldItBetweenThem) {
    for (const double across : {0.5, 2.0, -3.5}) {
        WorldDef def = clawWorld();
        def.pieces[0].y = 50.0 + across;
        SimWorld world(def);
        setServo(world, 90.0F);
        run(world, 0.1F);
        setServo(world, 0.0F);
        run(world, 1.2F);
        ASSERT_TRUE(world.grippers[0].held.has_value()) << across;
        drive(world, 30, 30, 0.2F);
        EXPECT_NEAR(canInRobot(world).y, 0.0F, 1e-3F) << across;  // centred by the jaws
        for (const auto& jaw : jawsOnTable(world)) {
            EXPECT_LE(libzel::sim::penetration(libzel::sim::outlineOf(world.pieces.pieces()[0]), jaw), 1e-3F) << across;
        }
    }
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
            // The servo stood at the can's width (67.5 degrees): the first
            // tick of opening takes the jaws beyond it.
            setServo(world, 90.0F);
            run(world, kDt);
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
