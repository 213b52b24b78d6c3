#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>

#include "MockHardware.hpp"
#include "PositionMove.hpp"
#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"

namespace libzel::sim {
namespace {

constexpr float kTicksToRad = kTwoPi / 1440.0F;

// --- the braking curve ---

struct Approach {
    float error;
    float limit;
    float deceleration;
    float dt;
};

void PrintTo(const Approach& c, std::ostream* out) {
    *out << "error " << c.error << " limit " << c.limit << " deceleration " << c.deceleration << " dt " << c.dt;
}

class ApproachSpeed : public testing::TestWithParam<Approach> {};

// Going at the speed for one tick and then braking at the deceleration
// never carries the wheel past its goal, and the speed is never above the
// limit nor pointed away from the goal.
TEST_P(ApproachSpeed, StopsAtTheGoalAndKeepsToTheLimit) {
    const Approach c = GetParam();
    const float v = approachSpeed(c.error, c.limit, c.deceleration, c.dt);
    EXPECT_LE(std::fabs(v), c.limit);
    EXPECT_GE(v * c.error, 0.0F);
    const float covered = std::fabs(v) * c.dt + v * v / (2.0F * c.deceleration);
    EXPECT_LE(covered, std::fabs(c.error) * 1.0001F + 1e-6F);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApproachSpeed,
                         testing::Values(Approach{100.0F, 10.0F, 50.0F, 0.05F},    // far: the limit
                                         Approach{-100.0F, 10.0F, 50.0F, 0.05F},   // far, backwards
                                         Approach{0.5F, 10.0F, 50.0F, 0.05F},      // braking
                                         Approach{0.001F, 10.0F, 50.0F, 0.05F},    // nearly there: lands
                                         Approach{-0.001F, 10.0F, 50.0F, 0.001F},  // short tick
                                         Approach{3.0F, 10.0F, 0.5F, 0.05F}));     // gentle brakes

TEST(ApproachSpeedEdges, NoDistanceNoLimitOrNoTimeMeansStandStill) {
    EXPECT_EQ(approachSpeed(0.0F, 10.0F, 50.0F, 0.05F), 0.0F);
    EXPECT_EQ(approachSpeed(5.0F, 0.0F, 50.0F, 0.05F), 0.0F);
    EXPECT_EQ(approachSpeed(5.0F, 10.0F, 50.0F, 0.0F), 0.0F);
    // Nearly at the goal the wheel is asked to land on it in this tick.
    EXPECT_NEAR(approachSpeed(1e-4F, 10.0F, 50.0F, 0.05F), 1e-4F / 0.05F, 1e-6F);
}

// --- the target that gives a wanted speed ---

struct Wheel {
    float lag;
    float damping;
    float friction;
    float speed;   // at the tick's start
    float wanted;  // at its end
};

void PrintTo(const Wheel& c, std::ostream* out) {
    *out << "lag " << c.lag << " damping " << c.damping << " friction " << c.friction << " from " << c.speed << " to "
         << c.wanted;
}

class TargetForSpeed : public testing::TestWithParam<Wheel> {};

// The world's own wheel model, given the target, ends the tick at the
// wanted speed.
TEST_P(TargetForSpeed, TheWheelModelEndsTheTickAtTheWantedSpeed) {
    const Wheel c = GetParam();
    SimWorld w = fixtures::standardRobot();
    w.motorTimeConstant = c.lag;
    w.viscousDamping = c.damping;
    w.coulombFriction = c.friction;
    w.maxWheelSpeed = 1000.0F;  // no clamp here
    w.wheelSpeed[0] = c.speed;
    constexpr float dt = 0.02F;
    const float gain = (1.0F - std::exp(-dt / c.lag)) / dt;
    w.wheelTarget[0] = targetForSpeed(c.wanted, c.speed, WheelResponse{dt, gain, c.damping, c.friction, 1000.0F});
    w.tick(dt);
    EXPECT_NEAR(w.wheelSpeed[0], c.wanted, 1e-3F);
}

INSTANTIATE_TEST_SUITE_P(Cases, TargetForSpeed,
                         testing::Values(Wheel{0.1F, 0.0F, 0.0F, 0.0F, 5.0F},     // start
                                         Wheel{0.1F, 0.5F, 2.0F, 0.0F, 1.0F},     // start against friction
                                         Wheel{0.1F, 0.5F, 2.0F, 6.0F, 3.0F},     // brake
                                         Wheel{0.3F, 2.0F, 5.0F, -4.0F, -4.0F},   // hold a speed
                                         Wheel{0.1F, 0.5F, 2.0F, 2.0F, 0.0F},     // stop
                                         Wheel{0.1F, 0.0F, 0.0F, -2.0F, 1.0F}));  // reverse

TEST(TargetForSpeedEdges, ClampedToTheMotorsReach) {
    const WheelResponse response{0.05F, 7.87F, 0.0F, 0.0F, 15.0F};
    EXPECT_EQ(targetForSpeed(1000.0F, 0.0F, response), 15.0F);
    EXPECT_EQ(targetForSpeed(-1000.0F, 0.0F, response), -15.0F);
}

// --- the world's moves ---

SimWorld firmwareWorld(SimMap map = {}) {
    SimWorld w = fixtures::standardRobot(std::move(map));
    w.positionControl = true;
    return w;
}

TEST(WorldMoves, AnInvertedWheelReachesItsGoalOnItsOwnCount) {
    SimWorld w = firmwareWorld();
    w.diffInverted = {true, false};
    w.startMove(0, 720, 900, true);
    w.startMove(1, -720, 900, true);
    for (int i = 0; i < 100 && !(w.moveDone(0) && w.moveDone(1)); ++i) {
        w.tick(0.05F);
    }
    ASSERT_TRUE(w.moveDone(0) && w.moveDone(1));
    EXPECT_NEAR(w.motorCount(0), 720, 2);
    EXPECT_NEAR(w.motorCount(1), -720, 2);
}

TEST(WorldMoves, PercentAndVelocityCommandsEndAMoveAndAPortWithoutAWheelIsDone) {
    SimWorld w = firmwareWorld();
    w.startMove(0, 5000, 900, false);
    w.startMove(1, 5000, 900, false);
    w.startMove(3, 5000, 900, false);  // no wheel on port 3
    EXPECT_FALSE(w.moveDone(0));
    EXPECT_TRUE(w.moveDone(3));
    w.setMotorPercent(0, 0);
    w.setMotorVelocity(1, 0);
    EXPECT_TRUE(w.moveDone(0) && w.moveDone(1));
    EXPECT_FALSE(w.moves[0] || w.moves[1]);
}

TEST(WorldMoves, TheCountSaturatesInsteadOfWrapping) {
    SimWorld w = firmwareWorld();
    w.wheelAngle[0] = -1000.0F * kTicksToRad;
    w.countOffset[0] = 2'147'483'000;
    EXPECT_EQ(w.motorCount(0), INT32_MIN);
}

// A wall that holds the robot back holds its wheels back with it, and only
// with position control on (the plain mock lets them spin).
TEST(WorldMoves, AWallStallsTheWheelsOnlyWithPositionControl) {
    SimMap map{};
    map.elements.push_back(fixtures::wall(30.0F, -50.0F, 30.0F, 50.0F));
    for (const bool firmware : {true, false}) {
        SimWorld w = fixtures::standardRobot(map);
        w.positionControl = firmware;
        w.setMotorPercent(0, 100);
        w.setMotorPercent(1, 100);
        for (int i = 0; i < 60; ++i) {
            w.tick(0.05F);
        }
        EXPECT_NEAR(w.pose.x, 20.0F, 1e-3F);  // the front edge on the wall
        const float rolled = 20.0F / 3.0F;    // rad of a 3 cm wheel over 20 cm
        if (firmware) {
            EXPECT_NEAR(w.wheelAngle[0], rolled, 1e-3F);
            EXPECT_NEAR(w.wheelAngle[1], rolled, 1e-3F);
            EXPECT_FLOAT_EQ(w.wheelSpeed[0], 0.0F);
        } else {
            EXPECT_GT(w.wheelAngle[0], 2.0F * rolled);
        }
    }
}

// --- through the hardware state ---

TEST(HardwareMoves, MovesAreIgnoredWithoutPositionControlAndAfterTheLatch) {
    for (const bool firmware : {false, true}) {
        mock::MockHardware hw{7};
        auto world = std::make_unique<SimWorld>(fixtures::standardRobot());
        world->positionControl = firmware;
        hw.attachWorld(std::move(world), false);
        hw.setMotorMove(0, 1440, 900, true);
        EXPECT_EQ(hw.motorMoveDone(0), !firmware);
        EXPECT_EQ(hw.motorRegister(0).duty, firmware ? 900U : 0U);
        hw.latchMotorsOff();
        EXPECT_TRUE(hw.motorMoveDone(0));  // the stop ended it
        hw.setMotorMove(0, 1440, 900, true);
        EXPECT_TRUE(hw.motorMoveDone(0));  // and no move starts again
        EXPECT_EQ(hw.motorRegister(0).duty, 0U);
    }
}

}  // namespace
}  // namespace libzel::sim
