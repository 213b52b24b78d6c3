/*
 * Simulates the controller's hardware: reads are answered from registers and fixed values, some
 * with noise, or from an attached world that ticks along with the clock. Motor and servo commands
 * wait in the registers; a step takes a snapshot of them, locks worldMutex_, applies what is new,
 * runs the ticks that are due and records each one. The snapshot is taken before worldMutex_,
 * never under it. Atomic flags mirror what the attached world supports, so calls it does not
 * concern can return without that lock. Helpers such as applyCommands, sensorReading and tickWorld
 * expect the caller to hold it.
 */
#include "MockHardware.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "SimWorld.hpp"
#include "zones.hpp"

namespace libzel::mock {
namespace {

std::uint32_t clockSeed() {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    // The low 32 bits of the nanosecond count are the ones that differ from one start to the next.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) & 0xFFFFFFFFU);
}

// The gyro's z rate before its noise: the turn rate, and a bias where the
// world drew one.
float gyroZ(const sim::SimWorld& world) {
    // Skipping a zero bias keeps the turn rate bit for bit: -0.0F + 0.0F would come out as +0.0F.
    return world.gyroBias != 0.0F ? world.yawRate + world.gyroBias : world.yawRate;
}

}  // namespace

MockHardware& MockHardware::instance() {
    static MockHardware hardware;
    return hardware;
}

MockHardware::MockHardware() : MockHardware(clockSeed()) {}

MockHardware::MockHardware(std::uint32_t noiseSeed) : noise_(noiseSeed, 0.0F, 0.01F) {}

MockHardware::~MockHardware() = default;

bool MockHardware::hasWorld() {
    const std::lock_guard lock(worldMutex_);
    return world_ != nullptr;
}

// Also the job of the real-time stepper thread, which keeps the world moving while the program
// reads nothing.
void MockHardware::advanceWorld() {
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    stepToNow(pending);
}

float MockHardware::addNoise(float value) {
    const std::lock_guard lock(noiseMutex_);
    const float z = noise_.standard();
    return value + noise_.mean() + noise_.sigma() * z;
}

std::array<float, 3> MockHardware::addNoise(const std::array<float, 3>& values) {
    // One lock for all three draws, so another thread's reading cannot take a draw from between
    // them.
    const std::lock_guard lock(noiseMutex_);
    std::array<float, 3> out{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float z = noise_.standard();
        out[i] = values[i] + noise_.mean() + noise_.sigma() * z;
    }
    return out;
}

// With a read quantum each read moves the clock, so reads need the world lock even when no world
// is attached.
bool MockHardware::readsVisitWorld() const {
    return worldAttached_.load(std::memory_order_acquire) || clock_.hasReadQuantum();
}

// Hands each port's newest command to the world once, judged by its serial: with serial 7 applied
// on a port, a snapshot holding 7 or 5 there is skipped and one holding 8 goes through. An empty
// snapshot changes nothing.
void MockHardware::applyCommands(const std::optional<CommandSnapshot>& snapshot) {
    if (!snapshot) {
        return;
    }
    std::uint64_t newest = 0;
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
        // Without a world the command still counts as applied, so it is not carried out later.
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
                // A world without position control drops the move, though its serial is already
                // used up.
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
    registers_.markTaken(newest);
    std::uint64_t newestServo = 0;
    for (std::size_t port = 0; port < kServoPorts; ++port) {
        const ServoCommand& command = snapshot->servos[port];
        if (command.serial <= appliedServoSerial_[port]) {
            continue;
        }
        // Several servo commands may come between two steps, while the snapshot keeps only the
        // last one and the target before it. With serial 4 applied, a command 6 whose
        // previousSerial is 5 shows that 5 was never applied.
        const bool earlierUntaken = command.previousSerial > appliedServoSerial_[port];
        appliedServoSerial_[port] = command.serial;
        newestServo = std::max(newestServo, command.serial);
        if (world_) {
            const bool powered = command.mode == kServoEnabled;
            if (earlierUntaken && !world_->servoAngle(static_cast<std::uint8_t>(port))) {
                // The servo's first command came with this one: it starts there.
                world_->commandServo(static_cast<std::uint8_t>(port), powered,
                                     sim::ServoMotion{command.previousTarget, 0.0F});
            }
            // A command without a motion passes no target, only whether the servo is powered.
            world_->commandServo(
                static_cast<std::uint8_t>(port), powered,
                command.hasMotion ? std::optional(sim::ServoMotion{command.target, command.speed}) : std::nullopt);
        }
    }
    registers_.markServosTaken(newestServo);
}

namespace {

// The ports whose reading depends on the robot's pose and the world alone:
// a sensor without noise, dropouts or latency (those draw from the world's
// noise source on every reading, or look back at earlier poses), in a world
// without pieces (which a range sensor sees, and which may move while the
// robot stands still).
std::uint32_t steadyPorts(const sim::SimWorld& world) {
    std::uint32_t steady = 0;
    if (!world.pieces.empty()) {
        return steady;
    }
    for (const auto& [port, sensor] : world.sensors) {
        if (port < MockHardware::kAnalogPorts && !(sensor.noise > 0.0F) && !(sensor.dropout > 0.0F) &&
            !(sensor.latency > 0.0F)) {
            // A port without a sensor keeps its bit clear, so sensorReading asks the world about
            // it every time.
            steady |= 1U << port;
        }
    }
    return steady;
}

bool samePose(const SimPose& a, const SimPose& b) {
    // Bit for bit: a NaN or a signed zero is a pose of its own.
    return std::bit_cast<std::uint32_t>(a.x) == std::bit_cast<std::uint32_t>(b.x) &&
           std::bit_cast<std::uint32_t>(a.y) == std::bit_cast<std::uint32_t>(b.y) &&
           std::bit_cast<std::uint32_t>(a.heading) == std::bit_cast<std::uint32_t>(b.heading);
}

}  // namespace

// Answers from a cache where the reading cannot have changed. A new world or an invalidated cache
// rebuilds everything, including the mask of steady ports; a changed pose or blocking version only
// forgets the readings. Needs an attached world and a port below kAnalogPorts.
std::optional<std::uint16_t> MockHardware::sensorReading(std::uint8_t port) {
    SensorCache& cache = sensorCache_;
    const SimPose& pose = world_->pose;
    if (!cache.valid || cache.generation != worldGeneration_) {
        cache = SensorCache{};
        cache.valid = true;
        cache.generation = worldGeneration_;
        cache.steady = steadyPorts(*world_);
        cache.pose = pose;
        cache.blocking = world_->blockingVersion();
    } else if (!samePose(cache.pose, pose) || cache.blocking != world_->blockingVersion()) {
        cache.pose = pose;
        cache.blocking = world_->blockingVersion();
        cache.known = 0;
    }
    const std::uint32_t bit = 1U << port;
    if ((cache.steady & bit) == 0) {
        return world_->sensorReading(port);  // drawn afresh each time, in the world's order
    }
    // The bit, not the stored value, says whether the port was asked: an empty reading is a valid
    // answer and is kept too.
    if ((cache.known & bit) == 0) {
        cache.readings[port] = world_->sensorReading(port);
        cache.known |= bit;
    }
    return cache.readings[port];
}

// Makes one tick and its record. The order matters: beforeTick sets the obstacles this tick has to
// meet, afterTick shares the pose that comes out of it, and the record is filled once contacts and
// inputs are settled.
void MockHardware::tickWorld(const SimClock::Tick& tick) {
    const bool bumped = match_ && match_->beforeTick(*world_, tick.end);
    world_->tick(tick.dt);
    if (match_) {
        // afterTick stands first in the || because it must run on every tick; behind a true
        // `bumped` it would be skipped and the other robots would go on waiting.
        world_->lastTickRobotContact = match_->afterTick(*world_, tick.end) || bumped;
        world_->lastTickContact = world_->lastTickContact || world_->lastTickRobotContact;
    }
    // Inputs are timed from the attach, not from the clock's own zero.
    world_->passInputs(tick.end - attachTime_);
    TickRecord record;
    record.time = tick.end;
    record.pose = world_->pose;
    record.wheelSpeed = world_->wheelSpeed;
    record.wheelCount = world_->driveType == sim::DriveType::Mecanum ? 4 : 2;
    for (std::size_t port = 0; port < kMotorPorts; ++port) {
        // Taken from the registers as applied, not as they are now: a command written since the
        // snapshot had no part in this tick.
        record.motorMode[port] = appliedRegisters_[port].mode;
        record.motorDuty[port] = appliedRegisters_[port].duty;
    }
    // Sensors with noise draw from the world's noise source here, so each recorded tick moves that
    // source on. Leaving out or reordering these readings would change later ones.
    if (!world_->sensors.empty() || !world_->inputs.empty()) {
        for (std::size_t port = 0; port < kAnalogPorts; ++port) {
            record.sensors[port] = sensorReading(static_cast<std::uint8_t>(port));
        }
    }
    record.contact = world_->lastTickContact;
    record.robotContact = match_ && world_->lastTickRobotContact;
    if (match_ && matchStop_) {
        record.matchStop = match_->stopped(tick.end);
    }
    record.zones = sim::zoneMask(world_->zones, record.pose);
    if (world_->servosSimulated) {
        for (std::size_t port = 0; port < kServoPorts; ++port) {
            record.servoAngle[port] = world_->servoAngle(static_cast<std::uint8_t>(port));
        }
    }
    // Relaxed is enough, since the mask is only stored under worldMutex_, which is held here.
    if (const std::uint16_t driven = worldDigital_.load(std::memory_order_relaxed); driven != 0) {
        for (std::size_t port = 0; port < kDigitalPorts; ++port) {
            if (((driven >> port) & 1U) != 0U && digitalLevelOf(static_cast<std::uint8_t>(port))) {
                record.digital = static_cast<std::uint16_t>(record.digital | (1U << port));
            }
        }
    }
    for (const auto& gripper : world_->grippers) {
        record.jaws.push_back(gripper.opening);
    }
    if (!world_->pieces.empty()) {
        record.pieces.reserve(world_->pieces.size());
        record.pieceZones.reserve(world_->pieces.size());
        for (const auto& piece : world_->pieces.pieces()) {
            record.pieces.push_back(piece.pose);
            record.pieceZones.push_back(sim::zoneMask(world_->zones, piece.pose));
        }
        // pieceHeld runs parallel to pieces and pieceZones: entry i of each is about the same
        // piece.
        for (std::size_t i = 0; i < world_->pieces.size(); ++i) {
            record.pieceHeld.push_back(world_->pieces.carried(i).has_value());
        }
    }
    if (record_.entersStopZone(record)) {
        // The run ends with this tick: reads from now on and the rest of an
        // advance in progress are cut off at its end.
        clock_.stopAt(record.time);
    }
    record_.add(record);
}

void MockHardware::stepToNow(const std::optional<CommandSnapshot>& snapshot, bool force) {
    // Commands go in before the ticks, so the time since the last step already runs with them.
    applyCommands(snapshot);
    if (world_) {
        clock_.stepToNow(force, [this](const SimClock::Tick& tick) { tickWorld(tick); });
    }
}

// The step of a read that may move the clock. The read that reaches the stop time first forces a
// final tick and then throws RunStopped; later ones throw without another tick. The caller holds
// worldMutex_, which the exception releases through its lock guard.
void MockHardware::readStep(const std::optional<CommandSnapshot>& pending) {
    const bool reachedStop = clock_.applyReadQuantum();
    if (clock_.stopTimeReached()) {
        if (reachedStop) {
            stepToNow(pending, true);  // the run ends on a tick at its stop time
        }
        throw RunStopped();
    }
    stepToNow(pending);
}

// Without a read quantum this only checks the stop time and does not step the world, so readBemf
// and readMotorPosition then show it as the last tick left it.
void MockHardware::onPlainRead() {
    if (!clock_.hasReadQuantum()) {
        checkStopTimeUnlocked();
        return;
    }
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
}

// For callers that hold worldMutex_ already; checkStopTimeUnlocked is for those that do not.
void MockHardware::checkStopTime() const {
    if (clock_.stopTimeReached()) {
        throw RunStopped();
    }
}

void MockHardware::checkStopTimeUnlocked() {
    // The lock is taken only if a stop time is set, so that plain reads in a run without one stay
    // clear of it.
    if (clock_.hasStopTime()) {
        const std::lock_guard lock(worldMutex_);
        checkStopTime();
    }
}

std::uint16_t MockHardware::readAnalog(std::uint8_t port) {
    if (port >= kAnalogPorts) {
        return 0;
    }
    if (readsVisitWorld()) {
        const auto pending = registers_.pendingCommands();
        const std::lock_guard lock(worldMutex_);
        readStep(pending);
        if (world_) {
            // An empty reading means the world has nothing to say about this port, and the
            // register answers below.
            if (const auto reading = sensorReading(port)) {
                return *reading;
            }
        }
    }
    checkStopTimeUnlocked();
    const auto x = static_cast<float>(registers_.analog(port));
    // A register of 1020 with a scaled noise of +5 gives 1025 and is cut to 1023; 0 with -2 gives
    // 0. The clamp has to come before the conversion, which is undefined for a negative result and
    // drops the fraction: 511.9 becomes 511.
    float v = x + 10.0F * addNoise(0.0F);
    v = std::clamp(v, 0.0F, 1023.0F);
    return static_cast<std::uint16_t>(v);
}

// The world's level wins; a port it does not drive falls back to the register.
bool MockHardware::digitalLevelOf(std::uint8_t port) const {
    if (world_) {
        if (const auto level = world_->digitalLevel(port)) {
            return *level;
        }
    }
    return registers_.digitalLevel(port);
}

bool MockHardware::readDigital(std::uint8_t port) {
    if (port >= kDigitalPorts) {
        return false;
    }
    onPlainRead();
    // The mask spares ports that the world does not drive the lock.
    if (((worldDigital_.load(std::memory_order_acquire) >> port) & 1U) != 0U) {
        const std::lock_guard lock(worldMutex_);
        return digitalLevelOf(port);
    }
    return registers_.digitalLevel(port);
}

std::optional<float> MockHardware::servoAngle(std::uint8_t port) {
    if (port >= kServoPorts || !servosSimulated_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
    // The flag was read before the lock, and the world may have been detached in between, hence
    // the second test.
    return world_ ? world_->servoAngle(port) : std::nullopt;
}

float MockHardware::readBemf(std::uint8_t port) {
    if (port >= kMotorPorts) {
        return 0.0F;
    }
    onPlainRead();
    {
        const std::lock_guard lock(worldMutex_);
        if (world_) {
            return static_cast<float>(world_->wheelBemf(port));
        }
    }
    return registers_.motorRegister(port).bemf;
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
    return sim::roundHalfAway(registers_.motorRegister(port).position);
}

// Only queues the move in the registers; the world starts it when the next step applies the
// commands. Without position control the call has no effect.
void MockHardware::setMotorMove(std::uint8_t port, std::int32_t target, std::int32_t velocity, bool relative) {
    if (positionControl_.load(std::memory_order_acquire)) {
        registers_.setMotorMove(port, target, velocity, relative);
    }
}

// True wherever no move can be running, including a port out of range and a world that is gone, so
// a loop that waits for the move ends.
bool MockHardware::motorMoveDone(std::uint8_t port) {
    if (port >= kMotorPorts || !positionControl_.load(std::memory_order_acquire)) {
        return true;
    }
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
    return world_ == nullptr || world_->moveDone(port);
}

void MockHardware::resetMotorPosition(std::uint8_t port) {
    if (port >= kMotorPorts || !positionControl_.load(std::memory_order_acquire)) {
        return;
    }
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    // The ticks due so far are made first, so that their motion falls before the reset. This is
    // stepToNow, not readStep: a reset uses no read quantum and does not throw RunStopped.
    stepToNow(pending);
    if (world_) {
        world_->resetCount(port);
    }
}

float MockHardware::firmwareHeading() {
    if (!positionControl_.load(std::memory_order_acquire)) {
        return 0.0F;
    }
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
    // Measured from the heading at the attach, not from origin_, so resetWorldOrigin leaves it
    // alone.
    return world_ ? sim::wrapAngle(world_->pose.heading - attachHeading_) : 0.0F;
}

// Accelerometer, magnetometer and the gyro's x and y are fixed base values plus noise, whatever
// the world does. Only the gyro's z rate follows the robot.
float MockHardware::readAccelX() {
    onPlainRead();
    return addNoise(kAccelBase[0]);
}
float MockHardware::readAccelY() {
    onPlainRead();
    return addNoise(kAccelBase[1]);
}
float MockHardware::readAccelZ() {
    onPlainRead();
    return addNoise(kAccelBase[2]);
}
float MockHardware::readGyroX() {
    onPlainRead();
    return addNoise(kGyroBase[0]);
}
float MockHardware::readGyroY() {
    onPlainRead();
    return addNoise(kGyroBase[1]);
}
float MockHardware::readMagX() {
    onPlainRead();
    return addNoise(kMagBase[0]);
}
float MockHardware::readMagY() {
    onPlainRead();
    return addNoise(kMagBase[1]);
}
float MockHardware::readMagZ() {
    onPlainRead();
    return addNoise(kMagBase[2]);
}

float MockHardware::readGyroZ() {
    if (!readsVisitWorld()) {
        checkStopTimeUnlocked();
        return addNoise(kGyroBase[2]);
    }
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    readStep(pending);
    // addNoise takes noiseMutex_ while worldMutex_ is held. Code that holds noiseMutex_ must
    // therefore not ask for worldMutex_, or two threads could block each other.
    return addNoise(world_ ? gyroZ(*world_) : kGyroBase[2]);
}

std::array<float, 3> MockHardware::readGyro() {
    // A read quantum moves the clock once per channel read; keep that.
    if (clock_.hasReadQuantum()) {
        const float x = readGyroX();
        const float y = readGyroY();
        return {x, y, readGyroZ()};
    }
    if (!worldAttached_.load(std::memory_order_acquire)) {
        checkStopTimeUnlocked();
        return addNoise(kGyroBase);
    }
    // The step that readGyroZ takes draws no noise from this source, so
    // taking it before the x and y draws leaves every draw as it was.
    const auto pending = registers_.pendingCommands();
    // One lock and one step serve all three axes, so they belong to the same moment.
    const std::lock_guard lock(worldMutex_);
    checkStopTime();
    stepToNow(pending);
    return addNoise({kGyroBase[0], kGyroBase[1], world_ ? gyroZ(*world_) : kGyroBase[2]});
}

// The world is not stepped here: the origin is the pose after the last tick made.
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

// Shifts by the origin and turns by minus its heading. With the origin at (1, 1) facing pi/2 and
// the pose at (1, 3), dx = 0, dy = 2, c = 0 and s = 1, which gives x = 2, y = 0: two ahead.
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

std::optional<MockHardware::WheelCounts> MockHardware::encoderCounts() {
    if (!encoderOdometry_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    stepToNow(pending);
    if (!world_ || world_->odometry != sim::OdometrySource::Encoders) {
        return std::nullopt;
    }
    WheelCounts out;
    // The generation lets the caller notice that a later set of counts comes from another world
    // and cannot be compared with this one.
    out.worldGeneration = worldGeneration_;
    out.wheels = world_->driveType == sim::DriveType::Mecanum ? 4 : 2;
    out.ticksToRad = world_->ticksToRad;
    out.startHeading = attachHeading_;
    for (std::size_t i = 0; i < out.wheels; ++i) {
        out.counts[i] = world_->encoderCount(i);
    }
    return out;
}

void MockHardware::reseedNoise(std::uint32_t seed) {
    const std::lock_guard lock(noiseMutex_);
    noise_.reseed(seed);
}

void MockHardware::attachWorld(std::unique_ptr<sim::SimWorld> world, bool stepping) {
    // Commands written before the attach are not the new world's: it starts
    // with its wheels at rest.
    const CommandSnapshot current = registers_.snapshot();
    // Declared before the lock guard, so the old world is destroyed after the lock is released and
    // its teardown holds up no reader.
    std::unique_ptr<sim::SimWorld> previous;
    const std::lock_guard lock(worldMutex_);
    previous = std::exchange(world_, std::move(world));
    worldAttached_.store(world_ != nullptr, std::memory_order_release);
    positionControl_.store(world_ != nullptr && world_->positionControl, std::memory_order_release);
    servosSimulated_.store(world_ != nullptr && world_->servosSimulated, std::memory_order_release);
    std::uint16_t driven = 0;
    for (std::size_t port = 0; world_ && port < kDigitalPorts; ++port) {
        if (world_->drivesDigital(static_cast<std::uint8_t>(port))) {
            driven = static_cast<std::uint16_t>(driven | (1U << port));
        }
    }
    worldDigital_.store(driven, std::memory_order_release);
    encoderOdometry_.store(world_ != nullptr && world_->odometry == sim::OdometrySource::Encoders,
                           std::memory_order_release);
    // A new generation makes sensorReading drop its cache and marks later encoder counts as
    // another world's.
    ++worldGeneration_;
    origin_ = world_ ? world_->pose : SimPose{};
    attachHeading_ = origin_.heading;
    clock_.restart(stepping);
    // Read after the restart, so that input times count from the restarted clock.
    attachTime_ = clock_.lastTickEnd();
    if (world_) {
        // Inputs due at time 0 take effect before the first tick.
        world_->passInputs(0.0);
    }
    for (std::size_t port = 0; port < kMotorPorts; ++port) {
        // The snapshot was taken before the lock, and another thread may have applied newer
        // commands since; the maximum keeps the serial from going back.
        appliedSerial_[port] = std::max(appliedSerial_[port], current.commands[port].serial);
        appliedRegisters_[port] = current.registers[port];
        // Those commands count as taken, so reads stop looking for them.
        registers_.markTaken(appliedSerial_[port]);
    }
    for (std::size_t port = 0; port < kServoPorts; ++port) {
        appliedServoSerial_[port] = std::max(appliedServoSerial_[port], current.servos[port].serial);
        registers_.markServosTaken(appliedServoSerial_[port]);
    }
    static const std::vector<sim::SimZone> noZones;
    std::vector<std::string> pieces;
    if (world_) {
        for (const auto& piece : world_->pieces.pieces()) {
            pieces.push_back(piece.name);
        }
    }
    record_.restart(clock_.lastTickEnd(), world_ ? world_->zones : noZones, pieces);
}

void MockHardware::detachWorld() {
    // Outlives the lock guard for the same reason as in attachWorld.
    std::unique_ptr<sim::SimWorld> previous;
    const std::lock_guard lock(worldMutex_);
    previous = std::move(world_);
    worldAttached_.store(false, std::memory_order_release);
    positionControl_.store(false, std::memory_order_release);
    servosSimulated_.store(false, std::memory_order_release);
    worldDigital_.store(0, std::memory_order_release);
    encoderOdometry_.store(false, std::memory_order_release);
    ++worldGeneration_;
    origin_ = SimPose{};
}

void MockHardware::joinMatch(const std::string& path, std::size_t robot) {
    // Mapped before the lock is taken: if this throws, the hardware stays as it was.
    auto link = std::make_unique<MatchLink>(path, robot);
    const std::lock_guard lock(worldMutex_);
    match_ = std::move(link);
}

void MockHardware::setMatchStop(std::size_t zone, const std::vector<std::size_t>& robots,
                                const std::vector<std::size_t>& pieces) {
    const std::lock_guard lock(worldMutex_);
    if (!match_) {
        throw std::logic_error("not in a match");
    }
    match_->setStop(zone, robots, pieces);
    // Tells tickWorld to note in each record whether the match has ended by that tick.
    matchStop_ = true;
}

void MockHardware::leaveMatch() {
    const std::lock_guard lock(worldMutex_);
    if (match_) {
        // The slot has to be marked Gone before the link is dropped, or the other robots would
        // keep waiting for this one's next tick.
        match_->leave(clock_.now());
        match_.reset();
        matchStop_ = false;
    }
}

std::uint64_t MockHardware::worldGeneration() {
    const std::lock_guard lock(worldMutex_);
    return worldGeneration_;
}

void MockHardware::setStepping(bool enabled) {
    const std::lock_guard lock(worldMutex_);
    clock_.setStepping(enabled);
}

void MockHardware::setClock(Clock clock) {
    const std::lock_guard lock(worldMutex_);
    clock_.setClock(std::move(clock));
}

void MockHardware::useManualClock(double start) {
    const std::lock_guard lock(worldMutex_);
    clock_.useManualClock(start);
}

bool MockHardware::usingManualClock() {
    const std::lock_guard lock(worldMutex_);
    return clock_.usingManualClock();
}

double MockHardware::now() {
    const std::lock_guard lock(worldMutex_);
    return clock_.now();
}

// advance forces a tick at its very end; passTime does not, and it also stops once the clock is
// held.
void MockHardware::advance(double seconds) { moveManualClock(seconds, true); }

void MockHardware::passTime(double seconds) { moveManualClock(seconds, false); }

void MockHardware::moveManualClock(double seconds, bool exactEnd) {
    std::int64_t remaining = 0;
    {
        const std::lock_guard lock(worldMutex_);
        remaining = clock_.checkedMoveNs(seconds);
        if (clock_.held()) {
            return;  // the clock stands still for good
        }
    }
    // One tick per step, with the world lock released between ticks so
    // other threads are never held up for a whole advance.
    const bool stopZoneReachedBefore = record_.stopZoneReached();
    while (remaining > 0) {
        // Fetched anew on every pass, so a command that another thread writes between two ticks
        // takes part in the next one.
        const auto pending = registers_.pendingCommands();
        const std::lock_guard lock(worldMutex_);
        if (!clock_.usingManualClock()) {
            return;  // another thread switched the clock
        }
        if (!stopZoneReachedBefore && record_.stopZoneReached()) {
            return;  // a tick (this advance's or another thread's) entered the stop zone
        }
        if (!exactEnd && clock_.held()) {
            return;  // time passing in the program stops with the clock
        }
        if (!world_ || !clock_.stepping()) {
            clock_.moveManualClock(remaining);  // nothing to step: the clock moves at once
            applyCommands(pending);
            return;
        }
        // If ticks were 10 ms apart, an advance of 25 ms would move by 10, 10 and 5, and only the
        // last pass, with nothing remaining, would force its tick.
        remaining -= clock_.moveToNextTick(remaining);
        stepToNow(pending, exactEnd && remaining == 0);
    }
}

void MockHardware::setReadQuantum(double seconds) { clock_.setReadQuantum(seconds); }

void MockHardware::setRealTime(bool enabled) {
    // Held throughout, so two calls cannot both start or stop the stepper. The world lock is
    // released before the reset, because the stepper's thread needs it in advanceWorld and could
    // otherwise never finish.
    const std::lock_guard stepperLock(stepperMutex_);
    {
        const std::lock_guard lock(worldMutex_);
        clock_.setRealTime(enabled);
    }
    if (!enabled) {
        stepper_.reset();
    } else if (!stepper_) {
        stepper_ = std::make_unique<PeriodicThread>(std::chrono::nanoseconds(SimClock::kMaxStepNs),
                                                    [this] { advanceWorld(); });
    }
}

bool MockHardware::realTime() { return clock_.realTime(); }

bool MockHardware::withWorld(const std::function<void(sim::SimWorld&)>& fn) {
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    applyCommands(pending);
    if (!world_) {
        return false;
    }
    // Runs under worldMutex_, so fn must not call back into methods that take it. Pending commands
    // are applied first, but no tick is made.
    fn(*world_);
    sensorCache_.valid = false;  // fn may have changed anything a reading depends on
    return true;
}

std::vector<TickRecord> MockHardware::tickRecords(std::uint64_t first) { return tickRecords(first, 0); }

std::vector<TickRecord> MockHardware::tickRecords(std::uint64_t first, std::size_t atMost) {
    const std::lock_guard lock(worldMutex_);
    return record_.ticks(first, atMost);
}

std::vector<TickRecord> MockHardware::tickRecords(const std::vector<std::uint64_t>& numbers) {
    const std::lock_guard lock(worldMutex_);
    return record_.ticks(numbers);
}

std::vector<TickSummary> MockHardware::tickSummaries(std::uint64_t first) {
    const std::lock_guard lock(worldMutex_);
    return record_.summaries(first);
}

void MockHardware::setStopTime(std::optional<double> seconds) {
    const std::lock_guard lock(worldMutex_);
    clock_.setStopTime(seconds);
}

ZoneTimes MockHardware::zoneTimes() {
    const std::lock_guard lock(worldMutex_);
    return record_.zoneTimes();
}

void MockHardware::setStopZone(std::optional<std::size_t> index, const std::vector<std::size_t>& pieces) {
    const std::lock_guard lock(worldMutex_);
    // Clearing the stop zone works without a world; setting one needs the world whose zones the
    // index refers to.
    if (index && !world_) {
        throw std::logic_error("no world attached");
    }
    record_.setStopZone(index, pieces);
}

bool MockHardware::stopZoneReached() const { return record_.stopZoneReached(); }

std::optional<double> MockHardware::stopZoneTime() {
    const std::lock_guard lock(worldMutex_);
    return record_.stopZoneTime();
}

std::unique_ptr<TraceWriter> MockHardware::setTrace(std::unique_ptr<TraceWriter> trace) {
    const std::lock_guard lock(worldMutex_);
    return record_.setTrace(std::move(trace));
}

bool MockHardware::flushTrace() {
    const auto registers = registers_.snapshot().registers;  // the register lock, released before the trace's
    return record_.flushTrace(&registers);
}

int MockHardware::traceError() const { return record_.traceError(); }

// Makes sure the record shows the last commands, even those written after the newest tick. If that
// tick is at 1.00 s, the clock at 1.01 and `until` at 2, one more tick is forced; with the clock
// still at 1.00 the newest tick is amended instead. Without a world or a kept tick there is
// nothing to do.
void MockHardware::closeRecord(double until) {
    const auto pending = registers_.pendingCommands();
    const std::lock_guard lock(worldMutex_);
    until = record_.runEnd(until);
    applyCommands(pending);
    const TickRecord* newest = record_.newest();
    if (!world_ || newest == nullptr || RunRecord::shows(*newest, appliedRegisters_)) {
        return;
    }
    const double now = clock_.now();
    constexpr double tolerance = SimClock::kTimeTolerance;
    if (clock_.stepping() && now > newest->time + tolerance && now <= until + tolerance) {
        const std::uint64_t before = record_.nextIndex();
        // No snapshot is passed, as the commands were applied above. The forced step may still
        // make no tick, which the unchanged index below reveals.
        stepToNow(std::nullopt, true);
        if (record_.nextIndex() != before) {
            return;
        }
    }
    // No time left for a tick of its own (or less than kMinEndStep): the
    // newest kept tick shows the commands instead.
    record_.amendNewest(appliedRegisters_, until);
}

}  // namespace libzel::mock
