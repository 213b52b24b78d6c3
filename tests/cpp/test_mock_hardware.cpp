#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <set>

#include "MockHardware.hpp"
#include "SimWorld.hpp"

namespace {

using libzel::mock::MockHardware;
using libzel::mock::MotorMode;
using libzel::sim::SimPose;
using libzel::sim::SimWorld;

constexpr auto kForward = static_cast<std::uint8_t>(MotorMode::Forward);
constexpr auto kReverse = static_cast<std::uint8_t>(MotorMode::Reverse);

// A differential world on ports 0 and 1 that never moves by itself.
std::unique_ptr<SimWorld> plainWorld(SimPose pose = {}) {
    auto world = std::make_unique<SimWorld>();
    world->wheelRadius = 0.03F;
    world->trackWidth = 0.15F;
    world->maxWheelSpeed = 10.0F;
    world->motorTimeConstant = 0.1F;
    world->ticksToRad = 0.01F;
    world->bemfToTicksPerSec = 1.0F;
    world->pose = pose;
    return world;
}

float target(MockHardware& hw, int port) {
    float value = 0.0F;
    hw.withWorld([&](SimWorld& w) { value = w.wheelTarget[static_cast<std::size_t>(port)]; });
    return value;
}

std::size_t pathLength(MockHardware& hw) {
    std::size_t length = 0;
    hw.withWorld([&](SimWorld& w) { length = w.path().size(); });
    return length;
}

TEST(MockHardwareRegisters, FreshStateAndOutOfRangePorts) {
    MockHardware hw(1);
    std::set<int> readings;
    for (std::uint8_t port = 0; port < 6; ++port) {
        for (int i = 0; i < 50; ++i) {
            readings.insert(hw.readAnalog(port));
        }
    }
    EXPECT_TRUE(readings.contains(511) || readings.contains(512));
    for (const int r : readings) {
        EXPECT_TRUE(r == 511 || r == 512) << r;
    }
    EXPECT_EQ(hw.readAnalog(6), 0);
    EXPECT_FALSE(hw.readDigital(0));
    EXPECT_FALSE(hw.readDigital(16));
    EXPECT_EQ(hw.readBemf(4), 0.0F);
    EXPECT_EQ(hw.readMotorPosition(4), 0);
    EXPECT_EQ(hw.readMotorPosition(0), 0);
    EXPECT_EQ(hw.servoRegister(0).mode, 1);
    EXPECT_EQ(hw.servoRegister(0).position, 1500);

    hw.setServo(4, 1, 1000);
    hw.setMotorCommand(4, kForward, 400);
    hw.setMotorVelocity(9, 5);
    for (std::uint8_t port = 0; port < 4; ++port) {
        EXPECT_EQ(hw.servoRegister(port).position, 1500);
        EXPECT_EQ(hw.motorRegister(port).duty, 0U);
    }
}

TEST(MockHardwareRegisters, AnalogClampsToTheTenBitScale) {
    MockHardware hw(2);
    hw.setAnalogValue(0, 1023);
    hw.setAnalogValue(1, 0);
    for (int i = 0; i < 200; ++i) {
        EXPECT_GE(hw.readAnalog(0), 1022);
        EXPECT_LE(hw.readAnalog(1), 1);
    }
    hw.setDigitalLevel(15, true);
    EXPECT_TRUE(hw.readDigital(15));
    EXPECT_FALSE(hw.readDigital(14));
}

TEST(MockHardwareNoise, ImuChannelsAreBaseValuesWithSmallNoise) {
    MockHardware hw(3);
    EXPECT_NEAR(hw.readAccelZ(), 9.81F, 0.06F);
    EXPECT_NEAR(hw.readMagZ(), 1.0F, 0.06F);
    for (const float v : {hw.readAccelX(), hw.readAccelY(), hw.readGyroX(), hw.readGyroY(),
                          hw.readGyroZ(), hw.readMagX(), hw.readMagY()}) {
        EXPECT_NEAR(v, 0.0F, 0.06F);
    }
}

TEST(MockHardwareNoise, ReseedingRepeatsTheSequence) {
    MockHardware a(7);
    MockHardware b(99);
    b.readGyroX();  // leaves a cached second value behind, which reseeding drops
    b.reseedNoise(7);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.readGyroX(), b.readGyroX());
    }
}

