/*
 * Produces line and range sensor readings in two stages. seenBy works out what the sensor sees
 * from its mount, a reflectance from the map's lines or a distance from the wall grid and then the
 * pieces; readingOf adds optional noise and converts that to the 10-bit scale. Random draws happen
 * only in the second stage, so the first depends on nothing but the world, sensor, pose and beam
 * turns. The remaining functions supply the geometry: nearest points on segments, averaging over a
 * spot, fans of rays and the distance response.
 */
#include "sensors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <utility>

#include "WallGrid.hpp"
#include "WallSegment.hpp"

namespace libzel::sim {

namespace {

constexpr std::uint16_t kLineSeen = 0;
constexpr std::uint16_t kNoLine = 1023;
constexpr float kMinLineHalfWidth = 0.75F;  // cm

}  // namespace

std::optional<std::uint16_t> sensorReading(const SimWorld& world, std::uint8_t port) {
    const auto it = world.sensors.find(port);
    if (it == world.sensors.end() ||
        (it->second.kind != SimSensorKind::LineSensor && it->second.kind != SimSensorKind::RangeSensor)) {
        return std::nullopt;
    }
    return sensorReading(world, it->second, world.pose, nullptr);
}

float seenBy(const SimWorld& world, const SimSensor& sensor, SimPose at, const BeamTurns& turns) {
    // Mounts are given in the body frame, whose origin lies at minus the pose offset from the pose
    // point, hence the subtraction.
    const SimPose mount = composePose(at, sensor.mountX - world.poseOffsetX, sensor.mountY - world.poseOffsetY, 0.0F);
    if (sensor.kind == SimSensorKind::LineSensor) {
        return reflectanceAt(world.map(), world.floorReflectance, mount.x, mount.y, sensor.spot);
    }
    const float direction = sensor.mountAngle + at.heading;
    float d = beamDistance(world.wallGrid(), mount.x, mount.y, direction, sensor.maxRange, turns);
    if (!world.pieces.empty()) {
        // The same rays find a piece nearer than the nearest wall.
        d = world.pieces.castRay(mount.x, mount.y, direction, d);
        if (sensor.beam > 0.0F) {
            // These offsets must stay equal to those in BeamTurns::of, so that pieces and walls
            // are sought along the same five directions. A beam of 0.4 rad adds rays at 0.1 and
            // 0.2 rad either side of the axis.
            for (const float offset : {0.25F * sensor.beam, 0.5F * sensor.beam}) {
                d = world.pieces.castRay(mount.x, mount.y, direction - offset, d);
                d = world.pieces.castRay(mount.x, mount.y, direction + offset, d);
            }
        }
    }
    return d;
}

float seenBy(const SimWorld& world, const SimSensor& sensor, SimPose at) {
    return seenBy(world, sensor, at, BeamTurns::of(sensor.beam));
}

std::uint16_t readingOf(const SimSensor& sensor, float seen, GaussianNoise* noise) {
    if (sensor.kind == SimSensorKind::LineSensor) {
        float v = seen * static_cast<float>(kNoLine);
        if (noise != nullptr && sensor.noise > 0.0F) {
            // Line noise is in counts of the 0 to 1023 scale, whereas range noise below is a share
            // of the distance.
            v += sensor.noise * noise->standard();
        }
        if (!(v > 0.0F)) {
            return kLineSeen;  // also a NaN
        }
        // Capped before the cast, because converting a float outside the integer type's range is
        // undefined.
        return static_cast<std::uint16_t>(std::min(std::round(v), static_cast<float>(kNoLine)));
    }
    float d = seen;
    if (noise != nullptr) {
        // Drawn first but applied after the noise, so a dropped reading uses up as many draws as a
        // kept one and later readings get the same random sequence.
        const bool dropped = sensor.dropout > 0.0F && noise->uniform() < sensor.dropout;
        // A distance at maxRange means nothing was hit, so it takes no noise.
        if (sensor.noise > 0.0F && d < sensor.maxRange) {
            d = std::max(0.0F, d * (1.0F + sensor.noise * noise->standard()));
        }
        if (dropped) {
            d = sensor.maxRange;
        }
    }
    return rangeResponse(d, sensor.maxRange);
}

std::uint16_t sensorReading(const SimWorld& world, const SimSensor& sensor, SimPose at, GaussianNoise* noise) {
    return readingOf(sensor, seenBy(world, sensor, at), noise);
}

namespace {

// The point of segment e nearest to (x, y).
std::pair<float, float> nearestOn(const MapElement& e, float x, float y) {
    const float ex = e.x2 - e.x1;
    const float ey = e.y2 - e.y1;
    // Left undivided, so t is compared with the squared length. For a segment from (0, 0) to (4,
    // 0) and the point (1, 2), t is 4 of 16, giving (1, 0). A segment of no length has t 0 and
    // returns its first end, never reaching the division.
    const float t = (x - e.x1) * ex + (y - e.y1) * ey;
    if (t <= 0.0F) {
        return {e.x1, e.y1};
    }
    const float lengthSq = ex * ex + ey * ey;
    if (t >= lengthSq) {
        return {e.x2, e.y2};
    }
    return {e.x1 + (t / lengthSq) * ex, e.y1 + (t / lengthSq) * ey};
}

float halfWidth(const MapElement& e) { return std::max(e.width * 0.5F, kMinLineHalfWidth); }

// Whether r >= hypot(dx, dy). The hypotenuse is never shorter than either
// side, so a side longer than r answers without it.
bool within(float r, float dx, float dy) {
    if (std::fabs(dx) > r || std::fabs(dy) > r) {
        return false;
    }
    return r >= std::hypot(dx, dy);
}

bool covers(const MapElement& e, float x, float y) {
    const auto [nearX, nearY] = nearestOn(e, x, y);
    return within(halfWidth(e), x - nearX, y - nearY);
}

// The reflectance at a point of the lines given, else the floor's.
template <class Lines>
float pointReflectance(const Lines& lines, float floorReflectance, float x, float y) {
    bool seen = false;
    float darkest = 1.0F;
    for (const MapElement* e : lines) {
        // The seen flag is needed because a line of reflectance 1 must still override a darker
        // floor, which comparing with the initial 1 alone would miss.
        if (covers(*e, x, y) && (!seen || e->reflectance < darkest)) {
            darkest = e->reflectance;
            seen = true;
        }
    }
    return seen ? darkest : floorReflectance;
}

constexpr std::size_t kSpotPoints = 64;

// Offsets of the spot's points on a disc of radius 1: a sunflower spiral,
// each point standing for an equal share of the area.
const std::array<std::pair<float, float>, kSpotPoints>& spotPattern() {
    static const auto pattern = [] {
        std::array<std::pair<float, float>, kSpotPoints> points{};
        const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
        for (std::size_t i = 0; i < kSpotPoints; ++i) {
            // The square root spaces the radii by area, and the half step keeps them inside the
            // disc: the first is about 0.088, the last about 0.996.
            const double r = std::sqrt((static_cast<double>(i) + 0.5) / static_cast<double>(kSpotPoints));
            const double a = golden * static_cast<double>(i);
            points[i] = {static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))};
        }
        return points;
    }();
    return pattern;
}

}  // namespace

