/*
 * Simulates the controller's registers, sensors and clock, with an optional simulated world behind
 * them. Motor setters only write registers and numbered commands under registerMutex_; whoever
 * next visits the world snapshots the newer commands, then takes worldMutex_, applies them and
 * ticks the world up to the clock. Each tick leaves a record, notes zones and feeds the trace. The
 * two mutexes are never held together here, while noiseMutex_ may be taken inside worldMutex_.
 * Reads throw RunStopped once the stop time is reached. Atomic flags and serials let the common
 * reads skip locks.
 */
#include "MockHardware.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "SimWorld.hpp"
#include "zones.hpp"

namespace libzel::mock {
namespace {

std::uint32_t clockSeed() {
    // Keeps the low 32 bits of the nanosecond count, the part that changes fastest, so runs
    // started close together still get different seeds.
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) & 0xFFFFFFFFU);
}

}  // namespace

double defaultClock() {
    // Fixed by the first call, so the clock starts near zero. It is initialised before the second
    // now(), and the steady clock never runs backwards, so the result is never negative.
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
    // Starts every analog port at the middle of the 0..1023 range; readAnalog falls back to these
    // values when the world has no reading for a port.
    for (auto& value : analog_) {
        value.store(512, std::memory_order_relaxed);
    }
}

MockHardware::~MockHardware() = default;

// Answers only after getting registerMutex_, so a reply also shows that no thread is stuck holding
// the registers.
bool MockHardware::isReachable() {
    const std::lock_guard lock(registerMutex_);
    return true;
}

bool MockHardware::hasWorld() {
    const std::lock_guard lock(worldMutex_);
    return world_ != nullptr;
}

// Body of the real-time stepper thread. Unlike a read it neither moves the clock by the read
// quantum nor throws RunStopped.
void MockHardware::advanceWorld() {
    const auto pending = pendingCommands();
    const std::lock_guard lock(worldMutex_);
    stepToNow(pending);
}

float MockHardware::addNoise(float value) {
    const std::lock_guard lock(noiseMutex_);
    const float z = noise_.standard();
    return value + noise_.mean() + noise_.sigma() * z;
}

// Draws all three samples under one lock, so they are consecutive in the noise sequence even when
// other threads draw too.
std::array<float, 3> MockHardware::addNoise(const std::array<float, 3>& values) {
    const std::lock_guard lock(noiseMutex_);
    std::array<float, 3> out{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float z = noise_.standard();
        out[i] = values[i] + noise_.mean() + noise_.sigma() * z;
    }
    return out;
}

// A read quantum counts even with no world attached, because each read must then move the manual
// clock under worldMutex_.
bool MockHardware::readsVisitWorld() const {
    return worldAttached_.load(std::memory_order_acquire) || readQuantumNs_.load(std::memory_order_relaxed) != 0;
}

// Copies commands and registers under one lock, so each port's command matches the register values
// written with it.
MockHardware::CommandSnapshot MockHardware::snapshotCommands() {
    const std::lock_guard lock(registerMutex_);
    return CommandSnapshot{commands_, motors_};
}

