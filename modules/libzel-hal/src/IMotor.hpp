#pragma once

#include <cstdint>

#include "MotorCalibration.hpp"

namespace libzel::hal::motor {

// A DC motor on one port of the controller.
class IMotor {
public:
    virtual ~IMotor() = default;

    // Duty command, -100..100 percent.
    virtual void setSpeed(std::int32_t percent) = 0;
    // Velocity target in BEMF units; the firmware runs the controller.
    virtual void setVelocity(std::int32_t velocity) = 0;
    virtual void moveToPosition(std::int32_t goalPosition, std::int32_t velocity) = 0;
    virtual void moveRelative(std::int32_t deltaPosition, std::int32_t velocity) = 0;
    virtual std::int32_t getPosition() = 0;
    virtual std::int32_t getBemf() = 0;
    virtual bool isDone() = 0;
    virtual void brake() = 0;
    // No power and no brake: the motor spins freely.
    virtual void off() = 0;
    virtual void resetPositionCounter() = 0;
    virtual const foundation::MotorCalibration& getCalibration() const = 0;
    virtual void setCalibration(const foundation::MotorCalibration& calibration) = 0;
    virtual std::int32_t getPort() const = 0;
    virtual bool isInverted() const = 0;
    virtual void setFirmwarePidGains(float kp, float ki, float kd) = 0;
    virtual void getFirmwarePidGains(float& kp, float& ki, float& kd) const = 0;

protected:
    IMotor() = default;
    IMotor(const IMotor&) = default;
    IMotor& operator=(const IMotor&) = default;
};

// Throws std::logic_error "<context>: BEMF is disabled ..." while BEMF is
// switched off (speed-only mode), so distance-based termination cannot be
// trusted. `context` names the asking operation and may be null.
void ensureBemfEnabled(const char* context);

// The process-wide BEMF-disabled flag; clear at load.
void setBemfDisabled(bool disabled);
bool bemfDisabled();

}  // namespace libzel::hal::motor
