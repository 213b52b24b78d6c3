#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BeamTurns.hpp"
#include "GaussianNoise.hpp"
#include "MotionMemo.hpp"
#include "PieceTable.hpp"
#include "PoseHistory.hpp"
#include "PositionMove.hpp"
#include "SimPose.hpp"
#include "WorldDef.hpp"
#include "grippers.hpp"
#include "servos.hpp"
#include "switches.hpp"
#include "zones.hpp"

namespace libzel::sim {

// Angles inside the simulation are wrapped with these single-precision
// constants, so a wrapped angle lies in [-kPi, kPi], both ends included.
inline constexpr float kPi = 3.1415927F;
inline constexpr float kTwoPi = 6.2831855F;

// Wraps an angle into [-pi, pi] by repeatedly subtracting or adding 2*pi.
// Angles beyond +-1e4 rad are first reduced in double precision, so the
// loops stay short and cannot stall where float spacing exceeds 2*pi.
// Non-finite values are returned unchanged.
float wrapAngle(float angle);

// Rounds to the nearest integer, halves away from zero. Values beyond the
// 32-bit range saturate; NaN gives 0.
std::int32_t roundHalfAway(float value);

enum class MapElementKind : std::uint8_t { Line = 0, Wall = 1 };

// A floor line or a wall of the table, or one straight segment of a wall
// outline. Elements of any other kind are ignored by everything.
struct MapElement {
    MapElementKind kind = MapElementKind::Line;
    float x1 = 0.0F;
    float y1 = 0.0F;
    float x2 = 0.0F;
    float y2 = 0.0F;
    float width = 0.0F;        // line width or wall thickness, cm
    float reflectance = 0.0F;  // 0..1, what a line sensor sees of a line

    friend bool operator==(const MapElement&, const MapElement&) = default;
};

// The table spans x in [0, width] and y in [0, height], in cm. A table with
// a positive width and height has a border wall around it.
struct SimMap {
    float width = 0.0F;
    float height = 0.0F;
    std::vector<MapElement> elements;
};

// A simulated analog sensor mounted on the robot body.
struct SimSensor {
    SimSensorKind kind = SimSensorKind::LineSensor;
    std::string name;
    float mountX = 0.0F;  // mount point in the body frame, cm
    float mountY = 0.0F;
    std::array<float, 2> unused{};  // carried for the configuration only
    float mountAngle = 0.0F;        // range sensor direction relative to heading, rad
    float maxRange = 0.0F;          // range sensor limit, cm
    // How the reading errs; all 0 reads the world exactly.
    float noise = 0.0F;    // sigma: range, fraction of the distance; line, counts
    float beam = 0.0F;     // range: full width of a beam of 5 rays, rad; 0 for one ray
    float dropout = 0.0F;  // range: probability that a reading sees nothing
    float spot = 0.0F;     // line: radius of the spot it averages over, cm; 0 for a point
    float latency = 0.0F;  // s: the reading sees the world as it was this long ago
};

class WallGrid;

// A name with an opaque payload, carried for the configuration only.
struct NamedEntry {
    std::string name;
    std::array<std::byte, 16> payload{};
};

// Moves pose p by (dx, dy) given in p's body frame (cm) and turns it by
// dHeading (rad); the heading is wrapped into [-pi, pi].
SimPose composePose(SimPose p, float dx, float dy, float dHeading);

// The simulated robot on its table: drivetrain, pose, path and sensors.
//
// A world is built from a description (WorldDef), which holds the defaults
// of every setting. Configuration fields are public so that tests and tools
// may change them after. The map is the exception: it is fixed when the
// world is built (constructor or setMap), so the wall outline used by the
// collision resolver and the range sensors is derived once and kept in step
// with it. Not synchronised: the owner serialises every call.
class SimWorld {
public:
    // Most recent poses kept in the path; older ones are dropped.
    static constexpr std::size_t kMaxPathLength = 100'000;

    // The world of the default description: its robot at the origin of a
    // table without a size or walls.
    SimWorld();
    // The default description's robot on `map`.
    explicit SimWorld(SimMap map);
    // The world a checked description (checkWorldDef) describes, its robot
    // at the start pose; numbers rounded to single precision.
    explicit SimWorld(const WorldDef& def);

