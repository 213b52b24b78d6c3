#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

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
    // Far from zero the clock still counts every tick exactly; a start
    // where it could not is refused.
    hw.useManualClock(3.9e9);
    hw.advance(1.0);
    EXPECT_EQ(pathLength(hw), 43U);
    EXPECT_EQ(hw.now(), 3.9e9 + 1.0);
    for (const double start : {4.1e9, -1e15, 1e17}) {
        EXPECT_THROW(hw.useManualClock(start), std::invalid_argument) << start;
    }
    EXPECT_EQ(hw.now(), 3.9e9 + 1.0);
    EXPECT_THROW(hw.advance(2e8), std::invalid_argument);  // would pass the limit
    hw.detachWorld();
    EXPECT_FALSE(hw.hasWorld());
    EXPECT_NO_THROW(hw.advance(1.0));
}

// The distance a robot at full speed drives in 2 s from x = 1000 cm when
// the world is read every `interval` seconds of the clock.
float distanceReadEvery(double interval) {
    double now = 0.0;
    MockHardware hw(11);
    hw.setClock([&now] { return now; });
    hw.attachWorld(plainWorld({1000.0F, 0.0F, 0.0F}), true);
    hw.setMotorCommand(0, kForward, 400);
    hw.setMotorCommand(1, kForward, 400);
    const auto reads = static_cast<long>(std::llround(2.0 / interval));
    for (long i = 1; i <= reads; ++i) {
        now = static_cast<double>(i) * interval;
        hw.readGyroZ();
    }
    return hw.worldPose().x - 1000.0F;
}

TEST(MockHardwareStepping, BusyReadsLoseNoMotion) {
    // Reads every 20 us add up to 1 ms steps instead of steps too small to
    // move a pose far from the origin in single precision.
    const float paced = distanceReadEvery(0.02);
    const float busy = distanceReadEvery(2e-5);
    ASSERT_GT(paced, 40.0F);
    EXPECT_NEAR(busy, paced, 0.01F * paced);
}

TEST(MockHardwareStepping, ShortIntervalsAddUpWithoutMovingTheLastStepTime) {
    double now = 0.0;
    MockHardware hw(12);
    hw.setClock([&now] { return now; });
    hw.attachWorld(plainWorld(), true);
    for (const double t : {0.0004, 0.0008}) {
        now = t;
        hw.advanceWorld();
    }
    EXPECT_EQ(pathLength(hw), 0U);
    now = 0.0012;  // 1.2 ms since the last step: one step of 1.2 ms
    hw.advanceWorld();
    EXPECT_EQ(pathLength(hw), 1U);
    const auto records = hw.tickRecords(0);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_DOUBLE_EQ(records[0].time, 0.0012);
}

TEST(MockHardwareMotors, AMotorWriteNeverWaitsForTheWorld) {
    // While another thread holds the world (a long step, an advance, a
    // range read), motor writes still reach the registers at once; the
    // world takes them before its next tick. A write that waited for the
    // world would deadlock here.
    MockHardware hw(13);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setMotorCommand(0, kForward, 400);
    hw.withWorld([&](SimWorld&) {
        std::thread writer([&hw] {
            for (std::uint8_t port = 0; port < MockHardware::kMotorPorts; ++port) {
                hw.setMotorCommand(port, 0, 0);
            }
        });
        writer.join();
        for (std::uint8_t port = 0; port < MockHardware::kMotorPorts; ++port) {
            EXPECT_EQ(hw.motorRegister(port).mode, 0U);
        }
    });
    EXPECT_FLOAT_EQ(target(hw, 0), 0.0F);
    hw.advance(0.1);
    EXPECT_EQ(hw.worldPose().x, 0.0F);
}

TEST(MockHardwareMotors, TheLatestCommandWinsAndAttachStartsAtRest) {
    MockHardware hw(14);
    hw.useManualClock(0.0);
    hw.setMotorCommand(0, kForward, 400);  // before the world: not its command
    hw.attachWorld(plainWorld(), true);
    EXPECT_FLOAT_EQ(target(hw, 0), 0.0F);
    hw.setMotorCommand(0, kForward, 200);
    hw.setMotorVelocity(0, -30);
    hw.setMotorCommand(1, kReverse, 400);
    EXPECT_FLOAT_EQ(target(hw, 0), -30.0F * 0.01F);
    EXPECT_FLOAT_EQ(target(hw, 1), -10.0F);
}

TEST(MockHardwareTicks, EveryTickIsRecordedWithTheCommandsItHonoured) {
    MockHardware hw(15);
    hw.useManualClock(1.0);
    hw.attachWorld(plainWorld(), true);
    hw.setMotorCommand(1, kForward, 200);
    hw.advance(0.12);
    const auto records = hw.tickRecords(0);
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0].index, 0U);
    EXPECT_EQ(records[2].index, 2U);
    EXPECT_DOUBLE_EQ(records[0].time, 1.05);
    EXPECT_DOUBLE_EQ(records[2].time, 1.12);
    EXPECT_EQ(records[2].motorMode[1], kForward);
    EXPECT_EQ(records[2].motorDuty[1], 200U);
    EXPECT_EQ(records[2].pose.x, hw.worldPose().x);
    EXPECT_FALSE(records[2].sensors[0].has_value());
    EXPECT_EQ(hw.tickRecords(2).size(), 1U);
    EXPECT_TRUE(hw.tickRecords(3).empty());
    hw.attachWorld(plainWorld(), true);  // a new world starts a new record
    EXPECT_TRUE(hw.tickRecords(0).empty());
}

TEST(MockHardwareClock, AReadQuantumMovesTheManualClockOnEveryDeviceRead) {
    MockHardware hw(16);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setReadQuantum(1e-4);
    for (int i = 0; i < 10; ++i) {
        hw.readDigital(0);  // a read that does not step by itself
    }
    EXPECT_NEAR(hw.now(), 1e-3, 1e-12);
    EXPECT_EQ(pathLength(hw), 1U);  // 1 ms gathered: one step
    hw.readBemf(0);
    hw.readMotorPosition(0);
    hw.readAccelX();
    EXPECT_NEAR(hw.now(), 1.3e-3, 1e-12);
    hw.setReadQuantum(0.0);
    hw.readDigital(0);
    EXPECT_NEAR(hw.now(), 1.3e-3, 1e-12);
    for (const double bad : {-1e-3, 0.06, std::nan("")}) {
        EXPECT_THROW(hw.setReadQuantum(bad), std::invalid_argument) << bad;
    }
}

TEST(MockHardwareClock, RealTimeStepsTheWorldInTheBackgroundWithoutDroppingTime) {
    MockHardware hw(17);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setRealTime(true);
    EXPECT_TRUE(hw.realTime());
    hw.useManualClock(1.0);  // a jump of one second, with no read at all
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pathLength(hw) < 20U && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hw.setRealTime(false);
    EXPECT_FALSE(hw.realTime());
    // Caught up in twenty ticks of 0.05 s: none dropped, none extra.
    const auto records = hw.tickRecords(0);
    ASSERT_EQ(records.size(), 20U);
    EXPECT_DOUBLE_EQ(records.back().time, 1.0);
}

}  // namespace
