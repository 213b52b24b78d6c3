#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    for (const float v : {hw.readAccelX(), hw.readAccelY(), hw.readGyroX(), hw.readGyroY(), hw.readGyroZ(),
                          hw.readMagX(), hw.readMagY()}) {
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

// The three-channel gyroscope read against three single-channel reads on a
// state with the same seed and history: the same values, bit for bit, so
// the noise draws and their order are unchanged. Turning motors give the
// world a yaw rate; a read quantum moves the clock once per channel.
struct GyroCase {
    const char* name;
    bool world;
    double readQuantum;
};

class MockHardwareGyro : public testing::TestWithParam<GyroCase> {};

TEST_P(MockHardwareGyro, OneCallGivesWhatThreeChannelReadsGive) {
    const GyroCase& c = GetParam();
    MockHardware single(21);
    MockHardware batched(21);
    for (MockHardware* hw : {&single, &batched}) {
        hw->useManualClock(0.0);
        if (c.world) {
            hw->attachWorld(plainWorld(), true);
            hw->setMotorCommand(0, kReverse, 200);
            hw->setMotorCommand(1, kForward, 400);
        }
        hw->setReadQuantum(c.readQuantum);
        hw->readAnalog(0);  // an odd number of draws: a cached value is pending
    }
    for (int i = 0; i < 4; ++i) {
        single.advance(0.01);
        batched.advance(0.01);
        const std::array<float, 3> expected{single.readGyroX(), single.readGyroY(), single.readGyroZ()};
        EXPECT_EQ(batched.readGyro(), expected) << "read " << i;
        EXPECT_EQ(batched.now(), single.now());
    }
    if (c.world) {
        EXPECT_GT(std::fabs(batched.readGyro()[2]), 0.5F);  // the world's yaw rate, not the base
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, MockHardwareGyro,
                         testing::Values(GyroCase{"NoWorld", false, 0.0}, GyroCase{"World", true, 0.0},
                                         GyroCase{"WorldWithReadQuantum", true, 1e-3}),
                         [](const testing::TestParamInfo<GyroCase>& info) { return std::string(info.param.name); });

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

TEST(MockHardwareMotors, TwoThreadsCommandingAndReadingEndOnTheLastCommandWritten) {
    // In real time a read hands the commands written so far to the world: it
    // takes them, then waits for the world. Here one thread's read takes
    // command A and waits while the world is busy; the other thread writes B
    // and reads, which most often reaches the world first. The older
    // snapshot handed over last must not undo B: the world ends on B.
    MockHardware hw(21);
    hw.attachWorld(plainWorld(), true);
    hw.setRealTime(true);
    for (std::int32_t round = 1; round <= 20; ++round) {
        const std::int32_t a = 2 * round;
        const std::int32_t b = a + 1;
        std::thread reader;
        hw.withWorld([&](SimWorld&) {
            hw.setMotorVelocity(0, a);
            reader = std::thread([&hw] { static_cast<void>(hw.readAnalog(0)); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it took A and waits
        });
        hw.setMotorVelocity(0, b);
        static_cast<void>(hw.readAnalog(0));
        reader.join();
        EXPECT_FLOAT_EQ(target(hw, 0), static_cast<float>(b) * 0.01F) << "round " << round;
    }
    hw.setRealTime(false);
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
    std::atomic<double> now{0.0};
    MockHardware hw(17);
    hw.setClock([&now] { return now.load(); });
    hw.attachWorld(plainWorld(), true);
    hw.setRealTime(true);
    EXPECT_TRUE(hw.realTime());
    now = 1.0;  // a second passes, with no read at all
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

TEST(MockHardwareClock, AHeldClockStandsStillForGood) {
    MockHardware hw(18);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setMotorCommand(0, kForward, 400);
    hw.advance(0.1);
    hw.holdClock();
    hw.setReadQuantum(0.001);
    hw.passTime(1.0);
    hw.advance(1.0);
    static_cast<void>(hw.readAnalog(0));
    static_cast<void>(hw.readDigital(0));
    EXPECT_DOUBLE_EQ(hw.now(), 0.1);
    EXPECT_EQ(hw.tickRecords(0).size(), 2U);
}

// --- time passing in a program: ticks only where they mean something ---

std::vector<double> tickTimes(MockHardware& hw) {
    std::vector<double> times;
    for (const auto& r : hw.tickRecords(0)) {
        times.push_back(r.time);
    }
    return times;
}

TEST(MockHardwarePassTime, APollingLoopTicksOncePerSleepNotOncePerClockRead) {
    // 100 rounds of: three clock reads (10 us each), a device read (0.1 ms)
    // and a 10 ms sleep. Only the sleeps have gathered 1 ms: one tick each.
    MockHardware hw(31);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setReadQuantum(1e-4);
    hw.setMotorCommand(0, kForward, 400);
    for (int round = 0; round < 100; ++round) {
        for (int read = 0; read < 3; ++read) {
            hw.passTime(1e-5);
        }
        static_cast<void>(hw.readAnalog(0));
        hw.passTime(0.01);
    }
    const auto times = tickTimes(hw);
    ASSERT_EQ(times.size(), 100U);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_NEAR(times[i] - times[i - 1], 0.01013, 1e-9) << i;
    }
    EXPECT_DOUBLE_EQ(times.back(), hw.now());
}

// The shortest tick: a stretch of time passing (passTime) steps once 1 ms
// has gathered; advance ends on a tick unless that would come less than
// 0.1 ms after the last one. What is left over adds up with what follows.
struct ShortestTickCase {
    const char* name;
    bool exactEnd;  // advance rather than passTime
    double seconds;
    std::size_t ticks;
};

class MockHardwareShortestTick : public testing::TestWithParam<ShortestTickCase> {};

TEST_P(MockHardwareShortestTick, ShorterStretchesAddUp) {
    const ShortestTickCase& c = GetParam();
    MockHardware hw(32);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    const auto move = [&](double seconds) { c.exactEnd ? hw.advance(seconds) : hw.passTime(seconds); };
    move(c.seconds);
    EXPECT_EQ(hw.tickRecords(0).size(), c.ticks);
    EXPECT_DOUBLE_EQ(hw.now(), c.seconds);
    move(c.seconds);  // twice as long since the last tick, or since attach
    const auto times = tickTimes(hw);
    ASSERT_FALSE(times.empty());
    EXPECT_DOUBLE_EQ(times.back(), 2 * c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, MockHardwareShortestTick,
                         testing::Values(ShortestTickCase{"PassTimeBelowAMillisecond", false, 0.0006, 0},
                                         ShortestTickCase{"PassTimeOfAMillisecond", false, 0.001, 1},
                                         ShortestTickCase{"AdvanceBelowATenthOfAMillisecond", true, 0.00006, 0},
                                         ShortestTickCase{"AdvanceOfATenthOfAMillisecond", true, 0.0001, 1}),
                         [](const testing::TestParamInfo<ShortestTickCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(MockHardwarePassTime, TimeGatheredBeforeAnAdvanceIsNotDropped) {
    // 0.5 ms of reads, then 0.1 s: the same ticks, and the same motion, as
    // 0.1005 s in one advance. No tick is longer than 0.05 s.
    MockHardware reads(33);
    MockHardware plain(33);
    for (MockHardware* hw : {&reads, &plain}) {
        hw->useManualClock(0.0);
        hw->attachWorld(plainWorld(), true);
        hw->setMotorCommand(0, kForward, 400);
        hw->setMotorCommand(1, kForward, 300);
    }
    reads.setReadQuantum(1e-4);
    for (int i = 0; i < 5; ++i) {
        static_cast<void>(reads.readDigital(0));
    }
    EXPECT_TRUE(reads.tickRecords(0).empty());
    reads.advance(0.1);
    plain.advance(0.1005);
    const std::vector<double> expected{0.05, 0.1, 0.1005};
    const auto times = tickTimes(reads);
    ASSERT_EQ(times.size(), expected.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_NEAR(times[i], expected[i], 1e-12) << i;
    }
    EXPECT_EQ(reads.worldPose().x, plain.worldPose().x);
    EXPECT_EQ(reads.worldPose().heading, plain.worldPose().heading);
}

TEST(MockHardwarePassTime, AReadThatReachesTheStopTimeEndsTheRunOnATickThere) {
    // Reads of 0.1 ms against a stop time between two of them: the read
    // that would end past it, or within 0.1 ms before it (0.0102 here),
    // stops the clock at it, ticks there and throws.
    MockHardware hw(34);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setReadQuantum(1e-4);
    hw.setStopTime(0.01025);
    int reads = 0;
    EXPECT_THROW(for (;; ++reads) { static_cast<void>(hw.readAnalog(0)); }, libzel::mock::RunStopped);
    EXPECT_EQ(reads, 101);
    EXPECT_DOUBLE_EQ(hw.now(), 0.01025);
    const auto times = tickTimes(hw);
    ASSERT_FALSE(times.empty());
    EXPECT_DOUBLE_EQ(times.back(), 0.01025);
    EXPECT_THROW(static_cast<void>(hw.readAnalog(0)), libzel::mock::RunStopped);  // and again, no new tick
    EXPECT_EQ(tickTimes(hw).size(), times.size());
}

TEST(MockHardwarePassTime, TheStopTimeAlwaysGetsATickOfItsOwn) {
    // Time that ends within 0.1 ms before the stop time makes no tick
    // there, so the stop time's own tick is never too close to take.
    MockHardware hw(35);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setStopTime(0.5);
    hw.passTime(0.49995);
    EXPECT_DOUBLE_EQ(tickTimes(hw).back(), 0.45);
    hw.advance(0.00005);
    const auto times = tickTimes(hw);
    ASSERT_EQ(times.size(), 10U);
    EXPECT_DOUBLE_EQ(times.back(), 0.5);
}

}  // namespace
