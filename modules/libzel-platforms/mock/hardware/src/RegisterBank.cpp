/*
 * Holds the register values and, beside them, the motor and servo commands that a simulated world
 * picks up. The motor setters check the port, turn their arguments into a mode, a duty and a
 * signed value before taking the lock, and then go through writeMotor; latchMotorsOff writes its
 * stops itself. Each command gets the next serial, and the newest serial is published in an atomic
 * that pendingCommands() compares with the one last marked as taken. Motors and servos count
 * separate serials, so each kind is marked as taken on its own.
 */
#include "RegisterBank.hpp"

#include <cstdlib>
#include <stdexcept>

namespace libzel::mock {
namespace {

// The magnitude of INT32_MIN does not fit an int32, so widen first.
std::uint32_t magnitude(std::int32_t value) {
    // An input of -2147483648 gives 2147483648, which the unsigned return type can hold.
    return static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(value)));
}

std::uint8_t modeOf(MotorMode mode) { return static_cast<std::uint8_t>(mode); }

}  // namespace

RegisterBank::RegisterBank() {
    for (auto& value : analog_) {
        value.store(512, std::memory_order_relaxed);
    }
}

bool RegisterBank::isReachable() {
    // Taking the lock is the whole check: the call waits while another thread holds the registers.
    const std::lock_guard lock(mutex_);
    return true;
}

void RegisterBank::writeMotor(std::uint8_t port, std::uint8_t mode, std::uint32_t duty, WheelCommand::Kind kind,
                              std::int32_t value, std::int32_t velocity) {
    // Tested in the caller's hold of the lock, so a dropped write leaves the register, the command
    // and the serial all unchanged.
    if (latched_) {
        return;
    }
    motors_[port].mode = mode;
    motors_[port].duty = duty;
    commands_[port] = WheelCommand{kind, value, ++commandSerial_, velocity};
    // Lets pendingCommands() notice new work without the lock; the command itself is then read
    // under the lock by snapshot().
    latestSerial_.store(commandSerial_, std::memory_order_release);
}

void RegisterBank::setMotorCommand(std::uint8_t port, std::uint8_t mode, std::uint32_t duty) {
    if (port >= kMotorPorts) {
        return;
    }
    // Integer division drops part of a percent: duty 399 gives 99, while the register keeps 399.
    const auto percent = static_cast<std::int32_t>(duty / kDutyPerPercent);
    // Stays 0 for a mode that is neither Forward nor Reverse, though the register still stores
    // that mode and duty as given.
    std::int32_t signedPercent = 0;
    if (mode == modeOf(MotorMode::Forward)) {
        signedPercent = percent;
    } else if (mode == modeOf(MotorMode::Reverse)) {
        signedPercent = -percent;
    }
    const std::lock_guard lock(mutex_);
    writeMotor(port, mode, duty, WheelCommand::Kind::Percent, signedPercent);
}

void RegisterBank::setMotorVelocity(std::uint8_t port, std::int32_t velocity) {
    if (port >= kMotorPorts) {
        return;
    }
    MotorMode mode = MotorMode::Off;
    if (velocity > 0) {
        mode = MotorMode::Forward;
    } else if (velocity < 0) {
        mode = MotorMode::Reverse;
    }
    const std::lock_guard lock(mutex_);
    // The register's duty holds a speed here, not quarter-percent steps: velocity -300 shows as
    // Reverse with duty 300, and the command keeps -300.
    writeMotor(port, modeOf(mode), magnitude(velocity), WheelCommand::Kind::Velocity, velocity);
}

void RegisterBank::setMotorMove(std::uint8_t port, std::int32_t target, std::int32_t velocity, bool relative) {
    if (port >= kMotorPorts) {
        return;
    }
    MotorMode mode = MotorMode::Off;
    if (velocity != 0) {
        // A relative move takes its direction from the sign of the distance, an absolute one from
        // the sign of the velocity. With target -200 and velocity 500, the relative move shows
        // Reverse and the absolute one Forward.
        mode = (relative ? target < 0 : velocity < 0) ? MotorMode::Reverse : MotorMode::Forward;
    }
    const auto kind = relative ? WheelCommand::Kind::RelativeMove : WheelCommand::Kind::Move;
    // The register shows the move's speed limit; the firmware sets the
    // wheel's drive tick by tick.
    const std::lock_guard lock(mutex_);
    writeMotor(port, modeOf(mode), magnitude(velocity), kind, target, velocity);
}