// Collects the lines within reach in a fixed array, which needs no allocation, then samples only
// those. A line farther from the centre than its half width plus the spot cannot cover a sample,
// so leaving it out does not change the result.
float reflectanceAt(const SimMap& map, float floorReflectance, float x, float y, float spot) {
    // The lines that reach the point, or the spot.
    constexpr std::size_t kNear = 16;
    std::array<const MapElement*, kNear> near{};
    std::size_t count = 0;
    bool crowded = false;
    for (const MapElement& e : map.elements) {
        if (e.kind != MapElementKind::Line) {
            continue;
        }
        const auto [nearX, nearY] = nearestOn(e, x, y);
        if (within(halfWidth(e) + std::max(spot, 0.0F), x - nearX, y - nearY)) {
            // Sixteen lines still fit; it is the seventeenth in reach that switches to the full
            // list.
            if (count == kNear) {
                crowded = true;
                break;
            }
            near[count++] = &e;
        }
    }
    if (crowded) {
        // More lines near than kept: every line is looked at.
        std::vector<const MapElement*> all;
        for (const MapElement& e : map.elements) {
            if (e.kind == MapElementKind::Line) {
                all.push_back(&e);
            }
        }
        if (!(spot > 0.0F)) {
            return pointReflectance(all, floorReflectance, x, y);
        }
        float sum = 0.0F;
        for (const auto& [dx, dy] : spotPattern()) {
            sum += pointReflectance(all, floorReflectance, x + spot * dx, y + spot * dy);
        }
        return sum / static_cast<float>(kSpotPoints);
    }
    const std::span<const MapElement* const> lines(near.data(), count);
    if (!(spot > 0.0F)) {
        return pointReflectance(lines, floorReflectance, x, y);
    }
    // Every sample would return the floor's value, so the mean is already known.
    if (count == 0) {
        return floorReflectance;
    }
    if (count == 1) {
        // One line near: the spot lies wholly on it, or the points tell.
        const auto [nearX, nearY] = nearestOn(*near[0], x, y);
        if (std::hypot(x - nearX, y - nearY) + spot < halfWidth(*near[0])) {
            return near[0]->reflectance;
        }
    }
    float sum = 0.0F;
    for (const auto& [dx, dy] : spotPattern()) {
        sum += pointReflectance(lines, floorReflectance, x + spot * dx, y + spot * dy);
    }
    return sum / static_cast<float>(kSpotPoints);
}

