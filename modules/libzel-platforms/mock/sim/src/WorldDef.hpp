#pragma once

// The description a simulated world is built from: every setting of the
// robot and its table, with its default, in one plain record.
//
// Numbers are kept as given (double precision); the world rounds them to
// single precision when it is built, and the checks hold them to that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace libzel::sim {

// Mecanum means four wheels; any other value is a two-wheel differential.
enum class DriveType : std::uint8_t { Differential = 0, Mecanum = 1 };

enum class SimSensorKind : std::uint8_t { LineSensor = 0, RangeSensor = 1 };

// What the odometry of the mock bundle reads: the true pose, or the wheels'
// encoder counts integrated through the program's kinematics.
enum class OdometrySource : std::uint8_t { Pose = 0, Encoders = 1 };

// The controller's ports: motors (the wheels' ports) and analog inputs (the
// sensors' ports).
inline constexpr int kMotorPorts = 4;
inline constexpr int kAnalogPorts = 6;
inline constexpr int kDigitalPorts = 16;
inline constexpr int kServoPorts = 4;
// The largest value of an analog input (10 bits).
inline constexpr int kMaxAnalogValue = 1023;

// A wall or a floor line from (x1, y1) to (x2, y2), cm; width is a wall's
// thickness or a line's width. Walls ignore the reflectance.
struct SegmentDef {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    double width = 0.0;
    double reflectance = 0.0;  // 0..1, what a line sensor sees of the line
};

// An analog sensor on the robot body.
struct SensorDef {
    SimSensorKind kind = SimSensorKind::LineSensor;
    int port = 0;         // analog port
    double mountX = 0.0;  // mount point in the body frame, cm
    double mountY = 0.0;
    double angle = 0.0;     // range only: direction off the heading, rad
    double maxRange = 0.0;  // range only: limit, cm
    std::string name;
    // The sensor's own values of the world's noise keys; unset takes the
    // world's: noise (range_noise or line_noise), beam (range_beam, range
    // only), dropout (range_dropout, range only), spot (line_spot, line
    // only), latency (sensor_latency).
    std::optional<double> noise{};
    std::optional<double> beam{};
    std::optional<double> dropout{};
    std::optional<double> spot{};
    std::optional<double> latency{};
};

// A named rectangle of the table with corners (x1, y1), (x2, y2) in cm, in
// any order.
struct ZoneDef {
    std::string name;
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
};

// A bump switch on the robot body: its lever, a segment from (x1, y1) to
// (x2, y2) in the body frame in which sensors are mounted, cm, closes the
// switch on a digital port while it touches something; `pressed` is the
// level the port reads then (false for a switch wired active-low).
struct BumperDef {
    int port = 0;
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    bool pressed = true;
    std::string name;
};

// A claw on the robot body, driven by a servo: its mouth is the rectangle
// `depth` long along the heading and `width` across, centred on (x, y) in
// the body frame in which sensors are mounted, cm; its jaws stand `width`
// apart at the servo angle `open` and shut at `closed`, degrees.
struct GripperDef {
    int servo = 0;
    double x = 0.0;
    double y = 0.0;
    double open = 90.0;
    double closed = 0.0;
    double width = 8.0;
    double depth = 5.0;
};

enum class InputKind : std::uint8_t { Digital = 0, Analog = 1 };

// What the world does to an input port at a time: from `at` seconds after
// the attach on, the port reads `value` (0 or 1 for a digital port,
// 0..kMaxAnalogValue for an analog one).
struct InputDef {
    int port = 0;
    InputKind kind = InputKind::Digital;
    double at = 0.0;
    int value = 0;
};

enum class PieceShape : std::uint8_t { Disc = 0, Box = 1 };

// A loose thing on the table that the robot pushes: a disc or a box, where
// it stands at the start, its mass and its friction against the floor.
struct PieceDef {
    std::string name;
    PieceShape shape = PieceShape::Disc;
    double radius = 0.0;               // disc, cm
    std::array<double, 2> size{0, 0};  // box: width across, length along its heading, cm
    double x = 0.0;                    // cm
    double y = 0.0;
    double heading = 0.0;   // rad
    double mass = 0.05;     // kg
    double friction = 0.3;  // coefficient against the floor
};

