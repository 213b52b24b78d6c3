// A world that errs as a real robot does: its numbers (noise, beam, dropout,
// spot, slip, wheel factors, latency, gyro bias), each drawn from the
// world's own seed, and nothing drawn where a world asks for none.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "GaussianNoise.hpp"
#include "SimWorld.hpp"
#include "WorldDef.hpp"
#include "WorldFields.hpp"
#include "sensors.hpp"

namespace libzel::sim {
namespace {

constexpr std::uint8_t kPort = 1;
constexpr int kReadings = 5000;

// A robot at (50, 50) facing +x with a sensor on kPort at its centre.
WorldDef robotWith(SensorDef sensor) {
    WorldDef def = defaultWorldDef();
    def.start = {50.0, 50.0, 0.0};
    sensor.port = kPort;
    def.sensors = {sensor};
    return def;
}

SensorDef rangeAhead() { return SensorDef{SimSensorKind::RangeSensor, kPort, 0.0, 0.0, 0.0, 80.0, "front"}; }
SensorDef lineBelow() { return SensorDef{SimSensorKind::LineSensor, kPort, 0.0, 0.0, 0.0, 0.0, "floor"}; }

std::vector<double> readings(SimWorld& world, int count = kReadings) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<double>(*world.sensorReading(kPort)));
    }
    return out;
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    return sum / static_cast<double>(values.size());
}