    // --- configuration ---
    float footprintWidth{};   // extent along the body's left axis, cm
    float footprintLength{};  // extent along the heading, cm
    float poseOffsetX{};      // pose point in the sensor-mount body frame, cm
    float poseOffsetY{};
    std::string name;
    float wheelRadius{};  // m
    float trackWidth{};   // m
    float wheelBase{};    // m, mecanum only
    std::array<std::vector<NamedEntry>, 2> namedEntries;
    DriveType driveType{};
    std::array<std::uint8_t, 2> diffPorts{};  // left, right
    std::array<bool, 2> diffInverted{};
    std::array<std::uint8_t, 4> mecanumPorts{};
    std::array<bool, 4> mecanumInverted{};
    float maxWheelSpeed{};      // rad/s at 100 %
    float motorTimeConstant{};  // s
    float ticksToRad{};         // rad per encoder tick
    float bemfToTicksPerSec{};  // ticks/s per BEMF unit
    float viscousDamping{};     // 1/s
    float coulombFriction{};    // rad/s^2
    float bemfNoise{};          // <= 0 disables BEMF noise
    OdometrySource odometry{};  // what the mock odometry reads
    // By wheel: the factor of its top speed that percent commands reach
    // (the description's scale times the mismatch drawn at build).
    std::array<float, 4> wheelFactor{1.0F, 1.0F, 1.0F, 1.0F};
    float wheelSlip{};              // sigma of each wheel's slip, drawn each tick; <= 0 none
    float floorReflectance = 1.0F;  // 0..1, what the floor reflects to a line sensor
    float gyroBias{};               // rad/s on the gyro's z rate (drawn at build)
    // Named rectangles of the table (goals, checkpoints); they do not touch
    // the motion. At most kMaxZones count.
    std::vector<SimZone> zones;
    // The motor firmware's position moves are simulated (startMove,
    // moveDone, resetCount), and a wheel whose robot a wall holds back turns
    // only as far as the robot moved, so its count stops as on the robot.
    bool positionControl{};
    // Bump switches, in the description's order, one to a digital port.
    std::vector<SimBumper> bumpers;
    // The world's own inputs, in the order of their times (entries of one
    // time in the description's order).
    std::vector<SimInput> inputs;
    // Servos are simulated: each command's angle takes time (servoSpeed,
    // deg/s, for a command without a speed of its own; 0: at once).
    bool servosSimulated{};
    float servoSpeed{};
    // Claws, each on its own servo, closing on the pieces.
    std::vector<SimGripper> grippers;
    // N: the most the drive pushes pieces with. Its wheels' speed falls
    // with the force the pushed pieces need, linearly to zero at this.
    float stallForce{};

    // --- state ---
    SimPose pose;
    std::array<float, 4> wheelTarget{};                   // rad/s, by motor port
    std::array<float, 4> wheelSpeed{};                    // rad/s, by wheel
    std::array<float, 4> wheelAngle{};                    // rad, by wheel
    float yawRate = 0.0F;                                 // rad/s of the last tick
    bool lastTickContact = false;                         // a wall stopped or deflected the last tick's motion
    bool lastTickRobotContact = false;                    // in a match: it met another robot the last tick
    std::unordered_map<std::uint8_t, SimSensor> sensors;  // by analog port
    GaussianNoise noise;                                  // the world's own noise source
    std::array<std::optional<PositionMove>, 4> moves;     // by motor port
    std::array<std::int64_t, 4> countOffset{};            // by motor port, ticks
    std::array<SimServo, kServoPorts> servos{};           // by servo port, while servosSimulated
    // The inputs whose time has come, their last value by port.
    std::array<std::optional<bool>, kDigitalPorts> digitalInput{};
    std::array<std::optional<std::uint16_t>, kAnalogPorts> analogInput{};
    std::size_t inputsDone = 0;  // the inputs taken so far
    // The pieces on the table (none: no engine, and the robot's motion is
    // only the walls' business).
    PieceTable pieces;
    float pushLoad = 0.0F;  // N the robot pushed pieces with in the last tick

