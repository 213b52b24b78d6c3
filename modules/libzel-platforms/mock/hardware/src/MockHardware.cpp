#include "MockHardware.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "SimWorld.hpp"

namespace libzel::mock {
namespace {

std::uint32_t clockSeed() {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) & 0xFFFFFFFFU);
}

}  // namespace

double defaultClock() {
    static const auto start = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           1e9;
}

MockHardware& MockHardware::instance() {
    static MockHardware hardware;
    return hardware;
}

MockHardware::MockHardware() : MockHardware(clockSeed()) {}

MockHardware::MockHardware(std::uint32_t noiseSeed) : noise_(noiseSeed, 0.0F, 0.01F), clock_(&defaultClock) {
    analog_.fill(512);
}

MockHardware::~MockHardware() = default;

bool MockHardware::isReachable() {
    const std::lock_guard lock(registerMutex_);
    return true;
}

bool MockHardware::hasWorld() {
    const std::lock_guard lock(worldMutex_);
    return world_ != nullptr;
}

void MockHardware::advanceWorld() {
    const std::lock_guard lock(worldMutex_);
    stepToNow();
}

float MockHardware::addNoise(float value) {
    const std::lock_guard lock(noiseMutex_);
    const float z = noise_.standard();
    return value + noise_.mean() + noise_.sigma() * z;
}

void MockHardware::stepToNow() {
    if (!steppingEnabled_ || !world_ || !clock_) {
        return;
    }
    const double now = clock_();
    const double elapsed = now - lastStepTime_;
    lastStepTime_ = now;
    if (!(elapsed > 0.0)) {
        return;
    }
    const auto dt = static_cast<float>(std::min(elapsed, static_cast<double>(kMaxStep)));
    world_->tick(dt);
}

std::uint16_t MockHardware::readAnalog(std::uint8_t port) {
    if (port >= kAnalogPorts) {
        return 0;
    }
    {
        const std::lock_guard lock(worldMutex_);
        stepToNow();
        if (world_) {
            if (const auto reading = world_->sensorReading(port)) {
                return *reading;
            }
        }
    }
    float v = 0.0F;
    {
        const std::lock_guard lock(registerMutex_);
        const auto x = static_cast<float>(analog_[port]);
        v = x + 10.0F * addNoise(0.0F);
    }
    v = std::clamp(v, 0.0F, 1023.0F);
    return static_cast<std::uint16_t>(v);
}

bool MockHardware::readDigital(std::uint8_t port) {
    if (port >= kDigitalPorts) {
        return false;
    }
    const std::lock_guard lock(registerMutex_);
    return ((digitalMask_ >> port) & 1U) != 0U;
}

float MockHardware::readBemf(std::uint8_t port) {
    if (port >= kMotorPorts) {
        return 0.0F;
    }
    {
        const std::lock_guard lock(worldMutex_);
        if (world_) {
            return static_cast<float>(world_->wheelBemf(port));
        }
    }
    const std::lock_guard lock(registerMutex_);
    return motors_[port].bemf;
}

std::int32_t MockHardware::readMotorPosition(std::uint8_t port) {
    if (port >= kMotorPorts) {
        return 0;
    }
    {
        const std::lock_guard lock(worldMutex_);
        if (world_) {
            return world_->wheelPosition(port);
        }
    }
    const std::lock_guard lock(registerMutex_);
    return sim::roundHalfAway(motors_[port].position);
}

void MockHardware::setMotorCommand(std::uint8_t port, std::uint8_t mode, std::uint32_t duty) {
    if (port >= kMotorPorts) {
        return;
    }
    {
        const std::lock_guard lock(registerMutex_);
        motors_[port].mode = mode;
        motors_[port].duty = duty;
    }
    const auto percent = static_cast<std::int32_t>(duty >> 2U);
    std::int32_t signedPercent = 0;
    if (mode == static_cast<std::uint8_t>(MotorMode::Forward)) {
        signedPercent = percent;
    } else if (mode == static_cast<std::uint8_t>(MotorMode::Reverse)) {
        signedPercent = -percent;
    }
    const std::lock_guard lock(worldMutex_);
    if (world_) {
        world_->setMotorPercent(port, signedPercent);
    }
}

void MockHardware::setMotorVelocity(std::uint8_t port, std::int32_t velocity) {
    if (port >= kMotorPorts) {
        return;
    }
    {
        const std::lock_guard lock(registerMutex_);
        MotorMode mode = MotorMode::Off;
        if (velocity > 0) {
            mode = MotorMode::Forward;
        } else if (velocity < 0) {
            mode = MotorMode::Reverse;
        }
        motors_[port].mode = static_cast<std::uint8_t>(mode);
        // The magnitude of INT32_MIN does not fit an int32, so widen first.
        motors_[port].duty = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(velocity)));
    }
    const std::lock_guard lock(worldMutex_);
    if (world_) {
        world_->setMotorVelocity(port, velocity);
    }
}

void MockHardware::setServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position) {
    if (port >= kServoPorts) {
        return;
    }
    const std::lock_guard lock(registerMutex_);
    servos_[port] = ServoRegister{mode, position};
}

float MockHardware::readAccelX() { return addNoise(accelBase_[0]); }
float MockHardware::readAccelY() { return addNoise(accelBase_[1]); }
float MockHardware::readAccelZ() { return addNoise(accelBase_[2]); }
float MockHardware::readGyroX() { return addNoise(gyroBase_[0]); }
float MockHardware::readGyroY() { return addNoise(gyroBase_[1]); }
float MockHardware::readMagX() { return addNoise(magBase_[0]); }
float MockHardware::readMagY() { return addNoise(magBase_[1]); }
float MockHardware::readMagZ() { return addNoise(magBase_[2]); }

