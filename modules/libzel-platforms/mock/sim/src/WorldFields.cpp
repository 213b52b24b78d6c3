/*
 * Ties each key of a world file to a WorldDef member and a bound, and checks a description against
 * that table and against the rules a table cannot state. checkWorldDef runs the checks in a fixed
 * order and the first fault throws std::invalid_argument; the pieces come last, because their
 * check builds a small world from numbers that have to be sound by then. A match is checked by
 * turning each robot into a world of one robot and running the same checks on it. unitWarnings
 * refuses nothing: it lists values that are legal but look like another unit. The pairs of choice
 * names turn enums into text and back, and the checks also use them to refuse unknown enum values.
 */
#include "WorldFields.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "PieceTable.hpp"
#include "SimWorld.hpp"
#include "WallGrid.hpp"
#include "collision.hpp"
#include "match.hpp"
#include "zones.hpp"

namespace libzel::sim {

namespace {

// A world file lists the fields in this order.
constexpr std::array kFields{
    WorldField{"name", "text shown in summaries and pictures", &WorldDef::name},
    WorldField{"drive", "\"differential\" (2 wheels) or \"mecanum\" (4)", &WorldDef::drive},
    WorldField{"wheel_ports", "motor port of each wheel: (left, right) or wheels 0..3", &WorldDef::wheelPorts},
    WorldField{"wheel_inverted", "per wheel, whether it turns against its motor", &WorldDef::wheelInverted},
    WorldField{"wheel_radius", "m", &WorldDef::wheelRadius, Bound::Positive},
    WorldField{"track_width", "m between left and right wheels", &WorldDef::trackWidth, Bound::Positive},
    WorldField{"wheel_base", "m between front and rear axles, mecanum", &WorldDef::wheelBase, Bound::Positive},
    WorldField{"max_wheel_speed", "rad/s at 100 %", &WorldDef::maxWheelSpeed, Bound::NonNegative},
    WorldField{"motor_time_constant", "s, first-order lag of every wheel", &WorldDef::motorTimeConstant,
               Bound::NonNegative},
    WorldField{"ticks_to_rad", "rad per encoder tick", &WorldDef::ticksToRad, Bound::Positive},
    WorldField{"bemf_to_ticks_per_sec", "ticks/s per BEMF unit", &WorldDef::bemfToTicksPerSec, Bound::Positive},
    WorldField{"viscous_damping", "1/s", &WorldDef::viscousDamping, Bound::NonNegative},
    WorldField{"coulomb_friction", "rad/s^2", &WorldDef::coulombFriction, Bound::NonNegative},
    WorldField{"bemf_noise", "BEMF units of noise, 0 for none", &WorldDef::bemfNoise, Bound::NonNegative},
    WorldField{"odometry", "\"pose\" (the true pose) or \"encoders\" (the counts through the program's kinematics)",
               &WorldDef::odometry},
    WorldField{"wheel_scale", "per wheel, factor of its top speed", &WorldDef::wheelScale, Bound::NonNegative},
    WorldField{"wheel_mismatch", "sigma of each wheel's further speed factor 1 + N(0, sigma), drawn once",
               &WorldDef::wheelMismatch, Bound::NonNegative},
    WorldField{"wheel_slip", "sigma of each wheel's slip on the ground, drawn each tick", &WorldDef::wheelSlip,
               Bound::NonNegative},
    WorldField{"range_noise", "sigma of range distances, fraction of the distance", &WorldDef::rangeNoise,
               Bound::NonNegative},
    WorldField{"range_beam", "rad, full width of a range sensor's beam of 5 rays; 0 for one ray", &WorldDef::rangeBeam,
               Bound::NonNegative},
    WorldField{"range_dropout", "probability that a range reading sees nothing", &WorldDef::rangeDropout,
               Bound::Fraction},
    WorldField{"line_spot", "cm, radius of a line sensor's spot; 0 for a point", &WorldDef::lineSpot,
               Bound::NonNegative},
    WorldField{"floor_reflectance", "0..1, what the floor reflects", &WorldDef::floorReflectance, Bound::Fraction},
    WorldField{"line_noise", "sigma of line readings, counts", &WorldDef::lineNoise, Bound::NonNegative},
    WorldField{"sensor_latency", "s, age of the world the analog readings see", &WorldDef::sensorLatency,
               Bound::NonNegative},
    WorldField{"gyro_bias", "sigma of the gyro's constant z-rate bias, rad/s, drawn once", &WorldDef::gyroBias,
               Bound::NonNegative},
    WorldField{"stall_force", "N the drive pushes pieces with at most; its wheels stop at it", &WorldDef::stallForce,
               Bound::Positive},
    WorldField{"footprint", "(width, length) of the robot, cm", &WorldDef::footprint, Bound::NonNegative},
    WorldField{"pose_offset", "(x, y) of the driven point in the sensor-mount frame, cm", &WorldDef::poseOffset},
    WorldField{"position_control", "simulate the motor firmware's position moves", &WorldDef::positionControl},
    WorldField{"table", "(width, height), cm; (0, 0) has no border", &WorldDef::table, Bound::NonNegative},
    WorldField{"start", "(x cm, y cm, heading rad) of the robot at the start", &WorldDef::start},
    WorldField{"seed", "seed of the world's own noise, 0..2^32-1", &WorldDef::seed},
    WorldField{"servo_speed", "deg/s every servo moves at; 0 moves it at once", &WorldDef::servoSpeed,
               Bound::NonNegative},
};

// The fallback for a type without a specialisation below, which std::string relies on. A field of
// a new type would be reported as Text until it gets a specialisation of its own.
template <class>
constexpr FieldKind kKindOf = FieldKind::Text;
template <>
constexpr FieldKind kKindOf<DriveType> = FieldKind::Drive;
template <>
constexpr FieldKind kKindOf<double> = FieldKind::Number;
// Matches an array of any length, so the pair of footprint and the triple of start share one kind;
// countOf tells them apart.
template <std::size_t N>
constexpr FieldKind kKindOf<std::array<double, N>> = FieldKind::Numbers;
template <>
constexpr FieldKind kKindOf<std::uint32_t> = FieldKind::Integer;
template <>
constexpr FieldKind kKindOf<bool> = FieldKind::Switch;
template <>
constexpr FieldKind kKindOf<std::vector<int>> = FieldKind::Ports;
template <>
constexpr FieldKind kKindOf<std::vector<bool>> = FieldKind::Flags;
template <>
constexpr FieldKind kKindOf<OdometrySource> = FieldKind::Odometry;
template <>
constexpr FieldKind kKindOf<std::vector<double>> = FieldKind::Factors;

// The value type of a member pointer.
template <class M>
struct MemberOf;
// Matches only an unqualified member pointer, which is what the visitors below get by taking the
// member by value.
template <class T>
struct MemberOf<T WorldDef::*> {
    using type = T;
};

// Key and text are joined by one space, so `what` has to continue the sentence the key begins:
// "wheel_radius" and "must be positive".
[[noreturn]] void fault(std::string_view key, const std::string& what) {
    throw std::invalid_argument(std::string(key) + " " + what);
}

// Judges the value as the world will hold it, in single precision: 1e39 is a finite double but
// becomes infinite as a float, so it is refused here. NaN fails the same test, so the comparisons
// further down never see it.
void checkNumber(std::string_view key, double value, Bound bound) {
    const auto single = static_cast<float>(value);
    if (!std::isfinite(single)) {
        fault(key, "must be finite");
    }
    // Looks at the double, so that a tiny negative such as -1e-50 is refused although it would
    // round to zero.
    if (bound == Bound::NonNegative && value < 0.0) {
        fault(key, "must not be negative");
    }
    // Looks at the rounded value: 1e-50 is above zero as a double but becomes 0 as a float, and a
    // radius or a mass of 0 must not get through.
    if (bound == Bound::Positive && !(single > 0.0F)) {
        fault(key, "must be positive");
    }
    // Both ends are allowed. The double is compared, so a value just above 1 is refused even if it
    // would round to 1.
    if (bound == Bound::Fraction && !(value >= 0.0 && value <= 1.0)) {
        fault(key, "must be in 0..1");
    }
}

void checkPort(std::string_view key, int port, int count) {
    if (port < 0 || port >= count) {
        fault(key, "must be a port in 0.." + std::to_string(count - 1) + ", got " + std::to_string(port));
    }
}

// The count follows the drive: two wheel ports for a mecanum drive give "wheel_ports must have 4
// entries for a mecanum drive". wheelCount takes any other drive as two wheels, so the drive
// itself has to be checked first; its place before the per-wheel fields in kFields sees to that.
void checkPerWheel(std::string_view key, std::size_t entries, DriveType drive) {
    if (entries != wheelCount(drive)) {
        fault(key, "must have " + std::to_string(wheelCount(drive)) + " entries for a " +
                       std::string(driveName(drive)) + " drive");
    }
}

// Picks the check at compile time from the type of the member the field points to. Text, switches
// and the seed match no branch, since any value of those types is accepted.
void checkField(const WorldField& field, const WorldDef& def) {
    std::visit(
        [&](auto member) {
            const auto& value = def.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, double>) {
                checkNumber(field.key, value, field.bound);
            } else if constexpr (kKindOf<T> == FieldKind::Numbers) {
                for (const double number : value) {
                    checkNumber(field.key, number, field.bound);
                }
            } else if constexpr (std::is_same_v<T, std::vector<int>>) {
                checkPerWheel(field.key, value.size(), def.drive);
                std::set<int> seen;
                for (const int port : value) {
                    checkPort(field.key, port, kMotorPorts);
                    // insert reports false in `second` when the port is there already, so ports
                    // (0, 0) fail at the second wheel.
                    if (!seen.insert(port).second) {
                        fault(field.key, "must name a different motor port for each wheel");
                    }
                }
            } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
                checkPerWheel(field.key, value.size(), def.drive);
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                checkPerWheel(field.key, value.size(), def.drive);
                for (const double number : value) {
                    checkNumber(field.key, number, field.bound);
                }
            } else if constexpr (std::is_same_v<T, DriveType>) {
                // Called only for its exception: a DriveType made from some other number matches
                // neither name. The name it returns is not needed.
                driveName(value);
            } else if constexpr (std::is_same_v<T, OdometrySource>) {
                odometryName(value);
            }
        },
        field.member);
}