std::optional<MockHardware::CommandSnapshot> MockHardware::pendingCommands() {
    // Compares serials without locking, so a read with nothing new to deliver skips the copy.
    // Callers do this before taking worldMutex_, which keeps the two mutexes from ever nesting.
    if (latestSerial_.load(std::memory_order_acquire) == takenSerial_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    return snapshotCommands();
}

// Hands each port's newest command to the world; worldMutex_ must be held. Serials are compared
// port by port: with serial 7 applied on a port, a late snapshot carrying serial 5 there is
// skipped, while its newer commands on other ports still go through.
void MockHardware::applyCommands(const std::optional<CommandSnapshot>& snapshot) {
    if (!snapshot) {
        return;
    }
    // Starting from the current value keeps takenSerial_ from moving backwards when the snapshot
    // is an old one.
    std::uint64_t newest = takenSerial_.load(std::memory_order_relaxed);
    for (std::size_t port = 0; port < kMotorPorts; ++port) {
        const WheelCommand& command = snapshot->commands[port];
        // A snapshot taken before a newer one that was already applied must
        // not undo it.
        if (command.serial <= appliedSerial_[port]) {
            continue;
        }
        appliedSerial_[port] = command.serial;
        appliedRegisters_[port] = snapshot->registers[port];
        newest = std::max(newest, command.serial);
        // The command still counts as applied without a world, otherwise pendingCommands() would
        // copy a snapshot on every later visit.
        if (!world_) {
            continue;
        }
        const auto p = static_cast<std::uint8_t>(port);
        switch (command.kind) {
        case WheelCommand::Kind::Velocity:
            world_->setMotorVelocity(p, command.value);
            break;
        case WheelCommand::Kind::Move:
        case WheelCommand::Kind::RelativeMove:
            // setMotorMove checked this when the command was written, but the world may have been
            // exchanged since.
            if (world_->positionControl) {
                world_->startMove(p, command.value, command.velocity,
                                  command.kind == WheelCommand::Kind::RelativeMove);
            }
            break;
        case WheelCommand::Kind::Percent:
            world_->setMotorPercent(p, command.value);
            break;
        }
    }
    takenSerial_.store(newest, std::memory_order_release);
}

// The manual clock wins over clock_ whenever it is set; with neither, time stands at 0. Needs
// worldMutex_.
double MockHardware::clockNow() const {
    if (manualNs_) {
        return static_cast<double>(*manualNs_) / 1e9;
    }
    return clock_ ? clock_() : 0.0;
}

// Runs one tick and records the state at its end. The caller must hold worldMutex_ and have
// checked that a world is attached.
void MockHardware::tickWorld(float dt, double endTime) {
    world_->tick(dt);
    TickRecord record;
    record.index = nextRecordIndex_++;
    record.time = endTime;
    record.pose = world_->pose;
    record.wheelSpeed = world_->wheelSpeed;
    record.wheelCount = world_->driveType == sim::DriveType::Mecanum ? 4 : 2;
    // Uses the registers the world has actually been given, not the live ones, which may already
    // hold commands this tick did not see.
    for (std::size_t port = 0; port < kMotorPorts; ++port) {
        record.motorMode[port] = appliedRegisters_[port].mode;
        record.motorDuty[port] = appliedRegisters_[port].duty;
    }
    if (!world_->sensors.empty()) {
        for (std::size_t port = 0; port < kAnalogPorts; ++port) {
            record.sensors[port] = world_->sensorReading(static_cast<std::uint8_t>(port));
        }
    }
    record.contact = world_->lastTickContact;
    record.zones = sim::zoneMask(world_->zones, record.pose);
    // Comes before the trace gets the row, because entering the stop zone sets the time at which
    // the trace ends.
    noteZones(record);
    if (trace_) {
        trace_->add(record);
        // Copied to an atomic so that traceError() can answer without worldMutex_.
        traceErrno_.store(trace_->error(), std::memory_order_relaxed);
    }
    records_.push_back(record);
    // Drops the oldest record once the limit is passed. Indices keep counting up, so the kept ones
    // are consecutive and end at nextRecordIndex_ - 1, which tickRecords relies on.
    if (records_.size() > kMaxTickRecords) {
        records_.pop_front();
    }
}

void MockHardware::noteZones(const TickRecord& record) {
    auto& zones = zoneTimes_.zones;
    for (std::size_t zone = 0; zone < zones.size() && zone < sim::kMaxZones; ++zone) {
        // Bit n of the mask stands for zone n, so a mask of 5 means zones 0 and 2. The first entry
        // time is written once and later visits leave it alone.
        if (((record.zones >> zone) & 1U) != 0U && !zones[zone].firstEntry) {
            zones[zone].firstEntry = record.time;
        }
    }
    // Only the first tick inside the stop zone ends the run; the flag keeps later ticks from
    // moving the recorded time.
    if (!stopZone_ || ((record.zones >> *stopZone_) & 1U) == 0U ||
        stopZoneReached_.load(std::memory_order_relaxed)) {
        return;
    }
    // The run ends with this tick: reads from now on, rows after it and the
    // rest of an advance in progress are cut off here.
    stopZoneTime_ = record.time;
    // An earlier stop time that is already set stays in force; the zone can bring the end forward
    // but not push it back.
    stopTime_ = hasStopTime_.load(std::memory_order_relaxed) ? std::min(stopTime_, record.time) : record.time;
    hasStopTime_.store(true, std::memory_order_relaxed);
    if (trace_) {
        trace_->setUntil(std::min(trace_->until(), record.time));
    }
    stopZoneReached_.store(true, std::memory_order_release);
}

void MockHardware::markStep(double time, std::optional<std::int64_t> ns) {
    lastStepTime_ = time;
    lastStepNs_ = ns;
}

double MockHardware::sinceLastStep(double now) const {
    // Subtracts whole nanoseconds when both ends are known, so long manual runs gather no rounding
    // error. After a clock change lastStepNs_ is empty and the difference is taken in seconds.
    if (manualNs_ && lastStepNs_) {
        return static_cast<double>(*manualNs_ - *lastStepNs_) / 1e9;
    }
    return now - lastStepTime_;
}

// Manual clock time that has passed since the last tick, or nothing when the clock has no
// nanosecond mark to measure from.
std::optional<std::int64_t> MockHardware::pendingNs() const {
    if (manualNs_ && lastStepNs_) {
        return *manualNs_ - *lastStepNs_;
    }
    return std::nullopt;
}

// Applies the commands, then ticks the world if enough time has passed since the last mark. Needs
// worldMutex_. `force` lowers the shortest step from kMinStep to kMinEndStep, for a tick that must
// land on the end of a stretch.
void MockHardware::stepToNow(const std::optional<CommandSnapshot>& snapshot, bool force) {
    applyCommands(snapshot);
    // Commands are applied even when stepping is off or there is no world or clock; only the
    // ticking stops.
    if (!steppingEnabled_ || !world_ || (!clock_ && !manualNs_)) {
        return;
    }
    const double now = clockNow();
    double elapsed = sinceLastStep(now);
    // Written as a negation so that NaN is caught too. A clock that stood still or went back just
    // sets a new mark, and time counts forward from there.
    if (!(elapsed > 0.0)) {
        markStep(now, manualNs_);
        return;
    }
    // Shorter intervals add up until a step is worth taking. (The manual
    // clock counts nanoseconds, so the margin only absorbs rounding.)
    const double shortest = (force ? kMinEndStep : kMinStep) - 1e-10;
    // Returns without moving the mark, so the short interval is kept and added to the next one.
    if (elapsed < shortest) {
        return;
    }
    // Just before the stop time the world waits for the stop's own tick,
    // which must come at least kMinEndStep after the one before.
    if (hasStopTime_.load(std::memory_order_relaxed) && now < stopTime_ - 1e-9 &&
        now > stopTime_ - kMinEndStep + 1e-10) {
        return;
    }
    const double maxStep = static_cast<double>(kMaxStepNs) / 1e9;
    if (!realTime_.load(std::memory_order_relaxed)) {
        // Outside real time there is a single tick of at most the maximum step, and the mark jumps
        // to now. With a 50 ms maximum, a 200 ms gap moves the world by 50 ms and the other 150 ms
        // are dropped.
        markStep(now, manualNs_);
        tickWorld(static_cast<float>(std::min(elapsed, maxStep)), now);
        return;
    }
    // In real time the world keeps up with the clock: no time is dropped.
    while (elapsed >= shortest) {
        // With a 50 ms maximum, a 120 ms gap becomes two ticks of 50 ms, and then 20 ms that are
        // ticked if they reach `shortest` and otherwise stay gathered for the next call.
        const double dt = std::min(elapsed, maxStep);
        if (elapsed <= maxStep) {
            markStep(now, manualNs_);
        } else {
            // Moves the mark by exactly one full step, in seconds and in nanoseconds alike, so
            // each record carries the time its own tick ended rather than now.
            markStep(lastStepTime_ + dt, lastStepNs_ ? std::optional(*lastStepNs_ + kMaxStepNs) : std::nullopt);
        }
        // markStep has already run, so lastStepTime_ is the end of this tick.
        tickWorld(static_cast<float>(dt), lastStepTime_);
        elapsed = sinceLastStep(now);
    }
}

// Moves the manual clock by one read quantum. Returns true only when the move was cut to end
// exactly at the stop time, which tells readStep to take a closing tick.
bool MockHardware::applyReadQuantum() {
    const std::int64_t quantum = readQuantumNs_.load(std::memory_order_relaxed);
    if (quantum == 0 || !manualNs_) {
        return false;
    }
    const auto limit = static_cast<std::int64_t>(kManualClockLimit * 1e9);
    // Compares against the limit less the quantum, so the clock stays within its range; at the
    // limit, reads no longer move it.
    if (*manualNs_ > limit - quantum) {
        return false;
    }
    if (hasStopTime_.load(std::memory_order_relaxed)) {
        // A read that would end within kMinEndStep of the stop time (or
        // beyond it) ends there: the run's last read.
        const std::int64_t stopNs = std::llround(stopTime_ * 1e9);
        const auto closest = static_cast<std::int64_t>(std::llround(kMinEndStep * 1e9));
        if (*manualNs_ < stopNs && *manualNs_ + quantum > stopNs - closest) {
            *manualNs_ = stopNs;
            return true;
        }
    }
    *manualNs_ += quantum;
    return false;
}

// The common path of reads that visit the world: move the clock, check the stop time, then step.
// Needs worldMutex_. The read that lands on the stop time takes the closing tick and still throws;
// later ones throw without a tick.
void MockHardware::readStep(const std::optional<CommandSnapshot>& pending) {
    const bool reachedStop = applyReadQuantum();
    if (hasStopTime_.load(std::memory_order_relaxed) && clockNow() >= stopTime_ - 1e-9) {
        if (reachedStop) {
            stepToNow(pending, true);  // the run ends on a tick at its stop time
        }
        throw RunStopped();
    }
    stepToNow(pending);
}

// Used by reads that do not need a fresh world. With no read quantum it checks only the stop time
// and does not tick, so readBemf and readMotorPosition then show the state of the last tick taken.
void MockHardware::onPlainRead() {
    if (readQuantumNs_.load(std::memory_order_relaxed) == 0) {
        checkStopTimeUnlocked();
        return;
    }
    const auto pending = pendingCommands();
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
}

// Needs worldMutex_, since it reads the clock and stopTime_. The 1e-9 margin lets a clock that
// falls short of the stop time by rounding count as there.
void MockHardware::checkStopTime() const {
    if (hasStopTime_.load(std::memory_order_relaxed) && clockNow() >= stopTime_ - 1e-9) {
        throw RunStopped();
    }
}

// For callers that do not hold worldMutex_: it takes the lock itself, and only when a stop time is
// set.
void MockHardware::checkStopTimeUnlocked() {
    if (hasStopTime_.load(std::memory_order_relaxed)) {
        const std::lock_guard lock(worldMutex_);
        checkStopTime();
    }
}

std::uint16_t MockHardware::readAnalog(std::uint8_t port) {
    if (port >= kAnalogPorts) {
        return 0;
    }
    if (readsVisitWorld()) {
        const auto pending = pendingCommands();
        const std::lock_guard lock(worldMutex_);
        readStep(pending);
        if (world_) {
            // No reading for this port, or no world, falls through to the register value below.
            if (const auto reading = world_->sensorReading(port)) {
                return *reading;
            }
        }
    }
    // Needed for reads that skipped the world; after readStep it merely repeats the check.
    checkStopTimeUnlocked();
    const auto x = static_cast<float>(analog_[port].load(std::memory_order_relaxed));
    // Ten times a zero-based noise sample is added to the register value. The clamp keeps the sum
    // in 0..1023 and the cast cuts the fraction: 512 with a sample of -0.005 gives 511.95 and
    // reads 511.
    float v = x + 10.0F * addNoise(0.0F);
    v = std::clamp(v, 0.0F, 1023.0F);
    return static_cast<std::uint16_t>(v);
}

bool MockHardware::readDigital(std::uint8_t port) {
    if (port >= kDigitalPorts) {
        return false;
    }
    onPlainRead();
    const std::lock_guard lock(registerMutex_);
    return ((digitalMask_ >> port) & 1U) != 0U;
}

float MockHardware::readBemf(std::uint8_t port) {
    if (port >= kMotorPorts) {
        return 0.0F;
    }
    onPlainRead();
    {
        // The block releases worldMutex_ before registerMutex_ is taken for the fallback, so the
        // two are not nested.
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
    onPlainRead();
    {
        const std::lock_guard lock(worldMutex_);
        if (world_) {
            return world_->motorCount(port);
        }
    }
    const std::lock_guard lock(registerMutex_);
    return sim::roundHalfAway(motors_[port].position);
}

void MockHardware::setMotorCommand(std::uint8_t port, std::uint8_t mode, std::uint32_t duty) {
    if (port >= kMotorPorts) {
        return;
    }
    // Dividing by four turns a duty of 400 into 100 percent. The sign comes from the mode, and any
    // mode other than Forward or Reverse gives 0 percent.
    const auto percent = static_cast<std::int32_t>(duty >> 2U);
    std::int32_t signedPercent = 0;
    if (mode == static_cast<std::uint8_t>(MotorMode::Forward)) {
        signedPercent = percent;
    } else if (mode == static_cast<std::uint8_t>(MotorMode::Reverse)) {
        signedPercent = -percent;
    }
    // The world takes the command from here before its next tick.
    const std::lock_guard lock(registerMutex_);
    // Once latched, commands are dropped silently; the setters report nothing.
    if (latched_) {
        return;
    }
    motors_[port].mode = mode;
    motors_[port].duty = duty;
    // The serial grows under registerMutex_ and is shared by all ports, so it gives commands one
    // overall order. latestSerial_ is published last, as the signal that there is something to
    // fetch.
    commands_[port] = WheelCommand{WheelCommand::Kind::Percent, signedPercent, ++commandSerial_};
    latestSerial_.store(commandSerial_, std::memory_order_release);
}

void MockHardware::setMotorVelocity(std::uint8_t port, std::int32_t velocity) {
    if (port >= kMotorPorts) {
        return;
    }
    MotorMode mode = MotorMode::Off;
    // The register keeps direction and magnitude apart while the command keeps the sign: -800 is
    // shown as Reverse with duty 800 and reaches the world as -800.
    if (velocity > 0) {
        mode = MotorMode::Forward;
    } else if (velocity < 0) {
        mode = MotorMode::Reverse;
    }
    const std::lock_guard lock(registerMutex_);
    if (latched_) {
        return;
    }
    motors_[port].mode = static_cast<std::uint8_t>(mode);
    // The magnitude of INT32_MIN does not fit an int32, so widen first.
    motors_[port].duty = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(velocity)));
    commands_[port] = WheelCommand{WheelCommand::Kind::Velocity, velocity, ++commandSerial_};
    latestSerial_.store(commandSerial_, std::memory_order_release);
}

