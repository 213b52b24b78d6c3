/*
 * Checks what simulated sensors read in a small world, from the geometry up to the port table. A
 * reading starts from the robot's pose, turns the sensor's mount by the heading after taking off
 * the pose offset, and then either casts a ray at the walls or looks for a painted line under the
 * mount point. Range tests go through SimWorld::sensorReading, while castRay and isOnLine are also
 * tested alone, so a failure there points at the geometry and not at the response curve. Lengths
 * are in cm and angles in radians.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "SimWorld.hpp"
#include "sensors.hpp"

namespace libzel::sim {
namespace {

constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0F;
constexpr std::uint8_t kPort = 1;

// With the default width of 0 the wall's face lies on its centre line, so expected distances need
// no correction.
MapElement wall(float x1, float y1, float x2, float y2, float width = 0.0F) {
    return MapElement{MapElementKind::Wall, x1, y1, x2, y2, width};
}

MapElement line(float x1, float y1, float x2, float y2, float width) {
    return MapElement{MapElementKind::Line, x1, y1, x2, y2, width};
}

// The mount is given in the robot's frame, x ahead and y to the left, and the angle is added to
// the heading. The pose offset is in the same frame and is subtracted from the mount.
SimSensor rangeSensor(float mountX, float mountY, float angle, float maxRange) {
    SimSensor s;
    s.kind = SimSensorKind::RangeSensor;
    s.mountX = mountX;
    s.mountY = mountY;
    s.mountAngle = angle;
    s.maxRange = maxRange;
    return s;
}

// A line sensor looks at the floor at its mount point, so mount angle and range keep their
// defaults.
SimSensor lineSensor(float mountX, float mountY) {
    SimSensor s;
    s.kind = SimSensorKind::LineSensor;
    s.mountX = mountX;
    s.mountY = mountY;
    return s;
}

// --- range sensors ---

TEST(RangeSensor, ResponseCurveOverDistance) {
    // Robot at (50, 50) facing +x, sensor 10 cm ahead: mount point (60, 50).
    struct Case {
        float distance;
        float maxRange;
        std::uint16_t expected;
    };
    // The rise is 242.5 per cm, cut to a whole number: 2 cm gives 485, 3 cm 727. The limit itself
    // already counts as out of range: at 30 cm the curve gives 279 with a limit of 80, but 275
    // with a limit of 30.
    const std::vector<Case> cases = {
        {0, 80, 0},                                                                  // touching
        {1, 80, 242},                                                                // linear rise
        {2, 80, 485},   {3, 80, 727},                                                // 727.5 truncated
        {5, 80, 727},                                                                // plateau
        {10, 80, 727},  {15, 80, 519},                                               // quadratic
        {20, 80, 421},  {30, 80, 279}, {45, 80, 188}, {60, 80, 188}, {80, 80, 275},  // exactly at the range limit
        {100, 80, 275},                                                              // beyond it
        {40, 30, 275},                  // short-range sensor: the limit is tested first
        {50, 40, 275},  {20, 30, 421},  // within a short range the curve is the same
        {29, 30, 290},  {30, 30, 275},  // and it never reads 188
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.distance << " max " << c.maxRange);
        const float wallX = 60.0F + c.distance;
        // A map of size 0 by 0 has no table border, so the one wall is all the ray can meet.
        SimWorld w{SimMap{0, 0, {wall(wallX, 0, wallX, 100)}}};
        w.pose = {50, 50, 0};
        w.sensors[kPort] = rangeSensor(10, 0, 0, c.maxRange);
        EXPECT_EQ(w.sensorReading(kPort), std::optional<std::uint16_t>(c.expected));
    }
}

// One reading serves all cases: 421 lies on the falling part of the curve, where a wrong distance
// shows, unlike on a plateau.
TEST(RangeSensor, RayFollowsPoseMountAndOffsets) {
    // Every case puts the nearest wall 20 cm from the mount point (reads 421).
    struct Case {
        std::string name;
        SimPose pose;
        float offsetX, offsetY;
        SimSensor sensor;
        SimMap map;
    };
    // For the offset cases, take the mount minus the offset, then turn it. With offset (0, 5) and
    // mount (0, 0) the sensor sits at (0, -5) in the robot's frame; a quarter turn makes that (5,
    // 0), so from x 75 it stands at 80, 20 cm from the wall at 100. The slanted ray has a heading
    // of 60 degrees: the wall is 10 cm away in x, and 10 / cos 60 is 20. The thick wall at 81 is 2
    // wide, so its face is at 80.
    const std::vector<Case> cases = {
        {"heading turns mount and ray",
         {50, 50, kHalfPi},
         0,
         0,
         rangeSensor(10, 0, 0, 80),
         {0, 0, {wall(0, 80, 100, 80)}}},
        {"mount angle", {50, 50, 0}, 0, 0, rangeSensor(10, 0, kHalfPi, 80), {0, 0, {wall(0, 70, 100, 70)}}},
        {"mount beside the pose point",
         {50, 50, 0},
         0,
         0,
         rangeSensor(0, 5, 0, 80),
         {0, 0, {wall(70, 54, 70, 56), wall(70, 44, 70, 46)}}},
        {"mount at the pose point", {50, 50, 0}, 10, 3, rangeSensor(10, 3, 0, 80), {0, 0, {wall(70, 0, 70, 100)}}},
        {"pose offset shifts the mount back",
         {50, 50, 0},
         10,
         0,
         rangeSensor(20, 0, 0, 80),
         {0, 0, {wall(80, 0, 80, 100)}}},
        {"thick wall is seen at its face",
         {50, 50, 0},
         0,
         0,
         rangeSensor(10, 0, 0, 80),
         {0, 0, {wall(81, 0, 81, 100, 2.0F)}}},
        {"table border", {180, 50, 0}, 0, 0, rangeSensor(0, 0, 0, 80), {200, 100, {}}},
        {"nearest of several walls",
         {50, 50, 0},
         0,
         0,
         rangeSensor(10, 0, 0, 80),
         {0, 0, {wall(95, 0, 95, 100), wall(80, 0, 80, 100), wall(85, 0, 85, 100)}}},
        {"slanted ray measures along itself",
         {50, 50, kHalfPi / 1.5F},
         0,
         0,
         rangeSensor(0, 0, 0, 80),
         {0, 0, {wall(60, 0, 60, 100)}}},
        {"pose point behind the origin",
         {70, 50, 0},
         -10,
         0,
         rangeSensor(0, 0, 0, 80),
         {0, 0, {wall(100, 0, 100, 100)}}},
        {"mount to the left turns with the heading, looking left",
         {150, 50, kHalfPi},
         0,
         0,
         rangeSensor(0, 30, kHalfPi, 80),
         {0, 0, {wall(100, 0, 100, 100)}}},
        {"mount to the right, looking right",
         {50, 50, kHalfPi},
         0,
         0,
         rangeSensor(0, -30, -kHalfPi, 80),
         {0, 0, {wall(100, 0, 100, 100)}}},
        {"pose point left of the origin, turned",
         {75, 50, kHalfPi},
         0,
         5,
         rangeSensor(0, 0, -kHalfPi, 80),
         {0, 0, {wall(100, 0, 100, 100)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld w{c.map};
        w.pose = c.pose;
        w.poseOffsetX = c.offsetX;
        w.poseOffsetY = c.offsetY;
        w.sensors[kPort] = c.sensor;
        EXPECT_EQ(w.sensorReading(kPort), std::optional<std::uint16_t>(421));
    }
}

TEST(RangeSensor, NothingToSeeReadsTheNoWallValue) {
    // The second map holds only a painted line, which must not stop the ray. Both maps read the
    // same 275 as a wall beyond the limit, so a reading can't tell the two apart.
    for (const SimMap& map : {SimMap{}, SimMap{0, 0, {line(0, 0, 500, 0, 3.0F)}}}) {
        SimWorld w{map};
        w.sensors[kPort] = rangeSensor(0, 0, 0, 80);
        EXPECT_EQ(w.sensorReading(kPort), std::optional<std::uint16_t>(275));
    }
}

// castRay returns the limit itself when no wall is crossed, which is why the misses expect 50. The
// oblique wall runs from (10, -5) to (20, 5) and meets y = 0 at x = 15.
TEST(CastRay, DistanceToTheNearestCrossing) {
    struct Case {
        std::string name;
        std::vector<MapElement> walls;
        float expected;
    };
    // Ray from the origin along +x, limit 50.
    const std::vector<Case> cases = {
        {"no walls", {}, 50},
        {"crossing", {wall(10, -5, 10, 5)}, 10},
        {"first end point counts", {wall(10, 0, 10, 5)}, 10},
        {"second end point counts", {wall(10, -5, 10, 0)}, 10},
        {"just past an end point", {wall(10, 0.001F, 10, 5)}, 50},
        {"behind the origin", {wall(-10, -5, -10, 5)}, 50},
        {"beyond the limit", {wall(60, -5, 60, 5)}, 50},
        {"parallel segment is ignored", {wall(5, 0, 20, 0)}, 50},
        {"oblique crossing", {wall(10, -5, 20, 5)}, 15},
        {"nearest wins in any order", {wall(30, -5, 30, 5), wall(12, -5, 12, 5), wall(20, -5, 20, 5)}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(castRay(0, 0, 0, 50, c.walls), c.expected, 1e-5F);
    }
    // Direction by angle, not wrapped.
    EXPECT_NEAR(castRay(0, 0, 5.0F * kHalfPi, 50, {wall(-5, 7, 5, 7)}), 7.0F, 1e-4F);
}

// --- line sensors ---

TEST(IsOnLine, CapsuleAroundEachLineAtLeastThreeQuartersWide) {
    struct Case {
        std::string name;
        std::vector<MapElement> elements;
        float x, y;
        bool expected;
    };
    // Half of 0.4 is 0.2, below the minimum, so this line reaches 0.75 to each side; the wide one
    // reaches half its width, 2.
    const MapElement thin = line(0, 0, 10, 0, 0.4F);
    const MapElement wide = line(0, 0, 10, 0, 4.0F);
    // Beyond an end the distance is taken to the end point, giving round caps. Past the second
    // end, (10.5, 0.5) is 0.71 away and on the line, while (11, 0.5) is 1.12 away and off it. The
    // zero-length line is 1 wide, so its radius too is raised from 0.5 to 0.75.
    const std::vector<Case> cases = {
        {"thin line, within 0.75", {thin}, 5, 0.74F, true},
        {"thin line, below, within 0.75", {thin}, 5, -0.74F, true},
        {"thin line, beyond 0.75", {thin}, 5, 0.76F, false},
        {"wide line, within 2", {wide}, 5, 1.99F, true},
        {"wide line, beyond 2", {wide}, 5, 2.01F, false},
        {"past the second end, near it", {thin}, 10.5F, 0, true},
        {"past the second end, within 0.75", {thin}, 10.74F, 0, true},
        {"past the second end, beyond 0.75", {thin}, 10.76F, 0, false},
        {"past the second end, diagonally within 0.75", {thin}, 10.5F, 0.5F, true},
        {"past the second end, measured to it", {thin}, 11, 0.5F, false},
        {"before the first end, measured to it", {thin}, -0.6F, 0.6F, false},
        {"zero-length line is a disc", {line(3, 3, 3, 3, 1.0F)}, 3.5F, 3, true},
        {"zero-length line, outside", {line(3, 3, 3, 3, 1.0F)}, 4, 3, false},
        {"a wall is not a line", {wall(0, 0, 10, 0, 4.0F)}, 5, 0, false},
        {"unknown kind is not a line", {MapElement{static_cast<MapElementKind>(9), 0, 0, 10, 0, 4.0F}}, 5, 0, false},
        {"any line counts", {line(0, 50, 10, 50, 1.0F), thin}, 5, 0.1F, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isOnLine(SimMap{100, 100, c.elements}, c.x, c.y), c.expected);
    }
}

TEST(LineSensor, ReadsZeroOverALineAndFullScaleElsewhere) {
    SimWorld w{SimMap{0, 0, {line(0, 60, 100, 60, 1.0F)}}};
    w.poseOffsetX = 2.0F;
    w.sensors[kPort] = lineSensor(12, 0);  // 10 cm ahead of the pose point
    w.pose = {50, 50, kHalfPi};            // mount point at (50, 60)
    EXPECT_EQ(w.sensorReading(kPort), std::optional<std::uint16_t>(0));
    // Only the pose changes; the next reading follows it without the sensor being set again. The
    // mount point is now 10 cm from the line.
    w.pose = {50, 50, 0};  // mount point at (60, 50)
    EXPECT_EQ(w.sensorReading(kPort), std::optional<std::uint16_t>(1023));
}

// --- sensor table ---

TEST(SensorReading, OnlyKnownSensorsGiveAValue) {
    SimWorld w{SimMap{100, 100, {}}};
    w.pose = {50, 50, 0};
    SimSensor other = rangeSensor(0, 0, 0, 80);
    // A kind outside the handled ones has to give no value, not fall through to a range or line
    // reading.
    other.kind = static_cast<SimSensorKind>(2);
    w.sensors[3] = other;
    w.sensors[4] = lineSensor(0, 0);
    EXPECT_EQ(w.sensorReading(0), std::nullopt);  // no entry
    EXPECT_EQ(w.sensorReading(3), std::nullopt);  // unknown kind
    EXPECT_EQ(w.sensorReading(4), std::optional<std::uint16_t>(1023));
    // The free function and the member must agree, as callers may use either.
    EXPECT_EQ(sensorReading(w, 4), w.sensorReading(4));
}

}  // namespace
}  // namespace libzel::sim
