#pragma once

// Tables for the side-by-side benchmark against Box2D, in centimetres: the
// walls as the map gives them (a thick wall becomes four outline segments,
// and both simulators add the table's border).

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::bench {

struct PeerWall {
    float x1, y1, x2, y2, width;
};

struct PeerScene {
    std::string name;
    float tableWidth, tableHeight;
    std::vector<PeerWall> walls;
    float startX, startY, startHeading;
};

// 200 x 120 cm table with ten 2 cm thick walls: 40 outline segments and the
// border, 44 in all.
inline PeerScene arenaScene() {
    return {"arena",
            200.0F,
            120.0F,
            {{40, 0, 40, 50, 2},
             {80, 120, 80, 60, 2},
             {120, 0, 120, 40, 2},
             {160, 120, 160, 70, 2},
             {20, 80, 60, 80, 2},
             {100, 90, 140, 90, 2},
             {140, 30, 180, 30, 2},
             {60, 20, 100, 20, 2},
             {170, 50, 190, 90, 2},
             {10, 100, 30, 115, 2}},
            20.0F,
            35.0F,
            0.0F};
}

// `count` thin 6 cm walls, horizontal or vertical, at pseudo-random places
// on a square table, clear of a 40 cm square around the start at the
// table's centre. The table is 400 cm a side for up to 1000 walls and grows
// with more, so that the clutter per square metre stays that of 1000 walls
// on 400 x 400 cm.
inline PeerScene randomThinWalls(const std::string& name, int count, std::uint32_t seed) {
    const float side = count <= 1000 ? 400.0F : 400.0F * std::sqrt(static_cast<float>(count) / 1000.0F);
    const float centre = side / 2.0F;
    PeerScene s{name, side, side, {}, centre, centre, 0.0F};
    std::uint32_t state = seed;
    auto next = [&] {
        state = state * 1664525U + 1013904223U;
        return static_cast<float>(state >> 8) * (1.0F / 16777216.0F);
    };
    while (static_cast<int>(s.walls.size()) < count) {
        const float x = 5.0F + (side - 10.0F) * next();
        const float y = 5.0F + (side - 10.0F) * next();
        if (std::fabs(x - centre) < 20.0F && std::fabs(y - centre) < 20.0F) {
            continue;
        }
        const bool horizontal = next() < 0.5F;
        s.walls.push_back(horizontal ? PeerWall{x, y, x + 6, y, 0} : PeerWall{x, y, x, y + 6, 0});
    }
    return s;
}

// 400 x 400 cm table with 996 thin 6 cm walls (1000 segments with the
// border), the start in a clear 40 cm square at the centre.
inline PeerScene mazeScene() { return randomThinWalls("maze", 996, 12345U); }

// A 1,000-segment random table: 996 thin 6 cm walls at other places than
// the maze's, and the border.
inline PeerScene randomTableScene() { return randomThinWalls("random table", 996, 7U); }

}  // namespace tarvik::bench