// Stops every motor and makes the three motor setters ignore later calls. Each port gets a fresh 0
// percent command, which overrides anything the world has not yet taken; the wheels see it at the
// next visit to the world.
void MockHardware::latchMotorsOff() {
    const std::lock_guard lock(registerMutex_);
    latched_ = true;
    latchedFlag_.store(true, std::memory_order_release);
    for (std::size_t port = 0; port < kMotorPorts; ++port) {
        motors_[port].mode = static_cast<std::uint8_t>(MotorMode::Off);
        motors_[port].duty = 0;
        commands_[port] = WheelCommand{WheelCommand::Kind::Percent, 0, ++commandSerial_};
    }
    latestSerial_.store(commandSerial_, std::memory_order_release);
}

bool MockHardware::motorsLatched() const { return latchedFlag_.load(std::memory_order_acquire); }

void MockHardware::setMotorMove(std::uint8_t port, std::int32_t target, std::int32_t velocity, bool relative) {
    if (port >= kMotorPorts || !positionControl_.load(std::memory_order_acquire)) {
        return;
    }
    MotorMode mode = MotorMode::Off;
    if (velocity != 0) {
        // A relative move takes its direction from the sign of the distance, an absolute one from
        // the sign of the velocity. A relative target of -300 at velocity 500 shows as Reverse. A
        // velocity of zero shows as Off.
        mode = (relative ? target < 0 : velocity < 0) ? MotorMode::Reverse : MotorMode::Forward;
    }
    const std::lock_guard lock(registerMutex_);
    if (latched_) {
        return;
    }
    // The register shows the move's speed limit; the firmware sets the
    // wheel's drive tick by tick.
    motors_[port].mode = static_cast<std::uint8_t>(mode);
    motors_[port].duty = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(velocity)));
    const auto kind = relative ? WheelCommand::Kind::RelativeMove : WheelCommand::Kind::Move;
    commands_[port] = WheelCommand{kind, target, ++commandSerial_, velocity};
    latestSerial_.store(commandSerial_, std::memory_order_release);
}