// Serves walls and lines alike. End points need only be finite, so a segment of no length and a
// width of 0 both pass.
void checkSegments(std::string_view key, const std::vector<SegmentDef>& segments) {
    for (const auto& s : segments) {
        for (const double value : {s.x1, s.y1, s.x2, s.y2}) {
            checkNumber(key, value, Bound::Finite);
        }
        checkNumber(key, s.width, Bound::NonNegative);
        checkNumber(key, s.reflectance, Bound::Fraction);
    }
}

void checkSensor(const SensorDef& sensor) {
    // Throws for an unknown kind, so the choice of bound for max_range below has only two kinds to
    // tell apart.
    sensorKindName(sensor.kind);
    checkPort("sensor port", sensor.port, kAnalogPorts);
    checkNumber("mount_x", sensor.mountX, Bound::Finite);
    checkNumber("mount_y", sensor.mountY, Bound::Finite);
    checkNumber("angle", sensor.angle, Bound::Finite);
    // Only a range sensor uses the limit. A line sensor may leave it at its default of 0, which
    // Bound::Positive would refuse.
    checkNumber("max_range", sensor.maxRange,
                sensor.kind == SimSensorKind::RangeSensor ? Bound::Positive : Bound::Finite);
    // Pairs each optional override with its key and bound. The pointers refer to members of
    // `sensor`, which outlives the loop, so nothing is copied.
    const std::pair<const std::optional<double>*, std::pair<std::string_view, Bound>> own[] = {
        {&sensor.noise, {"noise", Bound::NonNegative}},     {&sensor.beam, {"beam", Bound::NonNegative}},
        {&sensor.dropout, {"dropout", Bound::Fraction}},    {&sensor.spot, {"spot", Bound::NonNegative}},
        {&sensor.latency, {"latency", Bound::NonNegative}},
    };
    for (const auto& [value, check] : own) {
        // An unset override falls back to the world's own value, which checkField covers, and
        // reading an empty optional would be undefined. In **value the first star follows the
        // pointer and the second opens the optional.
        if (value->has_value()) {
            checkNumber(check.first, **value, check.second);
        }
    }
}

