// Cost of one simulation step and of one range reading on tables of
// increasing clutter. The budget: 60 s of simulated driving (1200 ticks of
// 0.05 s) in the 44-segment arena within 10 ms of CPU.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "SimWorld.hpp"

namespace {

using libzel::sim::MapElement;
using libzel::sim::MapElementKind;
using libzel::sim::SimMap;
using libzel::sim::SimPose;
using libzel::sim::SimSensor;
using libzel::sim::SimSensorKind;
using libzel::sim::SimWorld;

constexpr float kDt = 0.05F;
constexpr std::uint8_t kRangePort = 1;

MapElement wall(float x1, float y1, float x2, float y2, float width) {
    return MapElement{MapElementKind::Wall, x1, y1, x2, y2, width};
}

// 300 x 200 cm table (4 border segments) with 10 walls 2 cm thick (40
// segments). The first runs along y = 40, the robot slides on top of it.
SimMap arenaMap() {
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
SimMap mazeMap() {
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

SimWorld robot(SimMap map, SimPose start) {
    SimWorld w{std::move(map)};
    w.footprintWidth = 15.0F;
    w.footprintLength = 20.0F;
    w.wheelRadius = 0.03F;
    w.trackWidth = 0.15F;
    w.wheelBase = 0.15F;
    w.maxWheelSpeed = 15.0F;
    w.motorTimeConstant = 0.1F;
    w.ticksToRad = libzel::sim::kTwoPi / 1440.0F;
    w.bemfToTicksPerSec = 1.0F;
    w.pose = start;
    SimSensor range;
    range.kind = SimSensorKind::RangeSensor;
    range.mountX = 10.0F;
    range.maxRange = 80.0F;
    w.sensors[kRangePort] = range;
    return w;
}

// Full speed with a slight right turn: on a wall below the robot this keeps
// it pressed against the wall and sliding along it.
void driveIntoWallOnTheRight(SimWorld& w) {
    w.setMotorPercent(0, 100);
    w.setMotorPercent(1, 90);
}

// Ticks while driving; the robot goes back to start when it passes resetX.
void tickLoop(benchmark::State& state, SimWorld w, float resetX) {
    const SimPose start = w.pose;
    driveIntoWallOnTheRight(w);
    for (auto _ : state) {
        w.tick(kDt);
        if (w.pose.x > resetX) {
            w.pose = start;
        }
        benchmark::DoNotOptimize(w.pose);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TickEmptyTable(benchmark::State& state) {
    tickLoop(state, robot(SimMap{}, {50, 50, 0}), 1e6F);
}
BENCHMARK(BM_TickEmptyTable);

void BM_TickArenaSlidingAlongWall(benchmark::State& state) {
    tickLoop(state, robot(arenaMap(), {40, 41 + 7.5F, 0}), 250.0F);
}
BENCHMARK(BM_TickArenaSlidingAlongWall);

void BM_TickMazeSlidingAlongWall(benchmark::State& state) {
    tickLoop(state, robot(mazeMap(), {40, 80 + 7.5F, 0}), 900.0F);
}
BENCHMARK(BM_TickMazeSlidingAlongWall);

// 60 s of driving in the arena from rest with a steady right turn: the robot
// slides along the wall, then keeps meeting the border and the obstacles.
void BM_Arena60Seconds(benchmark::State& state) {
    const SimWorld initial = robot(arenaMap(), {40, 41 + 7.5F, 0.3F});
    SimWorld w = initial;
    constexpr int kTicks = 1200;
    for (auto _ : state) {
        w.pose = initial.pose;
        w.wheelSpeed = {};
        w.wheelAngle = {};
        driveIntoWallOnTheRight(w);
        for (int i = 0; i < kTicks; ++i) {
            w.tick(kDt);
        }
        benchmark::DoNotOptimize(w.pose);
    }
    state.SetItemsProcessed(state.iterations() * kTicks);
}
BENCHMARK(BM_Arena60Seconds)->Unit(benchmark::kMillisecond);

void rangeLoop(benchmark::State& state, const SimWorld& w) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.sensorReading(kRangePort));
    }
}

void BM_RangeReadingEmptyTable(benchmark::State& state) {
    rangeLoop(state, robot(SimMap{}, {50, 50, 0}));
}
BENCHMARK(BM_RangeReadingEmptyTable);

void BM_RangeReadingArena(benchmark::State& state) {
    rangeLoop(state, robot(arenaMap(), {150, 80, 1.2F}));
}
BENCHMARK(BM_RangeReadingArena);

void BM_RangeReadingMaze(benchmark::State& state) {
    rangeLoop(state, robot(mazeMap(), {500, 120, 1.2F}));
}
BENCHMARK(BM_RangeReadingMaze);

}  // namespace