// Polling counts as a read: it steps the world and may throw RunStopped. A bad port or a world
// without position control answers true, so a loop waiting for the move ends.
bool MockHardware::motorMoveDone(std::uint8_t port) {
    if (port >= kMotorPorts || !positionControl_.load(std::memory_order_acquire)) {
        return true;
    }
    const auto pending = pendingCommands();
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
    // The world may have been detached between the flag check and the lock, so it is tested again.
    return world_ == nullptr || world_->moveDone(port);
}

void MockHardware::resetMotorPosition(std::uint8_t port) {
    if (port >= kMotorPorts || !positionControl_.load(std::memory_order_acquire)) {
        return;
    }
    const auto pending = pendingCommands();
    const std::lock_guard lock(worldMutex_);
    // Steps first, so that motion already due for a tick is counted before the zero is set. This
    // is not a read: the quantum is not applied and the stop time is not checked.
    stepToNow(pending);
    if (world_) {
        world_->resetCount(port);
    }
}

float MockHardware::firmwareHeading() {
    if (!positionControl_.load(std::memory_order_acquire)) {
        return 0.0F;
    }
    const auto pending = pendingCommands();
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
    // Measured from the heading at attach time, so resetWorldOrigin() does not change it.
    return world_ ? sim::wrapAngle(world_->pose.heading - attachHeading_) : 0.0F;
}

