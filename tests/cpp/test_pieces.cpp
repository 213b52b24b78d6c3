// Pieces on the table: what the robot does to them and what they do to it,
// against the answers of the physics.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "PieceTable.hpp"
#include "SimWorld.hpp"
#include "WorldDef.hpp"
#include "WorldFields.hpp"
#include "collision.hpp"
#include "sensors.hpp"

namespace libzel::sim {
namespace {

constexpr float kDt = 0.005F;

PieceDef disc(const char* name, double x, double y, double radius, double friction = 0.3, double mass = 0.05) {
    PieceDef piece;
    piece.name = name;
    piece.shape = PieceShape::Disc;
    piece.radius = radius;
    piece.x = x;
    piece.y = y;
    piece.mass = mass;
    piece.friction = friction;
    return piece;
}

PieceDef box(const char* name, double x, double y, double width, double length, double mass = 0.05) {
    PieceDef piece;
    piece.name = name;
    piece.shape = PieceShape::Box;
    piece.size = {width, length};
    piece.x = x;
    piece.y = y;
    piece.mass = mass;
    return piece;
}

// The default robot (15 cm wide, 20 cm long) at (30, 50) facing +x on a
// 300 x 100 cm table; its front is at x = 40.
WorldDef table(std::vector<PieceDef> pieces) {
    WorldDef def = defaultWorldDef();
    def.table = {300.0, 100.0};
    def.start = {30.0, 50.0, 0.0};
    def.pieces = std::move(pieces);
    checkWorldDef(def);
    return def;
}

void drive(SimWorld& world, int percent) {
    world.setMotorPercent(world.diffPorts[0], percent);
    world.setMotorPercent(world.diffPorts[1], percent);
}

void run(SimWorld& world, float seconds) {
    const int ticks = static_cast<int>(std::lround(seconds / kDt));
    for (int i = 0; i < ticks; ++i) {
        world.tick(kDt);
    }
}

const SimPiece& piece(const SimWorld& world, std::size_t i = 0) { return world.pieces.pieces()[i]; }

TEST(Pieces, AWorldWithoutPiecesHasNoEngineWork) {
    SimWorld world(table({}));
    EXPECT_TRUE(world.pieces.empty());
    drive(world, 50);
    run(world, 1.0F);
    EXPECT_FLOAT_EQ(world.pushLoad, 0.0F);
}

TEST(Pieces, ADiscPushedStraightAheadMovesWithTheRobot) {
    SimWorld world(table({disc("can", 50.0, 50.0, 3.0)}));
    drive(world, 50);
    run(world, 0.5F);  // the robot reaches the disc
    for (int i = 0; i < 400; ++i) {
        world.tick(kDt);
        const float front = world.pose.x + 10.0F;
        ASSERT_NEAR(piece(world).pose.x - front, 3.0F, 0.1F) << "tick " << i;
        ASSERT_NEAR(piece(world).pose.y, 50.0F, 0.01F);
    }
    EXPECT_GT(piece(world).pose.x, 70.0F);
}

TEST(Pieces, ADiscLetGoSlidesVSquaredOverTwoMuGAndStops) {
    constexpr double kMu = 0.05;
    WorldDef def = table({disc("can", 50.0, 50.0, 3.0, kMu)});
    def.motorTimeConstant = 0.0;  // the robot stops at once and lets the disc go
    SimWorld world(def);
    drive(world, 50);
    while (world.pose.x < 80.0F) {
        world.tick(kDt);
    }
    const float before = world.pose.x;
    world.tick(kDt);
    const float v = (world.pose.x - before) / kDt;  // cm/s, the disc's speed too
    const float released = piece(world).pose.x;
    drive(world, 0);
    run(world, 3.0F);
    const float slid = piece(world).pose.x - released;
    const float expected = v * v / (2.0F * static_cast<float>(kMu) * kGravity * 100.0F);
    EXPECT_NEAR(slid, expected, 0.05F * expected);
    const float resting = piece(world).pose.x;
    run(world, 1.0F);
    EXPECT_EQ(piece(world).pose.x, resting);
}

struct OffCentre {
    double offset;  // of the box's centre from the robot's line, cm
    float turn;     // the sign of the turn the torque gives
};

class PiecesOffCentre : public testing::TestWithParam<OffCentre> {};

TEST_P(PiecesOffCentre, ABoxPushedOffCentreTurnsTheWayTheTorqueSays) {
    // Pushed below its centre (the box to the left of the robot's line), a
    // box turns anticlockwise; above, clockwise.
    SimWorld world(table({box("block", 52.0, 50.0 + GetParam().offset, 6.0, 6.0)}));
    drive(world, 50);
    run(world, 2.0F);
    EXPECT_GT(GetParam().turn * piece(world).pose.heading, 0.05F);
}

INSTANTIATE_TEST_SUITE_P(Sides, PiecesOffCentre, testing::Values(OffCentre{9.0, 1.0F}, OffCentre{-9.0, -1.0F}));

TEST(Pieces, APiecePressedAgainstAWallStopsTheRobotWhereAWallOfItsOutlineWould) {
    WorldDef def = table({box("block", 60.0, 50.0, 10.0, 10.0)});
    def.walls.push_back(SegmentDef{80.0, 20.0, 80.0, 80.0, 0.0});
    SimWorld world(def);
    drive(world, 60);
    run(world, 3.0F);
    EXPECT_NEAR(piece(world).pose.x, 75.0F, 0.05F);  // against the wall
    EXPECT_NEAR(world.pose.x, 60.0F, 0.1F);          // against the piece
    EXPECT_TRUE(world.lastTickContact);

    // The same drive with the piece's outline, where it ended, as walls.
    WorldDef walled = table({});
    walled.walls = def.walls;
    SimWorld outlined(walled);
    SimMap map = outlined.map();
    for (const MapElement& side : outlineWalls(piece(world))) {
        map.elements.push_back(side);
    }
    outlined.setMap(map);
    drive(outlined, 60);
    run(outlined, 3.0F);
    EXPECT_NEAR(world.pose.x, outlined.pose.x, 0.05F);
    EXPECT_NEAR(world.pose.y, outlined.pose.y, 0.01F);
}

// A piece the robot drives into a wall, head on or off its centre line:
// once the piece can go no further, the robot comes to rest against it as
// against a wall and stays there, never thrown back.
struct PressedAgainstWall {
    const char* name;
    PieceDef piece;
};
void PrintTo(const PressedAgainstWall& c, std::ostream* os) { *os << c.name; }
class PiecesPressedAgainstWall : public testing::TestWithParam<PressedAgainstWall> {};

TEST_P(PiecesPressedAgainstWall, TheRobotComesToRestAgainstThePieceAndStays) {
    WorldDef def = table({GetParam().piece});
    def.walls.push_back(SegmentDef{80.0, 20.0, 80.0, 80.0, 0.0});
    SimWorld world(def);
    const Outline wall = outlineOf(MapElement{MapElementKind::Wall, 80.0F, 20.0F, 80.0F, 80.0F, 0.0F});
    drive(world, 60);
    float furthest = world.pose.x;
    float backed = 0.0F;  // the most the robot fell back from the furthest it had come
    float deepest = 0.0F;
    for (int i = 0; i < 800; ++i) {
        world.tick(kDt);
        backed = std::max(backed, furthest - world.pose.x);
        furthest = std::max(furthest, world.pose.x);
        const Outline held = outlineOf(piece(world));
        deepest =
            std::max({deepest, penetration(held, outlineOf(footprintBox(world.pose, world))), penetration(held, wall)});
    }
    EXPECT_LE(backed, 0.01F);
    EXPECT_LE(deepest, 0.05F);
    // At rest against the piece, square to the wall, on its way.
    EXPECT_GE(penetration(outlineOf(piece(world)), outlineOf(footprintBox(world.pose, world))), -0.05F);
    EXPECT_NEAR(world.pose.y, 50.0F, 0.01F);
    EXPECT_NEAR(world.pose.heading, 0.0F, 1e-3F);
}

INSTANTIATE_TEST_SUITE_P(Pieces, PiecesPressedAgainstWall,
                         testing::Values(PressedAgainstWall{"can", disc("can", 55.0, 50.0, 3.0)},
                                         PressedAgainstWall{"can_off_centre", disc("can", 55.0, 54.0, 3.0)},
                                         PressedAgainstWall{"block", box("block", 60.0, 50.0, 10.0, 10.0)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pieces, APieceTheDriveCannotBudgeStaysAndTheWheelsStall) {
    // mu m g = 0.3 * 1 kg * 9.81 = 2.9 N, above the drive's 1 N.
    WorldDef def = table({box("crate", 60.0, 50.0, 10.0, 10.0, 1.0)});
    def.stallForce = 1.0;
    SimWorld world(def);
    drive(world, 60);
    run(world, 2.0F);
    const std::int32_t left = world.wheelPosition(world.diffPorts[0]);
    const std::int32_t right = world.wheelPosition(world.diffPorts[1]);
    run(world, 1.0F);
    EXPECT_NEAR(piece(world).pose.x, 60.0F, 0.01F);
    EXPECT_NEAR(piece(world).pose.y, 50.0F, 0.01F);
    EXPECT_NEAR(world.pose.x, 45.0F, 0.05F);  // its front against the crate
    EXPECT_NEAR(world.wheelPosition(world.diffPorts[0]), left, 2);
    EXPECT_NEAR(world.wheelPosition(world.diffPorts[1]), right, 2);
}

// A small crate a hair off the robot's front, to one side of its centre
// line, that the drive cannot budge: turning in place sweeps a front corner
// into it.
struct TurnAgainst {
    double gap;   // cm from the robot's front
    int percent;  // of the right wheel; the left turns the other way
};
class PiecesTurnAgainst : public testing::TestWithParam<TurnAgainst> {};

TEST_P(PiecesTurnAgainst, ARobotTurningAgainstAPieceItCannotBudgeNeverEntersIt) {
    const TurnAgainst c = GetParam();
    const double y = c.percent > 0 ? 51.0 : 49.0;  // on the side the front edge turns toward
    WorldDef def = table({box("crate", 40.0 + c.gap + 1.27, y, 2.0, 2.54, 2.0)});
    def.stallForce = 3.0;  // mu m g = 5.9 N
    SimWorld world(def);
    world.setMotorPercent(world.diffPorts[0], -c.percent);
    world.setMotorPercent(world.diffPorts[1], c.percent);
    float deepest = 0.0F;
    for (int i = 0; i < 200; ++i) {
        world.tick(kDt);
        deepest = std::max(deepest, penetration(outlineOf(piece(world)), outlineOf(footprintBox(world.pose, world))));
    }
    EXPECT_LE(deepest, 2e-3F);
    EXPECT_NEAR(piece(world).pose.x, 40.0F + static_cast<float>(c.gap) + 1.27F, 0.05F);
}

INSTANTIATE_TEST_SUITE_P(Gaps, PiecesTurnAgainst,
                         testing::Values(TurnAgainst{0.094, 69}, TurnAgainst{0.18, 73}, TurnAgainst{0.094, -69},
                                         TurnAgainst{0.5, 100}));

TEST(Pieces, AHeavierPieceSlowsTheRobot) {
    // The wheels' speed falls linearly with the load: a piece that needs
    // half the stall force halves the speed.
    WorldDef def = table({box("crate", 52.0, 50.0, 4.0, 4.0, 0.5)});
    def.stallForce = 2.0 * 0.3 * 0.5 * kGravity;
    def.motorTimeConstant = 0.0;
    SimWorld world(def);
    drive(world, 50);
    run(world, 2.0F);
    const float before = world.pose.x;
    run(world, 0.5F);
    const float free = 0.5F * 15.0F * 0.03F * 100.0F;  // cm/s unloaded
    EXPECT_NEAR((world.pose.x - before) / 0.5F, free / 2.0F, 0.05F * free);
}

TEST(Pieces, RangeRaysSeePiecesOutlines) {
    WorldDef def = table({disc("can", 100.0, 50.0, 4.0), box("block", 50.0, 80.0, 6.0, 10.0)});
    const SimWorld world(def);
    EXPECT_NEAR(world.pieces.castRay(30.0F, 50.0F, 0.0F, 200.0F), 66.0F, 1e-4F);
    EXPECT_NEAR(world.pieces.castRay(50.0F, 50.0F, kPi / 2.0F, 200.0F), 27.0F, 1e-3F);
    EXPECT_EQ(world.pieces.castRay(30.0F, 50.0F, kPi, 50.0F), 50.0F);

    def.sensors.push_back(SensorDef{SimSensorKind::RangeSensor, 0, 0.0, 0.0, 0.0, 80.0, ""});
    const SimWorld seeing(def);
    EXPECT_EQ(sensorReading(seeing, 0), rangeResponse(66.0F, 80.0F));
}

TEST(Pieces, ARangeSensorOfARobotAtRestSeesAPieceSlideAway) {
    // A can pushed along and let go slides on while the braked robot comes
    // to rest: its reading follows the can, as a fresh look from the same
    // pose sees it.
    WorldDef def = table({disc("can", 44.0, 50.0, 3.0, 0.003)});
    def.sensors.push_back(SensorDef{SimSensorKind::RangeSensor, 2, 10.0, 0.0, 0.0, 80.0, ""});
    SimWorld world(def);
    drive(world, 100);
    run(world, 1.0F);
    drive(world, 0);
    int compared = 0;
    for (int i = 0; i < 600; ++i) {
        const SimPose was = world.pose;
        world.tick(kDt);
        const auto reading = world.sensorReading(2);
        ASSERT_TRUE(reading.has_value());
        EXPECT_EQ(*reading, sensorReading(world, world.sensors.at(2), world.pose, nullptr)) << i;
        compared += std::memcmp(&was, &world.pose, sizeof was) == 0 ? 1 : 0;
    }
    EXPECT_GT(compared, 100);  // ticks with the robot wholly at rest
    EXPECT_GT(piece(world).pose.x, 100.0F);
}

TEST(Pieces, TheStartCheckNamesAPieceOutOfPlace) {
    const auto fault = [](std::vector<PieceDef> pieces) {
        WorldDef def = defaultWorldDef();
        def.table = {300.0, 100.0};
        def.start = {30.0, 50.0, 0.0};
        def.walls.push_back(SegmentDef{150.0, 0.0, 150.0, 50.0, 2.0});
        def.walls.push_back(SegmentDef{220.0, 0.0, 220.0, 60.0, 20.0});  // x 210..230, y 0..60
        def.pieces = std::move(pieces);
        try {
            checkWorldDef(def);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    EXPECT_EQ(fault({disc("a", 100.0, 50.0, 3.0)}), "");
    EXPECT_NE(fault({disc("a", 35.0, 50.0, 3.0)}).find("overlaps the robot"), std::string::npos);
    EXPECT_NE(fault({disc("a", 150.0, 20.0, 3.0)}).find("overlaps a wall"), std::string::npos);
    EXPECT_NE(fault({disc("a", 298.0, 50.0, 3.0)}).find("wholly on the table"), std::string::npos);
    // Wholly within a thick wall, meeting none of its sides.
    EXPECT_EQ(fault({disc("a", 100.0, 50.0, 3.0), box("b", 220.0, 30.0, 4.0, 6.0)}),
              "piece 'b' lies inside the 20 cm thick wall from (220, 0) to (220, 60) at the start; it must start "
              "clear of every wall");
    EXPECT_NE(fault({disc("a", 150.0, 20.0, 0.5)}).find("lies inside the 2 cm thick wall"), std::string::npos);
    EXPECT_NE(fault({disc("a", 100.0, 50.0, 3.0), box("b", 104.0, 50.0, 4.0, 4.0)}).find("overlaps piece 'a'"),
              std::string::npos);
    EXPECT_NE(fault({disc("a", 100.0, 50.0, 3.0), disc("b", 100.0, 50.0, 3.0)}).find("overlaps piece 'a'"),
              std::string::npos);  // one on top of the other
    EXPECT_NE(fault({disc("a", 100.0, 50.0, 3.0), disc("a", 200.0, 50.0, 3.0)}).find("names are unique"),
              std::string::npos);
    EXPECT_NE(fault({disc("a", 100.0, 50.0, 0.0)}).find("radius must be positive"), std::string::npos);
}

TEST(Pieces, ACopyMovesOnAsTheOriginalDoes) {
    SimWorld world(table({disc("can", 50.0, 50.0, 3.0)}));
    drive(world, 50);
    run(world, 1.0F);
    SimWorld copy = world;
    run(world, 1.0F);
    run(copy, 1.0F);
    EXPECT_NEAR(copy.pieces.pieces()[0].pose.x, piece(world).pose.x, 0.01F);
}

}  // namespace
}  // namespace libzel::sim