BeamTurns BeamTurns::of(float beam) {
    BeamTurns turns;
    turns.beam = beam;
    // A beam of zero or less leaves the turns at their defaults, which beamDistance does not read
    // in that case.
    if (beam > 0.0F) {
        for (std::size_t i = 0; i < 2; ++i) {
            const float offset = (i == 0 ? 0.25F : 0.5F) * beam;
            turns.cosine[i] = std::cos(offset);
            turns.sine[i] = std::sin(offset);
        }
    }
    return turns;
}

float beamDistance(const WallGrid& walls, float ox, float oy, float direction, float limit, float beam) {
    return beamDistance(walls, ox, oy, direction, limit, BeamTurns::of(beam));
}

float beamDistance(const WallGrid& walls, float ox, float oy, float direction, float limit, const BeamTurns& turns) {
    if (!(turns.beam > 0.0F)) {
        return walls.castRay(ox, oy, direction, limit);
    }
    // The rays at -w/2, -w/4, 0, w/4, w/2 off the axis: the axis turned by
    // each offset either way.
    const float c = std::cos(direction);
    const float s = std::sin(direction);
    std::array<float, 5> cs{c};
    std::array<float, 5> ss{s};
    for (std::size_t i = 0; i < 2; ++i) {
        const float co = turns.cosine[i];
        const float so = turns.sine[i];
        // Angle-sum identities spare a sine and cosine per ray. Odd slots hold the axis plus the
        // offset and even ones minus it, so the order is 0, +w/4, -w/4, +w/2, -w/2.
        cs[2 * i + 1] = c * co - s * so;
        ss[2 * i + 1] = s * co + c * so;
        cs[2 * i + 2] = c * co + s * so;
        ss[2 * i + 2] = s * co - c * so;
    }
    return walls.castRaysAlong(ox, oy, cs, ss, limit);
}

bool isOnLine(const SimMap& map, float x, float y) {
    for (const MapElement& e : map.elements) {
        if (e.kind == MapElementKind::Line && covers(e, x, y)) {
            return true;
        }
    }
    return false;
}

float castRay(float ox, float oy, float angle, float limit, const std::vector<MapElement>& walls) {
    return nearestCrossing(walls, ox, oy, std::cos(angle), std::sin(angle), limit);
}

float castRay(float ox, float oy, float angle, float limit, const WallGrid& walls) {
    return walls.castRay(ox, oy, angle, limit);
}

std::uint16_t rangeResponse(float d, float maxRange) {
    float v = 0.0F;
    // Tested first, so a sensor with maxRange 30 gives 275 from 30 cm on and never reaches the 45
    // cm step.
    if (d >= maxRange) {
        v = 275.0F;
    } else if (d >= 45.0F) {
        v = 188.0F;
    } else if (d <= 3.0F) {
        v = d * 242.5F;
    } else if (d <= 10.0F) {
        v = 727.5F;
    } else {
        // At 20 cm e is about -0.334 and the reading 421. A NaN distance fails each comparison
        // above and also ends up here.
        const float e = d * 0.0444F - 1.2222F;
        v = 307.75F - 279.3F * e + 180.9F * (e * e);
    }
    // Clamp to the 10-bit scale; a NaN distance reads as contact (0).
    if (!(v > 0.0F)) {
        v = 0.0F;
    } else if (v > 1023.0F) {
        v = 1023.0F;
    }
    // Truncates, unlike the line sensor's rounding: the plateau of 727.5 reads 727.
    return static_cast<std::uint16_t>(v);
}

}  // namespace libzel::sim
