#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "BigTables.hpp"
#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "collision.hpp"
#include "sensors.hpp"

namespace libzel::sim {
namespace {

using fixtures::wall;

// A table with walls of every kind at random places: thin and thick, short
// and long, slanted and axis-aligned, some reaching off the table.
struct RandomScene {
    std::string name;
    SimMap map;
};

std::vector<RandomScene> randomScenes() {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<RandomScene> scenes;
    for (const int count : {1, 10, 100, 1000}) {
        for (const float side : {50.0F, 400.0F}) {
            SimMap map{side, side * 0.75F, {}};
            for (int i = 0; i < count; ++i) {
                const float x = side * (1.2F * unit(rng) - 0.1F);
                const float y = side * (0.9F * unit(rng) - 0.075F);
                const float length = unit(rng) < 0.1F ? side * unit(rng) : 12.0F * unit(rng);
                float angle = 6.2831855F * unit(rng);
                if (unit(rng) < 0.4F) {
                    angle = 1.5707964F * static_cast<float>(static_cast<int>(4.0F * unit(rng)));
                }
                const float width = unit(rng) < 0.3F ? 3.0F * unit(rng) : 0.0F;
                map.elements.push_back(wall(x, y, x + length * std::cos(angle), y + length * std::sin(angle), width));
            }
            scenes.push_back({std::to_string(count) + " walls on " + std::to_string(side), map});
        }
    }
    return scenes;
}

// Tables of walls that run from border to border, long against any cell:
// the lattice of the benchmarks, random chords, walls at shallow and steep
// slopes (one or two cells across, hundreds along), and walls along the
// axes, some of them on the lines between cells.
std::vector<RandomScene> spanningScenes() {
    std::mt19937 rng(20240612);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<RandomScene> scenes;
    scenes.push_back({"lattice of 2000 spanning walls", fixtures::spanningWalls(2000, 40.0F)});

    const float side = 3000.0F;
    // A point on side `edge` (0..3) of the table, at `t` along it.
    auto onEdge = [side](int edge, float t) {
        switch (edge) {
            case 0:
                return std::pair{t * side, 0.0F};
            case 1:
                return std::pair{side, t * side};
            case 2:
                return std::pair{t * side, side};
            default:
                return std::pair{0.0F, t * side};
        }
    };
    SimMap chords{side, side, {}};
    for (int i = 0; i < 300; ++i) {
        const int from = static_cast<int>(4.0F * unit(rng)) % 4;
        const int to = (from + 1 + static_cast<int>(3.0F * unit(rng)) % 3) % 4;
        const auto [x1, y1] = onEdge(from, unit(rng));
        const auto [x2, y2] = onEdge(to, unit(rng));
        chords.elements.push_back(wall(x1, y1, x2, y2, unit(rng) < 0.2F ? 2.0F : 0.0F));
    }
    scenes.push_back({"300 random chords", chords});

    SimMap slopes{side, side, {}};
    for (int i = 0; i < 300; ++i) {
        const float a = side * unit(rng);
        const float rise = i % 3 == 0 ? 0.0F : 40.0F * unit(rng) - 20.0F;
        if (i % 2 == 0) {
            slopes.elements.push_back(wall(0.0F, a, side, a + rise));
        } else {
            slopes.elements.push_back(wall(a, 0.0F, a + rise, side));
        }
    }
    scenes.push_back({"300 walls at shallow and steep slopes", slopes});

    SimMap axes{side, side, {}};
    for (int i = 1; i < 80; ++i) {
        const auto at = static_cast<float>(i) * side / 80.0F;
        axes.elements.push_back(wall(at, 0.0F, at, side));
        axes.elements.push_back(wall(0.0F, at, side, at));
    }
    scenes.push_back({"lattice of 158 walls along the axes", axes});
    return scenes;
}

// Every scene the grid is checked on against the scan of the whole outline.
std::vector<RandomScene> allScenes() {
    std::vector<RandomScene> scenes = randomScenes();
    for (RandomScene& scene : spanningScenes()) {
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

// A ray's origin and direction for case i of a scene: origins on and off
// the table, on segment end points and along the cell lines; directions of
// every kind, the axes included; and the ray's limit.
struct RayCase {
    float ox;
    float oy;
    float angle;
    float limit;
};

RayCase rayCase(int i, std::mt19937& rng, const std::vector<MapElement>& outline, float side) {
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    RayCase ray{side * (1.4F * unit(rng) - 0.2F), side * (1.4F * unit(rng) - 0.2F), 0.0F, 0.0F};
    if (i % 7 == 0) {
        const MapElement& e = outline[rng() % outline.size()];
        ray.ox = e.x1;
        ray.oy = e.y1;
    }
    ray.angle = 6.2831855F * unit(rng) - 3.1415927F;
    if (i % 5 == 0) {
        ray.angle = 1.5707964F * static_cast<float>(static_cast<int>(4.0F * unit(rng)) - 2);
    }
    ray.limit = i % 11 == 0 ? 1e6F : side * 2.0F * unit(rng);
    return ray;
}

TEST(WallGrid, RangeRaysMatchTheScanOfTheWholeOutline) {
    std::mt19937 rng(7);
    for (const RandomScene& scene : allScenes()) {
        SCOPED_TRACE(scene.name);
        const std::vector<MapElement> outline = buildWallSegments(scene.map);
        const WallGrid grid(outline);
        int hits = 0;
        for (int i = 0; i < 2000; ++i) {
            const auto [ox, oy, angle, limit] = rayCase(i, rng, outline, scene.map.width);
            const float expected = castRay(ox, oy, angle, limit, outline);
            ASSERT_EQ(castRay(ox, oy, angle, limit, grid), expected)
                << "ray " << i << " from (" << ox << ", " << oy << ") at " << angle;
            hits += expected < limit ? 1 : 0;
        }
        EXPECT_GT(hits, 100);  // the rays did meet walls
    }
}

// The nearest crossing of several rays from one origin, by the plain scan.
float nearestOfRays(const std::vector<MapElement>& outline, float ox, float oy, const std::vector<float>& c,
                    const std::vector<float>& s, float limit) {
    float best = limit;
    for (std::size_t k = 0; k < c.size(); ++k) {
        best = std::min(best, nearestCrossing(outline, ox, oy, c[k], s[k], limit));
    }
    return best;
}

TEST(WallGrid, FansOfRaysMatchTheScanOfTheWholeOutline) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (const RandomScene& scene : allScenes()) {
        SCOPED_TRACE(scene.name);
        const std::vector<MapElement> outline = buildWallSegments(scene.map);
        const WallGrid grid(outline);
        int hits = 0;
        for (int i = 0; i < 1000; ++i) {
            // Narrow beams (along the axes too), wide ones, and fans wider
            // than a half turn.
            const auto [ox, oy, axis, limit] = rayCase(i, rng, outline, scene.map.width);
            const float width = i % 3 == 0 ? 0.1F : (i % 3 == 1 ? 1.0F * unit(rng) : 5.0F * unit(rng));
            const std::size_t rays = 1 + rng() % 6;
            std::vector<float> c;
            std::vector<float> s;
            for (std::size_t k = 0; k < rays; ++k) {
                const float angle = axis + width * (unit(rng) - 0.5F);
                c.push_back(std::cos(angle));
                s.push_back(std::sin(angle));
            }
            const float expected = nearestOfRays(outline, ox, oy, c, s, limit);
            ASSERT_EQ(grid.castRaysAlong(ox, oy, c, s, limit), expected)
                << "fan " << i << " of " << rays << " from (" << ox << ", " << oy << ") at " << axis;
            hits += expected < limit ? 1 : 0;
        }
        EXPECT_GT(hits, 50);
    }
}

TEST(WallGrid, FansOfRaysWithoutPlaceableSegmentsOrAFiniteLimit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<MapElement>> outlines = {
        {}, {wall(nan, 0, 10, 0), wall(0, inf, 0, 10), wall(-5, 5, 5, 5)}, {wall(-5, 5, 5, 5), wall(20, -5, 20, 5)}};
    const std::vector<float> c = {1.0F, std::cos(0.05F), std::cos(1.5F)};
    const std::vector<float> s = {0.0F, std::sin(0.05F), std::sin(1.5F)};
    for (const auto& outline : outlines) {
        const WallGrid grid(outline);
        for (const float limit : {50.0F, 1e9F, inf, -1.0F, nan}) {
            for (const float ox : {0.0F, nan, inf}) {
                const float expected = nearestOfRays(outline, ox, 0.0F, c, s, limit);
                const float gridded = grid.castRaysAlong(ox, 0.0F, c, s, limit);
                EXPECT_TRUE(gridded == expected || (std::isnan(gridded) && std::isnan(expected)))
                    << outline.size() << " segments, limit " << limit << " from " << ox << ": " << gridded << " vs "
                    << expected;
            }
        }
    }
}

TEST(WallGrid, ResolvedMotionMatchesTheScanOfTheWholeOutline) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (const RandomScene& scene : allScenes()) {
        SCOPED_TRACE(scene.name);
        SimWorld w = fixtures::standardRobot(scene.map);
        const std::vector<MapElement>& outline = w.walls();
        const float side = scene.map.width;
        int touched = 0;
        for (int i = 0; i < 300; ++i) {
            w.poseOffsetX = i % 3 == 0 ? 6.0F * unit(rng) - 3.0F : 0.0F;
            w.poseOffsetY = i % 4 == 0 ? 6.0F * unit(rng) - 3.0F : 0.0F;
            const SimPose start{side * unit(rng), side * 0.75F * unit(rng), 6.2831855F * unit(rng) - 3.1415927F};
            const SimPose target = composePose(start, 30.0F * unit(rng) - 5.0F,
                                               i % 2 == 0 ? 6.0F * unit(rng) - 3.0F : 0.0F, 2.0F * unit(rng) - 1.0F);
            const std::vector<SimPose> expected = simulateSegment(start, target, w, outline);
            const std::vector<SimPose> gridded = simulateSegment(start, target, w, w.wallGrid());
            ASSERT_EQ(gridded.size(), expected.size()) << "motion " << i;
            for (std::size_t k = 0; k < expected.size(); ++k) {
                ASSERT_EQ(gridded[k].x, expected[k].x) << "motion " << i << " pose " << k;
                ASSERT_EQ(gridded[k].y, expected[k].y) << "motion " << i << " pose " << k;
                ASSERT_EQ(gridded[k].heading, expected[k].heading) << "motion " << i;
            }
            const MotionResult end = resolveMotion(start, target, w, w.wallGrid());
            ASSERT_EQ(end.moved, !expected.empty());
            if (!expected.empty()) {
                ASSERT_EQ(end.end.x, expected.back().x);
                ASSERT_EQ(end.end.y, expected.back().y);
                ASSERT_EQ(end.end.heading, expected.back().heading);
            }
            touched += end.touched ? 1 : 0;
        }
        if (scene.map.elements.size() >= 100) {
            EXPECT_GT(touched, 10);  // the motions did meet walls
        }
    }
}

// A robot driven on into the walls tick after tick, the resolver keeping the
// segments it fetched from one motion to the next: every end is the one the
// scan of the whole outline gives. Each motion is also resolved on another
// table, from the same pose and with the same kept segments, which belong to
// the other table's grid. The turn changes from tick to tick, so that pinned
// motions are worked out anew, and some ticks turn on the spot.
TEST(WallGrid, ResolverKeepingFetchedSegmentsMatchesTheScanOfTheWholeOutline) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    const std::vector<RandomScene> scenes = allScenes();
    std::vector<SimWorld> worlds;
    for (const RandomScene& scene : scenes) {
        worlds.push_back(fixtures::standardRobot(scene.map));
    }
    NearWalls near;
    int touched = 0;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t n = 0; n < scenes.size(); ++n) {
            SCOPED_TRACE(scenes[n].name);
            SimWorld& driven = worlds[n];
            SimWorld& other = worlds[(n + 1) % worlds.size()];
            driven.poseOffsetX = round == 1 ? 3.0F : 0.0F;
            other.poseOffsetX = driven.poseOffsetX;
            SimPose pose{scenes[n].map.width * unit(rng), scenes[n].map.height * unit(rng),
                         6.2831855F * unit(rng) - 3.1415927F};
            for (int tick = 0; tick < 150; ++tick) {
                const float forward = tick % 10 == 9 ? 0.0F : 1.35F;
                const SimPose target = composePose(pose, forward, 0.0F, 0.03F * unit(rng));
                SimPose next = pose;
                for (SimWorld* w : {&driven, &other}) {
                    const std::vector<SimPose> expected = simulateSegment(pose, target, *w, w->walls());
                    const MotionResult end = resolveMotion(pose, target, *w, w->wallGrid(), near);
                    ASSERT_EQ(end.moved, !expected.empty()) << "tick " << tick;
                    const SimPose reached = expected.empty() ? pose : expected.back();
                    ASSERT_EQ(end.end.x, reached.x) << "tick " << tick;
                    ASSERT_EQ(end.end.y, reached.y) << "tick " << tick;
                    ASSERT_EQ(end.end.heading, reached.heading) << "tick " << tick;
                    if (w == &driven) {
                        touched += end.touched ? 1 : 0;
                        next = end.end;
                    }
                }
                pose = next;
            }
        }
    }
    EXPECT_GT(touched, 500);  // the robots were pressed into walls
}

