#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GaussianNoise.hpp"
#include "MatchLink.hpp"
#include "PeriodicThread.hpp"
#include "RegisterBank.hpp"
#include "RunRecord.hpp"
#include "SimClock.hpp"
#include "SimPose.hpp"
#include "TickRecord.hpp"
#include "TraceWriter.hpp"

namespace libzel::sim {
class SimWorld;
}

namespace libzel::mock {

using sim::SimPose;

// The simulated hardware state every mock device talks to: a register bank
// (RegisterBank), a noise source, simulated time (SimClock), an optional
// owned simulated world and the record of its run (RunRecord). Operations
// answer from the world when one is attached and from the registers
// otherwise. Out-of-range ports read as 0/false and are ignored on write.
//
// Locks: the register lock (the bank's own) and the world lock are never
// held together; the noise lock is taken innermost. The world lock guards
// the world, the clock and the record, which change together at each tick.
// Motor writes take the register lock only: the world picks up the commands
// from the registers before each tick, so a motor write (the emergency
// stop's among them) never waits for a step, however long the simulation
// runs. The real-time stepper's lock is taken before the world lock. The
// trace's own lock (the record's) is taken innermost; flushing the trace
// takes it alone, so the end of a process never waits for a step.
class MockHardware {
public:
    static constexpr std::size_t kMotorPorts = RegisterBank::kMotorPorts;
    static constexpr std::size_t kServoPorts = RegisterBank::kServoPorts;
    static constexpr std::size_t kAnalogPorts = RegisterBank::kAnalogPorts;
    static constexpr std::size_t kDigitalPorts = RegisterBank::kDigitalPorts;

    using Clock = SimClock::Clock;

    // The process-wide instance, created on first use.
    static MockHardware& instance();

    // A separate state (the process uses instance(); tests build their
    // own). The noise source is seeded from the monotonic clock unless a
    // seed is given.
    MockHardware();
    explicit MockHardware(std::uint32_t noiseSeed);

    MockHardware(const MockHardware&) = delete;
    MockHardware& operator=(const MockHardware&) = delete;
    ~MockHardware();

    bool isReachable() { return registers_.isReachable(); }
    bool hasWorld();
    void advanceWorld();

    std::uint16_t readAnalog(std::uint8_t port);
    bool readDigital(std::uint8_t port);
    float readBemf(std::uint8_t port);
    std::int32_t readMotorPosition(std::uint8_t port);

