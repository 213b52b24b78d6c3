// The world description: its defaults, its field table, its checks and the
// world built from it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "GaussianNoise.hpp"
#include "SimWorld.hpp"
#include "WorldDef.hpp"
#include "WorldFields.hpp"

namespace libzel::sim {
namespace {

// The description holds doubles while the world holds floats, so a value can be finite here and
// still be infinite or zero once it is rounded.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(WorldDefDefaults, WheelsFollowTheDrive) {
    const WorldDef diff = defaultWorldDef(DriveType::Differential);
    EXPECT_EQ(diff.wheelPorts, (std::vector<int>{0, 1}));
    EXPECT_EQ(diff.wheelInverted, (std::vector<bool>{false, false}));
    const WorldDef mecanum = defaultWorldDef(DriveType::Mecanum);
    EXPECT_EQ(mecanum.drive, DriveType::Mecanum);
    EXPECT_EQ(mecanum.wheelPorts, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(mecanum.wheelInverted, std::vector<bool>(4, false));
    // The cases further down spoil one thing in a default description and expect that one fault,
    // which works only if the defaults pass the check themselves.
    EXPECT_NO_THROW(checkWorldDef(diff));
    EXPECT_NO_THROW(checkWorldDef(mecanum));
}

TEST(WorldFieldTable, KeysAreUniqueAndKindsFollowTheMembers) {
    std::set<std::string_view> keys;
    for (const auto& field : worldFields()) {
        // insert reports false in second when the key is already in the set, so a duplicate is
        // named by the failure message.
        EXPECT_TRUE(keys.insert(field.key).second) << field.key;
        EXPECT_FALSE(field.doc.empty()) << field.key;
    }
    // The lambda returns a copy of the table entry. A missing key throws, which fails the test
    // with the key in the message instead of going on with some other field.
    const auto find = [](std::string_view key) {
        for (const auto& field : worldFields()) {
            if (field.key == key) {
                return field;
            }
        }
        throw std::out_of_range(std::string(key));
    };
    EXPECT_EQ(kindOf(find("drive")), FieldKind::Drive);
    EXPECT_EQ(kindOf(find("wheel_radius")), FieldKind::Number);
    EXPECT_EQ(find("wheel_radius").bound, Bound::Positive);
    EXPECT_EQ(kindOf(find("footprint")), FieldKind::Numbers);
    // The count is the number of values the field takes: two sides for the footprint, and x, y and
    // heading for the start.
    EXPECT_EQ(countOf(find("footprint")), 2U);
    EXPECT_EQ(countOf(find("start")), 3U);
    // The upper end is 2^32 - 1, the largest unsigned 32-bit value. It does not fit a 32-bit
    // signed int, hence the long long pair.
    EXPECT_EQ(rangeOf(find("seed")), (std::pair<long long, long long>{0, 4294967295LL}));
    EXPECT_EQ(rangeOf(find("wheel_ports")), (std::pair<long long, long long>{0, kMotorPorts - 1}));
    // A list of booleans, one per wheel, is of kind Flags, while a single boolean such as
    // position_control is a Switch.
    EXPECT_EQ(kindOf(find("wheel_inverted")), FieldKind::Flags);
    EXPECT_EQ(kindOf(find("position_control")), FieldKind::Switch);
}

TEST(WorldDefNames, DrivesAndSensorKindsReadBackByName) {
    for (const auto drive : {DriveType::Differential, DriveType::Mecanum}) {
        EXPECT_EQ(driveFromName(std::string(driveName(drive))), drive);
    }
    for (const auto kind : {SimSensorKind::LineSensor, SimSensorKind::RangeSensor}) {
        EXPECT_EQ(sensorKindFromName(std::string(sensorKindName(kind))), kind);
    }
    // An unknown name is an error and never falls back to a default drive or sensor kind.
    EXPECT_THROW(driveFromName("tank"), std::invalid_argument);
    EXPECT_THROW(sensorKindFromName("sonar"), std::invalid_argument);
}

// The message of the std::invalid_argument that checkWorldDef throws, or ""
// if it throws none.
std::string fault(const WorldDef& def) {
    try {
        checkWorldDef(def);
    } catch (const std::invalid_argument& error) {
        // Only std::invalid_argument is turned into text. An exception of another type leaves this
        // function and fails the test that called it.
        return error.what();
    }
    return "";
}

TEST(CheckWorldDef, NamesTheFieldOrEntryAtFault) {
    struct Case {
        const char* name;
        // Changes a valid default description so that it has the fault the case is about.
        std::function<void(WorldDef&)> spoil;
        std::string message;
    };
    // Bounds are checked on the value as a float: 1e-50 rounds to 0 and so is not positive, and
    // 1e39 lies beyond the largest float, about 3.4e38, and so is not finite. The default drive is
    // differential, which is why two entries are expected unless a case changes the drive. A zone
    // from x = 1 to x = 1 has no area, whatever its height.
    const std::vector<Case> cases = {
        {"zero radius", [](WorldDef& d) { d.wheelRadius = 0.0; }, "wheel_radius must be positive"},
        {"zero in single precision", [](WorldDef& d) { d.ticksToRad = 1e-50; }, "ticks_to_rad must be positive"},
        {"negative time constant", [](WorldDef& d) { d.motorTimeConstant = -0.1; },
         "motor_time_constant must not be negative"},
        {"infinite in single precision", [](WorldDef& d) { d.maxWheelSpeed = 1e39; }, "max_wheel_speed must be finite"},
        {"NaN", [](WorldDef& d) { d.bemfNoise = kNan; }, "bemf_noise must be finite"},
        {"negative footprint", [](WorldDef& d) { d.footprint[1] = -1.0; }, "footprint must not be negative"},
        {"infinite start", [](WorldDef& d) { d.start[2] = kInf; }, "start must be finite"},
        {"a wheel too many", [](WorldDef& d) { d.wheelPorts = {0, 1, 2}; },
         "wheel_ports must have 2 entries for a differential drive"},
        {"flags for another drive",
         [](WorldDef& d) {
             // Changing the drive does not resize the lists. The ports are given four entries
             // here, so the inverted flags, still two from the differential default, are what is
             // left at fault.
             d.drive = DriveType::Mecanum;
             d.wheelPorts = {0, 1, 2, 3};
         },
         "wheel_inverted must have 4 entries for a mecanum drive"},
        {"port out of range", [](WorldDef& d) { d.wheelPorts = {0, 4}; }, "wheel_ports must be a port in 0..3, got 4"},
        {"negative port", [](WorldDef& d) { d.wheelPorts = {-1, 0}; }, "wheel_ports must be a port in 0..3, got -1"},
        {"repeated port", [](WorldDef& d) { d.wheelPorts = {1, 1}; },
         "wheel_ports must name a different motor port for each wheel"},
        {"wall not finite", [](WorldDef& d) { d.walls = {{0, 0, kInf, 0, 0}}; }, "walls must be finite"},
        {"wall thickness negative", [](WorldDef& d) { d.walls = {{0, 0, 1, 0, -1}}; }, "walls must not be negative"},
        {"line not finite", [](WorldDef& d) { d.lines = {{0, kNan, 1, 0, 1}}; }, "lines must be finite"},
        {"sensor port", [](WorldDef& d) { d.sensors = {{SimSensorKind::LineSensor, 6}}; },
         "sensor port must be a port in 0..5, got 6"},
        {"sensor mount", [](WorldDef& d) { d.sensors = {{SimSensorKind::LineSensor, 0, kNan}}; },
         "mount_x must be finite"},
        {"range without range", [](WorldDef& d) { d.sensors = {{SimSensorKind::RangeSensor, 0, 0, 0, 0, 0}}; },
         "max_range must be positive"},
        {"scale for another drive", [](WorldDef& d) { d.wheelScale = {1.0}; },
         "wheel_scale must have 2 entries for a differential drive"},
        {"scale negative", [](WorldDef& d) { d.wheelScale = {1.0, -0.1}; }, "wheel_scale must not be negative"},
        {"dropout beyond 1", [](WorldDef& d) { d.rangeDropout = 1.5; }, "range_dropout must be in 0..1"},
        {"floor reflectance negative", [](WorldDef& d) { d.floorReflectance = -0.1; },
         "floor_reflectance must be in 0..1"},
        {"line reflectance beyond 1", [](WorldDef& d) { d.lines = {{0, 0, 1, 0, 1, 2.0}}; }, "lines must be in 0..1"},
        {"odometry unknown", [](WorldDef& d) { d.odometry = static_cast<OdometrySource>(7); },
         "odometry must be 'pose' or 'encoders'"},
        {"sensor's own noise negative",
         [](WorldDef& d) {
             // The noise belongs to a sensor, so there has to be one to carry it; all its other
             // members keep their defaults.
             d.sensors = {SensorDef{}};
             d.sensors[0].noise = -1.0;
         },
         "noise must not be negative"},
        {"sensor's own dropout beyond 1",
         [](WorldDef& d) {
             // The range of 80 matters: a range sensor without a positive range is rejected for
             // that, as in the case above, and the dropout would not be the fault reported.
             d.sensors = {SensorDef{SimSensorKind::RangeSensor, 0, 0, 0, 0, 80, ""}};
             d.sensors[0].dropout = 2.0;
         },
         "dropout must be in 0..1"},
        {"zone without area", [](WorldDef& d) { d.zones = {{"goal", 1, 1, 1, 5}}; }, "zone 'goal' has no area"},
        {"too many zones", [](WorldDef& d) { d.zones.assign(kMaxZones + 1, ZoneDef{"z", 0, 0, 1, 1}); },
         "zones: a world has at most 64 zones, got 65"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh default, so a fault does not carry over into the next one.
        WorldDef def = defaultWorldDef();
        c.spoil(def);
        EXPECT_EQ(fault(def), c.message) << c.name;
    }
}

TEST(CheckWorldDef, AcceptsWhatTheBoundsAllow) {
    WorldDef def = defaultWorldDef();
    def.maxWheelSpeed = 0.0;  // non-negative: zero is allowed
    def.footprint = {0.0, 0.0};
    // The largest float is about 3.4e38, so both offsets stay finite when rounded, unlike the 1e39
    // rejected above.
    def.poseOffset = {-3.0e38, 3.0e38};  // finite in single precision
    def.walls = {{0, 0, 10, 0, 0}};
    def.sensors = {{SimSensorKind::LineSensor, 5}};  // a line sensor has no range
    // Exactly 64 zones are accepted. They all share one name and one area, so neither repeated
    // names nor overlapping zones count as faults.
    def.zones.assign(kMaxZones, ZoneDef{"z", 0, 0, 1, 1});
    EXPECT_EQ(fault(def), "");
}

TEST(UnitWarnings, NameTheKeyAndTheUnitProbablyMeantAtTheBounds) {
    struct Case {
        const char* what;
        std::function<void(WorldDef&)> set;
        std::vector<std::string> expected;  // a piece of each line, in order
    };
    // Makes the setter for a range sensor mounted at the given angle. The angle is captured by
    // value, because the parameter is gone by the time the setter runs.
    const auto rangeAt = [](double angle) {
        return [angle](WorldDef& d) { d.sensors = {{SimSensorKind::RangeSensor, 2, 0.0, 0.0, angle, 80.0, ""}}; };
    };
    // A full turn, about 6.283 rad, is the largest heading or sensor angle that gives no warning,
    // in either direction; nextafter below gives the very next double, which does.
    const double turn = 2.0 * std::numbers::pi;
    // The bounds themselves give no warning: 0.005 to 0.5 m for a wheel radius, 1 to 200 cm for a
    // footprint side and 10 cm for a table side. The unit suggested depends on the size: a radius
    // of 30 suggests centimetres, but 60 would still be 0.6 m that way, and the suggestion is
    // millimetres. Of the footprint 150 by 250 only the 250 is named, as 150 is within the bounds.
    // A table of 0 by 0 means no table and is not taken for a small one.
    const std::vector<Case> cases = {
        {"the defaults", [](WorldDef&) {}, {}},
        {"heading of a full turn", [&](WorldDef& d) { d.start[2] = -turn; }, {}},
        {"heading in degrees", [](WorldDef& d) { d.start[2] = 90.0; }, {"start heading 90 rad", "degrees?"}},
        {"heading just beyond", [&](WorldDef& d) { d.start[2] = std::nextafter(turn, 7.0); }, {"start heading"}},
        {"range angle in degrees", rangeAt(-90.0), {"angle (range sensor on port 2) -90 rad", "degrees?"}},
        {"range angle of a turn", rangeAt(turn), {}},
        {"wheel_radius in cm", [](WorldDef& d) { d.wheelRadius = 3.0; }, {"wheel_radius 3 m", "centimetres?"}},
        {"wheel_radius in mm", [](WorldDef& d) { d.wheelRadius = 30.0; }, {"wheel_radius 30 m", "centimetres?"}},
        {"wheel_radius in mm, large", [](WorldDef& d) { d.wheelRadius = 60.0; }, {"millimetres?"}},
        {"wheel_radius at the bounds", [](WorldDef& d) { d.wheelRadius = 0.5; }, {}},
        {"wheel_radius least", [](WorldDef& d) { d.wheelRadius = 0.005; }, {}},
        {"wheel_radius tiny", [](WorldDef& d) { d.wheelRadius = 0.001; }, {"wheel_radius 0.001 m is under 0.005 m"}},
        {"footprint in m",
         [](WorldDef& d) { d.footprint = {0.15, 0.2}; },
         {"footprint side 0.15", "footprint side 0.2"}},
        {"footprint in mm",
         [](WorldDef& d) { d.footprint = {150.0, 250.0}; },
         {"footprint side 250 cm", "millimetres?"}},
        {"footprint at the bounds", [](WorldDef& d) { d.footprint = {1.0, 200.0}; }, {}},
        {"table in m", [](WorldDef& d) { d.table = {3.0, 2.0}; }, {"table side 3 cm", "table side 2 cm"}},
        {"table at the bound", [](WorldDef& d) { d.table = {10.0, 10.0}; }, {}},
        {"no table", [](WorldDef& d) { d.table = {0.0, 0.0}; }, {}},
    };
    for (const auto& c : cases) {
        WorldDef def = defaultWorldDef(DriveType::Differential);
        c.set(def);
        ASSERT_NO_THROW(checkWorldDef(def)) << c.what;  // valid all the same
        const auto lines = unitWarnings(def);
        // The lines are joined into one text, so the pieces can be searched for in sequence and a
        // failure can show everything that was said.
        std::string all;
        for (const auto& line : lines) {
            all += line + "\n";
        }
        // An empty list means that no warning may appear. The loop below would not run at all for
        // it, so this has to be checked separately.
        if (c.expected.empty()) {
            EXPECT_TRUE(lines.empty()) << c.what << ": " << all;
        }
        // Each search starts where the previous piece was found, so the pieces must appear in the
        // order listed. For the footprint of 0.15 by 0.2, the line about 0.15 has to come before
        // the one about 0.2.
        std::size_t from = 0;
        for (const auto& piece : c.expected) {
            const auto at = all.find(piece, from);
            EXPECT_NE(at, std::string::npos) << c.what << ": no '" << piece << "' in " << all;
            // After a missing piece the position stays where it was, so the remaining pieces are
            // still looked for and each gets its own failure.
            from = at == std::string::npos ? from : at;
        }
    }
}

TEST(SimWorldFromDef, CarriesEveryFieldInSinglePrecision) {
    WorldDef def = defaultWorldDef(DriveType::Mecanum);
    def.name = "arena";
    // The ports run backwards, so the world must keep them in wheel order; sorted ports would fail
    // the comparison below.
    def.wheelPorts = {3, 2, 1, 0};
    def.wheelInverted = {true, false, false, true};
    def.wheelRadius = 0.1;
    def.trackWidth = 0.2;
    def.wheelBase = 0.3;
    def.maxWheelSpeed = 4.0;
    def.motorTimeConstant = 0.5;
    def.ticksToRad = 0.01;
    def.bemfToTicksPerSec = 2.0;
    def.viscousDamping = 0.25;
    def.coulombFriction = 0.75;
    def.bemfNoise = 3.0;
    def.footprint = {12.0, 18.0};
    def.poseOffset = {1.0, -2.0};
    def.positionControl = true;
    def.table = {300.0, 200.0};
    def.start = {50.0, 60.0, 7.0};  // wrapped to 7 - 2 pi
    def.seed = 42;
    def.walls = {{100, 0, 100, 80, 2}};
    def.lines = {{10, 20, 30, 20, 1}};
    // Both sensors sit on port 1, which the description allows; the conflict is settled when the
    // world is built.
    def.sensors = {{SimSensorKind::LineSensor, 1, 5.0, 0.0, 0.0, 0.0, "floor"},
                   {SimSensorKind::RangeSensor, 1, 10.0, 1.0, 0.5, 80.0, "front"}};
    // The corners are given from high to low, (250, 200) and then (200, 150), and the world has to
    // order them so that xMin is 200 and yMax is 200.
    def.zones = {{"goal", 250, 200, 200, 150}};

    SimWorld w{def};
    EXPECT_EQ(w.name, "arena");
    EXPECT_EQ(w.driveType, DriveType::Mecanum);
    // The list of ints becomes a fixed array of bytes, which loses nothing because valid ports lie
    // in 0..3.
    EXPECT_EQ(w.mecanumPorts, (std::array<std::uint8_t, 4>{3, 2, 1, 0}));
    EXPECT_EQ(w.mecanumInverted, (std::array<bool, 4>{true, false, false, true}));
    // The expected values are float literals. The double 0.1 and the float 0.1F are different
    // numbers, so comparing with a plain 0.1 would fail even after correct rounding.
    EXPECT_EQ(w.wheelRadius, 0.1F);
    EXPECT_EQ(w.trackWidth, 0.2F);
    EXPECT_EQ(w.wheelBase, 0.3F);
    EXPECT_EQ(w.maxWheelSpeed, 4.0F);
    EXPECT_EQ(w.motorTimeConstant, 0.5F);
    EXPECT_EQ(w.ticksToRad, 0.01F);
    EXPECT_EQ(w.bemfToTicksPerSec, 2.0F);
    EXPECT_EQ(w.viscousDamping, 0.25F);
    EXPECT_EQ(w.coulombFriction, 0.75F);
    EXPECT_EQ(w.bemfNoise, 3.0F);
    EXPECT_EQ(w.footprintWidth, 12.0F);
    EXPECT_EQ(w.footprintLength, 18.0F);
    EXPECT_EQ(w.poseOffsetX, 1.0F);
    EXPECT_EQ(w.poseOffsetY, -2.0F);
    EXPECT_TRUE(w.positionControl);
    EXPECT_EQ(w.pose.x, 50.0F);
    EXPECT_EQ(w.pose.y, 60.0F);
    // The start heading of 7 rad comes out as about 0.717. The expected value goes through
    // wrapAngle as a float too, since the comparison is exact and wrapping in double precision
    // could differ in the last bit.
    EXPECT_EQ(w.pose.heading, wrapAngle(7.0F));
    EXPECT_EQ(w.map().width, 300.0F);
    EXPECT_EQ(w.map().height, 200.0F);
    // Walls first, then floor lines.
    EXPECT_EQ(w.map().elements, (std::vector<MapElement>{{MapElementKind::Wall, 100, 0, 100, 80, 2},
                                                         {MapElementKind::Line, 10, 20, 30, 20, 1}}));
    // The later sensor on a port replaces the earlier one.
    ASSERT_EQ(w.sensors.size(), 1U);
    // The sensors are keyed by port, and at throws if port 1 has none. Every member below must
    // come from the second entry, with nothing left of the line sensor named floor.
    const SimSensor& front = w.sensors.at(1);
    EXPECT_EQ(front.kind, SimSensorKind::RangeSensor);
    EXPECT_EQ(front.name, "front");
    EXPECT_EQ(front.mountX, 10.0F);
    EXPECT_EQ(front.mountY, 1.0F);
    EXPECT_EQ(front.mountAngle, 0.5F);
    EXPECT_EQ(front.maxRange, 80.0F);
    // Zone corners in order.
    ASSERT_EQ(w.zones.size(), 1U);
    EXPECT_EQ(w.zones[0].name, "goal");
    EXPECT_EQ(w.zones[0].xMin, 200.0F);
    EXPECT_EQ(w.zones[0].yMax, 200.0F);
    // The world's own noise draws from the seed, one standard normal each.
    GaussianNoise twin(42, 0.0F, 1.0F);
    // Two generators with the same seed give the same sequence only if they have made the same
    // number of draws, so building the world must not use up any of its noise.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w.noise.offset(), twin.offset());
    }
}

TEST(SimWorldFromDef, RoundsNumbersAsSinglePrecisionDoes) {
    WorldDef def = defaultWorldDef();
    // 1e-50 is below the smallest float above zero, about 1.4e-45, and becomes 0. That is no fault
    // here, since a start coordinate does not have to be positive, unlike ticks_to_rad above.
    def.start = {0.1, 1e-50, 0.0};
    def.walls = {{1.0 / 3.0, 0, 1, 0, 0}};
    const SimWorld w{def};
    EXPECT_EQ(w.pose.x, 0.1F);
    EXPECT_EQ(w.pose.y, 0.0F);
    // One third has no exact binary form, so the double and the float differ, and the stored value
    // must equal the double rounded once to a float.
    EXPECT_EQ(w.map().elements[0].x1, static_cast<float>(1.0 / 3.0));
    // A differential world keeps its two ports in diffPorts, where a mecanum one uses
    // mecanumPorts.
    EXPECT_EQ(w.diffPorts, (std::array<std::uint8_t, 2>{0, 1}));
}

}  // namespace
}  // namespace libzel::sim
