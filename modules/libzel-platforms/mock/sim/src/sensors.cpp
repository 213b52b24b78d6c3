#include "sensors.hpp"

#include <algorithm>
#include <cmath>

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
    if (it == world.sensors.end()) {
        return std::nullopt;
    }
    const SimSensor& sensor = it->second;
    const SimPose mount =
        composePose(world.pose, sensor.mountX - world.poseOffsetX, sensor.mountY - world.poseOffsetY, 0.0F);
    switch (sensor.kind) {
        case SimSensorKind::LineSensor:
            return isOnLine(world.map(), mount.x, mount.y) ? kLineSeen : kNoLine;
        case SimSensorKind::RangeSensor: {
            const float direction = sensor.mountAngle + world.pose.heading;
            float d = world.wallGrid().castRay(mount.x, mount.y, direction, sensor.maxRange);
            if (!world.pieces.empty()) {
                d = world.pieces.castRay(mount.x, mount.y, direction, d);
            }
            return rangeResponse(d, sensor.maxRange);
        }
    }
    return std::nullopt;
}

bool isOnLine(const SimMap& map, float x, float y) {
    for (const MapElement& e : map.elements) {
        if (e.kind != MapElementKind::Line) {
            continue;
        }
        const float hw = std::max(e.width * 0.5F, kMinLineHalfWidth);
        const float ex = e.x2 - e.x1;
        const float ey = e.y2 - e.y1;
        const float t = (x - e.x1) * ex + (y - e.y1) * ey;
        float nearX = e.x1;
        float nearY = e.y1;
        if (t > 0.0F) {
            const float lengthSq = ex * ex + ey * ey;
            if (t >= lengthSq) {
                nearX = e.x2;
                nearY = e.y2;
            } else {
                nearX = e.x1 + (t / lengthSq) * ex;
                nearY = e.y1 + (t / lengthSq) * ey;
            }
        }
        if (hw >= std::hypot(x - nearX, y - nearY)) {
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
    if (d >= maxRange) {
        v = 275.0F;
    } else if (d >= 45.0F) {
        v = 188.0F;
    } else if (d <= 3.0F) {
        v = d * 242.5F;
    } else if (d <= 10.0F) {
        v = 727.5F;
    } else {
        const float e = d * 0.0444F - 1.2222F;
        v = 307.75F - 279.3F * e + 180.9F * (e * e);
    }
    // Clamp to the 10-bit scale; a NaN distance reads as contact (0).
    if (!(v > 0.0F)) {
        v = 0.0F;
    } else if (v > 1023.0F) {
        v = 1023.0F;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace libzel::sim
