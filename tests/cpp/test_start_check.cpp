// Whether a robot starts clear of its table's walls and border.
#include <gtest/gtest.h>

#include <numbers>
#include <string>
#include <vector>

#include "StartCheck.hpp"
#include "WorldDef.hpp"

namespace libzel::sim {
namespace {

constexpr double kHalfPi = std::numbers::pi / 2.0;

// The default robot (15 cm wide, 20 cm long, centred on its pose point) at
// `start` on a table, among `walls`.
WorldDef placed(std::array<double, 3> start, std::vector<SegmentDef> walls = {},
                std::array<double, 2> table = {300.0, 200.0}) {
    WorldDef def = defaultWorldDef();
    def.start = start;
    def.walls = std::move(walls);
    def.table = table;
    return def;
}

// A wall along x = 150 from y = 0 to y = 100; the robot's front edge
// reaches x = 150 from a start at x = 140, heading along +x.
const SegmentDef kWall{150, 0, 150, 100, 0};

TEST(StartOverlaps, TouchingIsClearReachingInIsNot) {
    struct Case {
        std::string name;
        WorldDef def;
        std::vector<std::size_t> walls;
        bool border;
    };
    const std::vector<Case> cases = {
        {"no walls", placed({100, 50, 0}), {}, false},
        {"front edge on the wall", placed({140, 50, 0}, {kWall}), {}, false},
        {"a hair into the wall", placed({140.01, 50, 0}, {kWall}), {0}, false},
        {"across the wall", placed({150, 50, 0}, {kWall}), {0}, false},
        {"side edge on a wall", placed({100, 50, 0}, {{50, 57.5, 150, 57.5, 0}}), {}, false},
        {"turned into the wall", placed({143, 50, kHalfPi}, {kWall}), {0}, false},
        {"past the wall's end", placed({150, 111, 0}, {kWall}), {}, false},
        {"a thick wall's face", placed({139, 50, 0}, {{150, 0, 150, 100, 2}}), {}, false},
        {"into a thick wall's face", placed({139.5, 50, 0}, {{150, 0, 150, 100, 2}}), {0}, false},
        {"wholly inside a thick wall", placed({200, 50, 0}, {{100, 50, 300, 50, 40}}), {0}, false},
        {"several walls, in order",
         placed({140, 20, 0}, {{145, 0, 145, 40, 0}, {0, 90, 50, 90, 0}, {130, 25, 150, 25, 2}}),
         {0, 2},
         false},
        {"rear edge on the border", placed({10, 50, 0}), {}, false},
        {"across the border", placed({8, 50, 0}), {}, true},
        {"turned across the top border", placed({100, 191, kHalfPi}), {}, true},
        {"wholly off the table", placed({-50, 50, 0}), {}, true},
        {"a table without a size has no border", placed({-50, 50, 0}, {}, {0, 0}), {}, false},
        {"a wall and the border", placed({8, 50, 0}, {{5, 0, 5, 100, 0}}), {0}, true},
    };
    for (const auto& c : cases) {
        const StartOverlaps overlaps = startOverlaps(c.def);
        EXPECT_EQ(overlaps.walls, c.walls) << c.name;
        EXPECT_EQ(overlaps.border, c.border) << c.name;
        EXPECT_EQ(overlaps.clear(), c.walls.empty() && !c.border) << c.name;
    }
}

TEST(StartOverlaps, TheFootprintSitsAtThePoseOffset) {
    // The footprint centred 30 cm ahead of the pose point reaches x = 215
    // on a 200 cm table, though the pose point is on it.
    WorldDef def = placed({175, 50, 0}, {}, {200, 100});
    EXPECT_TRUE(startOverlaps(def).clear());
    def.poseOffset = {-30, 0};
    EXPECT_TRUE(startOverlaps(def).border);
}

TEST(StartOverlaps, ReadsTheStartAsTheWorldRoundsIt) {
    // 140 + 1e-9 is 140 in single precision: the front edge touches.
    EXPECT_TRUE(startOverlaps(placed({140.000000001, 50, 0}, {kWall})).clear());
}

}  // namespace
}  // namespace libzel::sim
