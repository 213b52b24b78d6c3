// Cost of a tick of a world that errs as a real robot does (every noise key
// on: wheel mismatch and slip, range noise, beam and dropout, line spot and
// noise, latency, gyro bias) against the same world with none of them. A
// tick here is what a run's tick costs: the world's step, then one reading
// of each sensor (as the trace records them). The worlds are the example
// hobby robot's: a bordered table with a box, two range and two line
// sensors, a floor line. The budget: at most 1.2 times the plain tick.
//
// BM_NoiseKeysSideBySide runs the worlds in alternating blocks of ticks and
// reports the ratios (`erring_over_plain`; `no_beam_over_plain`, every key
// but range_beam, which shows what the beam's 5 rays cost beyond one), so
// all are measured under the same load of a shared machine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <numbers>

#include "SimWorld.hpp"
#include "WorldDef.hpp"

namespace {

using libzel::sim::SensorDef;
using libzel::sim::SimSensorKind;
using libzel::sim::SimWorld;
using libzel::sim::WorldDef;

constexpr float kDt = 0.01F;
constexpr int kBlock = 500;  // ticks of one world before the other's

WorldDef hobbyWorld(bool erring, bool beam = true) {
    WorldDef def = libzel::sim::defaultWorldDef();
    def.wheelRadius = 0.0325;
    def.trackWidth = 0.13;
    def.maxWheelSpeed = 17.0;
    def.footprint = {15.0, 18.0};
    def.table = {200.0, 150.0};
    def.start = {100.0, 30.0, 0.0};
    def.walls = {{80, 60, 120, 60, 2}, {120, 60, 120, 90, 2}, {120, 90, 80, 90, 2}, {80, 90, 80, 60, 2}};
    def.lines = {{20, 120, 180, 120, 1.9, 0.1}, {100, 10, 100, 140, 1.9, 0.1}};
    def.sensors = {SensorDef{SimSensorKind::RangeSensor, 2, 9.0, 0.0, 0.0, 80.0, "front"},
                   SensorDef{SimSensorKind::RangeSensor, 3, 5.0, -6.0, -std::numbers::pi / 2, 80.0, "right"},
                   SensorDef{SimSensorKind::LineSensor, 0, 8.0, 1.5, 0.0, 0.0, "line left"},
                   SensorDef{SimSensorKind::LineSensor, 1, 8.0, -1.5, 0.0, 0.0, "line right"}};
    if (erring) {
        def.odometry = libzel::sim::OdometrySource::Encoders;
        def.wheelMismatch = 0.04;
        def.wheelSlip = 0.02;
        def.rangeNoise = 0.03;
        def.rangeBeam = beam ? 0.1 : 0.0;
        def.rangeDropout = 0.01;
        def.lineSpot = 0.3;
        def.floorReflectance = 0.85;
        def.lineNoise = 4.0;
        def.sensorLatency = 0.04;
        def.gyroBias = 0.01;
        def.sensors[2].latency = 0.0;
        def.sensors[3].latency = 0.0;
    }
    def.seed = 1;
    return def;
}

// A robot driving a wide circle round the box, over the lines.
SimWorld driving(bool erring, bool beam = true) {
    SimWorld w(hobbyWorld(erring, beam));
    w.setMotorPercent(0, 45);
    w.setMotorPercent(1, 38);
    return w;
}

void tickAndRead(SimWorld& w) {
    w.tick(kDt);
    for (std::uint8_t port = 0; port < 4; ++port) {
        benchmark::DoNotOptimize(w.sensorReading(port));
    }
}

void tickLoop(benchmark::State& state, bool erring) {
    SimWorld w = driving(erring);
    for (auto _ : state) {
        tickAndRead(w);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TickPlainHobbyWorld(benchmark::State& state) { tickLoop(state, false); }
BENCHMARK(BM_TickPlainHobbyWorld);

void BM_TickErringHobbyWorld(benchmark::State& state) { tickLoop(state, true); }
BENCHMARK(BM_TickErringHobbyWorld);

double blockSeconds(SimWorld& w) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
        tickAndRead(w);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NoiseKeysSideBySide(benchmark::State& state) {
    SimWorld plain = driving(false);
    SimWorld erring = driving(true);
    SimWorld noBeam = driving(true, false);
    double plainSeconds = 0.0;
    double erringSeconds = 0.0;
    double noBeamSeconds = 0.0;
    for (auto _ : state) {
        plainSeconds += blockSeconds(plain);
        erringSeconds += blockSeconds(erring);
        noBeamSeconds += blockSeconds(noBeam);
    }
    state.counters["erring_over_plain"] = erringSeconds / plainSeconds;
    state.counters["no_beam_over_plain"] = noBeamSeconds / plainSeconds;
    state.counters["plain_ns_per_tick"] = plainSeconds * 1e9 / (static_cast<double>(state.iterations()) * kBlock);
    state.counters["erring_ns_per_tick"] = erringSeconds * 1e9 / (static_cast<double>(state.iterations()) * kBlock);
}
BENCHMARK(BM_NoiseKeysSideBySide)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
