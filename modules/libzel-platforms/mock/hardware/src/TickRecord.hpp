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
    std::uint64_t zones = 0;  // bit i: the pose point was in zone i after the tick
    // The world's pieces after the tick, in its order (none in a world
    // without them): each centre and heading, and the zones each centre
    // lies in, a mask as `zones`.
    std::vector<sim::SimPose> pieces;
    std::vector<std::uint64_t> pieceZones;
};

}  // namespace libzel::mock
