#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "GaussianNoise.hpp"
#include "SimPoseAssertions.hpp"
#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"
#include "collision.hpp"

namespace libzel::sim {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0F;

// A 15 x 20 cm differential robot with 3 cm wheels, 15 cm track, tau 0.1 s,
// no friction, no damping, no noise.
SimWorld differentialWorld(SimMap map = {}) { return fixtures::standardRobot(std::move(map)); }

// Differs from the differential robot in drive type alone, so wheel radius, track and lag are the
// same.
SimWorld mecanumWorld() {
    SimWorld w = differentialWorld();
    w.driveType = DriveType::Mecanum;
    return w;
}

using fixtures::expectPose;
using fixtures::isFinite;

// --- tick: wheels and body motion ---

TEST(SimWorldTick, OneTickFollowsTheFirstOrderLag) {
    SimWorld w = differentialWorld();
    w.pose = {20.0F, 30.0F, 0.0F};
    w.wheelTarget = {10.0F, 10.0F, 0.0F, 0.0F};
    w.tick(0.05F);

    const float expectedSpeed = 10.0F * (1.0F - std::exp(-0.5F));  // ~3.93 rad/s
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(w.wheelSpeed[i], expectedSpeed, 4e-6F);
        EXPECT_NEAR(w.wheelAngle[i], expectedSpeed * 0.05F, 2e-7F);
    }
    EXPECT_NEAR(w.wheelSpeed[0], 3.93F, 0.005F);
    EXPECT_EQ(w.yawRate, 0.0F);
    // r * speed * 100 cm/m * dt along the heading, nothing across it.
    EXPECT_NEAR(w.pose.x - 20.0F, expectedSpeed * 0.03F * 100.0F * 0.05F, 6e-6F);
    EXPECT_NEAR(w.pose.x - 20.0F, 0.5902F, 1e-4F);
    EXPECT_EQ(w.pose.y, 30.0F);
    EXPECT_EQ(w.pose.heading, 0.0F);
    ASSERT_EQ(w.path().size(), 1U);
    EXPECT_FLOAT_EQ(w.path().back().x, w.pose.x);

    // Ten time constants later the wheels are at their target.
    for (int i = 0; i < 20; ++i) {
        w.tick(0.05F);
    }
    EXPECT_NEAR(w.wheelSpeed[0], 10.0F, 1e-3F);
    EXPECT_NEAR(w.wheelSpeed[1], 10.0F, 1e-3F);
}

TEST(SimWorldTick, StepThatIsNotPositiveAndFiniteChangesNothing) {
    // NaN and infinite steps cannot be integrated; they are dropped like 0.
    for (const float dt : {0.0F, -0.01F, -kInf, kNaN, kInf}) {
        SCOPED_TRACE(dt);
        SimWorld w = differentialWorld();
        w.pose = {5.0F, 6.0F, 0.5F};
        w.wheelTarget = {10.0F, -10.0F, 0.0F, 0.0F};
        w.wheelSpeed = {2.0F, 3.0F, 0.0F, 0.0F};
        // Set to a value of its own, so that a dropped step that still worked out a new yaw rate
        // would be noticed.
        w.yawRate = 0.25F;
        w.tick(dt);
        expectPose(w.pose, {5.0F, 6.0F, 0.5F}, 0.0F);
        EXPECT_EQ(w.wheelSpeed, (std::array<float, 4>{2.0F, 3.0F, 0.0F, 0.0F}));
        EXPECT_EQ(w.wheelAngle, (std::array<float, 4>{}));
        EXPECT_EQ(w.yawRate, 0.25F);
        // A dropped step leaves no pose in the path either.
        EXPECT_TRUE(w.path().empty());
    }
}

TEST(SimWorldTick, OppositeWheelsTurnInPlace) {
    SimWorld w = differentialWorld();
    w.pose = {40.0F, 30.0F, 0.0F};
    w.wheelTarget = {-5.0F, 5.0F, 0.0F, 0.0F};
    w.wheelSpeed = {-5.0F, 5.0F, 0.0F, 0.0F};  // already at target
    w.tick(0.05F);

    const float omega = 0.03F * 10.0F / 0.15F;  // r (w1 - w0) / track = 2 rad/s
    EXPECT_NEAR(w.yawRate, omega, 1e-5F);
    // 2 rad/s for 0.05 s turns the robot by 0.1 rad; the forward parts of the two wheels cancel,
    // so the position must stay.
    expectPose(w.pose, {40.0F, 30.0F, omega * 0.05F}, 1e-6F);
}