    // Motor writes are ignored once the motors are latched off. The world
    // takes them from the registers before its next tick.
    void setMotorCommand(std::uint8_t port, std::uint8_t mode, std::uint32_t duty) {
        registers_.setMotorCommand(port, mode, duty);
    }
    void setMotorVelocity(std::uint8_t port, std::int32_t velocity) { registers_.setMotorVelocity(port, velocity); }
    // Commands every motor port off and from then on ignores every motor
    // write, for the rest of the process: a stopped robot stays stopped,
    // whatever program threads go on commanding. Taken in one hold of the
    // register lock, so no write lands between the stop and the latch.
    void latchMotorsOff() { registers_.latchMotorsOff(); }
    bool motorsLatched() const { return registers_.motorsLatched(); }
    // The motor firmware's position moves, simulated while the attached
    // world has positionControl set; otherwise they do nothing. A move to
    // `target` ticks (or by `target` ticks, `relative`) at up to |velocity|
    // BEMF units, ordered with the other motor commands.
    void setMotorMove(std::uint8_t port, std::int32_t target, std::int32_t velocity, bool relative);
    // Whether the port's move has settled at its goal (a device read); true
    // without a move or without positionControl.
    bool motorMoveDone(std::uint8_t port);
    // Makes the port's count read 0 from now on (positionControl only).
    void resetMotorPosition(std::uint8_t port);
    // The robot's heading since the world was attached, wrapped to -pi..pi
    // (a device read); 0 without positionControl.
    float firmwareHeading();
    void setServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position) {
        registers_.setServo(port, mode, position);
    }
    // A servo's command: the register write of setServo, and for a world
    // that simulates servos, a new target (`target` degrees at `speed`
    // deg/s, 0 for the world's servo speed) when `hasMotion`, else a change
    // of power alone (a servo moves only while enabled).
    void commandServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position, bool hasMotion, float target,
                      float speed) {
        registers_.commandServo(port, mode, position, hasMotion, target, speed);
    }
    // The simulated angle of a servo (a device read): empty unless the
    // attached world simulates servos and the servo has had a command.
    std::optional<float> servoAngle(std::uint8_t port);

    float readAccelX();
    float readAccelY();
    float readAccelZ();
    float readGyroX();
    float readGyroY();
    float readGyroZ();
    // The three gyroscope channels x, y, z, exactly as readGyroX, readGyroY
    // and readGyroZ one after the other would give them (the same noise
    // draws in the same order), in one call.
    std::array<float, 3> readGyro();
    float readMagX();
    float readMagY();
    float readMagZ();

    void resetWorldOrigin();
    SimPose worldPose();
    SimPose relativePose();

    // The wheels' encoder counts, for odometry that integrates them.
    struct WheelCounts {
        std::uint64_t worldGeneration = 0;
        std::size_t wheels = 0;  // 2 or 4, the drive's
        float ticksToRad = 0.0F;
        float startHeading = 0.0F;             // the robot's heading at the attach
        std::array<std::int32_t, 4> counts{};  // by wheel, each in its own sense
    };
    // With a world attached whose odometry reads the encoders: steps it to
    // now and gives its counts; otherwise nullopt, and nothing steps.
    std::optional<WheelCounts> encoderCounts();

    // Tooling: register inspection and injection.
    MotorRegister motorRegister(std::uint8_t port) { return registers_.motorRegister(port); }
    ServoRegister servoRegister(std::uint8_t port) { return registers_.servoRegister(port); }
    void setAnalogValue(std::uint8_t port, std::uint16_t value) { registers_.setAnalogValue(port, value); }
    void setDigitalLevel(std::uint8_t port, bool level) { registers_.setDigitalLevel(port, level); }
    void reseedNoise(std::uint32_t seed);

    // Tooling: the world and the clock.
    // Replaces any attached world; the origin becomes the world's pose and
    // the last step time the clock's current reading.
    void attachWorld(std::unique_ptr<sim::SimWorld> world, bool stepping);
    void detachWorld();
    // In a match: the attached world's robot is robot `robot` of the match
    // whose shared file is at `path` (see MatchLink); every tick from now on
    // waits for the others and meets them. std::runtime_error if the file
    // cannot be mapped.
    void joinMatch(const std::string& path, std::size_t robot);
    // The match's stop zone (see MatchLink::setStop), which from now on
    // decides when the stop zone set by setStopZone is reached.
    // std::logic_error outside a match.
    void setMatchStop(std::size_t zone, const std::vector<std::size_t>& robots, const std::vector<std::size_t>& pieces);
    // Takes the robot out of its match (it stands where it is and is no
    // longer waited for); nothing outside a match.
    void leaveMatch();
    // Changes whenever a world is attached or detached, so a reader that
    // samples the pose over time can tell a new world from motion.
    std::uint64_t worldGeneration();
    void setStepping(bool enabled);
    void setClock(Clock clock);
    // Switches to a manual clock reading `start` seconds (see
    // SimClock::useManualClock).
    void useManualClock(double start);
    bool usingManualClock();
    double now();
    // Moves the manual clock forward by `seconds` in ticks of at most
    // SimClock::kMaxStep, so no simulated time is dropped, and ends on a
    // tick at the clock's new reading (unless that is less than
    // SimClock::kMinEndStep after the last tick). Time gathered since the
    // last tick (reads, passTime) goes into the first tick, so ticks never
    // exceed kMaxStep. The world lock is released between ticks. Throws as
    // SimClock::checkedMoveNs does.
    void advance(double seconds);
    // As advance(), for time that passes in a running program (a sleep, a
    // clock read in fast time): the world ticks by the rule a read steps
    // by, once SimClock::kMinStep has passed since the last tick, so the
    // end of the stretch may be left to add up with what comes next (the
    // world is then less than kMinStep behind the clock). A loop of short
    // clock reads makes no ticks of its own.
    void passTime(double seconds);
    // From now on, for the rest of the process, the manual clock stands
    // still: time passing in a program (passTime, the read quantum) and an
    // advance() that begins from now on leave it where it is and make no
    // tick; an advance() under way goes on (a long native call, which the
    // end of the process ends). The emergency stop calls it from its signal
    // handler, so that in fast time no simulated time passes between a
    // signal and the stop. Takes no lock; async-signal-safe.
    void holdClock() noexcept { clock_.hold(); }
    // With the manual clock, every device read first moves the clock
    // forward by `seconds` (0 turns this off), so a program that polls
    // without sleeping still sees time pass. Throws std::invalid_argument
    // for a negative, non-finite or over-long quantum.
    void setReadQuantum(double seconds);
    // Steps the attached world in the background every SimClock::kMaxStep
    // on the clock in use, catching up in steps of at most that so no time
    // is dropped; reads then catch up the same way.
    void setRealTime(bool enabled);
    bool realTime();
    // Runs `fn` on the attached world under the world lock, after the
    // world has taken the latest motor commands; returns false (without
    // calling it) when no world is attached.
    bool withWorld(const std::function<void(sim::SimWorld&)>& fn);
    // The tick records numbered `first` and later, oldest first. Numbering
    // restarts, and older records are dropped, at each attach; a detach
    // keeps them.
    std::vector<TickRecord> tickRecords(std::uint64_t first);
    // The same, but at most `atMost` of them (0: all), spread evenly from
    // the first kept to the newest, both always among them: a look at a
    // long stretch that costs the same however long it is.
    std::vector<TickRecord> tickRecords(std::uint64_t first, std::size_t atMost);
    // The tick records numbered in `numbers`, in that order (those not held left out).
    std::vector<TickRecord> tickRecords(const std::vector<std::uint64_t>& numbers);
    // The summaries of the tick records numbered `first` and later, oldest first.
    std::vector<TickSummary> tickSummaries(std::uint64_t first);

    // From `seconds` on the clock in use, every device read throws
    // RunStopped (nullopt: never). Motor and servo commands still go
    // through, so a program's clean-up can turn things off.
    void setStopTime(std::optional<double> seconds);

    // The zones of the world attached last with the first tick in each
    // since that attach. Kept through a detach, like the records; no zones
    // before any attach.
    ZoneTimes zoneTimes();
    // The run ends when the robot enters zone `index` of the attached
    // world. The first tick from now on whose pose point lies in it sets
    // the stop time (setStopTime) to that tick's end, so every device read
    // from then on throws RunStopped; is the trace's last row; ends the
    // advance() in progress right after it, with the clock at its end (a
    // later advance runs in full); and is the tick closeRecord puts the
    // last commands into. nullopt clears it (a stop time it set stays until
    // setStopTime changes it); so does every attach. Throws
    // std::logic_error without a world attached and std::out_of_range for
    // an index beyond the world's zones.
    // With `pieces` (indices of the world's pieces), the run ends instead
    // when every one of them has its centre in the zone.
    void setStopZone(std::optional<std::size_t> index, const std::vector<std::size_t>& pieces = {});
    // Whether the robot has entered the stop zone since it was set (takes
    // no lock).
    bool stopZoneReached() const;
    // The clock reading at the end of the tick that reached the stop zone,
    // once one has; relative to nothing (the clock's own reading).
    std::optional<double> stopZoneTime();

    // Writes every tick from now on to `trace` as it is made (nullptr
    // stops that and hands the writer back, flushed).
    std::unique_ptr<TraceWriter> setTrace(std::unique_ptr<TraceWriter> trace);
    // Writes out what the trace holds, also its newest row, which shows the
    // motor registers as they are now (for a process about to end: its
    // last row shows the stop). False if the trace could not be written.
    // Takes the register lock, then the trace's own; never waits for the
    // world lock.
    bool flushTrace();
    // The error number of the trace's failed write, 0 while it writes
    // (takes no lock).
    int traceError() const;
    // Brings the record up to the motor commands written since its last
    // tick, so it ends on the program's last command: steps the world to
    // the clock's reading, or, where no time has passed (or the time is
    // past `until`), puts the commands into the newest record at or before
    // `until` instead. Once the robot has entered the stop zone, `until` is
    // at most the end of the tick that entered it.
    void closeRecord(double until);

