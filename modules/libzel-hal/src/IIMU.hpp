#pragma once

namespace libzel::hal::imu {

// The inertial measurement unit: accelerometer, gyroscope, magnetometer, and
// the quantities the controller's firmware derives from them. Output arrays
// hold x, y, z.
class IIMU {
public:
    virtual ~IIMU() = default;

    // Acceleration (m/s^2), angular velocity (rad/s), magnetic field.
    virtual void read(float* accel, float* gyro, float* mag) = 0;
    virtual void calibrate() = 0;
    // Firmware-computed heading, radians.
    virtual float getHeading() = 0;
    virtual void getAngularVelocity(float* out) = 0;
    // Gravity-compensated linear acceleration, m/s^2.
    virtual void getLinearAcceleration(float* out) = 0;
    // Firmware-integrated velocity, m/s.
    virtual void getIntegratedVelocity(float* out) = 0;
    virtual void resetIntegratedVelocity() = 0;
    // Whether the firmware's fused orientation is ready.
    virtual bool isOrientationReady() = 0;

protected:
    IIMU() = default;
    IIMU(const IIMU&) = default;
    IIMU& operator=(const IIMU&) = default;
};

}  // namespace libzel::hal::imu