TEST(SimWorldTick, StaticFrictionHoldsAWheelUntilTheDriveExceedsIt) {
    // With tau 0.1 and dt 0.05 the drive on a wheel at rest is
    // k * target with k = (1 - e^-0.5) / 0.05 ~ 7.87 per second.
    const float k = (1.0F - std::exp(-0.05F / 0.1F)) / 0.05F;
    const float kDrivePer5 = k * 5.0F;
    struct Case {
        float target;
        float friction;
        bool moves;
        float damping = 0.0F;
    };
    const std::vector<Case> cases = {
        {5.0F, 50.0F, false},       // drive ~39 < 50
        {-5.0F, 50.0F, false},      // same backwards
        {6.35F, 50.0F, false},      // drive ~49.97, still held
        {5.0F, kDrivePer5, false},  // friction equal to the drive holds
        {0.3F, 5.0F, false, 0.5F},  // 2 % of 15 rad/s: drive ~2.4 < 5
        {10.0F, 50.0F, true},       // drive ~78.7 > 50
        {-10.0F, 50.0F, true},     {15.0F, 5.0F, true, 0.5F},
        {0.0F, 0.0F, false},  // no target, no friction: stays at rest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << " friction " << c.friction << " damping "
                                        << c.damping);
        SimWorld w = differentialWorld();
        w.coulombFriction = c.friction;
        w.viscousDamping = c.damping;
        w.wheelTarget = {c.target, c.target, 0.0F, 0.0F};
        for (int i = 0; i < 20; ++i) {
            w.tick(0.05F);
            if (!c.moves) {
                ASSERT_EQ(w.wheelSpeed[0], 0.0F);
                ASSERT_EQ(w.wheelAngle[0], 0.0F);
            }
        }
        if (c.moves) {
            EXPECT_GT(w.wheelSpeed[0] * c.target, 0.0F);
            EXPECT_NE(w.pose.x, 0.0F);
            // After ten time constants the wheel runs where the drive
            // k (target - w) meets friction and damping.
            const float settled = (k * c.target - std::copysign(c.friction, c.target)) / (k + c.damping);
            EXPECT_NEAR(w.wheelSpeed[0], settled, 1e-3F);
        } else {
            EXPECT_EQ(w.pose.x, 0.0F);
        }
    }
}

TEST(SimWorldTick, CoastingWheelSlowsDownAndNeverReverses) {
    struct Case {
        float startSpeed;
        float damping;
        float friction;
    };
    // Strong friction and damping overshoot zero within one tick unless the
    // coasting stop catches it.
    const std::vector<Case> cases = {
        {12.0F, 0.0F, 40.0F},  {-12.0F, 0.0F, 40.0F}, {12.0F, 50.0F, 0.0F}, {-12.0F, 5.0F, 400.0F},
        {0.5F, 0.0F, 1000.0F}, {13.5F, 0.5F, 5.0F},  // what full speed settles at with this damping and friction
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.startSpeed << " damping " << c.damping << " friction "
                                        << c.friction);
        SimWorld w = differentialWorld();
        w.viscousDamping = c.damping;
        w.coulombFriction = c.friction;
        w.wheelSpeed = {c.startSpeed, c.startSpeed, 0.0F, 0.0F};
        float previous = std::fabs(c.startSpeed);
        for (int i = 0; i < 100; ++i) {
            w.tick(0.05F);
            const float speed = w.wheelSpeed[0];
            ASSERT_GE(speed * c.startSpeed, 0.0F) << "reversed at tick " << i;
            ASSERT_LE(std::fabs(speed), previous);
            previous = std::fabs(speed);
            if (i == 39) {
                EXPECT_EQ(speed, 0.0F) << "still turning after 2 s";
            }
        }
        EXPECT_EQ(w.wheelSpeed[0], 0.0F);
    }
}

