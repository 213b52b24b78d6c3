#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "IIMU.hpp"

namespace libzel::hal::imu {

enum class TurnAxisMode : std::int32_t { WorldZ = 0, BodyX = 1, BodyY = 2, BodyZ = 3 };

// An unknown turn-axis text. The message quotes the text whole; what()
// stops at the first NUL byte, message() does not.
class TurnAxisModeError : public std::invalid_argument {
public:
    explicit TurnAxisModeError(const std::string& message) : std::invalid_argument(message), message_(message) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Parses a turn-axis text such as "world_z", "-body_x" or "Body Y": one
// leading '-' negates, '-' and ' ' count as '_', case is ignored. Throws
// TurnAxisModeError (a std::invalid_argument) quoting the text otherwise.
std::pair<TurnAxisMode, float> parseTurnAxisMode(std::string_view text);

// The desktop MPU9250: raw channels come from the mock hardware state, the
// firmware-computed quantities are zero.
class IMU final : public IIMU {
public:
    IMU();
    ~IMU() override;
    IMU(const IMU&) = delete;
    IMU& operator=(const IMU&) = delete;

    void read(float* accel, float* gyro, float* mag) override;
    void calibrate() override;
    float getHeading() override;
    void getAngularVelocity(float* out) override;
    void getLinearAcceleration(float* out) override;
    void getIntegratedVelocity(float* out) override;
    void resetIntegratedVelocity() override;
    bool isOrientationReady() override;

    // Angular rate about the configured turn axis, rad/s.
    float getYawRate();
    void setYawRateAxisMode(std::string_view text);
    std::string getYawRateAxisMode() const;

private:
    TurnAxisMode turnAxisMode_ = TurnAxisMode::WorldZ;
    float turnAxisSign_ = 1.0F;
};

}  // namespace libzel::hal::imu