double sigma(const std::vector<double>& values) {
    const double m = mean(values);
    double sum = 0.0;
    for (const double v : values) {
        sum += (v - m) * (v - m);
    }
    return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

// --- range sensors ---

TEST(RangeNoise, SigmaOfTheDistanceIsTheKeysFraction) {
    // A wall 2 cm ahead, where the response is linear (242.5 per cm): the
    // readings' sigma is 242.5 * 2 cm * range_noise.
    WorldDef def = robotWith(rangeAhead());
    def.walls = {{52.0, 0.0, 52.0, 100.0, 0.0}};
    def.rangeNoise = 0.05;
    def.seed = 11;
    SimWorld world(def);
    const auto values = readings(world);
    EXPECT_NEAR(sigma(values) / (242.5 * 2.0), 0.05, 0.005);
    EXPECT_NEAR(mean(values), 485.0, 2.0);
}

TEST(RangeNoise, ASensorsOwnNoiseTakesThePlaceOfTheWorlds) {
    SensorDef quiet = rangeAhead();
    quiet.noise = 0.0;
    WorldDef def = robotWith(quiet);
    def.walls = {{52.0, 0.0, 52.0, 100.0, 0.0}};
    def.rangeNoise = 0.05;
    SimWorld world(def);
    EXPECT_EQ(sigma(readings(world, 100)), 0.0);
}

TEST(RangeDropout, ReadsNothingAsOftenAsTheKeySays) {
    WorldDef def = robotWith(rangeAhead());
    def.walls = {{70.0, 0.0, 70.0, 100.0, 0.0}};
    def.rangeDropout = 0.3;
    def.seed = 5;
    SimWorld world(def);
    const auto values = readings(world);
    int none = 0;
    for (const double v : values) {
        none += v == 275.0 ? 1 : 0;
        EXPECT_TRUE(v == 275.0 || v == 421.0) << v;  // nothing, or the wall 20 cm ahead
    }
    EXPECT_NEAR(static_cast<double>(none) / kReadings, 0.3, 0.03);
}

TEST(RangeBeam, SeesTheNearestHitOfFiveRaysEdgesIncluded) {
    // A short wall 30 cm ahead, from 5.5 to 10 cm to the left of the axis:
    // one ray misses it; a beam's edge ray at 0.2 rad hits it at
    // 30 / cos(0.2) cm; a beam of 0.2 rad has its edges at 0.1 rad and misses.
    struct Case {
        double beam;
        float distance;  // that the reading answers to; 80 for none
    };
    for (const Case c : {Case{0.0, 80.0F}, Case{0.2, 80.0F}, Case{0.4, 30.0F / std::cos(0.2F)}}) {
        WorldDef def = robotWith(rangeAhead());
        def.walls = {{80.0, 55.5, 80.0, 60.0, 0.0}};
        def.rangeBeam = c.beam;
        SimWorld world(def);
        const auto reading = *world.sensorReading(kPort);
        EXPECT_NEAR(reading, rangeResponse(c.distance, 80.0F), 1.0) << c.beam;
    }
}

TEST(RangeBeam, SeesTheSameWhateverItGuessesItSees) {
    // A guess only decides where a beam looks first: from poses all over a
    // table with walls, with guesses short, right, long or not a number,
    // it sees what it sees without one, bit for bit.
    WorldDef def = robotWith(SensorDef{SimSensorKind::RangeSensor, kPort, 3.0, -2.0, -0.7, 80.0, "aside"});
    def.table = {200.0, 150.0};
    def.walls = {{80, 60, 120, 60, 2}, {120, 60, 120, 90, 2}, {30, 120, 60, 100, 1}};
    def.rangeBeam = 0.1;
    const SimWorld world(def);
    const SimSensor& sensor = world.sensors.at(kPort);
    const BeamTurns turns = BeamTurns::of(sensor.beam, sensor.mountAngle);
    for (int i = 0; i < 2000; ++i) {
        const SimPose at{5.0F + std::fmod(37.3F * static_cast<float>(i), 190.0F),
                         5.0F + std::fmod(23.9F * static_cast<float>(i), 140.0F),
                         wrapAngle(0.61F * static_cast<float>(i))};
        const float seen = seenBy(world, sensor, at, turns);
        for (const float guess : {0.0F, 0.5F * seen, seen, 2.0F * seen, std::nanf("")}) {
            ASSERT_EQ(seenBy(world, sensor, at, turns, guess), seen) << i << " " << guess;
        }
    }
}

// --- line sensors ---

TEST(LineSpot, GreyRampIsMonotonicAndReadsTheCoveredFractionAtItsMiddle) {
    // A line 20 cm wide from x = 60 to 80; the spot (2 cm) crosses its edge
    // at x = 60.
    SensorDef sensor = lineBelow();
    WorldDef def = robotWith(sensor);
    def.lines = {{70.0, 0.0, 70.0, 100.0, 20.0}};
    def.lineSpot = 2.0;
    SimWorld world(def);
    std::uint16_t previous = 1023;
    for (int step = 0; step <= 80; ++step) {
        const float x = 57.0F + 0.075F * static_cast<float>(step);
        world.pose = SimPose{x, 50.0F, 0.0F};
        const std::uint16_t reading = *world.sensorReading(kPort);
        EXPECT_LE(reading, previous) << x;
        previous = reading;
    }
    EXPECT_EQ(previous, 0);  // wholly on the line at x = 63
    world.pose = SimPose{57.9F, 50.0F, 0.0F};
    EXPECT_EQ(*world.sensorReading(kPort), 1023);  // wholly off it
    world.pose = SimPose{60.0F, 50.0F, 0.0F};
    EXPECT_NEAR(*world.sensorReading(kPort), 1023.0 * 0.5, 1023.0 * 0.03);
}

TEST(LineReflectance, ReadsWhatTheFloorAndTheLinesReflect) {
    struct Case {
        double floor;
        std::optional<double> line;  // the line's reflectance, nullopt: none given
        float x;                     // of the robot
        std::uint16_t expected;
    };
    for (const Case c : {Case{1.0, std::nullopt, 70.0F, 0}, Case{1.0, std::nullopt, 50.0F, 1023},
                         Case{0.8, 0.3, 70.0F, 307}, Case{0.8, 0.3, 50.0F, 818}}) {
        WorldDef def = robotWith(lineBelow());
        def.lines = {{70.0, 0.0, 70.0, 100.0, 4.0, c.line.value_or(0.0)}};
        def.floorReflectance = c.floor;
        SimWorld world(def);
        world.pose = SimPose{c.x, 50.0F, 0.0F};
        EXPECT_EQ(*world.sensorReading(kPort), c.expected) << c.floor << " " << c.x;
    }
}

TEST(LineNoise, SigmaInCountsIsTheKeys) {
    WorldDef def = robotWith(lineBelow());
    def.floorReflectance = 0.5;
    def.lineNoise = 20.0;
    def.seed = 9;
    SimWorld world(def);
    const auto values = readings(world);
    EXPECT_NEAR(sigma(values), 20.0, 2.0);
    EXPECT_NEAR(mean(values), 511.5, 1.0);
}

// --- wheels ---

// Length of the path a world's robot drives in `seconds` at `percent` on
// both wheels, cm.
double pathLength(SimWorld& world, int percent, double seconds) {
    world.setMotorPercent(0, percent);
    world.setMotorPercent(1, percent);
    SimPose last = world.pose;
    double length = 0.0;
    for (int i = 0; i < static_cast<int>(seconds / 0.01); ++i) {
        world.tick(0.01F);
        length += std::hypot(world.pose.x - last.x, world.pose.y - last.y);
        last = world.pose;
    }
    return length;
}

// The wheels' mean turn, cm on the ground.
double wheelTravel(const SimWorld& world) {
    return 0.5 * (world.wheelAngle[0] + world.wheelAngle[1]) * world.wheelRadius * 100.0;
}

TEST(WheelSlip, TheRobotFallsShortOfItsWheelsByTheMeanSlip) {
    WorldDef def = defaultWorldDef();
    def.wheelSlip = 0.1;
    def.seed = 2;
    SimWorld world(def);
    const double driven = pathLength(world, 50, 20.0);
    // Each tick each wheel keeps 1 - |N(0, 0.1)| of its turn: 1 - 0.1 sqrt(2/pi).
    EXPECT_NEAR(driven / wheelTravel(world), 1.0 - 0.1 * std::sqrt(2.0 / std::numbers::pi), 0.005);
}

TEST(WheelFactors, ScaleAndMismatchChangeTheDistanceByTheWheelsMeanFactor) {
    SimWorld plain(defaultWorldDef());
    const double nominal = pathLength(plain, 50, 3.0);
    struct Case {
        std::vector<double> scale;
        double mismatch;
    };
    for (const Case& c : {Case{{1.2, 1.2}, 0.0}, Case{{0.9, 1.1}, 0.0}, Case{{1.0, 1.0}, 0.05}}) {
        WorldDef def = defaultWorldDef();
        def.wheelScale = c.scale;
        def.wheelMismatch = c.mismatch;
        def.seed = 4;
        SimWorld world(def);
        const double expected = 0.5 * (world.wheelFactor[0] + world.wheelFactor[1]);
        if (c.mismatch == 0.0) {
            EXPECT_FLOAT_EQ(world.wheelFactor[0], static_cast<float>(c.scale[0]));
        } else {
            EXPECT_NE(world.wheelFactor[0], world.wheelFactor[1]);
        }
        EXPECT_NEAR(pathLength(world, 50, 3.0) / nominal, expected, 1e-4) << c.scale[0];
    }
}

TEST(WheelMismatch, FactorsSpreadAsTheKeySaysOverSeeds) {
    std::vector<double> factors;
    for (std::uint32_t seed = 0; seed < 2000; ++seed) {
        WorldDef def = defaultWorldDef();
        def.wheelMismatch = 0.04;
        def.seed = seed;
        const SimWorld world(def);
        factors.push_back(world.wheelFactor[0]);
        factors.push_back(world.wheelFactor[1]);
    }
    EXPECT_NEAR(mean(factors), 1.0, 0.004);
    EXPECT_NEAR(sigma(factors), 0.04, 0.004);
}

// --- latency and the gyro ---

TEST(SensorLatency, AReadingAnswersThePoseOfTheNewestTickThatOld) {
    WorldDef def = robotWith(rangeAhead());
    def.walls = {{100.0, 0.0, 100.0, 100.0, 0.0}};
    SimWorld now(def);
    def.sensorLatency = 0.1;
    SimWorld late(def);
    std::vector<std::uint16_t> seen;
    for (SimWorld* w : {&now, &late}) {
        w->setMotorPercent(0, 60);
        w->setMotorPercent(1, 60);
    }
    for (int tick = 0; tick < 100; ++tick) {
        seen.push_back(*now.sensorReading(kPort));
        if (tick >= 10) {
            EXPECT_EQ(*late.sensorReading(kPort), seen[static_cast<std::size_t>(tick - 10)]) << tick;
        } else {
            EXPECT_EQ(*late.sensorReading(kPort), seen.front()) << tick;  // the start pose
        }
        now.tick(0.01F);
        late.tick(0.01F);
    }
    EXPECT_NE(seen.front(), seen.back());
}

TEST(GyroBias, IsDrawnOnceWithTheKeysSpread) {
    std::vector<double> biases;
    for (std::uint32_t seed = 0; seed < 2000; ++seed) {
        WorldDef def = defaultWorldDef();
        def.gyroBias = 0.02;
        def.seed = seed;
        biases.push_back(SimWorld(def).gyroBias);
    }
    EXPECT_NEAR(sigma(biases), 0.02, 0.002);
    EXPECT_EQ(SimWorld(defaultWorldDef()).gyroBias, 0.0F);
}

// --- the seed ---

// Every key on, a robot driving with both sensor kinds.
WorldDef everyKey(std::uint32_t seed) {
    WorldDef def = defaultWorldDef();
    def.start = {50.0, 50.0, 0.0};
    def.walls = {{120.0, 0.0, 120.0, 100.0, 0.0}};
    def.lines = {{60.0, 0.0, 60.0, 100.0, 2.0}};
    def.sensors = {rangeAhead(), lineBelow()};
    def.sensors[1].port = 2;
    def.wheelMismatch = 0.03;
    def.wheelSlip = 0.02;
    def.rangeNoise = 0.03;
    def.rangeBeam = 0.1;
    def.rangeDropout = 0.02;
    def.lineSpot = 0.5;
    def.lineNoise = 10.0;
    def.sensorLatency = 0.02;
    def.gyroBias = 0.01;
    def.seed = seed;
    return def;
}

std::vector<float> run(const WorldDef& def) {
    SimWorld world(def);
    world.setMotorPercent(0, 40);
    world.setMotorPercent(1, 45);
    std::vector<float> out;
    for (int tick = 0; tick < 200; ++tick) {
        world.tick(0.01F);
        out.insert(out.end(),
                   {world.pose.x, world.pose.y, world.pose.heading, static_cast<float>(*world.sensorReading(kPort)),
                    static_cast<float>(*world.sensorReading(2))});
    }
    return out;
}

TEST(Seed, OneSeedRepeatsARunExactlyAndAnotherChangesIt) {
    EXPECT_EQ(run(everyKey(1)), run(everyKey(1)));
    EXPECT_NE(run(everyKey(1)), run(everyKey(2)));
}

TEST(Seed, AWorldWithoutTheKeysDrawsNothing) {
    WorldDef def = everyKey(7);
    const WorldDef defaults = defaultWorldDef();
    def.wheelScale = defaults.wheelScale;
    def.wheelMismatch = def.wheelSlip = def.rangeNoise = def.rangeBeam = def.rangeDropout = 0.0;
    def.lineSpot = def.lineNoise = def.sensorLatency = def.gyroBias = 0.0;
    SimWorld world(def);
    world.setMotorPercent(0, 40);
    world.setMotorPercent(1, 45);
    for (int tick = 0; tick < 200; ++tick) {
        world.tick(0.01F);
        world.sensorReading(kPort);
        world.sensorReading(2);
    }
    GaussianNoise fresh(7, 0.0F, 1.0F);
    EXPECT_EQ(world.noise.standard(), fresh.standard());
}

}  // namespace
}  // namespace libzel::sim