    const SimMap& map() const { return map_; }
    // Replaces the table and rebuilds the wall outline.
    void setMap(SimMap map);
    // Wall outline of the map, as buildWallSegments gives it.
    const std::vector<MapElement>& walls() const;
    // The same outline in a grid, with the obstacles (setObstacles), for
    // the resolver and the range sensors.
    const WallGrid& wallGrid() const { return *blocking(); }
    // Segments that block the robot and its range sensors besides the
    // map's walls (in a match, the other robots' footprints where they
    // stand), until the next call; none leaves only the walls.
    // The obstacles block the pieces too.
    void setObstacles(const std::vector<MapElement>& segments);
    // Moves the pieces to where another robot's world of the same table
    // left them (a match's robots share its pieces).
    void setPieceMotion(const std::vector<PieceMotion>& motion);
    // Counts the changes of what blocks the robot and its range sensors
    // (setMap, setObstacles): a reading worked out at one pose holds only
    // as long as this stays the same.
    std::uint64_t blockingVersion() const { return mapVersion_; }
    // Pose after each tick, oldest first, at most kMaxPathLength entries.
    const std::deque<SimPose>& path() const { return path_; }

    // Advances the world by dt seconds: wheels, pose, wall contacts, path.
    void tick(float dt);
    // Wheel target of a motor port from a percent command (clamped to +-100).
    void setMotorPercent(std::uint8_t port, std::int32_t percent);
    // Wheel target of a motor port from a velocity in BEMF units (no clamp).
    void setMotorVelocity(std::uint8_t port, std::int32_t velocity);
    // BEMF reading of the wheel on a port (0 if none); draws noise when
    // bemfNoise > 0.
    std::int32_t wheelBemf(std::uint8_t port);
    // Encoder position in ticks of the wheel on a port (0 if none).
    std::int32_t wheelPosition(std::uint8_t port) const;
    // Encoder position in ticks of wheel `wheel` (0 beyond the wheels).
    std::int32_t encoderCount(std::size_t wheel) const;

    // --- position moves (positionControl) ---
    // The count a program reads: wheelPosition less the count at the last
    // resetCount (saturated to 32 bits).
    std::int32_t motorCount(std::uint8_t port) const;
    // Makes the count of a port read 0 from here on; the wheel, its angle
    // and everything drawn from it are unchanged.
    void resetCount(std::uint8_t port);
    // Starts a move of the wheel on a port to `goal` on the count a program
    // reads (or to the count now plus `goal`, when `relative`) at up to
    // |velocity| BEMF units; it replaces a move in progress. Percent and
    // velocity commands end it.
    void startMove(std::uint8_t port, std::int32_t goal, std::int32_t velocity, bool relative);
    // False while a move runs on a port and has not yet settled at its goal.
    // A port without a wheel has nothing to move: done.
    bool moveDone(std::uint8_t port) const;
    // Reading of the analog sensor on a port, with the sensor's noise (drawn
    // from `noise`) and latency; for a port without a sensor of a known kind,
    // the value of its analog input whose time has come, else empty.
    std::optional<std::uint16_t> sensorReading(std::uint8_t port);
    // The pose of `latency` seconds ago: that after the newest tick at least
    // that old (the start pose before any), as far back as the poses kept
    // for the sensors' latencies go.
    SimPose poseAgo(float latency) const;
    // Seconds the world has been ticked.
    double elapsed() const { return elapsed_; }

