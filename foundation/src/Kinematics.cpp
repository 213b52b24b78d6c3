/*
 * Checks drivetrain lengths while the members are being initialised, so a faulty length throws
 * before a geometry object exists. Members initialise in declaration order, so the first faulty
 * argument is the one reported.
 */
#include "Kinematics.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace libzel::kinematics {
namespace {

double requirePositive(double value, const char* field) {
    // isfinite() rejects NaN and infinities; the comparison rejects zero and negatives.
    if (!(std::isfinite(value) && value > 0.0)) {
        throw std::invalid_argument(std::string(field) + " must be a positive finite length");
    }
    return value;
}

}  // namespace

DifferentialKinematics::DifferentialKinematics(double wheelRadius, double trackWidth)
    : wheelRadius_(requirePositive(wheelRadius, "wheel_radius")),
      trackWidth_(requirePositive(trackWidth, "track_width")) {}

MecanumKinematics::MecanumKinematics(double wheelRadius, double trackWidth, double wheelBase)
    : wheelRadius_(requirePositive(wheelRadius, "wheel_radius")),
      trackWidth_(requirePositive(trackWidth, "track_width")),
      wheelBase_(requirePositive(wheelBase, "wheel_base")) {}

}  // namespace libzel::kinematics
