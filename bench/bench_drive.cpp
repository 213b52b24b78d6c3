// 60 s of simulated driving in the 44-segment arena through MockHardware on
// the manual clock: the path a robot program or a test takes with
// sim.advance. The budget: under 10 ms of CPU per 60 s run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "MockHardware.hpp"
#include "SimTestWorlds.hpp"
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

// The arena with one floor line; the robot starts just above the first wall.
std::unique_ptr<SimWorld> arenaRobot() {
    SimMap map = libzel::sim::fixtures::arenaMap();
    map.elements.push_back(MapElement{MapElementKind::Line, 20, 80, 280, 80, 2});
    auto w = std::make_unique<SimWorld>(libzel::sim::fixtures::standardRobot(std::move(map)));
    // Turned 0.3 rad, the footprint reaches 10.1 cm below its pose point:
    // the start is just clear of the wall's face at y = 41.
    w->pose = SimPose{40.0F, 52.0F, 0.3F};
    w->sensors[kRangePort] = libzel::sim::fixtures::rangeSensor(10.0F, 80.0F);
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