void RegisterBank::latchMotorsOff() {
    const std::lock_guard lock(mutex_);
    latched_ = true;
    latchedFlag_.store(true, std::memory_order_release);
    // writeMotor would drop these stops, since latched_ is already set, so they are written
    // directly. Each port gets a new serial, which makes the stops show up as pending commands.
    for (std::size_t port = 0; port < kMotorPorts; ++port) {
        motors_[port].mode = modeOf(MotorMode::Off);
        motors_[port].duty = 0;
        commands_[port] = WheelCommand{WheelCommand::Kind::Percent, 0, ++commandSerial_};
    }
    latestSerial_.store(commandSerial_, std::memory_order_release);
}

void RegisterBank::setServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position) {
    if (port >= kServoPorts) {
        return;
    }
    const std::lock_guard lock(mutex_);
    // Changes the register alone: no servo command is stored and no serial is used, so
    // pendingCommands() does not report it.
    servos_[port] = ServoRegister{mode, position};
}

void RegisterBank::commandServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position, bool hasMotion,
                                float target, float speed) {
    if (port >= kServoPorts) {
        return;
    }
    const std::lock_guard lock(mutex_);
    servos_[port] = ServoRegister{mode, position};
    // This refers to the slot overwritten below, so what is needed from it is copied out first. A
    // command without motion passes the earlier target on: after a move to 90 with serial 5 and a
    // mode change with serial 6, a move to 45 with serial 7 still carries 90 and 5 as its previous
    // ones.
    const ServoCommand& last = servoCommands_[port];
    const bool lastMoved = last.hasMotion;
    const float previousTarget = lastMoved ? last.target : last.previousTarget;
    const std::uint64_t previousSerial = lastMoved ? last.serial : last.previousSerial;
    servoCommands_[port] = ServoCommand{mode, hasMotion, target, speed, ++servoSerial_, previousTarget, previousSerial};
    latestServoSerial_.store(servoSerial_, std::memory_order_release);
}

MotorRegister RegisterBank::motorRegister(std::uint8_t port) {
    if (port >= kMotorPorts) {
        throw std::out_of_range("motor port out of range");
    }
    const std::lock_guard lock(mutex_);
    return motors_[port];
}

ServoRegister RegisterBank::servoRegister(std::uint8_t port) {
    if (port >= kServoPorts) {
        throw std::out_of_range("servo port out of range");
    }
    const std::lock_guard lock(mutex_);
    return servos_[port];
}

void RegisterBank::setAnalogValue(std::uint8_t port, std::uint16_t value) {
    if (port >= kAnalogPorts) {
        throw std::out_of_range("analog port out of range");
    }
    if (value > 1023) {
        throw std::invalid_argument("analog value must be in 0..1023");
    }
    const std::lock_guard lock(mutex_);
    analog_[port].store(value, std::memory_order_relaxed);
}

void RegisterBank::setDigitalLevel(std::uint8_t port, bool level) {
    if (port >= kDigitalPorts) {
        throw std::out_of_range("digital port out of range");
    }
    const std::lock_guard lock(mutex_);
    const auto bit = static_cast<std::uint16_t>(1U << port);
    // The lock makes this load and the store below one step; otherwise two writers could each lose
    // the other's bit. Raising port 3 on mask 0x0005 gives 0x000D.
    const std::uint16_t mask = digitalMask_.load(std::memory_order_relaxed);
    digitalMask_.store(static_cast<std::uint16_t>(level ? (mask | bit) : (mask & ~bit)), std::memory_order_relaxed);
}

// Marks nothing as taken, so the same commands stay pending until markTaken and markServosTaken
// are called.
RegisterBank::CommandSnapshot RegisterBank::snapshot() {
    const std::lock_guard lock(mutex_);
    return CommandSnapshot{commands_, motors_, servoCommands_};
}

void RegisterBank::markServosTaken(std::uint64_t serial) {
    if (serial > takenServoSerial_.load(std::memory_order_relaxed)) {
        takenServoSerial_.store(serial, std::memory_order_release);
    }
}

void RegisterBank::markTaken(std::uint64_t serial) {
    // The load and the store are separate steps, so two takers could move the mark backwards, and
    // pendingCommands() would then hand out commands already taken.
    if (serial > takenSerial_.load(std::memory_order_relaxed)) {
        takenSerial_.store(serial, std::memory_order_release);
    }
}

}  // namespace libzel::mock
