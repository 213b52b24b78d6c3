#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace libzel::mock {

enum class MotorMode : std::uint8_t { Off = 0, Reverse = 1, Forward = 2 };

// A motor register's duty after a speed command is in quarter-percent
// steps: 0 to 400 for 0 to 100 %.
inline constexpr std::uint32_t kDutyPerPercent = 4;

struct MotorRegister {
    std::uint8_t mode = 0;
    std::uint32_t duty = 0;
    float position = 0.0F;
    float bemf = 0.0F;
};

struct ServoRegister {
    std::uint8_t mode = 1;
    std::uint16_t position = 1500;
};

// The last command written to a motor port, in the form the world takes
// it: a speed percent or a velocity in BEMF units. `serial` orders the
// writes to all ports; 0 means never written.
struct WheelCommand {
    enum class Kind : std::uint8_t { Percent = 0, Velocity = 1, Move = 2, RelativeMove = 3 };
    Kind kind = Kind::Percent;
    std::int32_t value = 0;  // percent, velocity, or a move's goal or distance in ticks
    std::uint64_t serial = 0;
    std::int32_t velocity = 0;  // a move's speed limit, BEMF units
};

// The last command written to a servo port, for a world that simulates
// servos: the mode, and for a position command its target and speed
// (deg/s; 0 for a plain position, which moves at the world's servo speed).
// `serial` orders the servo commands; 0 means never written.
struct ServoCommand {
    std::uint8_t mode = 1;
    bool hasMotion = false;
    float target = 0.0F;
    float speed = 0.0F;
    std::uint64_t serial = 0;
    // The target of the motion command before this one on the port, and
    // its serial (0: none), so that a world taking both at once can start
    // the servo where the earlier one put it.
    float previousTarget = 0.0F;
    std::uint64_t previousSerial = 0;
};

// The coprocessor's register bank: motor, servo, analog and digital
// registers, the last command written to each motor port, and the latch
// that holds every motor off. Thread-safe: every call takes the register
// lock, or reads a single atomic value.
//
// Device writes ignore out-of-range ports, and every motor write once the
// motors are latched off; device reads answer them with 0 or false. The
// tooling calls (register inspection and injection) throw for them.
//
// Motor writes count up a serial; whoever drives the world from the
// commands takes them with pendingCommands() and says how far it got with
// markTaken(), so a reader with nothing new to hand over takes no lock.
class RegisterBank {
public:
    static constexpr std::size_t kMotorPorts = 4;
    static constexpr std::size_t kServoPorts = 4;
    static constexpr std::size_t kAnalogPorts = 6;
    static constexpr std::size_t kDigitalPorts = 16;

    using Commands = std::array<WheelCommand, kMotorPorts>;
    using MotorRegisters = std::array<MotorRegister, kMotorPorts>;
    using ServoCommands = std::array<ServoCommand, kServoPorts>;

    // The motor and servo commands and the motor registers as they stood
    // at one moment.
    struct CommandSnapshot {
        Commands commands;
        MotorRegisters registers;
        ServoCommands servos;
    };

    // Analog ports read 512, every other register its type's initial value.
    RegisterBank();

    RegisterBank(const RegisterBank&) = delete;
    RegisterBank& operator=(const RegisterBank&) = delete;

    // Whether the registers answer (they always do, once the lock is free).
    bool isReachable();

    void setMotorCommand(std::uint8_t port, std::uint8_t mode, std::uint32_t duty);
    void setMotorVelocity(std::uint8_t port, std::int32_t velocity);
    // A position move to (or, `relative`, by) `target` ticks at up to
    // |velocity| BEMF units; the register shows its speed limit.
    void setMotorMove(std::uint8_t port, std::int32_t target, std::int32_t velocity, bool relative);
    // Commands every motor port off and from then on ignores every motor
    // write, for the rest of the bank's life, in one hold of the lock: no
    // write lands between the stop and the latch.
    void latchMotorsOff();
    bool motorsLatched() const { return latchedFlag_.load(std::memory_order_acquire); }
    void setServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position);
    // A servo's own command: writes the register as setServo does and keeps
    // the command for a world that simulates servos, with its motion when
    // `hasMotion` (`target` degrees at `speed` deg/s, 0 for a plain
    // position), else a change of mode alone.
    void commandServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position, bool hasMotion, float target,
                      float speed);

    // The raw analog value (takes no lock).
    std::uint16_t analog(std::uint8_t port) const {
        return port < kAnalogPorts ? analog_[port].load(std::memory_order_relaxed) : 0;
    }
    // A digital register's level (takes no lock).
    bool digitalLevel(std::uint8_t port) const {
        return port < kDigitalPorts && ((digitalMask_.load(std::memory_order_relaxed) >> port) & 1U) != 0U;
    }

    MotorRegister motorRegister(std::uint8_t port);
    ServoRegister servoRegister(std::uint8_t port);
    void setAnalogValue(std::uint8_t port, std::uint16_t value);
    void setDigitalLevel(std::uint8_t port, bool level);

    CommandSnapshot snapshot();
    // A snapshot only when a motor write, or a servo command, came after
    // the newest one taken.
    std::optional<CommandSnapshot> pendingCommands() {
        if (latestSerial_.load(std::memory_order_acquire) == takenSerial_.load(std::memory_order_acquire) &&
            latestServoSerial_.load(std::memory_order_acquire) == takenServoSerial_.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        return snapshot();
    }
    // The commands up to `serial` have been taken (a later serial than the
    // newest taken; earlier ones change nothing). One taker at a time.
    void markTaken(std::uint64_t serial);
    // The same for the servo commands.
    void markServosTaken(std::uint64_t serial);

private:
    // Writes a motor register and its command, numbered by the next serial,
    // unless the motors are latched off. The caller holds mutex_.
    void writeMotor(std::uint8_t port, std::uint8_t mode, std::uint32_t duty, WheelCommand::Kind kind,
                    std::int32_t value, std::int32_t velocity = 0);

    std::mutex mutex_;
    MotorRegisters motors_{};
    Commands commands_{};
    std::uint64_t commandSerial_ = 0;
    std::array<ServoRegister, kServoPorts> servos_{};
    ServoCommands servoCommands_{};
    std::uint64_t servoSerial_ = 0;
    // Written under the lock; atomic so that a read, which needs only the
    // one value, takes no lock for it.
    std::array<std::atomic<std::uint16_t>, kAnalogPorts> analog_{};
    // Written under the lock; atomic so that a read takes no lock.
    std::atomic<std::uint16_t> digitalMask_{0};
    bool latched_ = false;  // under the lock
    std::atomic<bool> latchedFlag_{false};
    // Serial of the latest motor write, and of the latest one taken.
    std::atomic<std::uint64_t> latestSerial_{0};
    std::atomic<std::uint64_t> takenSerial_{0};
    std::atomic<std::uint64_t> latestServoSerial_{0};
    std::atomic<std::uint64_t> takenServoSerial_{0};
};

}  // namespace libzel::mock
