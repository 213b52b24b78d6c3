#pragma once

// Tables with many walls, shared by the grid tests and the big-table
// benchmarks: short walls scattered over a table, and walls that run from one
// border of the table to the opposite one.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "collision.hpp"

namespace libzel::sim::fixtures {

// `count` thin walls 2 to 12 cm long at random directions, scattered over a
// side x side cm table.
inline SimMap scatteredShortWalls(int count, float side, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    SimMap map{side, side, {}};
    map.elements.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const float x = side * unit(rng);
        const float y = side * unit(rng);
        const float length = 2.0F + 10.0F * unit(rng);
        const float angle = kTwoPi * unit(rng);
        map.elements.push_back(wall(x, y, x + length * std::cos(angle), y + length * std::sin(angle)));
    }
    return map;
}

// Side of the square table that holds `count` walls of spanningWalls.
inline float spanningSide(int count, float spacing) {
    return static_cast<float>(count / 2) * spacing / std::sqrt(2.0F);
}

// `count` thin walls from border to border of a square table, in two
// crossing families of parallel walls at +45 and -45 degrees, `spacing` cm
// apart: a lattice of diamond-shaped rooms, each big enough for a robot
// when the spacing is.
inline SimMap spanningWalls(int count, float spacing) {
    const float side = spanningSide(count, spacing);
    SimMap map{side, side, {}};
    map.elements.reserve(static_cast<std::size_t>(count));
    const float step = spacing * std::sqrt(2.0F);  // between the walls' offsets along an axis
    const int perFamily = count / 2;
    for (int k = 0; k < perFamily; ++k) {
        // x - y = d, for d in (-side, side)
        const float d = -side + (static_cast<float>(k) + 0.5F) * step;
        if (d >= 0.0F) {
            map.elements.push_back(wall(d, 0.0F, side, side - d));
        } else {
            map.elements.push_back(wall(0.0F, -d, side + d, side));
        }
        // x + y = e, for e in (0, 2 side)
        const float e = (static_cast<float>(k) + 0.5F) * step;
        if (e <= side) {
            map.elements.push_back(wall(0.0F, e, e, 0.0F));
        } else {
            map.elements.push_back(wall(e - side, side, side, e - side));
        }
    }
    return map;
}

// `count` random poses on the table of `world` whose footprint meets no wall.
inline std::vector<SimPose> clearPoses(const SimWorld& world, int count, std::uint32_t seed = 5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<SimPose> poses;
    std::vector<std::uint32_t> near;
    const WallGrid& grid = world.wallGrid();
    while (static_cast<int>(poses.size()) < count) {
        const SimPose p{world.map().width * unit(rng), world.map().height * unit(rng), kTwoPi * unit(rng) - kPi};
        const FootprintBox box = footprintBox(p, world);
        grid.segmentsNear(boundsOf(box), near);
        bool clear = true;
        for (const std::uint32_t k : near) {
            clear = clear && !contactWithWall(box, grid.segments()[k]).hit;
        }
        if (clear) {
            poses.push_back(p);
        }
    }
    return poses;
}

}  // namespace libzel::sim::fixtures
