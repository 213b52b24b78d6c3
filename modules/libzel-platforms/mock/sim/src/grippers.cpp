/*
 * Turns a servo angle into a jaw gap and locates pieces relative to a gripper's mouth. inMouth
 * produces the centre that insideMouth tests, both in the mouth's own frame, and widthAcross gives
 * an extent in the same unit as the gap from jawOpening.
 */
#include "grippers.hpp"

#include <algorithm>
#include <cmath>

#include "PieceTable.hpp"
#include "SimWorld.hpp"

namespace libzel::sim {

float jawOpening(const SimGripper& gripper, std::optional<float> angle) {
    if (!angle) {
        return gripper.width;
    }
    // Angle 45 with open 90, closed 0 and width 8 gives share 0.5, so 4 cm. A closed angle above
    // the open one works too, as both signs flip.
    const float share = (*angle - gripper.closed) / (gripper.open - gripper.closed);
    return gripper.width * std::clamp(share, 0.0F, 1.0F);
}

SimPose inMouth(const SimGripper& gripper, const SimPose& robot, float poseOffsetX, float poseOffsetY,
                const SimPiece& piece) {
    const SimPose mouth = composePose(robot, gripper.x - poseOffsetX, gripper.y - poseOffsetY, 0.0F);
    const float c = std::cos(robot.heading);
    const float s = std::sin(robot.heading);
    const float dx = piece.pose.x - mouth.x;
    const float dy = piece.pose.y - mouth.y;
    return SimPose{c * dx + s * dy, c * dy - s * dx, wrapAngle(piece.pose.heading - robot.heading)};
}

float widthAcross(const SimPiece& piece, float robotHeading) {
    if (piece.shape == PieceShape::Disc) {
        return 2.0F * piece.radius;
    }
    const float turn = piece.pose.heading - robotHeading;
    // A 10 by 4 piece spans 4 cm at turn 0 and 10 cm at a quarter turn.
    return std::fabs(piece.length * std::sin(turn)) + std::fabs(piece.width * std::cos(turn));
}

bool insideMouth(const SimGripper& gripper, const SimPose& where) {
    return std::fabs(where.x) <= gripper.depth * 0.5F && std::fabs(where.y) <= gripper.width * 0.5F;
}

}  // namespace libzel::sim