void MockHardware::setServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position) {
    if (port >= kServoPorts) {
        return;
    }
    const std::lock_guard lock(registerMutex_);
    servos_[port] = ServoRegister{mode, position};
}

// These channels give a base value plus noise even with a world attached; among the inertial
// channels only gyro Z follows the world.
float MockHardware::readAccelX() { onPlainRead(); return addNoise(accelBase_[0]); }
float MockHardware::readAccelY() { onPlainRead(); return addNoise(accelBase_[1]); }
float MockHardware::readAccelZ() { onPlainRead(); return addNoise(accelBase_[2]); }
float MockHardware::readGyroX() { onPlainRead(); return addNoise(gyroBase_[0]); }
float MockHardware::readGyroY() { onPlainRead(); return addNoise(gyroBase_[1]); }
float MockHardware::readMagX() { onPlainRead(); return addNoise(magBase_[0]); }
float MockHardware::readMagY() { onPlainRead(); return addNoise(magBase_[1]); }
float MockHardware::readMagZ() { onPlainRead(); return addNoise(magBase_[2]); }

float MockHardware::readGyroZ() {
    if (!readsVisitWorld()) {
        checkStopTimeUnlocked();
        return addNoise(gyroBase_[2]);
    }
    const auto pending = pendingCommands();
    // addNoise takes noiseMutex_ while this lock is held. Nothing takes them the other way round,
    // and that order must stay.
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
    return addNoise(world_ ? world_->yawRate : gyroBase_[2]);
}