void checkZones(const std::vector<ZoneDef>& zones) {
    for (const auto& zone : zones) {
        for (const double value : {zone.x1, zone.y1, zone.x2, zone.y2}) {
            checkNumber("zones", value, Bound::Finite);
        }
        // Corners the world rounds to one have no area between them.
        if (static_cast<float>(zone.x1) == static_cast<float>(zone.x2) ||
            static_cast<float>(zone.y1) == static_cast<float>(zone.y2)) {
            throw std::invalid_argument("zone '" + zone.name + "' has no area");
        }
    }
    if (zones.size() > kMaxZones) {
        fault("zones:",
              "a world has at most " + std::to_string(kMaxZones) + " zones, got " + std::to_string(zones.size()));
    }
}

// Each digital port may carry one switch. The set remembers the ports met so far, so the fault is
// raised at the second bumper on a port.
void checkBumpers(const WorldDef& def) {
    std::set<int> ports;
    for (const auto& bumper : def.bumpers) {
        checkPort("bumper port", bumper.port, kDigitalPorts);
        for (const double value : {bumper.x1, bumper.y1, bumper.x2, bumper.y2}) {
            checkNumber("bumpers", value, Bound::Finite);
        }
        if (!ports.insert(bumper.port).second) {
            fault("bumper port",
                  std::to_string(bumper.port) + " has a bumper already; one digital port reads one switch");
        }
    }
}