TEST(SimWorldTick, MecanumWheelPatternsGiveBodyVelocities) {
    struct Case {
        std::array<float, 4> speeds;
        float vx, vy, omega;  // m/s, m/s, rad/s
    };
    const float r = 0.03F;
    const std::vector<Case> cases = {
        {{1.0F, 1.0F, 1.0F, 1.0F}, r, 0.0F, 0.0F},
        {{1.0F, -1.0F, -1.0F, 1.0F}, 0.0F, r, 0.0F},  // sideways to the left
        {{-1.0F, 1.0F, 1.0F, -1.0F}, 0.0F, -r, 0.0F},
        // 4 r / ((wheelBase + track) * 0.5 * 4) = 0.12 / 0.6
        {{-1.0F, 1.0F, -1.0F, 1.0F}, 0.0F, 0.0F, 0.2F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speeds[0] << " " << c.speeds[1] << " " << c.speeds[2] << " "
                                        << c.speeds[3]);
        SimWorld w = mecanumWorld();
        w.wheelSpeed = c.speeds;
        w.wheelTarget = c.speeds;  // ports 0..3 map to wheels 0..3
        w.tick(0.05F);
        EXPECT_NEAR(w.yawRate, c.omega, 1e-6F);
        expectPose(w.pose, {c.vx * 100.0F * 0.05F, c.vy * 100.0F * 0.05F, c.omega * 0.05F}, 1e-6F);
    }
}

TEST(SimWorldTick, InvertedWheelRunsAndReadsBackward) {
    SimWorld w = differentialWorld();
    // Both motors get the same command, so the turn below comes from this flag alone. The
    // read-backs keep the sign of the real wheel motion; they do not undo the inversion.
    w.diffInverted = {true, false};
    w.setMotorPercent(0, 50);
    w.setMotorPercent(1, 50);
    for (int i = 0; i < 10; ++i) {
        w.tick(0.05F);
    }
    EXPECT_LT(w.wheelSpeed[0], 0.0F);
    EXPECT_GT(w.wheelSpeed[1], 0.0F);
    EXPECT_LT(w.wheelBemf(0), 0);
    EXPECT_LT(w.wheelPosition(0), 0);
    EXPECT_GT(w.wheelPosition(1), 0);
    EXPECT_GT(w.yawRate, 0.0F);  // left backward, right forward: counter-clockwise
    EXPECT_NEAR(w.pose.x, 0.0F, 1e-3F);
}

TEST(SimWorldTick, HeadingStaysWrappedOverManyTurns) {
    for (const float direction : {1.0F, -1.0F}) {
        SimWorld w = differentialWorld();
        // The wheels differ by 30 rad/s, which gives 0.03 * 30 / 0.15 = 6 rad/s of turn.
        w.wheelTarget = {-15.0F * direction, 15.0F * direction, 0.0F, 0.0F};
        int wraps = 0;
        float previous = w.pose.heading;
        for (int i = 0; i < 2000; ++i) {
            w.tick(0.05F);
            ASSERT_GE(w.pose.heading, -kPi);
            ASSERT_LE(w.pose.heading, kPi);
            // A tick turns the robot by at most about 0.3 rad, so a jump of more than pi can only
            // be the heading wrapping round.
            if (std::fabs(w.pose.heading - previous) > kPi) {
                ++wraps;
            }
            previous = w.pose.heading;
        }
        // 600 rad in all is about 95 turns, so 50 leaves ample room.
        EXPECT_GT(wraps, 50);  // ~6 rad/s for 100 s
    }
}

// A robot driven at full speed for 3 s into a thin wall across x = 50.
SimWorld pressedAgainstWall() {
    SimMap map;
    map.elements.push_back({MapElementKind::Wall, 50.0F, -50.0F, 50.0F, 50.0F, 0.0F});
    SimWorld w = differentialWorld(map);
    w.setMotorPercent(0, 100);
    w.setMotorPercent(1, 100);
    // Full speed is 15 rad/s or 45 cm/s, and the front starts 40 cm from the wall. Contact comes
    // after about 1 s, and the remaining ticks press against it.
    for (int i = 0; i < 60; ++i) {
        w.tick(0.05F);
    }
    return w;
}