std::array<float, 3> MockHardware::readGyro() {
    // A read quantum moves the clock once per channel read; keep that.
    if (readQuantumNs_.load(std::memory_order_relaxed) != 0) {
        const float x = readGyroX();
        const float y = readGyroY();
        return {x, y, readGyroZ()};
    }
    if (!worldAttached_.load(std::memory_order_acquire)) {
        checkStopTimeUnlocked();
        return addNoise(gyroBase_);
    }
    // The step that readGyroZ takes draws no noise from this source, so
    // taking it before the x and y draws leaves every draw as it was.
    const auto pending = pendingCommands();
    const std::lock_guard lock(worldMutex_);
    // The same check and step that readStep makes when the quantum is zero.
    checkStopTime();
    stepToNow(pending);
    return addNoise({gyroBase_[0], gyroBase_[1], world_ ? world_->yawRate : gyroBase_[2]});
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

// Shifts to the origin, then turns by minus its heading. With the origin at (1, 1) facing +y, a
// pose at (1, 3) has dx 0 and dy 2, which gives x 2 and y 0: two metres straight ahead. Needs
// worldMutex_.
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

// Shows what was last written, even if the world has not taken it yet. A bad port throws here,
// whereas the device-side calls ignore it or return zero.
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

// Readings show this value only while the world has no sensor reading for the port.
void MockHardware::setAnalogValue(std::uint8_t port, std::uint16_t value) {
    if (port >= kAnalogPorts) {
        throw std::out_of_range("analog port out of range");
    }
    if (value > 1023) {
        throw std::invalid_argument("analog value must be in 0..1023");
    }
    const std::lock_guard lock(registerMutex_);
    analog_[port].store(value, std::memory_order_relaxed);
}

void MockHardware::setDigitalLevel(std::uint8_t port, bool level) {
    if (port >= kDigitalPorts) {
        throw std::out_of_range("digital port out of range");
    }
    const std::lock_guard lock(registerMutex_);
    // Port 3 gives bit value 8; setting ORs it in and clearing masks it out, leaving the other
    // ports' levels alone.
    const auto bit = static_cast<std::uint16_t>(1U << port);
    digitalMask_ = static_cast<std::uint16_t>(level ? (digitalMask_ | bit) : (digitalMask_ & ~bit));
}

void MockHardware::reseedNoise(std::uint32_t seed) {
    const std::lock_guard lock(noiseMutex_);
    noise_.reseed(seed);
}

void MockHardware::attachWorld(std::unique_ptr<sim::SimWorld> world, bool stepping) {
    // Commands written before the attach are not the new world's: it starts
    // with its wheels at rest.
    const CommandSnapshot current = snapshotCommands();
    // Declared before the lock so that it is destroyed after the lock is released; tearing down
    // the old world then holds up no other thread.
    std::unique_ptr<sim::SimWorld> previous;
    const std::lock_guard lock(worldMutex_);
    previous = std::exchange(world_, std::move(world));
    worldAttached_.store(world_ != nullptr, std::memory_order_release);
    positionControl_.store(world_ != nullptr && world_->positionControl, std::memory_order_release);
    ++worldGeneration_;
    origin_ = world_ ? world_->pose : SimPose{};
    attachHeading_ = origin_.heading;
    // Starts timing at the attach, so the first tick does not cover time from before this world
    // existed.
    markStep(clockNow(), manualNs_);
    steppingEnabled_ = stepping;
    std::uint64_t taken = takenSerial_.load(std::memory_order_relaxed);
    for (std::size_t port = 0; port < kMotorPorts; ++port) {
        // Taking the larger serial keeps a command that another thread applied after the snapshot
        // from being applied again.
        appliedSerial_[port] = std::max(appliedSerial_[port], current.commands[port].serial);
        appliedRegisters_[port] = current.registers[port];
        taken = std::max(taken, appliedSerial_[port]);
    }
    // Those commands count as taken, so reads stop looking for them.
    takenSerial_.store(taken, std::memory_order_release);
    records_.clear();
    nextRecordIndex_ = 0;
    zoneTimes_ = ZoneTimes{lastStepTime_, {}};
    if (world_) {
        for (const auto& zone : world_->zones) {
            zoneTimes_.zones.push_back(ZoneEntry{zone.name, std::nullopt});
        }
    }
    // The index referred to the previous world's zones, so the choice does not carry over.
    stopZone_.reset();
    stopZoneReached_.store(false, std::memory_order_release);
}

// Records, zone times and the trace are left in place, so a finished run can still be read after
// its world is gone. The old world is destroyed after the lock is released, as in attachWorld.
void MockHardware::detachWorld() {
    std::unique_ptr<sim::SimWorld> previous;
    const std::lock_guard lock(worldMutex_);
    previous = std::move(world_);
    worldAttached_.store(false, std::memory_order_release);
    positionControl_.store(false, std::memory_order_release);
    ++worldGeneration_;
    origin_ = SimPose{};
}

// Goes up on every attach and detach, so a caller can tell that the world was exchanged between
// two calls.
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
    // Setting a clock ends manual mode, so advance() and passTime() throw until useManualClock()
    // is called again.
    manualNs_.reset();
    lastStepNs_.reset();
}

void MockHardware::useManualClock(double start) {
    if (!std::isfinite(start) || std::fabs(start) > kManualClockLimit) {
        throw std::invalid_argument(fmt::format(
            "start must be a finite time within +-4e9 s, where 0.05 s ticks are counted exactly; got {}", start));
    }
    const std::lock_guard lock(worldMutex_);
    // The limit of 4e9 s is 4e18 ns, which fits a signed 64-bit count (about 9.2e18) with room to
    // spare.
    manualNs_ = std::llround(start * 1e9);
    lastStepNs_.reset();  // the clock jumped: the next tick measures from the last one's time
}

bool MockHardware::usingManualClock() {
    const std::lock_guard lock(worldMutex_);
    return manualNs_.has_value();
}

double MockHardware::now() {
    const std::lock_guard lock(worldMutex_);
    return clockNow();
}

// Ends with a tick at the end of the stretch unless less than kMinEndStep has gathered; passTime()
// instead leaves a remainder below kMinStep for later.
void MockHardware::advance(double seconds) { moveManualClock(seconds, true); }

void MockHardware::passTime(double seconds) { moveManualClock(seconds, false); }

