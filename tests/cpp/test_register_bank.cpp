// The register bank on its own: the motor latch, the hand-over of motor
// commands to the world, the registers a position move leaves, and the
// tooling calls' checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "RegisterBank.hpp"

namespace {

using libzel::mock::MotorMode;
using libzel::mock::RegisterBank;
using libzel::mock::WheelCommand;

constexpr auto kOff = static_cast<std::uint8_t>(MotorMode::Off);
constexpr auto kForward = static_cast<std::uint8_t>(MotorMode::Forward);
constexpr auto kReverse = static_cast<std::uint8_t>(MotorMode::Reverse);

// Port 1 is running when the latch comes and the others are untouched, and both kinds of write are
// tried afterwards, so neither a port's past nor the way it is driven may get round the latch.
TEST(MotorLatch, AfterTheLatchEveryWriteChangesNothingOnEveryPort) {
    RegisterBank bank;
    bank.setMotorCommand(1, kForward, 300);
    bank.latchMotorsOff();
    EXPECT_TRUE(bank.motorsLatched());
    for (std::uint8_t port = 0; port < 4; ++port) {
        bank.setMotorCommand(port, kForward, 400);
        bank.setMotorVelocity(port, 900);
        const auto reg = bank.motorRegister(port);
        // The port is cast because a std::uint8_t would be streamed as a character.
        EXPECT_EQ(reg.mode, 0) << int(port);
        EXPECT_EQ(reg.duty, 0U) << int(port);
    }
}

// Each port has a writer that keeps going before, during and after the latch. A write that checked
// the latch just before it was set could still land after it; the second pause gives such a write
// time to show, and the writers are stopped only after the registers are read.
TEST(MotorLatch, WritersRacingTheLatchNeverLeaveAMotorOn) {
    for (int trial = 0; trial < 20; ++trial) {
        RegisterBank bank;
        std::atomic<bool> go{true};
        // Declared after the bank and the flag, so the threads are joined before either is
        // destroyed.
        std::vector<std::jthread> writers;
        for (std::uint8_t port = 0; port < 4; ++port) {
            writers.emplace_back([&bank, &go, port] {
                while (go.load()) {
                    bank.setMotorCommand(port, kForward, 200);
                    bank.setMotorVelocity(port, -500);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        bank.latchMotorsOff();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (std::uint8_t port = 0; port < 4; ++port) {
            EXPECT_EQ(bank.motorRegister(port).mode, 0) << "trial " << trial << " port " << int(port);
        }
        // Has to come before the end of the scope: the jthread destructors join there, and the
        // writers' loop watches this flag, not the stop token.
        go = false;
    }
}

// The velocity counts only for moves; for percent and velocity commands it is expected to stay 0.
void expectCommand(const WheelCommand& command, WheelCommand::Kind kind, std::int32_t value, std::uint64_t serial,
                   std::int32_t velocity = 0) {
    EXPECT_EQ(command.kind, kind);
    EXPECT_EQ(command.value, value);
    EXPECT_EQ(command.serial, serial);
    EXPECT_EQ(command.velocity, velocity);
}

// Serials run through one count shared by the ports, not one per port, so the three writes get 1,
// 2 and 3. Marking a serial as taken covers all commands up to it.
TEST(CommandHandOver, EachMotorWriteIsHandedOverOnceInTheOrderWritten) {
    RegisterBank bank;
    EXPECT_FALSE(bank.pendingCommands().has_value());
    bank.setMotorCommand(0, kReverse, 200);
    bank.setMotorVelocity(1, 30);
    bank.setMotorMove(2, -720, 400, true);
    const auto pending = bank.pendingCommands();
    ASSERT_TRUE(pending.has_value());
    // Duty 200 in reverse is handed over as a signed percentage, -50.
    expectCommand(pending->commands[0], WheelCommand::Kind::Percent, -50, 1);
    expectCommand(pending->commands[1], WheelCommand::Kind::Velocity, 30, 2);
    expectCommand(pending->commands[2], WheelCommand::Kind::RelativeMove, -720, 3, 400);
    EXPECT_EQ(pending->commands[3].serial, 0U);  // never written
    EXPECT_EQ(pending->registers[2].mode, kReverse);
    EXPECT_EQ(pending->registers[2].duty, 400U);

    bank.markTaken(3);
    EXPECT_FALSE(bank.pendingCommands().has_value());
    bank.markTaken(2);  // a hand-over older than the newest taken changes nothing
    EXPECT_FALSE(bank.pendingCommands().has_value());
    bank.setServo(0, 1, 1000);  // not a motor command
    EXPECT_FALSE(bank.pendingCommands().has_value());

    bank.latchMotorsOff();  // four stop commands, one per port
    const auto stop = bank.pendingCommands();
    ASSERT_TRUE(stop.has_value());
    for (std::uint8_t port = 0; port < 4; ++port) {
        // Serials go on from 3, so ports 0 to 3 get 4 to 7; the servo write in between used none
        // up.
        expectCommand(stop->commands[port], WheelCommand::Kind::Percent, 0, 4U + port);
    }
    bank.markTaken(7);
    bank.setMotorCommand(0, kForward, 400);  // ignored: latched
    EXPECT_FALSE(bank.pendingCommands().has_value());
}

// A position move's register shows its speed limit, in the direction the
// wheel turns: the velocity's sign for a move to a goal, the distance's
// for a move by one.
TEST(MoveRegisters, TheRegisterShowsTheSpeedLimitInTheDirectionOfTravel) {
    struct Case {
        std::int32_t target;
        std::int32_t velocity;
        bool relative;
        std::uint8_t mode;
    };
    // The fourth case has a negative velocity but a positive distance, so a relative move reads
    // Forward; the second, to a goal, reads Reverse. A velocity of 0 gives Off even with a goal of
    // 500.
    for (const Case& c :
         {Case{1440, 900, false, kForward}, Case{1440, -900, false, kReverse}, Case{-1440, 900, true, kReverse},
          Case{1440, -900, true, kForward}, Case{500, 0, false, kOff}}) {
        RegisterBank bank;
        bank.setMotorMove(1, c.target, c.velocity, c.relative);
        const auto reg = bank.motorRegister(1);
        EXPECT_EQ(reg.mode, c.mode) << c.target << " " << c.velocity << " " << c.relative;
        EXPECT_EQ(reg.duty, static_cast<std::uint32_t>(std::abs(c.velocity)));
    }
}

TEST(RegisterTooling, OutOfRangePortsAndValuesAreRefused) {
    RegisterBank bank;
    // Kept as callables so that one loop can run them, with the index in the message telling which
    // call failed to throw.
    const std::vector<std::function<void()>> outOfRange{
        [&] { bank.motorRegister(4); },
        [&] { bank.servoRegister(4); },
        [&] { bank.setAnalogValue(6, 100); },
        [&] { bank.setDigitalLevel(16, true); },
    };
    for (std::size_t i = 0; i < outOfRange.size(); ++i) {
        EXPECT_THROW(outOfRange[i](), std::out_of_range) << i;
    }
    // Port 0 exists, so here the value is what gets refused, with a different exception from a bad
    // port. 1023 is the largest value accepted, and 512 is what the port reads before anything is
    // set.
    EXPECT_THROW(bank.setAnalogValue(0, 1024), std::invalid_argument);
    EXPECT_EQ(bank.analog(0), 512);  // unchanged
    bank.setAnalogValue(0, 1023);
    EXPECT_EQ(bank.analog(0), 1023);
}

}  // namespace
