// Servos that take time to move, in a world with a servo speed: the angle
// over time at the world's speed and at a smooth move's own, the first
// command putting a servo where it says, power, and worlds that do not
// simulate servos.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "MockHardware.hpp"
#include "SimWorld.hpp"
#include "WorldDef.hpp"
#include "servos.hpp"

namespace {

using libzel::mock::MockHardware;
using libzel::sim::commandServo;
using libzel::sim::ServoMotion;
using libzel::sim::SimServo;
using libzel::sim::stepServo;

constexpr std::uint8_t kEnabled = 2;
constexpr std::uint8_t kDisabled = 1;

// The angle of a servo told to go from `from` to `to` at `speed` (0: the
// world's 60 deg/s) after `ticks` ticks of `dt`.
float angleAfter(float from, float to, float speed, int ticks, float dt) {
    SimServo servo = commandServo({}, true, ServoMotion{from, 0.0F}, 60.0F);
    servo = commandServo(servo, true, ServoMotion{to, speed}, 60.0F);
    for (int i = 0; i < ticks; ++i) {
        servo = stepServo(servo, dt);
    }
    return servo.angle;
}

TEST(ServoMotion, TurnsAtItsSpeedAndStopsOnTheTarget) {
    EXPECT_FLOAT_EQ(angleAfter(0, 90, 0, 50, 0.01F), 30.0F);    // the world's 60 deg/s for 0.5 s
    EXPECT_FLOAT_EQ(angleAfter(0, 90, 0, 150, 0.01F), 90.0F);   // there after 1.5 s, and stays
    EXPECT_FLOAT_EQ(angleAfter(0, 90, 10, 100, 0.01F), 10.0F);  // a smooth move's own 10 deg/s
    EXPECT_FLOAT_EQ(angleAfter(90, 0, 45, 3, 0.5F), 22.5F);     // down, in long ticks
    EXPECT_FLOAT_EQ(angleAfter(90, 0, 45, 5, 0.5F), 0.0F);
    // However the time is cut, the angle is the same.
    EXPECT_FLOAT_EQ(angleAfter(0, 90, 30, 1000, 0.001F), angleAfter(0, 90, 30, 1, 1.0F));
    // A speed that is no speed moves at the world's.
    EXPECT_FLOAT_EQ(angleAfter(0, 90, -5, 50, 0.01F), 30.0F);
}

TEST(ServoMotion, TheFirstCommandPutsTheServoThereAndAnUnpoweredOneStandsStill) {
    SimServo servo;
    EXPECT_FALSE(servo.started);
    servo = commandServo(servo, true, ServoMotion{120, 5}, 60.0F);
    EXPECT_TRUE(servo.started);
    EXPECT_FLOAT_EQ(servo.angle, 120.0F);
    servo = commandServo(servo, true, ServoMotion{0, 0}, 60.0F);
    servo = stepServo(servo, 0.5F);
    EXPECT_FLOAT_EQ(servo.angle, 90.0F);
    servo = commandServo(servo, false, std::nullopt, 60.0F);  // disabled: no power, no motion
    servo = stepServo(servo, 1.0F);
    EXPECT_FLOAT_EQ(servo.angle, 90.0F);
    servo = commandServo(servo, true, std::nullopt, 60.0F);  // enabled again: on to the target
    servo = stepServo(servo, 1.0F);
    EXPECT_FLOAT_EQ(servo.angle, 30.0F);
}

std::unique_ptr<libzel::sim::SimWorld> servoWorld(double speed) {
    auto def = libzel::sim::defaultWorldDef();
    def.servoSpeed = speed;
    return std::make_unique<libzel::sim::SimWorld>(def);
}

TEST(ServoMotion, CommandsTakenBetweenTwoTicksStartTheServoAtTheFirst) {
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(servoWorld(60.0), true);
    EXPECT_FALSE(hw.servoAngle(1).has_value());  // no command yet
    hw.commandServo(1, kEnabled, 0, true, 0.0F, 0.0F);
    hw.commandServo(1, kEnabled, 90, true, 90.0F, 45.0F);  // no tick between the two
    hw.advance(1.0);
    EXPECT_NEAR(*hw.servoAngle(1), 45.0F, 1e-4F);
    hw.commandServo(1, kDisabled, 90, false, 0.0F, 0.0F);
    hw.advance(1.0);
    EXPECT_NEAR(*hw.servoAngle(1), 45.0F, 1e-4F);
    const auto records = hw.tickRecords(0);
    ASSERT_FALSE(records.empty());
    EXPECT_NEAR(*records.back().servoAngle[1], 45.0F, 1e-4F);
    EXPECT_FALSE(records.back().servoAngle[0].has_value());
}

TEST(ServoMotion, AWorldWithoutAServoSpeedSimulatesNoServo) {
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(servoWorld(0.0), true);
    hw.commandServo(0, kEnabled, 90, true, 90.0F, 10.0F);
    hw.advance(0.5);
    EXPECT_FALSE(hw.servoAngle(0).has_value());
    EXPECT_FALSE(hw.tickRecords(0).back().servoAngle[0].has_value());
    EXPECT_EQ(hw.servoRegister(0).position, 90);
}

}  // namespace