TEST(MockHardwareMotors, CommandsReachRegistersAndWorld) {
    struct Case {
        std::uint8_t mode;
        std::uint32_t duty;
        float expectedTarget;  // percent of max wheel speed 10 rad/s
    };
    const Case cases[] = {
        {kForward, 200, 5.0F},
        {kReverse, 3, 0.0F},  // 3 >> 2 is 0
        {7, 400, 0.0F},       // an unknown mode stores but commands nothing
        {kReverse, 400, -10.0F},
    };
    MockHardware hw(4);
    hw.attachWorld(plainWorld(), false);
    for (const auto& c : cases) {
        hw.setMotorCommand(0, c.mode, c.duty);
        EXPECT_EQ(hw.motorRegister(0).mode, c.mode);
        EXPECT_EQ(hw.motorRegister(0).duty, c.duty);
        EXPECT_FLOAT_EQ(target(hw, 0), c.expectedTarget);
    }

    hw.setMotorVelocity(1, -30);
    EXPECT_EQ(hw.motorRegister(1).mode, kReverse);
    EXPECT_EQ(hw.motorRegister(1).duty, 30U);
    EXPECT_FLOAT_EQ(target(hw, 1), -30.0F * 0.01F);

    hw.setMotorVelocity(1, INT32_MIN);
    EXPECT_EQ(hw.motorRegister(1).duty, 2147483648U);
}

TEST(MockHardwarePose, RelativePoseIsInTheOriginFrame) {
    MockHardware hw(5);
    EXPECT_EQ(hw.relativePose().x, 0.0F);
    const float halfPi = std::numbers::pi_v<float> / 2;
    hw.attachWorld(plainWorld({0.0F, 0.0F, halfPi}), false);
    hw.withWorld([&](SimWorld& w) { w.pose = {0.0F, 10.0F, halfPi}; });
    const SimPose rel = hw.relativePose();
    EXPECT_NEAR(rel.x, 10.0F, 1e-5F);
    EXPECT_NEAR(rel.y, 0.0F, 1e-5F);
    EXPECT_NEAR(rel.heading, 0.0F, 1e-6F);

    hw.resetWorldOrigin();
    EXPECT_EQ(hw.relativePose().heading, 0.0F);
    EXPECT_EQ(hw.relativePose().x, 0.0F);
    EXPECT_EQ(hw.worldPose().y, 10.0F);

    hw.attachWorld(plainWorld({5.0F, 5.0F, 0.0F}), false);
    hw.withWorld([&](SimWorld& w) { w.pose.heading = 3.1415927F; });
    EXPECT_EQ(hw.relativePose().heading, 3.1415927F);  // exactly pi stays pi
}

TEST(MockHardwareStepping, OneCappedStepPerCall) {
    double now = 10.0;
    MockHardware hw(6);
    hw.setClock([&now] { return now; });
    hw.attachWorld(plainWorld(), true);
    hw.setMotorCommand(0, kForward, 400);
    hw.setMotorCommand(1, kForward, 400);

    now = 12.0;  // a two-second pause advances the world by 0.05 s only
    hw.advanceWorld();
    EXPECT_EQ(pathLength(hw), 1U);
    const float afterOneStep = hw.worldPose().x;
    EXPECT_GT(afterOneStep, 0.0F);

    now = 11.0;  // a clock going backwards: no step, but the time is taken
    hw.advanceWorld();
    now = 11.02;
    hw.advanceWorld();
    EXPECT_EQ(pathLength(hw), 2U);

    // Reads of BEMF and position never step; analog and gyro reads do.
    now = 13.0;
    hw.readBemf(0);
    hw.readMotorPosition(0);
    EXPECT_EQ(pathLength(hw), 2U);
    hw.readAnalog(0);
    now = 14.0;
    hw.readGyroZ();
    EXPECT_EQ(pathLength(hw), 4U);
}

TEST(MockHardwareStepping, FrozenWorldStillTakesCommands) {
    double now = 0.0;
    MockHardware hw(8);
    hw.setClock([&now] { return now; });
    hw.attachWorld(plainWorld(), false);
    hw.setMotorCommand(0, kForward, 400);
    now = 5.0;
    hw.advanceWorld();
    EXPECT_EQ(pathLength(hw), 0U);
    EXPECT_FLOAT_EQ(target(hw, 0), 10.0F);
}

TEST(MockHardwareManualClock, AdvanceDropsNoTime) {
    MockHardware hw(9);
    EXPECT_THROW(hw.advance(1.0), std::logic_error);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.advance(1.0);
    EXPECT_EQ(pathLength(hw), 20U);
    hw.advance(0.12);  // 0.05 + 0.05 + 0.02
    EXPECT_EQ(pathLength(hw), 23U);
    EXPECT_DOUBLE_EQ(hw.now(), 1.12);
    EXPECT_THROW(hw.advance(-1.0), std::invalid_argument);
    EXPECT_THROW(hw.advance(std::nan("")), std::invalid_argument);
    // On a reading so large that 0.05 s does not change it, advancing still
    // ends after the ticks it owes.
    hw.useManualClock(1e16);
    hw.advance(0.2);
    // The jump to the large reading gives one capped tick; after it the
    // reading cannot move, so no further time elapses.
    EXPECT_EQ(pathLength(hw), 24U);
    hw.detachWorld();
    EXPECT_FALSE(hw.hasWorld());
    EXPECT_NO_THROW(hw.advance(1.0));
}

}  // namespace
