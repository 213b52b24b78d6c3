/*
 * Turns motor calls into register writes and reads on the process-wide mock hardware. An object
 * claims its port when built and, when destroyed, commands it off and then releases it. Speed,
 * stop and disable commands share one helper that writes a mode and a duty, while velocity and
 * position targets have hardware calls of their own. Two states reach beyond a single object: the
 * emergency latch held by the hardware, and a BEMF flag that makes position reads throw while it
 * is set.
 */
#include "Motor.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Log.hpp"
#include "MockHardware.hpp"
#include "PortCheck.hpp"
#include "PortRegistry.hpp"

namespace libzel::hal::motor {
namespace {

constexpr const char* kSource = "modules/libzel-platforms/mock/motor/src/Motor";

std::atomic<bool>& bemfDisabledFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::uint8_t hwPort(std::int32_t port) { return static_cast<std::uint8_t>(port); }

// Once the emergency stop has latched the motors off, commands change
// nothing and say nothing.
bool latched() { return mock::MockHardware::instance().motorsLatched(); }

void command(std::int32_t port, mock::MotorMode mode, std::uint32_t duty) {
    mock::MockHardware::instance().setMotorCommand(hwPort(port), static_cast<std::uint8_t>(mode), duty);
}

}  // namespace

// Relaxed order is enough as long as the flag stands alone: setting it publishes no other data to
// the reading thread.
void setBemfDisabled(bool disabled) { bemfDisabledFlag().store(disabled, std::memory_order_relaxed); }

bool bemfDisabled() { return bemfDisabledFlag().load(std::memory_order_relaxed); }

void ensureBemfEnabled(const char* context) {
    if (!bemfDisabled()) {
        return;
    }
    throw std::logic_error(std::string(context != nullptr ? context : "<unknown>") +
                           ": BEMF is disabled (speed mode active). Distance/angle-based "
                           "termination is unavailable. Provide an explicit until-condition instead.");
}

Motor::Motor(std::int32_t port, bool inverted, const foundation::MotorCalibration& calibration)
    : port_(port), inverted_(inverted), calibration_(calibration) {
    // Both checks come before the claim: the destructor does not run for an object whose
    // constructor threw, so a port claimed earlier would stay taken.
    calibration_.validate();
    requirePortAtMost(port, 4);
    motorPorts().claim(port);
    static_cast<void>(mock::MockHardware::instance().isReachable());
    ZEL_LOG(logging::kInfo, kSource, "Mock Motor ctor port={} inverted={}", port_, inverted_);
    if (calibration_.has_pid_gains) {
        storeFirmwareGains(static_cast<float>(calibration_.pid_gains.kp), static_cast<float>(calibration_.pid_gains.ki),
                           static_cast<float>(calibration_.pid_gains.kd));
    }
}

Motor::~Motor() {
    // The off command goes out while the port is still claimed; after the release it could
    // override a new owner's command.
    stop("brake");
    motorPorts().release(port_);
}

void Motor::setSpeed(std::int32_t percent) {
    // The range check also keeps INT32_MIN away from std::abs, where it would overflow.
    if (percent < -100 || percent > 100) {
        throw std::out_of_range("speed -100 - 100");
    }
    mock::MotorMode mode = mock::MotorMode::Off;
    if (percent != 0) {
        // Inversion flips the direction and leaves the duty alone: -40 on an inverted motor gives
        // Forward with 40 * kDutyPerPercent. Zero skips this and keeps Off with duty 0.
        const bool forward = (percent > 0) != inverted_;
        mode = forward ? mock::MotorMode::Forward : mock::MotorMode::Reverse;
    }
    command(port_, mode, mock::kDutyPerPercent * static_cast<std::uint32_t>(std::abs(percent)));
}

void Motor::setVelocity(std::int32_t velocity) {
    // Negating INT32_MIN would overflow; the nearest representable target is used.
    const std::int32_t v = inverted_ ? (velocity == INT32_MIN ? INT32_MAX : -velocity) : velocity;
    mock::MockHardware::instance().setMotorVelocity(hwPort(port_), v);
}

// Position moves, the counter reset and isDone are the firmware's: the mock
// state runs them only for a world that simulates the firmware, and
// otherwise they do nothing (isDone: true). The goal is on the count that
// getPosition reads, which an inverted motor does not negate either.
void Motor::moveToPosition(std::int32_t goalPosition, std::int32_t velocity) {
    mock::MockHardware::instance().setMotorMove(hwPort(port_), goalPosition, velocity, false);
}

void Motor::moveRelative(std::int32_t deltaPosition, std::int32_t velocity) {
    mock::MockHardware::instance().setMotorMove(hwPort(port_), deltaPosition, velocity, true);
}

std::int32_t Motor::getPosition() {
    ensureBemfEnabled("Motor::getPosition");
    return mock::MockHardware::instance().readMotorPosition(hwPort(port_));
}

std::int32_t Motor::getBemf() {
    return static_cast<std::int32_t>(mock::MockHardware::instance().readBemf(hwPort(port_)));
}

bool Motor::isDone() { return mock::MockHardware::instance().motorMoveDone(hwPort(port_)); }

// Shared by brake(), off() and the destructor; `what` only changes the log text, the registers get
// Off with duty 0 either way.
void Motor::stop(const char* what) {
    if (latched()) {
        return;
    }
    command(port_, mock::MotorMode::Off, 0);
    ZEL_LOG(logging::kInfo, kSource, "Mock Motor port={} {}", port_, what);
}

void Motor::brake() { stop("brake"); }

void Motor::off() { stop("off"); }

void Motor::resetPositionCounter() { mock::MockHardware::instance().resetMotorPosition(hwPort(port_)); }

const foundation::MotorCalibration& Motor::getCalibration() const { return calibration_; }

void Motor::setCalibration(const foundation::MotorCalibration& calibration) {
    // Validated before the copy, so a calibration refused by an exception leaves the old one in
    // place. One without PID gains leaves the stored gains as they were.
    calibration.validate();
    calibration_ = calibration;
    if (calibration_.has_pid_gains) {
        setFirmwarePidGains(static_cast<float>(calibration_.pid_gains.kp),
                            static_cast<float>(calibration_.pid_gains.ki),
                            static_cast<float>(calibration_.pid_gains.kd));
    }
    ZEL_LOG(logging::kInfo, kSource, "Mock Motor port={} setCalibration ticks_to_rad={}", port_,
            calibration_.ticks_to_rad);
}

std::int32_t Motor::getPort() const { return port_; }

bool Motor::isInverted() const { return inverted_; }

// The gains stay in this object, where getFirmwarePidGains reads them back; no hardware call is
// made.
void Motor::storeFirmwareGains(float kp, float ki, float kd) {
    firmwareKp_ = kp;
    firmwareKi_ = ki;
    firmwareKd_ = kd;
    ZEL_LOG(logging::kInfo, kSource, "Mock Motor port={} setFirmwarePidGains kp={} ki={} kd={}", port_, kp, ki, kd);
}

void Motor::setFirmwarePidGains(float kp, float ki, float kd) { storeFirmwareGains(kp, ki, kd); }

void Motor::getFirmwarePidGains(float& kp, float& ki, float& kd) const {
    kp = firmwareKp_;
    ki = firmwareKi_;
    kd = firmwareKd_;
}

void Motor::disableAll() {
    if (latched()) {
        return;
    }
    // Writes by port number, so ports that no Motor object has claimed are commanded off too.
    for (std::uint8_t port = 0; port < mock::MockHardware::kMotorPorts; ++port) {
        command(port, mock::MotorMode::Off, 0);
    }
    ZEL_LOG(logging::kInfo, kSource, "Mock Motor disableAll executed");
}

void Motor::disableAllLatched() {
    // One hardware call sets the latch; from here on stop() and disableAll() return before
    // commanding or logging.
    mock::MockHardware::instance().latchMotorsOff();
    ZEL_LOG(logging::kInfo, kSource, "Mock Motor disableAll executed");
}

// Does not lift the latch: only a log line is written.
void Motor::enableAll() { ZEL_LOG(logging::kInfo, kSource, "Mock Motor enableAll executed (no-op on mock)"); }

}  // namespace libzel::hal::motor