void checkGrippers(const WorldDef& def) {
    std::set<int> servos;
    for (const auto& gripper : def.grippers) {
        checkPort("gripper servo", gripper.servo, kServoPorts);
        for (const double value : {gripper.x, gripper.y, gripper.open, gripper.closed}) {
            checkNumber("grippers", value, Bound::Finite);
        }
        checkNumber("gripper width", gripper.width, Bound::Positive);
        checkNumber("gripper depth", gripper.depth, Bound::Positive);
        // Compared in single precision, as the world holds them: 90 and 90.000001 round to the
        // same float and count as one angle. Either may be the larger, so a claw can open towards
        // smaller angles.
        if (static_cast<float>(gripper.open) == static_cast<float>(gripper.closed)) {
            fault("gripper open", "and closed must be different angles");
        }
        if (!servos.insert(gripper.servo).second) {
            fault("gripper servo", std::to_string(gripper.servo) + " drives a gripper already");
        }
    }
}

// Collects the ports taken by bumpers and sensors first, then tests each input against the set of
// its own kind. Several inputs may name the same port, as a sequence of values over time. Since
// robotWorldDef appends the match's inputs to a robot's own, a table input that clashes with a
// robot's bumper is found when that robot's world is checked.
void checkInputs(const WorldDef& def) {
    std::set<int> bumperPorts;
    for (const auto& bumper : def.bumpers) {
        bumperPorts.insert(bumper.port);
    }
    std::set<int> sensorPorts;
    for (const auto& sensor : def.sensors) {
        sensorPorts.insert(sensor.port);
    }
    for (const auto& input : def.inputs) {
        const bool digital = input.kind == InputKind::Digital;
        inputKindName(input.kind);
        checkPort("input port", input.port, digital ? kDigitalPorts : kAnalogPorts);
        checkNumber("input at", input.at, Bound::NonNegative);
        // The top value is included: 0 or 1 for a digital port, 0 to 1023 for an analog one.
        const int top = digital ? 1 : kMaxAnalogValue;
        if (input.value < 0 || input.value > top) {
            fault("input value", "must be in 0.." + std::to_string(top) + " for a " +
                                     std::string(inputKindName(input.kind)) + " input, got " +
                                     std::to_string(input.value));
        }
        // Digital and analog ports are numbered separately, so a digital input on port 2 goes
        // together with a sensor on analog port 2; only a bumper on digital port 2 clashes.
        if (digital && bumperPorts.contains(input.port)) {
            fault("input port",
                  "digital port " + std::to_string(input.port) + " has a bumper; one digital port reads one switch");
        }
        if (!digital && sensorPorts.contains(input.port)) {
            fault("input port",
                  "analog port " + std::to_string(input.port) + " has a sensor; one analog port reads one sensor");
        }
    }
}