void MockHardware::moveManualClock(double seconds, bool exactEnd) {
    // Twice the limit is the whole span from -4e9 to 4e9 s; its 8e18 ns still fit the signed
    // 64-bit count.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 2.0 * kManualClockLimit) {
        throw std::invalid_argument("seconds must be a finite, non-negative duration");
    }
    auto remaining = static_cast<std::int64_t>(std::llround(seconds * 1e9));
    {
        const std::lock_guard lock(worldMutex_);
        if (!manualNs_) {
            throw std::logic_error("advance needs the manual clock (use_manual_clock)");
        }
        const auto limit = static_cast<std::int64_t>(kManualClockLimit * 1e9);
        // Subtracts from the limit because adding `remaining` to the clock could overflow before
        // the comparison. Nothing has moved yet when this throws.
        if (*manualNs_ > limit - remaining) {
            throw std::invalid_argument("seconds would carry the manual clock beyond 4e9 s");
        }
    }
    // One tick per step, with the world lock released between ticks so
    // other threads are never held up for a whole advance.
    const bool stopZoneReachedBefore = stopZoneReached();
    while (remaining > 0) {
        // Fetched again for every tick, so commands from other threads take effect in the middle
        // of an advance.
        const auto pending = pendingCommands();
        const std::lock_guard lock(worldMutex_);
        if (!manualNs_) {
            return;  // another thread switched the clock
        }
        // Only a zone reached during this call cuts it short; after an earlier arrival the clock
        // can still be advanced.
        if (!stopZoneReachedBefore && stopZoneReached()) {
            return;  // a tick (this advance's or another thread's) entered the stop zone
        }
        if (!world_ || !steppingEnabled_) {
            *manualNs_ += remaining;  // nothing to step: the clock moves at once
            applyCommands(pending);
            return;
        }
        // Each tick ends a full kMaxStep after the one before, whatever reads
        // gathered before it, and the last one at the end of the stretch.
        std::int64_t step = std::min(remaining, kMaxStepNs);
        // Shortens the first step to fill up a partly gathered tick. With 20 ms gathered and 100
        // ms to go, the steps are 30, 50 and 20 ms, and the first tick covers 20 + 30 = 50 ms.
        if (const auto gathered = pendingNs(); gathered && *gathered > 0 && *gathered < kMaxStepNs) {
            step = std::min(remaining, kMaxStepNs - *gathered);
        }
        *manualNs_ += step;
        remaining -= step;
        stepToNow(pending, exactEnd && remaining == 0);
    }
}

void MockHardware::setReadQuantum(double seconds) {
    // The upper bound is one maximum step, because outside real time a longer gap would lose the
    // excess. Zero turns the quantum off, and without the manual clock it has no effect.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > static_cast<double>(kMaxStep)) {
        throw std::invalid_argument("read quantum must be a finite duration in 0..0.05 s");
    }
    readQuantumNs_.store(std::llround(seconds * 1e9), std::memory_order_relaxed);
}

void MockHardware::setRealTime(bool enabled) {
    // Held throughout, so two callers cannot both start or stop the stepper. worldMutex_ is
    // released again before the thread is touched, since the thread takes it in advanceWorld().
    const std::lock_guard stepperLock(stepperMutex_);
    {
        const std::lock_guard lock(worldMutex_);
        realTime_.store(enabled, std::memory_order_relaxed);
    }
    if (!enabled) {
        stepper_.reset();
    } else if (!stepper_) {
        stepper_ = std::make_unique<PeriodicThread>(std::chrono::nanoseconds(kMaxStepNs),
                                                     [this] { advanceWorld(); });
    }
}

bool MockHardware::realTime() { return realTime_.load(std::memory_order_relaxed); }

// Runs `fn` under worldMutex_ after delivering waiting commands but without ticking, so it sees
// the world as of the last tick. Returns false without calling `fn` when no world is attached.
bool MockHardware::withWorld(const std::function<void(sim::SimWorld&)>& fn) {
    const auto pending = pendingCommands();
    const std::lock_guard lock(worldMutex_);
    applyCommands(pending);
    if (!world_) {
        return false;
    }
    fn(*world_);
    return true;
}

std::vector<TickRecord> MockHardware::tickRecords(std::uint64_t first) { return tickRecords(first, 0); }

std::vector<TickRecord> MockHardware::tickRecords(std::uint64_t first, std::size_t atMost) {
    const std::lock_guard lock(worldMutex_);
    std::vector<TickRecord> out;
    if (records_.empty() || first >= nextRecordIndex_) {
        return out;
    }
    const std::uint64_t oldest = records_.front().index;
    // A `first` older than the oldest kept record starts at the oldest. Indices are consecutive,
    // so the difference is also the position in the queue.
    const std::size_t skip = first > oldest ? static_cast<std::size_t>(first - oldest) : 0;
    const std::size_t available = records_.size() - skip;
    if (atMost == 0 || available <= atMost) {
        out.assign(records_.begin() + static_cast<std::ptrdiff_t>(skip), records_.end());
        return out;
    }
    out.reserve(atMost);
    // A single record is the newest one; handled apart because the spacing below divides by atMost
    // - 1.
    if (atMost == 1) {
        out.push_back(records_.back());
        return out;
    }
    // Positions 0 and available - 1 and those evenly between, rounded down.
    for (std::size_t k = 0; k < atMost; ++k) {
        // With records 10 to 19, first 12 and atMost 3, skip is 2 and available 8: the offsets are
        // 0, 3 and 7, giving records 12, 15 and 19.
        out.push_back(records_[skip + k * (available - 1) / (atMost - 1)]);
    }
    return out;
}