TEST(WallGrid, SegmentsNearAnAreaIncludeEveryOneThatTouchesIt) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (const RandomScene& scene : allScenes()) {
        SCOPED_TRACE(scene.name);
        const SimWorld w = fixtures::standardRobot(scene.map);
        std::vector<std::uint32_t> near;
        for (int i = 0; i < 500; ++i) {
            const SimPose p{scene.map.width * (1.4F * unit(rng) - 0.2F), scene.map.height * (1.4F * unit(rng) - 0.2F),
                            6.0F * unit(rng)};
            const FootprintBox box = footprintBox(p, w);
            w.wallGrid().segmentsNear(boundsOf(box), near);
            ASSERT_TRUE(std::is_sorted(near.begin(), near.end()));
            for (std::uint32_t k = 0; k < w.walls().size(); ++k) {
                if (contactWithWall(box, w.walls()[k]).hit) {
                    ASSERT_TRUE(std::binary_search(near.begin(), near.end(), k)) << "segment " << k << " at pose " << i;
                }
            }
        }
    }
}

// However long the walls, the grid files each in a bounded number of cells
// (32 a wall on a table with many, and a few more for those that cross
// many rows): building it takes time and memory in proportion to the number
// of walls, and a wall across the table is not in every cell.
TEST(WallGrid, LongWallsTakeABoundedNumberOfCellEntries) {
    struct Case {
        std::string name;
        SimMap map;
    };
    const std::vector<Case> cases = {
        {"lattice of 10,000 spanning walls", fixtures::spanningWalls(10'000, 40.0F)},
        {"lattice of 100,000 spanning walls", fixtures::spanningWalls(100'000, 40.0F)},
        {"100,000 short walls", fixtures::scatteredShortWalls(100'000, 2000.0F)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WallGrid grid(buildWallSegments(c.map));
        const std::size_t segments = grid.segments().size();
        EXPECT_LE(grid.cellEntries(), 40 * segments) << grid.columns() << " x " << grid.rows() << " cells";
        // The average cell holds a small share of the walls.
        const auto cells = static_cast<std::size_t>(grid.columns()) * static_cast<std::size_t>(grid.rows());
        EXPECT_GT(cells, 1U);
        EXPECT_LT(grid.cellEntries() / cells, segments / 4);
    }
}

// The cells are sized for about two segments a cell, a segment counting once
// plus once per cell side it spans: for n segments whose extents along x
// and y add up to r, in a w x h box, the side c solves n c^2 + r c = 2 w h;
// a grid is at most 513 cells along an axis.
TEST(WallGrid, CellsOfKnownOutlines) {
    struct Case {
        std::string name;
        SimMap map;
        int columns, rows;
        double cell;
    };
    const std::vector<Case> cases = {
        // n = 4, r = 400: c = 100 (sqrt(3) - 1) / 2.
        {"border of a 100 cm square", {100, 100, {}}, 3, 3, 50.0 * (std::sqrt(3.0) - 1.0)},
        // n = 1000, r = 996 * 12 + 4 * 1000: c = 4e6 / (r + sqrt(r^2 + 8e9)).
        {"12 rows of 83 wall pieces on 1000 x 1000", fixtures::mazeMap(), 27, 27,
         4e6 / (15952.0 + std::sqrt(15952.0 * 15952.0 + 8e9))},
        // No width: the cells are as small as 513 rows allow.
        {"one upright wall", {0, 0, {wall(0, 0, 0, 50)}}, 1, 513, 50.0 / 512.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WallGrid grid(buildWallSegments(c.map));
        EXPECT_EQ(grid.columns(), c.columns);
        EXPECT_EQ(grid.rows(), c.rows);
        EXPECT_NEAR(grid.cellSize(), c.cell, 1e-9 * c.cell);
    }
}

TEST(WallGrid, OutlinesWithoutPlaceableSegments) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::vector<MapElement> outline;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"points only", {wall(3, 3, 3, 3), wall(5, 1, 5, 1)}},
        {"not finite", {wall(nan, 0, 10, 0), wall(0, inf, 0, 10), wall(-5, 5, 5, 5)}},
        {"far apart", {wall(1e5F, 1e5F, 1e5F + 1.0F, 1e5F), wall(-1e5F, 0, -1e5F, 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WallGrid grid(c.outline);
        EXPECT_EQ(grid.outline().size(), c.outline.size());
        for (const float angle : {0.0F, 1.5707964F, -1.0F, 3.1415927F}) {
            for (const float limit : {50.0F, 1e9F, inf}) {
                const float expected = castRay(0, 0, angle, limit, c.outline);
                const float gridded = grid.castRay(0, 0, angle, limit);
                EXPECT_TRUE(gridded == expected || (std::isnan(gridded) && std::isnan(expected)))
                    << angle << " " << limit << ": " << gridded << " vs " << expected;
            }
        }
    }
}

}  // namespace
}  // namespace libzel::sim