struct RobotDef;

// A robot (drive, wheels, body, sensors) on a table (walls, lines, zones,
// pieces).
// The initialisers are the defaults, but for the per-wheel fields, which
// defaultWorldDef sizes for the drive. Lengths on the table in cm, wheel
// geometry in m, angles in rad.
struct WorldDef {
    std::string name;
    DriveType drive = DriveType::Differential;
    std::vector<int> wheelPorts;      // per wheel: (left, right) or wheels 0..3
    std::vector<bool> wheelInverted;  // per wheel
    double wheelRadius = 0.03;
    double trackWidth = 0.15;
    double wheelBase = 0.15;
    double maxWheelSpeed = 15.0;
    double motorTimeConstant = 0.1;
    double ticksToRad = 2.0 * std::numbers::pi / 1440.0;  // 1440 ticks a turn
    double bemfToTicksPerSec = 1.0;
    double viscousDamping = 0.0;
    double coulombFriction = 0.0;
    double bemfNoise = 0.0;
    OdometrySource odometry = OdometrySource::Pose;
    std::vector<double> wheelScale;               // per wheel: factor of its top speed
    double wheelMismatch = 0.0;                   // sigma of each wheel's further factor, drawn once
    double wheelSlip = 0.0;                       // sigma of each wheel's slip, drawn each tick
    double rangeNoise = 0.0;                      // sigma, fraction of the distance
    double rangeBeam = 0.0;                       // rad, full width of a range sensor's beam
    double rangeDropout = 0.0;                    // probability that a range reading sees nothing
    double lineSpot = 0.0;                        // cm, radius of a line sensor's spot
    double floorReflectance = 1.0;                // 0..1
    double lineNoise = 0.0;                       // sigma, counts
    double sensorLatency = 0.0;                   // s
    double gyroBias = 0.0;                        // sigma, rad/s, drawn once
    std::array<double, 2> footprint{15.0, 20.0};  // width, length
    std::array<double, 2> poseOffset{0.0, 0.0};   // pose point in the sensor-mount frame
    bool positionControl = false;
    std::array<double, 2> table{0.0, 0.0};       // width, height; 0 has no border
    std::array<double, 3> start{0.0, 0.0, 0.0};  // x, y, heading
    std::uint32_t seed = 0;                      // of the world's own noise
    std::vector<SegmentDef> walls;
    std::vector<SegmentDef> lines;
    std::vector<SensorDef> sensors;
    std::vector<ZoneDef> zones;
    // deg/s at which every servo moves to its target; 0 moves it at once.
    // Servos are simulated (their angle takes time) only in a world with a
    // speed.
    double servoSpeed = 0.0;
    std::vector<BumperDef> bumpers;
    std::vector<InputDef> inputs;
    std::vector<GripperDef> grippers;
    double stallForce = 5.0;  // N the drive pushes with at most: its wheels stop at it
    std::vector<PieceDef> pieces;
    // The robots of a match, in the world's robot order; none for a world
    // of one robot (the fields above). Each is a whole description of its
    // own robot; the table, its walls, lines, zones and pieces are this
    // world's.
    std::vector<RobotDef> robots;
};

// One robot of a match: its name (1 to kMaxRobotName letters, digits, _ or
// -, unique in the world) and its description.
struct RobotDef {
    std::string name;
    WorldDef def;
};

inline constexpr std::size_t kMaxRobotName = 32;

// Number of wheels of a drive: 4 for mecanum, 2 for differential.
std::size_t wheelCount(DriveType drive);

// The defaults: every field at its initialiser, the wheels on ports
// 0..n-1, none inverted, each at scale 1, for the drive's n wheels.
WorldDef defaultWorldDef(DriveType drive = DriveType::Differential);

// The description of one robot of a match as a world of one robot: the
// robot's own fields, sensors, bumpers, grippers and inputs on the match's
// table (its size, walls, lines and zones), with the table's inputs after
// the robot's own.
WorldDef robotWorldDef(const WorldDef& match, const RobotDef& robot);

}  // namespace libzel::sim