bool robotNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Checks a match's robots one after the other and then their start poses against each other.
// Without robots the loop has nothing to do, so a world of one robot passes through it unchanged.
void checkRobots(const WorldDef& def) {
    if (!def.robots.empty()) {
        for (const auto& [key, given] :
             {std::pair{"sensors", !def.sensors.empty()}, std::pair{"bumpers", !def.bumpers.empty()},
              std::pair{"grippers", !def.grippers.empty()}}) {
            // robotWorldDef takes these lists from the robot's description alone, so entries given
            // with the match would vanish without a word. They are refused instead.
            if (given) {
                throw std::invalid_argument(std::string(key) +
                                            " of a match belong to its robots: give them with the robot");
            }
        }
    }
    std::set<std::string> names;
    for (const auto& robot : def.robots) {
        const auto& name = robot.name;
        if (name.empty() || name.size() > kMaxRobotName || !std::all_of(name.begin(), name.end(), robotNameChar)) {
            throw std::invalid_argument("robot name '" + name + "' must be 1.." + std::to_string(kMaxRobotName) +
                                        " letters, digits, _ or -");
        }
        if (!names.insert(name).second) {
            throw std::invalid_argument("robot name '" + name + "' is given twice");
        }
        // robotWorldDef clears the robot's own robots and replaces its pieces with the match's.
        // Refusing both here keeps the caller from losing them silently.
        if (!robot.def.robots.empty()) {
            throw std::invalid_argument("robot '" + name + "' cannot hold robots of its own");
        }
        if (!robot.def.pieces.empty()) {
            throw std::invalid_argument("robot '" + name + "' cannot hold pieces of its own");
        }
        // Runs the full check on the robot as a world of its own, one level deep, since that world
        // has no robots. The message is thrown again with the name in front, as in "robot 'a':
        // wheel_radius must be positive", because the key alone would not say which robot is
        // meant.
        try {
            checkWorldDef(robotWorldDef(def, robot));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("robot '" + name + "': " + e.what());
        }
    }
    // Reached only once every robot has passed by itself. i and j index def.robots, and the first
    // pair found ends the check.
    for (const auto& [i, j] : robotsOverlappingAtStart(def)) {
        throw std::invalid_argument("robots '" + def.robots[i].name + "' and '" + def.robots[j].name +
                                    "' overlap at their start poses");
    }
}

// --- likely unit mistakes ---

constexpr double kFullTurn = 2.0 * std::numbers::pi;

// A number as a message shows it: up to 4 significant digits.
std::string shown(double value) {
    // The stream's default format drops trailing zeros and turns to an exponent for large numbers:
    // 180 stays "180", and 1234567 becomes "1.235e+06".
    std::ostringstream out;
    out << std::setprecision(4) << value;
    return out.str();
}

// An angle beyond a full turn either way was most likely meant in degrees.
void warnAngle(std::vector<std::string>& out, const std::string& what, double rad) {
    // A heading of 90 is beyond 6.283, so the message offers 90 deg as 1.571 rad. Exactly one full
    // turn passes, and so does a small angle in degrees such as 5.
    if (std::abs(rad) > kFullTurn) {
        out.push_back(what + " " + shown(rad) + " rad is more than a full turn: degrees? (" + shown(rad) + " deg is " +
                      shown(rad * std::numbers::pi / 180.0) + " rad; angles are in radians)");
    }
}

// From 0.005 to 0.5 m nothing is said. Above that the size of the number picks the likely unit: 3
// is read as 3 cm, or 0.03 m, and 60 as 60 mm, or 0.06 m. A value that is too small gets no
// suggested conversion.
void warnWheelRadius(std::vector<std::string>& out, double radius) {
    constexpr double kSmallest = 0.005;  // m
    constexpr double kLargest = 0.5;     // m
    if (radius > kLargest) {
        // A wheel of a few centimetres written in cm, or of tens in mm.
        const bool mm = radius > 50.0;
        out.push_back("wheel_radius " + shown(radius) + " m is over " + shown(kLargest) +
                      " m: " + (mm ? "millimetres" : "centimetres") + "? (" + shown(radius) + (mm ? " mm" : " cm") +
                      " is " + shown(radius / (mm ? 1000.0 : 100.0)) + " m; wheel_radius is in metres)");
    } else if (radius < kSmallest) {
        out.push_back("wheel_radius " + shown(radius) + " m is under " + shown(kSmallest) +
                      " m (5 mm): wheel_radius is in metres");
    }
}

// Judges each side by itself, so one footprint can give two warnings. A side of 0.2 is taken for
// metres and shown as 20 cm, one of 250 for millimetres and shown as 25 cm; 1 and 200 themselves
// pass.
void warnFootprint(std::vector<std::string>& out, const std::array<double, 2>& footprint) {
    constexpr double kSmallest = 1.0;   // cm
    constexpr double kLargest = 200.0;  // cm
    for (const double side : footprint) {
        if (side < kSmallest) {
            out.push_back("footprint side " + shown(side) + " cm is under " + shown(kSmallest) + " cm: metres? (" +
                          shown(side) + " m is " + shown(side * 100.0) + " cm; footprint is in centimetres)");
        } else if (side > kLargest) {
            out.push_back("footprint side " + shown(side) + " cm is over " + shown(kLargest) + " cm: millimetres? (" +
                          shown(side) + " mm is " + shown(side / 10.0) + " cm; footprint is in centimetres)");
        }
    }
}