TEST(SimWorldTick, WallHoldsThePoseWhileWheelsKeepTurning) {
    // Full speed for 3 s at what stands ahead: the front of the 20 cm
    // footprint ends touching it, and stays there.
    struct Case {
        const char* name;
        SimMap map;
        SimPose start;
        SimPose held;
    };
    const std::vector<Case> cases = {
        {"thin wall", {0, 0, {fixtures::wall(50, -50, 50, 50)}}, {0, 0, 0}, {40, 0, 0}},
        {"wall 2 cm thick", {0, 0, {fixtures::wall(50, -50, 50, 50, 2.0F)}}, {0, 0, 0}, {39, 0, 0}},
        {"table border", {100, 60, {}}, {50, 30, 0}, {90, 30, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld w = differentialWorld(c.map);
        w.pose = c.start;
        w.setMotorPercent(0, 100);
        w.setMotorPercent(1, 100);
        for (int i = 0; i < 60; ++i) {
            w.tick(0.05F);
        }
        expectPose(w.pose, c.held, 1e-3F);
        EXPECT_EQ(w.pose.y, c.held.y);
        EXPECT_EQ(w.pose.heading, 0.0F);
        EXPECT_FLOAT_EQ(w.yawRate, 0.0F);
        EXPECT_NEAR(w.wheelSpeed[0], 15.0F, 1e-3F);
        const std::int32_t ticks = w.wheelPosition(0);
        EXPECT_GT(ticks, 5000);  // ~42 rad of wheel turn in 3 s

        const SimPose held = w.pose;
        for (int i = 0; i < 20; ++i) {
            w.tick(0.05F);
        }
        expectPose(w.pose, held, 0.0F);
        EXPECT_GT(w.wheelPosition(0), ticks);  // the encoders count on while held
        EXPECT_EQ(w.wheelBemf(0), 3438);       // 15 rad/s in ticks per second
    }
}

TEST(SimWorldTick, RobotMeetingAWallAtAnAngleTurnsAlongItAndDrivesOnAtFullSpeed) {
    SimWorld w = differentialWorld(SimMap{0, 0, {fixtures::wall(0, 100, 400, 100)}});
    w.pose = {50.0F, 50.0F, kPi / 6.0F};
    w.setMotorPercent(0, 80);  // 12 rad/s
    w.setMotorPercent(1, 80);
    for (int i = 0; i < 80; ++i) {
        w.tick(0.05F);
    }
    // Facing along the wall, the way it was going, held below it.
    EXPECT_EQ(w.pose.heading, 0.0F);
    EXPECT_LT(w.pose.y, 100.0F - 7.5F + 1e-3F);
    const SimPose along = w.pose;
    for (int i = 0; i < 20; ++i) {
        w.tick(0.05F);
    }
    EXPECT_NEAR(w.pose.x - along.x, 12.0F * 0.03F * 100.0F, 0.036F);  // 1 s at full speed
    EXPECT_EQ(w.pose.y, along.y);
}

TEST(SimWorldTick, ContactFlagTellsWhetherAWallHeldTheRobotThisTick) {
    SimMap map{200.0F, 100.0F, {{MapElementKind::Wall, 50.0F, -50.0F, 50.0F, 50.0F, 0.0F}}};
    SimWorld w = differentialWorld(map);
    w.pose = {20.0F, 50.0F, 0.0F};
    w.setMotorPercent(0, 100);
    w.setMotorPercent(1, 100);
    // Front at x = 30, 20 cm from the wall: free ticks first.
    std::vector<bool> flags;
    for (int i = 0; i < 30; ++i) {
        w.tick(0.05F);
        flags.push_back(w.lastTickContact);
    }
    const auto firstContact = std::find(flags.begin(), flags.end(), true) - flags.begin();
    // A tick covers at most 2.25 cm, so the 20 cm gap cannot close within the first few ticks.
    EXPECT_GT(firstContact, 3);
    EXPECT_TRUE(std::all_of(flags.begin() + firstContact, flags.end(), [](bool f) { return f; }))
        << "pressed against the wall on every later tick";
    // Backing away is free again.
    w.setMotorPercent(0, -100);
    w.setMotorPercent(1, -100);
    // Two ticks are needed. The lag takes the wheels from 15 to about 3.2 rad/s in the first,
    // still forward into the wall, and to about -4 in the second, which backs the robot away.
    w.tick(0.05F);
    w.tick(0.05F);
    EXPECT_FALSE(w.lastTickContact);
}

// The contact flag says whether a wall changed the tick's motion: never for
// free driving and turning (short or long ticks, far from the origin, where
// the resolver's sub-steps round differently from the proposal), on every
// tick once the robot presses against a wall, also at a crawl.
TEST(SimWorldTick, ContactFlagMarksOnlyTicksAWallChanged) {
    SimWorld w = differentialWorld(SimMap{1000.0F, 600.0F, {}});
    w.pose = SimPose{700.0F, 300.0F, 0.3F};
    // These speeds drive a circle of about 19 cm radius, so the robot stays far from the table
    // border through all 600 ticks.
    w.setMotorPercent(0, 30);
    w.setMotorPercent(1, 70);
    // The same world goes through the three step lengths one after the other, with its wheels
    // already turning in the later ones.
    for (const float dt : {0.001F, 0.0013F, 0.05F}) {
        for (int i = 0; i < 200; ++i) {
            w.tick(dt);
            ASSERT_FALSE(w.lastTickContact) << "free tick " << i << " of " << dt << " s";
        }
    }

    SimWorld pressed = pressedAgainstWall();
    // The crawl below means nothing unless the robot is already at the wall.
    ASSERT_TRUE(pressed.lastTickContact);
    pressed.setMotorPercent(0, 1);  // a crawl into the wall, 1 ms ticks
    pressed.setMotorPercent(1, 1);
    // 2000 ticks of 1 ms are 20 times the lag of 0.1 s, so the wheels have come down from 15 to
    // 0.15 rad/s. A tick then proposes only 0.00045 cm, and holding back even that has to count as
    // contact.
    for (int i = 0; i < 2000; ++i) {
        pressed.tick(0.001F);
    }
    EXPECT_TRUE(pressed.lastTickContact);
}

TEST(SimWorldTick, PathKeepsTheMostRecentPosesOldestFirst) {
    SimWorld w = differentialWorld();
    w.wheelTarget = {10.0F, 10.0F, 0.0F, 0.0F};
    const std::size_t ticks = SimWorld::kMaxPathLength + 5;
    SimPose sixth;
    for (std::size_t i = 0; i < ticks; ++i) {
        w.tick(0.001F);
        // With five ticks more than the path can hold, the poses of ticks 0 to 4 drop out and that
        // of tick 5 becomes the oldest.
        if (i == 5) {
            sixth = w.pose;
        }
    }
    const auto& path = w.path();
    ASSERT_EQ(path.size(), SimWorld::kMaxPathLength);
    expectPose(path.front(), sixth, 0.0F);
    expectPose(path.back(), w.pose, 0.0F);
    // The robot drives straight ahead, so a growing x shows that the order is oldest first.
    EXPECT_LT(path.front().x, path[1].x);
}

TEST(SimWorldTick, OverflowingStepsNeverLeaveNonFiniteState) {
    // An absurd step whose proposed pose overflows: the robot stays put.
    {
        SimWorld w = differentialWorld();
        w.pose = {1.0F, 2.0F, 0.0F};
        w.wheelTarget = {15.0F, 15.0F, 0.0F, 0.0F};
        w.wheelSpeed = {15.0F, 15.0F, 0.0F, 0.0F};
        w.tick(1e37F);  // 4.5e38 cm ahead: beyond the float range
        expectPose(w.pose, {1.0F, 2.0F, 0.0F}, 0.0F);
        ASSERT_EQ(w.path().size(), 1U);
        EXPECT_TRUE(std::isfinite(w.wheelAngle[0]));
    }
    // Damping that overflows the wheels' angle, then their speed; walls
    // present, then a normal step.
    {
        SimMap map{100.0F, 100.0F, {}};
        SimWorld w = differentialWorld(map);
        w.pose = {50.0F, 50.0F, 0.0F};
        w.viscousDamping = 1.0F;
        w.wheelTarget = {15.0F, 15.0F, 0.0F, 0.0F};
        w.wheelSpeed = {10.0F, 10.0F, 0.0F, 0.0F};
        for (const float dt : {1e37F, 3e38F, 0.05F}) {
            w.tick(dt);
            EXPECT_TRUE(isFinite(w.pose));
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_TRUE(std::isfinite(w.wheelSpeed[i]));
                EXPECT_TRUE(std::isfinite(w.wheelAngle[i]));
            }
            EXPECT_TRUE(std::isfinite(w.yawRate));
        }
    }
    // Targets so large that the drive overflows, on wheels as large, with a
    // wall to resolve against.
    {
        SimWorld w = differentialWorld(SimMap{0, 0, {fixtures::wall(0, 0, 0, 0)}});
        w.maxWheelSpeed = 3e38F;
        w.wheelRadius = 3e38F;
        w.motorTimeConstant = 0.0F;
        w.setMotorPercent(0, 100);
        w.setMotorPercent(1, -100);
        for (int tick = 0; tick < 10; ++tick) {
            w.tick(0.05F);
            EXPECT_TRUE(isFinite(w.pose));
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_TRUE(std::isfinite(w.wheelSpeed[i]));
                EXPECT_TRUE(std::isfinite(w.wheelAngle[i]));
            }
            EXPECT_TRUE(std::isfinite(w.yawRate));
        }
    }
    // Geometry so large that wheels at rest give infinity times zero: no
    // motion, and the gyro reads no turn rather than NaN.
    {
        SimWorld w = differentialWorld();
        w.wheelRadius = 3e38F;
        w.trackWidth = 1e-30F;
        w.pose = {5.0F, 5.0F, 0.0F};
        w.tick(0.05F);
        EXPECT_EQ(w.yawRate, 0.0F);
        EXPECT_TRUE(isFinite(w.pose));
    }
}

