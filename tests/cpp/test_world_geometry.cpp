// The simulation's geometry of a world, as the pictures draw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "WorldDef.hpp"
#include "WorldGeometry.hpp"

namespace libzel::sim {
namespace {

constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0F;

// The default robot on a 200 x 100 cm table with a thin wall along x = 100
// (y 0..60) and a 2 cm thick one along y = 80 (x 20..60).
WorldDef arena() {
    WorldDef def = defaultWorldDef();
    def.table = {200.0, 100.0};
    def.walls = {{100, 0, 100, 60, 0}, {20, 80, 60, 80, 2}};
    return def;
}

std::vector<Point> sorted(std::vector<Point> points) {
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    return points;
}

void expectPoint(const Point& actual, const Point& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-4F);
    EXPECT_NEAR(actual.y, expected.y, 1e-4F);
}

TEST(WorldGeometry, OutlineIsEachWallsSidesThenTheBorder) {
    const auto outline = WorldGeometry(arena()).outline();
    ASSERT_EQ(outline.size(), 1U + 4U + 4U);
    EXPECT_EQ(outline[0], (Segment{{100, 0}, {100, 60}}));
    // The thick wall's four sides lie 1 cm to either side of it and at its ends.
    for (std::size_t i = 1; i < 5; ++i) {
        for (const Point& p : {outline[i].from, outline[i].to}) {
            EXPECT_TRUE((p.x == 20 || p.x == 60) && (p.y == 79 || p.y == 81)) << i;
        }
    }
    // The border runs round the table's corners.
    std::vector<Point> corners;
    for (std::size_t i = 5; i < 9; ++i) {
        corners.push_back(outline[i].from);
    }
    EXPECT_EQ(sorted(corners), (std::vector<Point>{{0, 0}, {0, 100}, {200, 0}, {200, 100}}));
}

TEST(WorldGeometry, WallOutlinesAreEndPointsOrCorners) {
    WorldDef def = arena();
    def.table = {0.0, 0.0};  // no border: only walls have outlines
    const auto outlines = WorldGeometry(def).wallOutlines();
    ASSERT_EQ(outlines.size(), 2U);
    EXPECT_EQ(outlines[0], (std::vector<Point>{{100, 0}, {100, 60}}));
    EXPECT_EQ(sorted(outlines[1]), (std::vector<Point>{{20, 79}, {20, 81}, {60, 79}, {60, 81}}));
}

TEST(WorldGeometry, FootprintCornersFollowPoseAndOffset) {
    WorldDef def = defaultWorldDef();  // 15 cm wide, 20 cm long
    const WorldGeometry centred(def);
    const auto ahead = centred.footprint(SimPose{50, 20, 0});
    expectPoint(ahead[0], {60, 27.5});  // front left
    expectPoint(ahead[1], {40, 27.5});  // rear left
    expectPoint(ahead[2], {40, 12.5});  // rear right
    expectPoint(ahead[3], {60, 12.5});  // front right
    const auto turned = centred.footprint(SimPose{50, 20, kHalfPi});
    expectPoint(turned[0], {42.5, 30});
    expectPoint(turned[2], {57.5, 10});

    def.poseOffset = {5.0, 0.0};  // the pose point 5 cm ahead of the footprint's centre
    const auto offset = WorldGeometry(def).footprint(SimPose{50, 20, 0});
    expectPoint(offset[0], {55, 27.5});
    expectPoint(offset[2], {35, 12.5});
}

TEST(WorldGeometry, RangeRaysEndAtTheNearestWallOrTheirRange) {
    const WorldGeometry geometry(arena());
    const RangeMount front{10.0F, 0.0F, 0.0F, 80.0F};
    const RangeRay toWall = geometry.rangeRay(SimPose{50, 30, 0}, front);
    expectPoint(toWall.origin, {60, 30});
    expectPoint(toWall.end, {100, 30});
    EXPECT_NEAR(toWall.distance, 40.0F, 1e-4F);

    const RangeRay limited = geometry.rangeRay(SimPose{50, 30, 0}, RangeMount{10.0F, 0.0F, 0.0F, 20.0F});
    expectPoint(limited.end, {80, 30});
    EXPECT_NEAR(limited.distance, 20.0F, 1e-4F);

    // Looking left off the heading, from 5 cm to the left: the thick wall's
    // near face at y = 79.
    const RangeRay up = geometry.rangeRay(SimPose{40, 30, 0}, RangeMount{0.0F, 5.0F, kHalfPi, 80.0F});
    expectPoint(up.origin, {40, 35});
    EXPECT_NEAR(up.distance, 44.0F, 1e-4F);

    const auto distances =
        geometry.rangeDistances({SimPose{50, 30, 0}, SimPose{60, 30, 0}, SimPose{150, 30, 0}}, front);
    ASSERT_EQ(distances.size(), 3U);
    EXPECT_NEAR(distances[0], 40.0F, 1e-4F);
    EXPECT_NEAR(distances[1], 30.0F, 1e-4F);
    EXPECT_NEAR(distances[2], 40.0F, 1e-4F);  // the border at x = 200
}

TEST(WorldGeometry, ContactPointsLieMidwayAlongTheStretchOfWallTheFootprintTouches) {
    const WorldGeometry geometry(arena());
    const auto at = [&](const SimPose& pose) { return geometry.contactPoints({pose}).at(0); };
    // Nose flat against the thin wall at x = 100: the front edge (y 22.5..37.5).
    const auto flat = at(SimPose{90, 30, 0});
    ASSERT_TRUE(flat);
    EXPECT_NEAR(flat->first, 100.0, 1e-9);
    EXPECT_NEAR(flat->second, 30.0, 1e-9);
    // Nose past the wall's end at y = 60: between the front right corner on
    // the wall and the wall's end on the front edge.
    const auto past = at(SimPose{90, 60, 0});
    ASSERT_TRUE(past);
    EXPECT_NEAR(past->first, 100.0, 1e-9);
    EXPECT_NEAR(past->second, (52.5 + 60.0) / 2, 1e-9);
    // Facing +y, nose against the thick wall's lower face (y = 79): the
    // middle of the nose, not the upper face 2 cm further.
    const auto up = at(SimPose{40, 69, kHalfPi});
    ASSERT_TRUE(up);
    EXPECT_NEAR(up->first, 40.0, 1e-4);
    EXPECT_NEAR(up->second, 79.0, 1e-4);
    // Nothing within 2 cm of it in the open middle of the table.
    EXPECT_FALSE(at(SimPose{150, 50, 0.3F}));
    EXPECT_EQ(geometry.contactPoints({SimPose{90, 30, 0}, SimPose{150, 50, 0}}).size(), 2U);
}

TEST(WorldGeometry, RefusesAPoseThatIsNotFinite) {
    const WorldGeometry geometry(arena());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const RangeMount front{10.0F, 0.0F, 0.0F, 80.0F};
    EXPECT_THROW(geometry.footprint(SimPose{nan, 0, 0}), std::invalid_argument);
    EXPECT_THROW(geometry.rangeRay(SimPose{0, 0, std::numeric_limits<float>::infinity()}, front),
                 std::invalid_argument);
    EXPECT_THROW(geometry.rangeDistances({SimPose{0, nan, 0}}, front), std::invalid_argument);
    EXPECT_THROW(geometry.contactPoints({SimPose{0, 0, nan}}), std::invalid_argument);
}

}  // namespace
}  // namespace libzel::sim
