#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "SimPose.hpp"

namespace libzel::sim {

struct SimPiece;

// A claw on the robot body (see GripperDef): where its mouth is, how its
// jaws follow the servo, and what it holds.
struct SimGripper {
    std::uint8_t servo = 0;
    float x = 0.0F;  // the mouth's middle, body frame of the sensor mounts, cm
    float y = 0.0F;
    float open = 90.0F;  // servo angles, degrees
    float closed = 0.0F;
    float width = 8.0F;  // cm between the jaws, fully open
    float depth = 5.0F;  // cm along the heading
    // The jaws' opening after the last tick, cm, and the piece they hold
    // (its index) with its width across the jaws.
    float opening = 8.0F;
    std::optional<std::size_t> held;
    float heldWidth = 0.0F;
};

// The jaws' opening, cm, at a servo angle: fully open before the servo's
// first command (no angle), shut at `closed`, linear between.
float jawOpening(const SimGripper& gripper, std::optional<float> angle);

// Where a piece's centre lies in the mouth's frame (x along the heading
// from the mouth's middle, y across), given the robot's pose and its pose
// offset; and the piece's extent across the jaws, cm.
SimPose inMouth(const SimGripper& gripper, const SimPose& robot, float poseOffsetX, float poseOffsetY,
                const SimPiece& piece);
float widthAcross(const SimPiece& piece, float robotHeading);

// Whether a piece whose centre lies at `where` in the mouth's frame is
// inside the mouth.
bool insideMouth(const SimGripper& gripper, const SimPose& where);

}  // namespace libzel::sim