private:
    using CommandSnapshot = RegisterBank::CommandSnapshot;

    float addNoise(float value);
    // addNoise of each value in turn, under one hold of the noise lock.
    std::array<float, 3> addNoise(const std::array<float, 3>& values);
    // Whether a read must visit the world lock: a world is attached or a
    // read quantum moves the manual clock. Otherwise reads answer from the
    // registers alone.
    bool readsVisitWorld() const;
    // The callers below hold worldMutex_.
    // Hands the motor commands of `snapshot` that the world has not yet
    // taken to it (the register lock is not held: the snapshot was taken
    // before the world lock).
    void applyCommands(const std::optional<CommandSnapshot>& snapshot);
    // Takes the pending commands and, per the stepping rule, steps the
    // world up to the clock's reading (SimClock::stepToNow).
    void stepToNow(const std::optional<CommandSnapshot>& snapshot, bool force = false);
    // advance() (`exactEnd`) and passTime().
    void moveManualClock(double seconds, bool exactEnd);
    // The reading of `port` by the attached world (world_ set), through the
    // cache. The caller holds worldMutex_.
    std::optional<std::uint16_t> sensorReading(std::uint8_t port);
    void tickWorld(const SimClock::Tick& tick);
    // What a device read does first: the read quantum, the stop time (a
    // read that reaches it ends the run on a tick at it and throws
    // RunStopped), then a step by the usual rule.
    void readStep(const std::optional<CommandSnapshot>& pending);
    // The read hook of reads that do not step by themselves: with a read
    // quantum set, moves the manual clock and steps.
    void onPlainRead();
    // Throws RunStopped once the clock has reached the stop time. The
    // caller holds worldMutex_ (the first form) or no lock (the second).
    void checkStopTime() const;
    void checkStopTimeUnlocked();
    SimPose relativeTo(const SimPose& pose) const;  // caller holds worldMutex_
    // The level a digital port reads: the world's, for a port it drives,
    // else the register's. The caller holds worldMutex_.
    bool digitalLevelOf(std::uint8_t port) const;
    static constexpr std::uint8_t kServoEnabled = 2;

    static constexpr std::array<float, 3> kGyroBase{0.0F, 0.0F, 0.0F};
    static constexpr std::array<float, 3> kAccelBase{0.0F, 0.0F, 9.81F};
    static constexpr std::array<float, 3> kMagBase{0.0F, 0.0F, 1.0F};

    RegisterBank registers_;

    std::mutex noiseMutex_;
    sim::GaussianNoise noise_;

    std::mutex worldMutex_;
    std::unique_ptr<sim::SimWorld> world_;
    std::unique_ptr<MatchLink> match_;          // in a match only; under worldMutex_
    bool matchStop_ = false;                    // the match has a stop zone; under worldMutex_
    std::atomic<bool> worldAttached_{false};    // world_ != nullptr, for lock-free checks
    std::atomic<bool> positionControl_{false};  // the attached world's positionControl
    std::atomic<bool> encoderOdometry_{false};  // the attached world's odometry reads the encoders
    float attachHeading_ = 0.0F;                // the robot's heading at the attach
    std::uint64_t worldGeneration_ = 0;
    SimPose origin_{};
    // Per port, the serial and register of the newest command the world took.
    std::array<std::uint64_t, kMotorPorts> appliedSerial_{};
    std::array<std::uint64_t, kServoPorts> appliedServoSerial_{};
    // The attached world simulates servos; the digital ports it drives.
    std::atomic<bool> servosSimulated_{false};
    std::atomic<std::uint16_t> worldDigital_{0};
    double attachTime_ = 0.0;  // the clock's reading at the attach
    RegisterBank::MotorRegisters appliedRegisters_{};
    SimClock clock_;
    RunRecord record_;
    // The attached world's sensor readings where the robot stands, so that
    // the reads between two ticks (and the tick's record) do not work them
    // out again. Only for the steady ports, whose reading depends on the
    // robot's pose and on the world alone (its table and sensors do not
    // change once it is attached, but by withWorld): a sensor with noise,
    // dropouts or latency, or any in a world with pieces, is read from the
    // world every time, so that it draws from the world's noise source
    // exactly as often and sees the pieces where they are. A new pose, or
    // new obstacles (in a match, the other robots where they stand), starts
    // the readings afresh; another world (its generation) or withWorld the
    // whole cache. Under worldMutex_.
    struct SensorCache {
        bool valid = false;
        std::uint64_t generation = 0;
        std::uint32_t steady = 0;  // bit p: port p is steady
        SimPose pose{};
        std::uint64_t blocking = 0;  // the world's blockingVersion at `pose`
        std::array<std::optional<std::uint16_t>, kAnalogPorts> readings{};
        std::uint32_t known = 0;  // bit p: readings[p] is the reading of port p
    };
    SensorCache sensorCache_;

    // Last: stopped and joined before anything it uses is destroyed.
    std::mutex stepperMutex_;
    std::unique_ptr<PeriodicThread> stepper_;
};

}  // namespace libzel::mock