void warnTable(std::vector<std::string>& out, const std::array<double, 2>& table) {
    constexpr double kSmallest = 10.0;  // cm; a side of 0 means no border
    for (const double side : table) {
        // A side of 1.2 is shown as 120 cm. There is no upper limit, and the test for more than 0
        // leaves out a table without a border.
        if (side > 0.0 && side < kSmallest) {
            out.push_back("table side " + shown(side) + " cm is under " + shown(kSmallest) + " cm: metres? (" +
                          shown(side) + " m is " + shown(side * 100.0) + " cm; table is in centimetres)");
        }
    }
}

// Spells out the ASCII ranges, so the answer does not depend on the locale; the length is counted
// in bytes.
bool isPieceName(const std::string& name) {
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    });
}

// Deeper than this, two outlines at the start overlap; touching is fine.
constexpr float kStartOverlap = 1e-3F;

}  // namespace

// Places the pieces one by one as they stand at the start and throws at the first that breaks a
// rule. Each is tested against the table's edge, the walls, the robot with its open jaws if
// withRobot is set, and the pieces placed before it. The numbers of a piece are checked before its
// outline is built from them.
void checkPieces(const WorldDef& def, bool withRobot) {
    // Starts out with the zone names, so that a piece can share its name neither with a zone nor
    // with another piece.
    std::set<std::string> names;
    for (const auto& zone : def.zones) {
        names.insert(zone.name);
    }
    // Both are needed below: `map` keeps each wall with its width for the test of thick walls,
    // while `table` has the grid and the walls its indices refer to.
    const SimMap map = tableAndWalls(def);
    const SimWorld table(map);
    SimWorld robot;
    placeRobot(robot, def);
    const FootprintBox body = footprintBox(robot.pose, robot);
    const Outline footprint = outlineOf(body);
    std::vector<Outline> jaws;  // the claws', fully open as they stand before their servos' first commands
    for (const GripperDef& g : def.grippers) {
        SimGripper gripper;
        gripper.x = static_cast<float>(g.x);
        gripper.y = static_cast<float>(g.y);
        gripper.depth = static_cast<float>(g.depth);
        // The width is the gap at the open angle, so using it as the opening stands the jaws fully
        // open without working out a servo angle.
        gripper.opening = static_cast<float>(g.width);
        for (const BodySegment& jaw : jawsOf(gripper)) {
            jaws.push_back(outlineOf(placedOn(jaw, body)));
        }
    }
    std::vector<SimPiece> placed;
    // Shared by all pieces: segmentsNear clears it on each call and reuses its memory.
    std::vector<std::uint32_t> near;
    for (const auto& piece : def.pieces) {
        // Hides the function of the same name inside the loop, so the calls here name the piece by
        // themselves. checkNumber still uses the outer one, which is why its keys below spell out
        // the piece.
        const auto fault = [&](const std::string& what) {
            throw std::invalid_argument("piece '" + piece.name + "' " + what);
        };
        if (!isPieceName(piece.name)) {
            throw std::invalid_argument("piece name must be 1 to 32 letters, digits, '_' or '-', got '" + piece.name +
                                        "'");
        }
        if (!names.insert(piece.name).second) {
            fault("has the name of another piece or zone; names are unique");
        }
        for (const auto& [key, value] :
             {std::pair{"x", piece.x}, std::pair{"y", piece.y}, std::pair{"heading", piece.heading}}) {
            // The key is a temporary string seen through a string_view. It lives until the call
            // returns, and checkNumber does not keep the view.
            checkNumber(std::string("piece '") + piece.name + "' " + key, value, Bound::Finite);
        }
        checkNumber("piece '" + piece.name + "' mass", piece.mass, Bound::Positive);
        checkNumber("piece '" + piece.name + "' friction", piece.friction, Bound::NonNegative);
        // Only the measure the shape uses is checked: a disc may leave its size at 0, and a box
        // its radius.
        if (piece.shape == PieceShape::Disc) {
            checkNumber("piece '" + piece.name + "' radius", piece.radius, Bound::Positive);
        } else if (piece.shape == PieceShape::Box) {
            checkNumber("piece '" + piece.name + "' size", piece.size[0], Bound::Positive);
            checkNumber("piece '" + piece.name + "' size", piece.size[1], Bound::Positive);
        } else {
            fault("has an unknown shape");
        }
        // Builds the piece through a table of one and copies it out, since the table is gone at
        // the end of this statement.
        const SimPiece simPiece = PieceTable({piece}, {}).pieces().front();
        const Outline outline = outlineOf(simPiece);
        const float w = static_cast<float>(def.table[0]);
        const float h = static_cast<float>(def.table[1]);
        // With either side 0 the table has no border, and a piece may stand anywhere.
        if (w > 0.0F && h > 0.0F) {
            for (std::size_t i = 0; i < (outline.disc ? 1 : outline.count); ++i) {
                const float x = outline.disc ? outline.cx : outline.corners[i][0];
                const float y = outline.disc ? outline.cy : outline.corners[i][1];
                const float r = outline.disc ? outline.radius : 0.0F;
                // A disc is tested by its centre and radius, a box by each corner with r at 0.
                // Touching the edge is allowed: on a table 100 cm wide a disc of radius 3 passes
                // at x = 97, since 97 + 3 is not over 100, and fails at 98.
                if (x - r < 0.0F || y - r < 0.0F || x + r > w || y + r > h) {
                    fault("does not lie wholly on the table");
                }
            }
        }
        // The grid only narrows the walls down to those near the piece's bounds, so each one still
        // needs the exact test.
        table.wallGrid().segmentsNear(boundsOf(outline), near);
        for (const std::uint32_t s : near) {
            if (penetration(outline, outlineOf(table.walls()[s])) > kStartOverlap) {
                fault("overlaps a wall at the start");
            }
        }
        // A piece that meets none of a thick wall's sides may still lie
        // wholly within it.
        for (const MapElement& wall : map.elements) {
            // One point is enough here, because a piece that cuts into a side of the wall was
            // refused just above.
            if (insideThickWall(simPiece.pose.x, simPiece.pose.y, wall)) {
                fault("lies inside the " + shown(wall.width) + " cm thick wall from (" + shown(wall.x1) + ", " +
                      shown(wall.y1) + ") to (" + shown(wall.x2) + ", " + shown(wall.y2) +
                      ") at the start; it must start clear of every wall");
            }
        }
        if (withRobot && penetration(outline, footprint) > kStartOverlap) {
            fault("overlaps the robot at the start");
        }
        if (withRobot && std::any_of(jaws.begin(), jaws.end(),
                                     [&](const Outline& jaw) { return penetration(outline, jaw) > kStartOverlap; })) {
            fault("overlaps a jaw of the robot's claw at the start (the jaws stand fully open)");
        }
        // Compares only with earlier pieces, so each pair is tested once and the message names the
        // one listed first.
        for (const SimPiece& other : placed) {
            if (penetration(outline, outlineOf(other)) > kStartOverlap) {
                fault("overlaps piece '" + other.name + "' at the start");
            }
        }
        // Added after all its tests, or the piece would be found to overlap itself.
        placed.push_back(simPiece);
    }
}

