// Big tables: what building a world costs (the wall outline and its grid,
// the C++ side of an attach) and what one tick costs, with short walls
// scattered over a 20 x 20 m table and with walls that run from border to
// border (two crossing families of parallel walls 40 cm apart, on the
// square table they fill: 1.4 km a side for 10,000 walls). The budget: the
// spanning walls cost at most 5x the short walls, per build and per tick.
//
// A tick here is the robot's step from one of 256 poses clear of the walls,
// driving at 36 cm/s while turning at 2.4 rad/s, plus one reading of a range
// sensor looking ahead: among the walls it meets them often.
//
// BM_SpanningAgainstShort* time the two tables of 10,000 walls in turns, so
// that both see the same load on the machine, and give the ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BigTables.hpp"
#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"

namespace {

using libzel::sim::SimMap;
using libzel::sim::SimPose;
using libzel::sim::SimWorld;
namespace fixtures = libzel::sim::fixtures;

constexpr float kDt = 0.05F;
constexpr std::uint8_t kRangePort = 1;
constexpr float kShortSide = 2000.0F;
constexpr float kSpacing = 40.0F;

SimMap shortWalls(int count) { return fixtures::scatteredShortWalls(count, kShortSide); }
SimMap spanningWalls(int count) { return fixtures::spanningWalls(count, kSpacing); }

void build(benchmark::State& state, SimMap (*scene)(int)) {
    const SimMap map = scene(static_cast<int>(state.range(0)));
    std::size_t entries = 0;
    for (auto _ : state) {
        const SimWorld world(map);
        entries = world.wallGrid().cellEntries();
        benchmark::DoNotOptimize(world.wallGrid().segments().data());
    }
    state.counters["cells"] = static_cast<double>(SimWorld(map).wallGrid().columns()) * SimWorld(map).wallGrid().rows();
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_BuildShortWalls(benchmark::State& state) { build(state, shortWalls); }
BENCHMARK(BM_BuildShortWalls)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_BuildSpanningWalls(benchmark::State& state) { build(state, spanningWalls); }
BENCHMARK(BM_BuildSpanningWalls)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The robot on `map`, with the poses it ticks from.
struct Roamer {
    explicit Roamer(SimMap map) : world(fixtures::standardRobot(std::move(map))) {
        world.sensors[kRangePort] = fixtures::rangeSensor(10.0F, 80.0F);
        poses = fixtures::clearPoses(world, 256);
        world.setMotorPercent(0, 60);
        world.setMotorPercent(1, 100);
    }

    void tick() {
        world.pose = poses[next];
        next = (next + 1) % poses.size();
        world.wheelSpeed = {9.0F, 15.0F, 0.0F, 0.0F};
        world.tick(kDt);
        benchmark::DoNotOptimize(world.sensorReading(kRangePort));
    }

    SimWorld world;
    std::vector<SimPose> poses;
    std::size_t next = 0;
};

void tick(benchmark::State& state, SimMap (*scene)(int)) {
    Roamer roamer(scene(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        roamer.tick();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TickShortWalls(benchmark::State& state) { tick(state, shortWalls); }
BENCHMARK(BM_TickShortWalls)->Arg(10'000)->Arg(100'000);

void BM_TickSpanningWalls(benchmark::State& state) { tick(state, spanningWalls); }
BENCHMARK(BM_TickSpanningWalls)->Arg(10'000);

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counters: each table's time per build or tick and spanning / short.
void reportPair(benchmark::State& state, double shortTotal, double spanningTotal, double count, double unit,
                const char* name) {
    state.counters[std::string("short_") + name] = shortTotal / count * unit;
    state.counters[std::string("spanning_") + name] = spanningTotal / count * unit;
    state.counters["ratio"] = spanningTotal / shortTotal;
}

void BM_SpanningAgainstShortBuild(benchmark::State& state) {
    const SimMap shortMap = shortWalls(10'000);
    const SimMap spanningMap = spanningWalls(10'000);
    double shortTotal = 0.0;
    double spanningTotal = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(SimWorld(shortMap).wallGrid().cellEntries());
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(SimWorld(spanningMap).wallGrid().cellEntries());
        const auto t2 = Clock::now();
        shortTotal += seconds(t1 - t0);
        spanningTotal += seconds(t2 - t1);
    }
    reportPair(state, shortTotal, spanningTotal, static_cast<double>(state.iterations()), 1e3, "ms");
}
BENCHMARK(BM_SpanningAgainstShortBuild)->Unit(benchmark::kMillisecond);

void BM_SpanningAgainstShortTick(benchmark::State& state) {
    Roamer shortRoamer(shortWalls(10'000));
    Roamer spanningRoamer(spanningWalls(10'000));
    constexpr int kTicks = 256;
    double shortTotal = 0.0;
    double spanningTotal = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kTicks; ++i) {
            shortRoamer.tick();
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kTicks; ++i) {
            spanningRoamer.tick();
        }
        const auto t2 = Clock::now();
        shortTotal += seconds(t1 - t0);
        spanningTotal += seconds(t2 - t1);
    }
    reportPair(state, shortTotal, spanningTotal, static_cast<double>(state.iterations()) * kTicks, 1e9, "ns");
}
BENCHMARK(BM_SpanningAgainstShortTick)->Unit(benchmark::kMillisecond);

}  // namespace
