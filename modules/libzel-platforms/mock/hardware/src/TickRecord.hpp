#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "SimPose.hpp"

namespace libzel::mock {

// What the simulation looked like after one world tick: the pose, the
// wheels, the motor registers the tick honoured, the simulated sensors'
// readings, whether the footprint touched a wall, which of the world's
// zones held the pose point, and where the pieces stood.
struct TickRecord {
    std::uint64_t index = 0;  // ticks since the world was attached, from 0
    double time = 0.0;        // clock reading at the end of the tick, s
    sim::SimPose pose;
    std::array<float, 4> wheelSpeed{};  // rad/s, by wheel
    std::uint8_t wheelCount = 2;        // 2 (left, right) or 4 (mecanum)
    std::array<std::uint8_t, 4> motorMode{};
    std::array<std::uint32_t, 4> motorDuty{};
    std::array<std::optional<std::uint16_t>, 6> sensors{};  // by analog port
    bool contact = false;
    bool robotContact = false;  // in a match: the footprint met another robot's
    // In a match with a stop zone: whether the match ends with this tick
    // (the match's condition, not this robot's own).
    std::optional<bool> matchStop;
    std::uint64_t zones = 0;  // bit i: the pose point was in zone i after the tick
    // Where the world simulates servos: each servo's angle, degrees (empty
    // before its first command).
    std::array<std::optional<float>, 4> servoAngle{};
    // Bit p: the level digital port p read after the tick, for the ports a
    // bumper or an input of the world drives.
    std::uint16_t digital = 0;
    // The world's pieces after the tick, in its order (none in a world
    // without them): each centre and heading, and the zones each centre
    // lies in, a mask as `zones`.
    std::vector<sim::SimPose> pieces;
    std::vector<std::uint64_t> pieceZones;
    std::vector<bool> pieceHeld;  // by piece: a claw holds it
    std::vector<float> jaws;      // by claw, in the world's order: how far apart its jaws stand, cm
};

// Of a tick, what choosing the ticks a picture keeps needs: its number, its
// time, its zones and whether it touched a wall (as in TickRecord).
struct TickSummary {
    std::uint64_t index = 0;
    double time = 0.0;
    std::uint64_t zones = 0;
    bool contact = false;
};

}  // namespace libzel::mock
