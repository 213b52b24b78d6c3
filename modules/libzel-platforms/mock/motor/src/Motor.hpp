#pragma once

#include <cstdint>

#include "IMotor.hpp"

namespace libzel::hal::motor {

// The desktop motor: every command lands in the mock hardware registers (and
// the simulated world, when one is attached); reads come from there.
class Motor final : public IMotor {
public:
    // Checks the calibration first, then the port (0..4), then claims it.
    Motor(std::int32_t port, bool inverted, const foundation::MotorCalibration& calibration);
    // Brakes the port and releases it.
    ~Motor() override;
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    void setSpeed(std::int32_t percent) override;
    void setVelocity(std::int32_t velocity) override;
    void moveToPosition(std::int32_t goalPosition, std::int32_t velocity) override;
    void moveRelative(std::int32_t deltaPosition, std::int32_t velocity) override;
    std::int32_t getPosition() override;
    std::int32_t getBemf() override;
    bool isDone() override;
    void brake() override;
    void off() override;
    void resetPositionCounter() override;
    const foundation::MotorCalibration& getCalibration() const override;
    void setCalibration(const foundation::MotorCalibration& calibration) override;
    std::int32_t getPort() const override;
    bool isInverted() const override;
    void setFirmwarePidGains(float kp, float ki, float kd) override;
    void getFirmwarePidGains(float& kp, float& ki, float& kd) const override;

    // Commands motor ports 0..3 off; needs no Motor object and no Python.
    static void disableAll();
    // As disableAll, and from then on, for the rest of the process, every
    // motor command changes nothing (the emergency stop's form).
    static void disableAllLatched();
    static void enableAll();

private:
    void storeFirmwareGains(float kp, float ki, float kd);
    void stop(const char* what);

    std::int32_t port_;
    bool inverted_;
    foundation::MotorCalibration calibration_;
    float firmwareKp_ = 0.0F;
    float firmwareKi_ = 0.0F;
    float firmwareKd_ = 0.0F;
};

}  // namespace libzel::hal::motor