float MockHardware::readGyroZ() {
    const std::lock_guard lock(worldMutex_);
    stepToNow();
    return addNoise(world_ ? world_->yawRate : gyroBase_[2]);
}

void MockHardware::resetWorldOrigin() {
    const std::lock_guard lock(worldMutex_);
    if (world_) {
        origin_ = world_->pose;
    }
}

SimPose MockHardware::worldPose() {
    const std::lock_guard lock(worldMutex_);
    return world_ ? world_->pose : SimPose{};
}

SimPose MockHardware::relativeTo(const SimPose& pose) const {
    const float dx = pose.x - origin_.x;
    const float dy = pose.y - origin_.y;
    const float c = std::cos(origin_.heading);
    const float s = std::sin(origin_.heading);
    return SimPose{c * dx + s * dy, c * dy - s * dx, sim::wrapAngle(pose.heading - origin_.heading)};
}

SimPose MockHardware::relativePose() {
    const std::lock_guard lock(worldMutex_);
    return world_ ? relativeTo(world_->pose) : SimPose{};
}

MotorRegister MockHardware::motorRegister(std::uint8_t port) {
    if (port >= kMotorPorts) {
        throw std::out_of_range("motor port out of range");
    }
    const std::lock_guard lock(registerMutex_);
    return motors_[port];
}

ServoRegister MockHardware::servoRegister(std::uint8_t port) {
    if (port >= kServoPorts) {
        throw std::out_of_range("servo port out of range");
    }
    const std::lock_guard lock(registerMutex_);
    return servos_[port];
}

void MockHardware::setAnalogValue(std::uint8_t port, std::uint16_t value) {
    if (port >= kAnalogPorts) {
        throw std::out_of_range("analog port out of range");
    }
    if (value > 1023) {
        throw std::invalid_argument("analog value must be in 0..1023");
    }
    const std::lock_guard lock(registerMutex_);
    analog_[port] = value;
}

void MockHardware::setDigitalLevel(std::uint8_t port, bool level) {
    if (port >= kDigitalPorts) {
        throw std::out_of_range("digital port out of range");
    }
    const std::lock_guard lock(registerMutex_);
    const auto bit = static_cast<std::uint16_t>(1U << port);
    digitalMask_ = static_cast<std::uint16_t>(level ? (digitalMask_ | bit) : (digitalMask_ & ~bit));
}

void MockHardware::reseedNoise(std::uint32_t seed) {
    const std::lock_guard lock(noiseMutex_);
    noise_.reseed(seed);
}

void MockHardware::attachWorld(std::unique_ptr<sim::SimWorld> world, bool stepping) {
    std::unique_ptr<sim::SimWorld> previous;
    const std::lock_guard lock(worldMutex_);
    previous = std::exchange(world_, std::move(world));
    ++worldGeneration_;
    origin_ = world_ ? world_->pose : SimPose{};
    lastStepTime_ = clock_ ? clock_() : 0.0;
    steppingEnabled_ = stepping;
}

void MockHardware::detachWorld() {
    std::unique_ptr<sim::SimWorld> previous;
    const std::lock_guard lock(worldMutex_);
    previous = std::move(world_);
    ++worldGeneration_;
    origin_ = SimPose{};
}

std::uint64_t MockHardware::worldGeneration() {
    const std::lock_guard lock(worldMutex_);
    return worldGeneration_;
}

void MockHardware::setStepping(bool enabled) {
    const std::lock_guard lock(worldMutex_);
    steppingEnabled_ = enabled;
}

void MockHardware::setClock(Clock clock) {
    const std::lock_guard lock(worldMutex_);
    clock_ = std::move(clock);
    manualTime_.reset();
}

void MockHardware::useManualClock(double start) {
    if (!std::isfinite(start)) {
        throw std::invalid_argument("clock start must be finite");
    }
    const std::lock_guard lock(worldMutex_);
    manualTime_ = std::make_shared<double>(start);
    clock_ = [time = manualTime_] { return *time; };
}

bool MockHardware::usingManualClock() {
    const std::lock_guard lock(worldMutex_);
    return manualTime_ != nullptr;
}

double MockHardware::now() {
    const std::lock_guard lock(worldMutex_);
    return clock_ ? clock_() : 0.0;
}

void MockHardware::advance(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) {
        throw std::invalid_argument("seconds must be a finite, non-negative duration");
    }
    const std::lock_guard lock(worldMutex_);
    if (!manualTime_) {
        throw std::logic_error("advance needs the manual clock (use_manual_clock)");
    }
    const double start = *manualTime_;
    const double target = start + seconds;
    const double step = static_cast<double>(kMaxStep);
    // Steps end on the target exactly; a remainder below a nanosecond is not
    // worth a tick of its own. The loop counts the time advanced rather than
    // the clock reading: on a reading too large for a 0.05 s increment to
    // change it, the reading would never reach the target.
    double done = 0.0;
    while (done < seconds - 1e-9) {
        done = std::min(done + step, seconds);
        *manualTime_ = start + done;
        stepToNow();
    }
    *manualTime_ = target;
}

bool MockHardware::withWorld(const std::function<void(sim::SimWorld&)>& fn) {
    const std::lock_guard lock(worldMutex_);
    if (!world_) {
        return false;
    }
    fn(*world_);
    return true;
}

}  // namespace libzel::mock
