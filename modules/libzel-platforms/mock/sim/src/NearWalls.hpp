#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace libzel::sim {

class WallGrid;

// The segments of a wall grid the resolver fetched around the footprint,
// kept from one motion to the next: a robot that stays near the same walls
// tests them without asking the grid again. Only the resolver reads and
// writes it; `grid` is the grid they came from, which the holder keeps
// alive while it uses this with it.
struct NearWalls {
    // A fetched segment: its index in the grid's segments and outline, and
    // what the quick test of whether it is apart from an area reads.
    struct Segment {
        std::uint32_t index;
        float minX, minY, maxX, maxY;  // bounding box
        float absX1, absY1;            // |x1|, |y1| of the first end point
    };
    const WallGrid* grid = nullptr;
    bool fetched = false;
    float minX = 0.0F;  // the area they were fetched for
    float minY = 0.0F;
    float maxX = 0.0F;
    float maxY = 0.0F;
    std::vector<std::uint32_t> indices;  // the grid's answer
    std::vector<Segment> segments;       // the same, in that order
    // Of those, the ones that may touch a smaller area inside them, in the
    // same order: what the tests of a few pushes in one place go through.
    bool closeKnown = false;
    float closeMinX = 0.0F;
    float closeMinY = 0.0F;
    float closeMaxX = 0.0F;
    float closeMaxY = 0.0F;
    std::vector<Segment> close;
    // The footprint's half extents along and across each of those, for a
    // footprint of the axes and half sizes in extentsFor.
    bool extentsKnown = false;
    std::array<float, 6> extentsFor{};
    std::vector<std::array<float, 2>> extents;
};

}  // namespace libzel::sim