// Replaces whatever stop time is in force, including one taken from the stop zone; an empty value
// removes it.
void MockHardware::setStopTime(std::optional<double> seconds) {
    const std::lock_guard lock(worldMutex_);
    stopTime_ = seconds.value_or(0.0);
    hasStopTime_.store(seconds.has_value(), std::memory_order_relaxed);
}

ZoneTimes MockHardware::zoneTimes() {
    const std::lock_guard lock(worldMutex_);
    return zoneTimes_;
}

void MockHardware::setStopZone(std::optional<std::size_t> index) {
    const std::lock_guard lock(worldMutex_);
    if (index) {
        if (!world_) {
            throw std::logic_error("no world attached");
        }
        // A zone from kMaxZones on has no bit that noteZones would test, so it is refused even if
        // the world has it.
        if (*index >= world_->zones.size() || *index >= sim::kMaxZones) {
            throw std::out_of_range(fmt::format("zone index {} out of range: the world has {} zones", *index,
                                                world_->zones.size()));
        }
    }
    stopZone_ = index;
    // Arms the zone afresh. Being inside is what counts, not crossing the edge, so a robot already
    // there triggers it on its next tick.
    stopZoneReached_.store(false, std::memory_order_release);
}

bool MockHardware::stopZoneReached() const { return stopZoneReached_.load(std::memory_order_acquire); }

// Swaps the writer under the lock, so every tick goes wholly to one of them. The old one is
// flushed and returned to the caller, and a null argument ends tracing.
std::unique_ptr<TraceWriter> MockHardware::setTrace(std::unique_ptr<TraceWriter> trace) {
    const std::lock_guard lock(worldMutex_);
    auto previous = std::exchange(trace_, std::move(trace));
    if (trace_ && stopZoneReached_.load(std::memory_order_relaxed)) {
        trace_->setUntil(std::min(trace_->until(), stopZoneTime_));  // the run ended at the zone
    }
    if (previous) {
        previous->flush();
    }
    traceErrno_.store(0, std::memory_order_relaxed);
    return previous;
}

bool MockHardware::flushTrace() {
    const std::lock_guard lock(worldMutex_);
    // Having no trace counts as success.
    return !trace_ || trace_->flush();
}

int MockHardware::traceError() const { return traceErrno_.load(std::memory_order_relaxed); }

// Makes the record show commands given after the last tick, such as a final motor stop. It tries a
// closing tick first, and otherwise rewrites the commands of the newest record not later than
// `until`.
void MockHardware::closeRecord(double until) {
    const auto pending = pendingCommands();
    const std::lock_guard lock(worldMutex_);
    if (stopZoneReached_.load(std::memory_order_relaxed)) {
        until = std::min(until, stopZoneTime_);  // the run ended with the tick that entered the stop zone
    }
    // Delivered first, so the comparison below sees the latest commands.
    applyCommands(pending);
    if (!world_ || records_.empty()) {
        return;
    }
    const auto sameCommands = [this](const TickRecord& r) {
        for (std::size_t port = 0; port < kMotorPorts; ++port) {
            if (r.motorMode[port] != appliedRegisters_[port].mode || r.motorDuty[port] != appliedRegisters_[port].duty) {
                return false;
            }
        }
        return true;
    };
    if (sameCommands(records_.back())) {
        return;
    }
    const double now = clockNow();
    // A closing tick is tried only if the clock has passed the last record and not `until`. With
    // the last record and the clock both at 1.00 s there is no time to tick, so that record is
    // amended.
    if (steppingEnabled_ && now > records_.back().time + 1e-9 && now <= until + 1e-9) {
        const std::uint64_t before = nextRecordIndex_;
        stepToNow(std::nullopt, true);
        // stepToNow may decline when the interval is too short; an unchanged index shows that no
        // tick was made.
        if (nextRecordIndex_ != before) {
            return;
        }
    }
    // No time left for a tick of its own (or less than kMinEndStep): the
    // newest kept tick shows the commands instead.
    auto newest = records_.rbegin();
    while (newest != records_.rend() && newest->time > until + 1e-9) {
        ++newest;
    }
    if (newest == records_.rend()) {
        return;
    }
    for (std::size_t port = 0; port < kMotorPorts; ++port) {
        newest->motorMode[port] = appliedRegisters_[port].mode;
        newest->motorDuty[port] = appliedRegisters_[port].duty;
    }
    // Keeps the trace in step with the amended record.
    if (trace_) {
        trace_->amendNewest(newest->motorMode, newest->motorDuty);
    }
}

}  // namespace libzel::mock