    // --- switches, inputs and servos ---
    // Takes every input due by `seconds` after the attach.
    void passInputs(double seconds);
    // The level a digital port reads from the world: its bumper's (the
    // pressed level while the lever touches, the other one otherwise), or
    // the value of its input whose time has come; empty for a port with
    // neither (it reads its register).
    std::optional<bool> digitalLevel(std::uint8_t port) const;
    // Whether a digital port is driven by a bumper or an input of the world.
    bool drivesDigital(std::uint8_t port) const;
    // A servo command (while servosSimulated): powered or not, and with a
    // motion, a new target.
    void commandServo(std::uint8_t port, bool powered, const std::optional<ServoMotion>& motion);
    // The simulated angle of a servo, degrees; empty before its first
    // command, or where servos are not simulated.
    std::optional<float> servoAngle(std::uint8_t port) const;
    // Every claw's jaws as they stand, in the world's order.
    std::vector<BodySegment> jaws() const;

private:
    std::optional<std::size_t> wheelForPort(std::uint8_t port) const;
    std::uint8_t portOfWheel(std::size_t wheel) const;
    // The firmware's wheel target (rad/s, the wheel's own sense) for a move.
    float moveTarget(std::size_t wheel, const PositionMove& move, float dt, float gain) const;
    // A wall held the robot back from `before` this tick: each wheel keeps
    // only the part of its turn `turned` (rad) that the motion made.
    void holdWheelsToMotion(const SimPose& before, const std::array<float, 4>& turned);
    void noteSettledMoves();
    // The claws follow their servos: a piece whose centre lies in a mouth
    // as the jaws close onto its width is held; jaws that open beyond it,
    // or a servo without power, let it go where it is.
    void moveGrippers();
    // How far a claw's jaws open from `from` toward `to` (cm) before one
    // would enter a wall, or a piece in `fixed`, deeper than it stood at
    // `from` (and than a pinch), the robot at `at`.
    float clearOpening(const SimGripper& gripper, float from, float to, const SimPose& at,
                       const std::vector<std::size_t>& fixed) const;
    // The claws that opened this tick stop, and their servos with them,
    // where a jaw would enter a wall or a piece in `fixed` (those that
    // cannot make way), the robot at `before`. Whether any did.
    bool stopOpeningJaws(const SimPose& before, const std::vector<std::size_t>& fixed);
    // A claw's jaws and the piece it holds never enter a wall, nor a piece
    // that stands still this tick (`fixed`, those that cannot make way):
    // the motion from `before` to the pose is cut back to where they still
    // clear them. Whether it was.
    bool keepClawsClear(const SimPose& before, const std::vector<std::size_t>& fixed = {});
    // Counts the tick's time and keeps the poses the sensors' latencies
    // reach back to; `before` is the pose at the tick's start.
    void keepHistory(float dt, const SimPose& before);
    // Moves the pieces along with the robot's motion from `before` toward
    // `target` this tick; pieces that cannot make way stop the robot as
    // walls would. Whether the drive stalled against them.
    bool movePieces(const SimPose& before, const SimPose& target, float dt);

    const std::shared_ptr<const WallGrid>& blocking() const { return obstacles_ ? obstacles_ : walls_; }

    SimMap map_;
    std::shared_ptr<const WallGrid> walls_;  // never null; shared by copies
    // The walls' outline and the obstacles; null without obstacles.
    std::shared_ptr<const WallGrid> obstacles_;
    std::vector<MapElement> obstacleSegments_;
    MotionMemo motion_;  // the last motion the walls resolved
    std::deque<SimPose> path_;
    // What each analog port's sensor saw last, and from where: a second
    // reading from the same pose (the trace's and the program's in one
    // tick) draws its noise afresh but does not cast its rays again.
    struct Seen {
        std::array<float, 13> from{};  // the pose and every setting the sight depends on
        std::uint64_t mapVersion = 0;
        float value = 0.0F;
        bool valid = false;
    };
    std::array<Seen, kAnalogPorts> seen_{};
    // Each analog port's sensor's beam turns, for the beam they were worked
    // out for.
    std::array<BeamTurns, kAnalogPorts> turns_{};
    // Counts setMap and setObstacles calls and the ticks in which pieces may move.
    std::uint64_t mapVersion_ = 0;
    double elapsed_ = 0.0;
    // Each claw's opening at the tick's start, cm, by claw.
    std::vector<float> openingsBefore_;
    // The poses of the ticks the sensors' latencies reach back to, kept
    // only while a sensor has one; the oldest is at most that old.
    PoseHistory history_;
};

// The table of a description and its walls, without the floor lines (which
// only the line sensors see).
SimMap tableAndWalls(const WorldDef& def);

// Gives `world` the robot body of a description (footprint, pose offset) and
// puts it at the start pose, its heading wrapped.
void placeRobot(SimWorld& world, const WorldDef& def);

}  // namespace libzel::sim