// --- motor commands ---

TEST(SimWorldCommands, PercentIsClampedAndScaledByMaxWheelSpeed) {
    struct Case {
        std::int32_t percent;
        float target;
    };
    const std::vector<Case> cases = {
        {100, 15.0F},
        {150, 15.0F},
        {-100, -15.0F},
        {-250, -15.0F},
        {50, 7.5F},
        {0, 0.0F},
        {std::numeric_limits<std::int32_t>::min(), -15.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        SimWorld w = differentialWorld();
        w.setMotorPercent(2, c.percent);
        EXPECT_FLOAT_EQ(w.wheelTarget[2], c.target);
    }
}

TEST(SimWorldCommands, CommandsForPortsBeyondThreeAreIgnored) {
    SimWorld w = differentialWorld();
    w.wheelTarget = {1.0F, 2.0F, 3.0F, 4.0F};
    // The targets are an array of four: 4 is the first index past its end and 255 the largest port
    // a byte can hold.
    for (const std::uint8_t port : std::array<std::uint8_t, 3>{4, 5, 255}) {
        w.setMotorPercent(port, 100);
        w.setMotorVelocity(port, 1000);
    }
    EXPECT_EQ(w.wheelTarget, (std::array<float, 4>{1.0F, 2.0F, 3.0F, 4.0F}));
}

TEST(SimWorldCommands, VelocityConvertsBemfUnitsWithoutClamp) {
    SimWorld w = differentialWorld();
    w.bemfToTicksPerSec = 2.0F;
    w.setMotorVelocity(1, -30);
    // A command is multiplied by the conversion to ticks per second and by the angle of one tick:
    // -30 * 2 ticks/s is about -0.26 rad/s.
    EXPECT_FLOAT_EQ(w.wheelTarget[1], -30.0F * (kTwoPi / 1440.0F) * 2.0F);
    w.setMotorVelocity(1, 100000);  // far above maxWheelSpeed
    // About 873 rad/s, where a percent command would stop at 15.
    EXPECT_FLOAT_EQ(w.wheelTarget[1], 100000.0F * (kTwoPi / 1440.0F) * 2.0F);
}

TEST(SimWorldCommands, AWheelAtItsVelocityTargetReadsTheCommandBackAsBemf) {
    // One BEMF unit is the same number of ticks per second both ways.
    for (const float factor : {2.0F, 0.25F}) {
        SCOPED_TRACE(factor);
        SimWorld w = differentialWorld();
        w.bemfToTicksPerSec = factor;
        w.setMotorVelocity(0, 500);
        w.setMotorVelocity(1, -250);
        w.wheelSpeed = w.wheelTarget;  // wheels 0 and 1 are on ports 0 and 1
        EXPECT_EQ(w.wheelBemf(0), 500);
        EXPECT_EQ(w.wheelBemf(1), -250);
    }
}

// --- read-backs ---

TEST(SimWorldReadBack, BemfAndPositionRoundHalvesAwayFromZero) {
    struct Case {
        float value;
        std::int32_t expected;
    };
    // 1e12 does not fit in 32 bits and gives the largest value instead of wrapping.
    const std::vector<Case> cases = {
        {2.5F, 3}, {-2.5F, -3}, {2.49F, 2}, {-0.4F, 0}, {0.5F, 1}, {1e12F, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SimWorld w = differentialWorld();
        // With both factors at 1 the read-backs are the plain speed and angle, rounded, so the
        // cases test the rounding alone.
        w.ticksToRad = 1.0F;
        w.bemfToTicksPerSec = 1.0F;
        w.wheelSpeed[1] = c.value;
        w.wheelAngle[1] = c.value;
        EXPECT_EQ(w.wheelBemf(1), c.expected);
        EXPECT_EQ(w.wheelPosition(1), c.expected);
    }
}

TEST(SimWorldReadBack, ZeroConversionFactorsAreFloored) {
    SimWorld w = differentialWorld();
    // The read-backs divide by these factors; with zero they use a floor of 1e-9, so the result
    // stays finite.
    w.ticksToRad = 0.0F;
    w.bemfToTicksPerSec = 0.0F;
    w.wheelSpeed[0] = 1e-8F;
    w.wheelAngle[0] = -2e-8F;
    EXPECT_EQ(w.wheelBemf(0), 10);       // 1e-8 / 1e-9
    EXPECT_EQ(w.wheelPosition(0), -20);  // -2e-8 / 1e-9
}

TEST(SimWorldReadBack, BemfNoiseIsTheWorldsOwnDrawScaled) {
    SimWorld w = differentialWorld();
    w.ticksToRad = 1.0F;
    w.bemfToTicksPerSec = 1.0F;
    w.bemfNoise = 3.0F;
    w.noise.reseed(42);
    w.noise.setShape(0.5F, 2.0F);
    // Same seed and same shape as the world's generator, so it gives the same series of offsets.
    GaussianNoise twin(42, 0.5F, 2.0F);
    w.wheelSpeed[0] = 100.0F;
    // Several reads in a row show that one read takes exactly one draw; an extra one would put the
    // two series out of step.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(w.wheelBemf(0), roundHalfAway(100.0F + twin.offset() * 3.0F));
    }
}

TEST(SimWorldReadBack, PortWithoutWheelReadsZeroWithoutDrawingNoise) {
    SimWorld w = differentialWorld();  // wheels on ports 0 and 1
    w.bemfNoise = 5.0F;
    w.noise.reseed(7);
    w.wheelSpeed = {1.0F, 2.0F, 3.0F, 4.0F};
    w.wheelAngle = {1.0F, 2.0F, 3.0F, 4.0F};
    // Ports 2 and 3 exist but have no wheel here, while 4 and 200 are past the last port. The
    // wheel arrays hold values at 2 and 3, so a read by plain index would not give 0.
    for (const std::uint8_t port : std::array<std::uint8_t, 4>{2, 3, 4, 200}) {
        EXPECT_EQ(w.wheelBemf(port), 0);
        EXPECT_EQ(w.wheelPosition(port), 0);
    }
    GaussianNoise fresh(7);
    // After all those reads the world's next draw is still the first of its series, so a read
    // without a wheel does not shift the noise of later ones.
    EXPECT_EQ(w.noise.standard(), fresh.standard());
}

TEST(SimWorldReadBack, WheelForPortIsTheFirstWheelOnIt) {
    SimWorld w = mecanumWorld();
    w.ticksToRad = 1.0F;
    // Wheels 0 and 1 share port 2, and the lower one answers with 10. No wheel is on port 3, so it
    // reads 0.
    w.mecanumPorts = {2, 2, 1, 0};
    w.wheelAngle = {10.0F, 20.0F, 30.0F, 40.0F};
    EXPECT_EQ(w.wheelPosition(2), 10);
    EXPECT_EQ(w.wheelPosition(1), 30);
    EXPECT_EQ(w.wheelPosition(0), 40);
    EXPECT_EQ(w.wheelPosition(3), 0);
    // A differential world looks only at its two ports.
    w.driveType = DriveType::Differential;
    // mecanumPorts still names port 2, but it no longer counts after the change of drive type.
    w.diffPorts = {3, 3};
    EXPECT_EQ(w.wheelPosition(3), 10);
    EXPECT_EQ(w.wheelPosition(2), 0);
}

// --- pose helpers ---

TEST(ComposePose, MovesInTheBodyFrameAndWrapsTheHeading) {
    struct Case {
        SimPose p;
        float dx, dy, dh;
        SimPose expected;
    };
    // dx is ahead and dy to the left: at a heading of 90 degrees, 3 ahead adds to y and 3 to the
    // left takes from x. The last case needs three full turns taken off, 20 - 6 pi being about
    // 1.15.
    const std::vector<Case> cases = {
        {{1.0F, 2.0F, 0.0F}, 3.0F, 4.0F, 0.0F, {4.0F, 6.0F, 0.0F}},
        {{1.0F, 2.0F, kHalfPi}, 3.0F, 0.0F, 0.0F, {1.0F, 5.0F, kHalfPi}},
        {{1.0F, 2.0F, kHalfPi}, 0.0F, 3.0F, 0.0F, {-2.0F, 2.0F, kHalfPi}},
        {{0.0F, 0.0F, 3.0F}, 0.0F, 0.0F, 0.5F, {0.0F, 0.0F, 3.5F - kTwoPi}},
        {{0.0F, 0.0F, -3.0F}, 0.0F, 0.0F, -0.5F, {0.0F, 0.0F, -3.5F + kTwoPi}},
        {{0.0F, 0.0F, 0.0F}, 0.0F, 0.0F, 20.0F, {0.0F, 0.0F, 20.0F - 3.0F * kTwoPi}},
    };
    for (const Case& c : cases) {
        const SimPose r = composePose(c.p, c.dx, c.dy, c.dh);
        expectPose(r, c.expected, 1e-5F);
    }
    // Both ends of the range are kept as they are.
    EXPECT_EQ(composePose({0.0F, 0.0F, kPi}, 0.0F, 0.0F, 0.0F).heading, kPi);
    // Since -pi is not turned into pi, one direction has two valid headings, which matters when
    // headings are compared.
    EXPECT_EQ(composePose({0.0F, 0.0F, -kPi}, 0.0F, 0.0F, 0.0F).heading, -kPi);
}

TEST(AngleHelpers, WrapAngleEndsForAnyInput) {
    // Around 1e30 neighbouring floats lie much further apart than 2 pi, so taking off one turn
    // changes nothing and a loop doing so would never end.
    for (const float a : {1e4F, -3e5F, 1e30F, -3.4e38F}) {
        const float r = wrapAngle(a);
        EXPECT_GE(r, -kPi) << a;
        EXPECT_LE(r, kPi) << a;
    }
    EXPECT_TRUE(std::isnan(wrapAngle(kNaN)));
    // NaN and infinity pass through, so a caller that needs an angle in range has to check that
    // its input is finite.
    EXPECT_TRUE(std::isinf(wrapAngle(kInf)));
    EXPECT_EQ(wrapAngle(7.0F), 7.0F - kTwoPi);
}

TEST(AngleHelpers, RoundHalfAwaySaturatesAndMapsNaNToZero) {
    // Converting NaN or a value out of range to an integer is undefined in C++, so these inputs
    // need results of their own.
    EXPECT_EQ(roundHalfAway(kNaN), 0);
    EXPECT_EQ(roundHalfAway(3e9F), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(roundHalfAway(-3e9F), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(roundHalfAway(-kInf), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(roundHalfAway(-1.5F), -2);
}

// --- map ---

TEST(SimWorldMap, WallOutlineFollowsTheMap) {
    SimMap first{100.0F, 50.0F, {{MapElementKind::Wall, 10.0F, 0.0F, 10.0F, 20.0F, 2.0F}}};
    SimWorld w{first};
    EXPECT_EQ(w.walls(), buildWallSegments(first));
    // Four sides of the thick wall and four table borders.
    EXPECT_EQ(w.walls().size(), 8U);
    EXPECT_EQ(w.map().width, 100.0F);

    SimMap second{0.0F, 0.0F, {{MapElementKind::Wall, 0.0F, 0.0F, 5.0F, 0.0F, 0.0F}}};
    // The outline is kept in the world, so a new map has to replace it. This one has no size and a
    // wall without width, which leaves a single segment.
    w.setMap(second);
    EXPECT_EQ(w.walls(), buildWallSegments(second));
    EXPECT_EQ(w.walls().size(), 1U);

    const SimWorld copy = w;  // a copy carries the outline with it
    EXPECT_EQ(copy.walls(), w.walls());
}

}  // namespace
}  // namespace libzel::sim
