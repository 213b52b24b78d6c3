// 60 s of simulated driving in the 44-segment arena through MockHardware on
// the manual clock: the path a robot program or a test takes with
// sim.advance. The budget: under 10 ms of CPU per 60 s run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "MockHardware.hpp"
#include "SimWorld.hpp"

namespace {

using libzel::mock::MockHardware;
using libzel::mock::MotorMode;
using libzel::sim::MapElement;
using libzel::sim::MapElementKind;
using libzel::sim::SimMap;
using libzel::sim::SimPose;
using libzel::sim::SimSensor;
using libzel::sim::SimSensorKind;
using libzel::sim::SimWorld;

constexpr double kRunSeconds = 60.0;
constexpr std::uint8_t kRangePort = 1;
constexpr std::uint8_t kLinePort = 0;
constexpr auto kForward = static_cast<std::uint8_t>(MotorMode::Forward);

MapElement wall(float x1, float y1, float x2, float y2, float width) {
    return MapElement{MapElementKind::Wall, x1, y1, x2, y2, width};
}

// 300 x 200 cm table (4 border segments) with 10 walls 2 cm thick (40
// segments), and one floor line. The first wall runs along y = 40; the robot
// starts just above it.
SimMap arenaMap() {
    SimMap map{300.0F, 200.0F, {}};
    map.elements.push_back(wall(20, 40, 280, 40, 2));
    for (int i = 0; i < 9; ++i) {
        const auto x = static_cast<float>(30 + 30 * i);
        map.elements.push_back(wall(x, 110, x + 15, 170, 2));
    }
    map.elements.push_back(MapElement{MapElementKind::Line, 20, 80, 280, 80, 2});
    return map;
}

std::unique_ptr<SimWorld> arenaRobot() {
    auto w = std::make_unique<SimWorld>(arenaMap());
    w->footprintWidth = 15.0F;
    w->footprintLength = 20.0F;
    w->wheelRadius = 0.03F;
    w->trackWidth = 0.15F;
    w->wheelBase = 0.15F;
    w->maxWheelSpeed = 15.0F;
    w->motorTimeConstant = 0.1F;
    w->ticksToRad = libzel::sim::kTwoPi / 1440.0F;
    w->bemfToTicksPerSec = 1.0F;
    w->pose = SimPose{40.0F, 41.0F + 7.5F, 0.3F};
    SimSensor range;
    range.kind = SimSensorKind::RangeSensor;
    range.mountX = 10.0F;
    range.maxRange = 80.0F;
    w->sensors[kRangePort] = range;
    SimSensor line;
    line.kind = SimSensorKind::LineSensor;
    line.mountX = 10.0F;
    w->sensors[kLinePort] = line;
    return w;
}

// A fresh world on a manual clock at 0, outside the timed region.
void startRun(benchmark::State& state, MockHardware& hw) {
    state.PauseTiming();
    hw.useManualClock(0.0);
    hw.attachWorld(arenaRobot(), true);
    state.ResumeTiming();
}

// Full speed with a slight right turn: the robot slides along the wall below
// it, then keeps meeting the border and the obstacles.
void driveWithRightTurn(MockHardware& hw) {
    hw.setMotorCommand(0, kForward, 400);
    hw.setMotorCommand(1, kForward, 360);
}

// sim.advance(60.0): 1200 ticks of 0.05 s.
void BM_DriveArena60sAdvance(benchmark::State& state) {
    MockHardware hw(1);
    for (auto _ : state) {
        startRun(state, hw);
        driveWithRightTurn(hw);
        hw.advance(kRunSeconds);
        benchmark::DoNotOptimize(hw.worldPose());
    }
    state.SetItemsProcessed(state.iterations() * 1200);
}
BENCHMARK(BM_DriveArena60sAdvance)->Unit(benchmark::kMillisecond);

// A robot program's loop on fast time: every 20 ms it reads the range and
// line sensors, the gyro and an encoder, and commands both motors.
void BM_DriveArena60sControlLoop(benchmark::State& state) {
    MockHardware hw(2);
    constexpr double kLoopStep = 0.02;
    constexpr int kLoops = 3000;
    for (auto _ : state) {
        startRun(state, hw);
        for (int i = 0; i < kLoops; ++i) {
            const bool wallAhead = hw.readAnalog(kRangePort) > 600;
            const bool onLine = hw.readAnalog(kLinePort) == 0;
            benchmark::DoNotOptimize(hw.readGyroZ());
            benchmark::DoNotOptimize(hw.readMotorPosition(0));
            hw.setMotorCommand(0, kForward, wallAhead ? 0 : 400);
            hw.setMotorCommand(1, kForward, onLine ? 320 : 400);
            hw.advance(kLoopStep);
        }
        benchmark::DoNotOptimize(hw.worldPose());
    }
    state.SetItemsProcessed(state.iterations() * kLoops);
}
BENCHMARK(BM_DriveArena60sControlLoop)->Unit(benchmark::kMillisecond);

}  // namespace
