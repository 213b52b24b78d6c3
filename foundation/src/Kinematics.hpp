#pragma once

namespace libzel::kinematics {

// Geometry of a drivetrain. Odometry only carries it along.
class IKinematics {
public:
    virtual ~IKinematics() = default;
    virtual const char* name() const = 0;

protected:
    IKinematics() = default;
    IKinematics(const IKinematics&) = default;
    IKinematics& operator=(const IKinematics&) = default;
};

// Two driven wheels on one axle. Lengths in metres, positive and finite.
class DifferentialKinematics final : public IKinematics {
public:
    DifferentialKinematics(double wheelRadius, double trackWidth);
    const char* name() const override { return "differential"; }
    double wheelRadius() const { return wheelRadius_; }
    double trackWidth() const { return trackWidth_; }

private:
    double wheelRadius_;
    double trackWidth_;
};

// Four mecanum wheels. Lengths in metres, positive and finite.
class MecanumKinematics final : public IKinematics {
public:
    MecanumKinematics(double wheelRadius, double trackWidth, double wheelBase);
    const char* name() const override { return "mecanum"; }
    double wheelRadius() const { return wheelRadius_; }
    double trackWidth() const { return trackWidth_; }
    double wheelBase() const { return wheelBase_; }

private:
    double wheelRadius_;
    double trackWidth_;
    double wheelBase_;
};

}  // namespace libzel::kinematics
