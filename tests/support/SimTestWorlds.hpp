#pragma once

// Worlds shared by the simulation tests and benchmarks.

#include <utility>

#include "SimWorld.hpp"

namespace libzel::sim::fixtures {

inline MapElement wall(float x1, float y1, float x2, float y2, float width = 0.0F) {
    return MapElement{MapElementKind::Wall, x1, y1, x2, y2, width};
}

// The robot of the default world description on `map`: 15 cm wide, 20 cm
// long, centred on its pose point, 3 cm wheels, 15 cm track and wheel base,
// 15 rad/s at full speed, tau 0.1 s, 1440 ticks per turn, no friction,
// damping or noise. Differential unless the caller changes the drive.
inline SimWorld standardRobot(SimMap map = {}) { return SimWorld{std::move(map)}; }

// 300 x 200 cm table (4 border segments) with 10 walls 2 cm thick (40
// segments). The first runs along y = 40, from x = 20 to 280.
inline SimMap arenaMap() {
    SimMap map{300.0F, 200.0F, {}};
    map.elements.push_back(wall(20, 40, 280, 40, 2));
    for (int i = 0; i < 9; ++i) {
        const auto x = static_cast<float>(30 + 30 * i);
        map.elements.push_back(wall(x, 110, x + 15, 170, 2));
    }
    return map;
}

// 1000 x 1000 cm table: 12 rows of 83 abutting 12 cm wall pieces, every
// 80 cm, plus the border: 1000 segments.
inline SimMap mazeMap() {
    SimMap map{1000.0F, 1000.0F, {}};
    for (int row = 1; row <= 12; ++row) {
        const auto y = static_cast<float>(80 * row);
        for (int j = 0; j < 83; ++j) {
            const auto x = static_cast<float>(12 * j);
            map.elements.push_back(wall(x, y, x + 12, y, 0));
        }
    }
    return map;
}

// A range sensor looking along the heading from `mountX` cm ahead.
inline SimSensor rangeSensor(float mountX, float maxRange) {
    SimSensor sensor;
    sensor.kind = SimSensorKind::RangeSensor;
    sensor.mountX = mountX;
    sensor.maxRange = maxRange;
    return sensor;
}

}  // namespace libzel::sim::fixtures
