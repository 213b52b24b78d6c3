#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "GaussianNoise.hpp"
#include "SimPose.hpp"

namespace libzel::sim {
class SimWorld;
}

namespace libzel::mock {

using sim::SimPose;

enum class MotorMode : std::uint8_t { Off = 0, Reverse = 1, Forward = 2 };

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

// Seconds since the clock's own first call, on the monotonic clock.
double defaultClock();

// The simulated hardware state every mock device talks to: a register bank,
// a noise source, a clock and an optional owned simulated world. Operations
// answer from the world when one is attached and from the registers
// otherwise. Out-of-range ports read as 0/false and are ignored on write.
//
// Locks: the register lock and the world lock are never held together; the
// noise lock is taken innermost.
class MockHardware {
public:
    static constexpr std::size_t kMotorPorts = 4;
    static constexpr std::size_t kServoPorts = 4;
    static constexpr std::size_t kAnalogPorts = 6;
    static constexpr std::size_t kDigitalPorts = 16;
    static constexpr float kMaxStep = 0.05F;

    using Clock = std::function<double()>;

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

    bool isReachable();
    bool hasWorld();
    void advanceWorld();

    std::uint16_t readAnalog(std::uint8_t port);
    bool readDigital(std::uint8_t port);
    float readBemf(std::uint8_t port);
    std::int32_t readMotorPosition(std::uint8_t port);

    void setMotorCommand(std::uint8_t port, std::uint8_t mode, std::uint32_t duty);
    void setMotorVelocity(std::uint8_t port, std::int32_t velocity);
    void setServo(std::uint8_t port, std::uint8_t mode, std::uint16_t position);

    float readAccelX();
    float readAccelY();
    float readAccelZ();
    float readGyroX();
    float readGyroY();
    float readGyroZ();
    float readMagX();
    float readMagY();
    float readMagZ();

    void resetWorldOrigin();
    SimPose worldPose();
    SimPose relativePose();

    // Tooling: register inspection and injection.
    MotorRegister motorRegister(std::uint8_t port);
    ServoRegister servoRegister(std::uint8_t port);
    void setAnalogValue(std::uint8_t port, std::uint16_t value);
    void setDigitalLevel(std::uint8_t port, bool level);
    void reseedNoise(std::uint32_t seed);

    // Tooling: the world and the clock.
    // Replaces any attached world; the origin becomes the world's pose and
    // the last step time the clock's current reading.
    void attachWorld(std::unique_ptr<sim::SimWorld> world, bool stepping);
    void detachWorld();
    // Changes whenever a world is attached or detached, so a reader that
    // samples the pose over time can tell a new world from motion.
    std::uint64_t worldGeneration();
    void setStepping(bool enabled);
    void setClock(Clock clock);
    // Switches to a manual clock reading `start` seconds.
    void useManualClock(double start);
    bool usingManualClock();
    double now();
    // Moves the manual clock forward by `seconds` in steps of at most
    // kMaxStep, stepping the world after each, so no simulated time is
    // dropped. Throws std::logic_error without a manual clock and
    // std::invalid_argument for a negative or non-finite duration.
    void advance(double seconds);
    // Runs `fn` on the attached world under the world lock; returns false
    // (without calling it) when no world is attached.
    bool withWorld(const std::function<void(sim::SimWorld&)>& fn);

private:
    float addNoise(float value);
    void stepToNow();  // caller holds worldMutex_
    SimPose relativeTo(const SimPose& pose) const;  // caller holds worldMutex_

    std::mutex registerMutex_;
    std::array<MotorRegister, kMotorPorts> motors_{};
    std::array<ServoRegister, kServoPorts> servos_{};
    std::array<std::uint16_t, kAnalogPorts> analog_{};
    std::uint16_t digitalMask_ = 0;

    std::mutex noiseMutex_;
    sim::GaussianNoise noise_;
    std::array<float, 3> gyroBase_{0.0F, 0.0F, 0.0F};
    std::array<float, 3> accelBase_{0.0F, 0.0F, 9.81F};
    std::array<float, 3> magBase_{0.0F, 0.0F, 1.0F};

    std::mutex worldMutex_;
    std::unique_ptr<sim::SimWorld> world_;
    std::uint64_t worldGeneration_ = 0;
    SimPose origin_{};
    bool steppingEnabled_ = false;
    Clock clock_;
    std::shared_ptr<double> manualTime_;  // set while the manual clock is in use
    double lastStepTime_ = 0.0;
};

}  // namespace libzel::mock
