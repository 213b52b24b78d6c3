/*
 * Serves IMU readings on the desktop from the process-wide mock hardware state: raw channels are
 * copied axis by axis, angular rates come as one triple, and linear acceleration and integrated
 * velocity are filled with zeros. The yaw rate builds on the angular rates: a turn axis text is
 * parsed into an axis and a sign, which the object keeps and applies whenever the rate is asked
 * for. A shared flag notes that an object exists; a second one logs a warning but is built all the
 * same.
 */
#include "MPU9250.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <stdexcept>

#include "Log.hpp"
#include "MockHardware.hpp"

namespace libzel::hal::imu {
namespace {

constexpr const char* kSource = "modules/libzel-platforms/mock/imu/src/MPU9250";

// Set while an IMU is considered to exist; any destruction clears it.
std::atomic<bool>& imuInitialized() {
    // Being local to the function, the flag is initialised on first use, even when an IMU is
    // constructed before main.
    static std::atomic<bool> flag{false};
    return flag;
}

void requireOutput(const float* out, const char* message) {
    if (out == nullptr) {
        throw std::runtime_error(message);
    }
}

// Expects room for three floats and a pointer that requireOutput() has already passed.
void zero(float* out) {
    out[0] = 0.0F;
    out[1] = 0.0F;
    out[2] = 0.0F;
}

}  // namespace

std::pair<TurnAxisMode, float> parseTurnAxisMode(std::string_view text) {
    float sign = 1.0F;
    std::string_view rest = text;
    // Only the first '-' is a sign; a later one becomes '_'. So "-Body-X" gives BodyX with -1,
    // while "--x" is reduced to "_x" and throws.
    if (!rest.empty() && rest.front() == '-') {
        sign = -1.0F;
        rest.remove_prefix(1);
    }
    std::string normalised;
    normalised.reserve(rest.size());
    for (const char ch : rest) {
        normalised.push_back(ch == '-' || ch == ' ' ? '_'
                                                    : static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    // An empty text or a lone '-' selects the default axis, the latter with sign -1.
    if (normalised.empty() || normalised == "world_z" || normalised == "yaw" || normalised == "heading") {
        return {TurnAxisMode::WorldZ, sign};
    }
    if (normalised == "body_x" || normalised == "x") {
        return {TurnAxisMode::BodyX, sign};
    }
    if (normalised == "body_y" || normalised == "y") {
        return {TurnAxisMode::BodyY, sign};
    }
    if (normalised == "body_z" || normalised == "z") {
        return {TurnAxisMode::BodyZ, sign};
    }
    throw TurnAxisModeError("Invalid turn axis mode '" + std::string(text) +
                            "'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z");
}

IMU::IMU() {
    bool expected = false;
    // The exchange lets one constructor win even if two threads race; the loser only logs.
    if (imuInitialized().compare_exchange_strong(expected, true)) {
        static_cast<void>(mock::MockHardware::instance().isReachable());
    } else {
        ZEL_LOG(logging::kWarning, kSource, "IMU is already initialized!");
    }
}

IMU::~IMU() { imuInitialized().store(false); }

void IMU::read(float* accel, float* gyro, float* mag) {
    // All three pointers are checked before the first write, so a null one leaves the other
    // buffers untouched.
    if (accel == nullptr || gyro == nullptr || mag == nullptr) {
        throw std::runtime_error("IMU read failed! One or more output pointers are null.");
    }
    auto& hw = mock::MockHardware::instance();
    accel[0] = hw.readAccelX();
    accel[1] = hw.readAccelY();
    accel[2] = hw.readAccelZ();
    gyro[0] = hw.readGyroX();
    gyro[1] = hw.readGyroY();
    gyro[2] = hw.readGyroZ();
    mag[0] = hw.readMagX();
    mag[1] = hw.readMagY();
    mag[2] = hw.readMagZ();
}

void IMU::calibrate() { ZEL_LOG(logging::kInfo, kSource, "[IMU Mock] Calibration complete (simulated)."); }

// The firmware's heading: 0 unless the attached world simulates the firmware.
float IMU::getHeading() { return mock::MockHardware::instance().firmwareHeading(); }

void IMU::getAngularVelocity(float* out) {
    requireOutput(out, "IMU getAngularVelocity failed! Output pointer is null.");
    auto& hw = mock::MockHardware::instance();
    const std::array<float, 3> rates = hw.readGyro();
    out[0] = rates[0];
    out[1] = rates[1];
    out[2] = rates[2];
}

void IMU::getLinearAcceleration(float* out) {
    requireOutput(out, "IMU getLinearAcceleration failed! Output pointer is null.");
    zero(out);
}

void IMU::getIntegratedVelocity(float* out) {
    requireOutput(out, "IMU getIntegratedVelocity failed! Output pointer is null.");
    zero(out);
}

void IMU::resetIntegratedVelocity() {}

bool IMU::isOrientationReady() { return true; }

float IMU::getYawRate() {
    float rates[3] = {0.0F, 0.0F, 0.0F};
    IIMU& self = *this;
    self.getAngularVelocity(rates);
    // The z rate serves both WorldZ and BodyZ. With BodyY, sign -1 and rates (0.1, 0.2, 0.3) the
    // result is -0.2.
    float component = rates[2];
    if (turnAxisMode_ == TurnAxisMode::BodyX) {
        component = rates[0];
    } else if (turnAxisMode_ == TurnAxisMode::BodyY) {
        component = rates[1];
    }
    return component * turnAxisSign_;
}

void IMU::setYawRateAxisMode(std::string_view text) {
    // Parsing comes first: if it throws, the former axis and sign stay in force.
    const auto [mode, sign] = parseTurnAxisMode(text);
    turnAxisMode_ = mode;
    turnAxisSign_ = sign;
}

std::string IMU::getYawRateAxisMode() const {
    switch (turnAxisMode_) {
        case TurnAxisMode::BodyX:
            return "body_x";
        case TurnAxisMode::BodyY:
            return "body_y";
        case TurnAxisMode::BodyZ:
            return "body_z";
        default:
            return "world_z";
    }
}

}  // namespace libzel::hal::imu