// The table is a constant of static storage, so the span stays valid for the whole run and keeps
// the order of the file.
std::span<const WorldField> worldFields() { return kFields; }

// Only the type of the member pointer matters here; no WorldDef is needed to ask for a field's
// kind.
FieldKind kindOf(const WorldField& field) {
    return std::visit([](auto member) { return kKindOf<typename MemberOf<decltype(member)>::type>; }, field.member);
}

// Gives the fixed length of an array field, such as 2 for footprint and 3 for start. The per-wheel
// lists also give 1, because their length depends on the drive and not on the type.
std::size_t countOf(const WorldField& field) {
    return std::visit(
        [](auto member) -> std::size_t {
            using T = typename MemberOf<decltype(member)>::type;
            if constexpr (kKindOf<T> == FieldKind::Numbers) {
                return std::tuple_size_v<T>;
            } else {
                return 1;
            }
        },
        field.member);
}

// The limits of the whole-number kinds, both included. The pair is long long because the largest
// seed, 4294967295, does not fit a 32-bit int. Other kinds give (0, 0), which stands for no range
// and not for a range holding only 0.
std::pair<long long, long long> rangeOf(const WorldField& field) {
    switch (kindOf(field)) {
        case FieldKind::Integer:
            return {0, std::numeric_limits<std::uint32_t>::max()};
        case FieldKind::Ports:
            return {0, kMotorPorts - 1};
        default:
            return {0, 0};
    }
}

namespace {

// The two names a world file may give a key of a choice, and the message
// for any other.
template <class Choice>
struct ChoiceNames {
    const char* key;  // as messages name it
    // Holds exactly two entries, and either() names both by index, so a third choice would need
    // changes in both places.
    std::array<std::pair<Choice, std::string_view>, 2> names;

