// Cost of one simulation step and of one range reading on tables of
// increasing clutter. The budget: 60 s of simulated driving (1200 ticks of
// 0.05 s) in the 44-segment arena within 10 ms of CPU.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"

namespace {

using libzel::sim::SimMap;
using libzel::sim::SimPose;
using libzel::sim::SimWorld;

constexpr float kDt = 0.05F;
constexpr std::uint8_t kRangePort = 1;

using libzel::sim::fixtures::arenaMap;
using libzel::sim::fixtures::mazeMap;

SimWorld robot(SimMap map, SimPose start) {
    SimWorld w = libzel::sim::fixtures::standardRobot(std::move(map));
    w.pose = start;
    w.sensors[kRangePort] = libzel::sim::fixtures::rangeSensor(10.0F, 80.0F);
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

void BM_TickEmptyTable(benchmark::State& state) { tickLoop(state, robot(SimMap{}, {50, 50, 0}), 1e6F); }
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
    // Turned 0.3 rad, the footprint reaches 10.1 cm below its pose point:
    // the start is just clear of the wall's face at y = 41.
    const SimWorld initial = robot(arenaMap(), {40, 52, 0.3F});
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

void rangeLoop(benchmark::State& state, SimWorld w) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.sensorReading(kRangePort));
    }
}

void BM_RangeReadingEmptyTable(benchmark::State& state) { rangeLoop(state, robot(SimMap{}, {50, 50, 0})); }
BENCHMARK(BM_RangeReadingEmptyTable);

void BM_RangeReadingArena(benchmark::State& state) { rangeLoop(state, robot(arenaMap(), {150, 80, 1.2F})); }
BENCHMARK(BM_RangeReadingArena);

void BM_RangeReadingMaze(benchmark::State& state) { rangeLoop(state, robot(mazeMap(), {500, 120, 1.2F})); }
BENCHMARK(BM_RangeReadingMaze);

}  // namespace