    // The exception for a value in neither entry is what lets the checks above use the name
    // functions as tests. The view returned points into a string literal, so it stays valid.
    std::string_view nameOf(Choice choice) const {
        for (const auto& [value, name] : names) {
            if (value == choice) {
                return name;
            }
        }
        throw std::invalid_argument(std::string(key) + " must be " + either());
    }

    // The text has to match exactly, case included: "Mecanum" is refused, and the message quotes
    // it next to the two valid names.
    Choice fromName(const std::string& text) const {
        for (const auto& [value, name] : names) {
            if (text == name) {
                return value;
            }
        }
        throw std::invalid_argument(std::string(key) + " must be " + either() + ", got '" + text + "'");
    }

    std::string either() const {
        return "'" + std::string(names[0].second) + "' or '" + std::string(names[1].second) + "'";
    }
};

constexpr ChoiceNames<DriveType> kDrives{
    "drive", {{{DriveType::Differential, "differential"}, {DriveType::Mecanum, "mecanum"}}}};
constexpr ChoiceNames<SimSensorKind> kSensorKinds{
    "sensor kind", {{{SimSensorKind::LineSensor, "line"}, {SimSensorKind::RangeSensor, "range"}}}};
constexpr ChoiceNames<InputKind> kInputKinds{"input kind",
                                             {{{InputKind::Digital, "digital"}, {InputKind::Analog, "analog"}}}};
constexpr ChoiceNames<OdometrySource> kOdometries{
    "odometry", {{{OdometrySource::Pose, "pose"}, {OdometrySource::Encoders, "encoders"}}}};
constexpr ChoiceNames<PieceShape> kPieceShapes{"piece shape", {{{PieceShape::Disc, "disc"}, {PieceShape::Box, "box"}}}};

}  // namespace

std::string_view driveName(DriveType drive) { return kDrives.nameOf(drive); }
DriveType driveFromName(const std::string& name) { return kDrives.fromName(name); }
std::string_view sensorKindName(SimSensorKind kind) { return kSensorKinds.nameOf(kind); }
SimSensorKind sensorKindFromName(const std::string& name) { return kSensorKinds.fromName(name); }
std::string_view inputKindName(InputKind kind) { return kInputKinds.nameOf(kind); }
InputKind inputKindFromName(const std::string& name) { return kInputKinds.fromName(name); }
std::string_view odometryName(OdometrySource source) { return kOdometries.nameOf(source); }
OdometrySource odometryFromName(const std::string& name) { return kOdometries.fromName(name); }
std::string_view pieceShapeName(PieceShape shape) { return kPieceShapes.nameOf(shape); }
PieceShape pieceShapeFromName(const std::string& name) { return kPieceShapes.fromName(name); }

// Checks the fields first, so that later steps can count on a known drive and finite numbers. In a
// match checkRobots already checks the shared pieces within each robot's world, so a misplaced
// piece is reported under the name of the first robot it fails for.
void checkWorldDef(const WorldDef& def) {
    for (const auto& field : kFields) {
        checkField(field, def);
    }
    checkSegments("walls", def.walls);
    checkSegments("lines", def.lines);
    for (const auto& sensor : def.sensors) {
        checkSensor(sensor);
    }
    checkZones(def.zones);
    checkBumpers(def);
    checkInputs(def);
    checkGrippers(def);
    checkRobots(def);
    checkPieces(def);
}

// Returns one message for each doubtful value, or an empty list. For a match it calls itself once
// for each robot's world and puts the robot's name in front.
std::vector<std::string> unitWarnings(const WorldDef& def) {
    std::vector<std::string> out;
    warnAngle(out, "start heading", def.start[2]);
    for (const auto& sensor : def.sensors) {
        // A line sensor has no use for its angle, so a strange value there is not worth a warning.
        if (sensor.kind == SimSensorKind::RangeSensor) {
            warnAngle(out, "angle (range sensor on port " + std::to_string(sensor.port) + ")", sensor.angle);
        }
    }
    warnWheelRadius(out, def.wheelRadius);
    warnFootprint(out, def.footprint);
    warnTable(out, def.table);
    for (const auto& robot : def.robots) {
        for (const auto& line : unitWarnings(robotWorldDef(def, robot))) {
            // Each robot's world carries the match's table, so its warning would come back once
            // per robot. The test goes by the opening words of warnTable's message and has to
            // change along with them.
            if (line.starts_with("table side")) {
                continue;  // the match's own, given once
            }
            out.push_back("robot '" + robot.name + "': " + line);
        }
    }
    return out;
}

}  // namespace libzel::sim
