#include "SimWorld.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>

#include "WallGrid.hpp"
#include "collision.hpp"
#include "sensors.hpp"

namespace libzel::sim {

namespace {

constexpr float kSpeedEpsilon = 1e-4F;   // below this a wheel counts as at rest
constexpr float kMinGeometry = 1e-4F;    // floor of tau, track width, wheel base
constexpr float kMinTickScale = 1e-9F;   // floor of the tick conversions
constexpr double kTimeTolerance = 1e-6;  // s, of sums of single-precision ticks

bool isFinite(SimPose p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.heading); }

float signOf(float v) { return v > 0.0F ? 1.0F : -1.0F; }

// The longest tick the hardware state takes, s.
constexpr float kLongestTick = 0.05F;

float single(double value) { return static_cast<float>(value); }

MapElement element(MapElementKind kind, const SegmentDef& s) {
    return MapElement{kind,         single(s.x1),    single(s.y1),         single(s.x2),
                      single(s.y2), single(s.width), single(s.reflectance)};
}

// A sensor's own setting, or else the world's.
float ownOr(const std::optional<double>& own, double world) { return single(own.value_or(world)); }

// The default description of a drive, made once.
const WorldDef& defaults(DriveType drive) {
    static const WorldDef differential = defaultWorldDef(DriveType::Differential);
    static const WorldDef mecanum = defaultWorldDef(DriveType::Mecanum);
    return drive == DriveType::Mecanum ? mecanum : differential;
}

// The ports and inversion of the wheels of `def`, as many as `ports` holds.
template <std::size_t N>
void setWheels(const WorldDef& def, std::array<std::uint8_t, N>& ports, std::array<bool, N>& inverted) {
    for (std::size_t i = 0; i < N && i < def.wheelPorts.size(); ++i) {
        ports[i] = static_cast<std::uint8_t>(def.wheelPorts[i]);
        inverted[i] = i < def.wheelInverted.size() && def.wheelInverted[i];
    }
}

// The furthest the footprint gets along the straight way from `from` to
// `to` (turning as it goes) without entering any of `sides`, which it is
// clear of at `from`: where it stops against them.
SimPose furthestClearOf(const std::vector<MapElement>& sides, SimPose from, SimPose to, const SimWorld& world) {
    const float turn = wrapAngle(to.heading - from.heading);
    const auto at = [&](float t) {
        return SimPose{from.x + t * (to.x - from.x), from.y + t * (to.y - from.y), wrapAngle(from.heading + t * turn)};
    };
    const auto clear = [&](float t) {
        const Outline body = outlineOf(footprintBox(at(t), world));
        return std::none_of(sides.begin(), sides.end(),
                            [&](const MapElement& side) { return penetration(body, outlineOf(side)) > 0.0F; });
    };
    if (clear(1.0F)) {
        return to;
    }
    constexpr int kHalvings = 24;
    float lo = 0.0F;
    float hi = 1.0F;
    for (int i = 0; i < kHalvings; ++i) {
        const float mid = 0.5F * (lo + hi);
        (clear(mid) ? lo : hi) = mid;
    }
    return lo > 0.0F ? at(lo) : from;
}

std::int32_t saturate(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

float wrapAngle(float angle) {
    if (!std::isfinite(angle)) {
        return angle;
    }
    if (std::fabs(angle) > 1.0e4F) {
        angle = static_cast<float>(std::remainder(static_cast<double>(angle), 2.0 * std::numbers::pi));
    }
    while (angle > kPi) {
        angle -= kTwoPi;
    }
    while (angle < -kPi) {
        angle += kTwoPi;
    }
    return angle;
}

std::int32_t roundHalfAway(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    const float r = std::round(value);
    if (r >= 2147483648.0F) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (r <= -2147483648.0F) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(r);
}

SimPose composePose(SimPose p, float dx, float dy, float dHeading) {
    const auto [x, y] = bodyPoint(p, std::cos(p.heading), std::sin(p.heading), dx, dy);
    return SimPose{x, y, wrapAngle(p.heading + dHeading)};
}

SimWorld::SimWorld() : SimWorld(defaults(DriveType::Differential)) {}

SimWorld::SimWorld(SimMap map) : SimWorld() { setMap(std::move(map)); }

SimMap tableAndWalls(const WorldDef& def) {
    SimMap map{single(def.table[0]), single(def.table[1]), {}};
    map.elements.reserve(def.walls.size());
    for (const auto& wall : def.walls) {
        map.elements.push_back(element(MapElementKind::Wall, wall));
    }
    return map;
}

void placeRobot(SimWorld& world, const WorldDef& def) {
    world.footprintWidth = single(def.footprint[0]);
    world.footprintLength = single(def.footprint[1]);
    world.poseOffsetX = single(def.poseOffset[0]);
    world.poseOffsetY = single(def.poseOffset[1]);
    world.pose = SimPose{single(def.start[0]), single(def.start[1]), wrapAngle(single(def.start[2]))};
}

SimWorld::SimWorld(const WorldDef& def)
    : name(def.name),
      wheelRadius(single(def.wheelRadius)),
      trackWidth(single(def.trackWidth)),
      wheelBase(single(def.wheelBase)),
      driveType(def.drive),
      maxWheelSpeed(single(def.maxWheelSpeed)),
      motorTimeConstant(single(def.motorTimeConstant)),
      ticksToRad(single(def.ticksToRad)),
      bemfToTicksPerSec(single(def.bemfToTicksPerSec)),
      viscousDamping(single(def.viscousDamping)),
      coulombFriction(single(def.coulombFriction)),
      bemfNoise(single(def.bemfNoise)),
      odometry(def.odometry),
      wheelSlip(single(def.wheelSlip)),
      floorReflectance(single(def.floorReflectance)),
      positionControl(def.positionControl),
      stallForce(single(def.stallForce)),
      noise(def.seed, 0.0F, 1.0F) {
    SimMap map = tableAndWalls(def);
    map.elements.reserve(def.walls.size() + def.lines.size());
    for (const auto& line : def.lines) {
        map.elements.push_back(element(MapElementKind::Line, line));
    }
    setMap(std::move(map));
    placeRobot(*this, def);

    // Both drives' wheels start on their default ports; the description's
    // drive then takes its own.
    const bool isMecanum = def.drive == DriveType::Mecanum;
    setWheels(isMecanum ? defaults(DriveType::Differential) : def, diffPorts, diffInverted);
    setWheels(isMecanum ? def : defaults(DriveType::Mecanum), mecanumPorts, mecanumInverted);

    for (const auto& s : def.sensors) {
        SimSensor sensor;
        sensor.kind = s.kind;
        sensor.name = s.name;
        sensor.mountX = single(s.mountX);
        sensor.mountY = single(s.mountY);
        sensor.mountAngle = single(s.angle);
        sensor.maxRange = single(s.maxRange);
        const bool range = s.kind == SimSensorKind::RangeSensor;
        sensor.noise = ownOr(s.noise, range ? def.rangeNoise : def.lineNoise);
        sensor.beam = range ? ownOr(s.beam, def.rangeBeam) : 0.0F;
        sensor.dropout = range ? ownOr(s.dropout, def.rangeDropout) : 0.0F;
        sensor.spot = range ? 0.0F : ownOr(s.spot, def.lineSpot);
        sensor.latency = ownOr(s.latency, def.sensorLatency);
        // A later sensor on a port replaces an earlier one.
        sensors.insert_or_assign(static_cast<std::uint8_t>(s.port), std::move(sensor));
    }
    zones.reserve(def.zones.size());
    for (const auto& z : def.zones) {
        zones.push_back(makeZone(z.name, single(z.x1), single(z.y1), single(z.x2), single(z.y2)));
    }
    for (const auto& b : def.bumpers) {
        bumpers.push_back(SimBumper{static_cast<std::uint8_t>(b.port), single(b.x1), single(b.y1), single(b.x2),
                                    single(b.y2), b.pressed, b.name});
    }
    for (const auto& in : def.inputs) {
        inputs.push_back(SimInput{static_cast<std::uint8_t>(in.port), in.kind == InputKind::Analog, in.at,
                                  static_cast<std::uint16_t>(in.value)});
    }
    std::stable_sort(inputs.begin(), inputs.end(), [](const SimInput& a, const SimInput& b) { return a.at < b.at; });
    servoSpeed = single(def.servoSpeed);
    for (const auto& g : def.grippers) {
        SimGripper gripper;
        gripper.servo = static_cast<std::uint8_t>(g.servo);
        gripper.x = single(g.x);
        gripper.y = single(g.y);
        gripper.open = single(g.open);
        gripper.closed = single(g.closed);
        gripper.width = single(g.width);
        gripper.depth = single(g.depth);
        gripper.opening = gripper.width;
        grippers.push_back(gripper);
    }
    servosSimulated = servoSpeed > 0.0F || !grippers.empty();

    // What is drawn once, in this order, and only where the description
    // asks for it: each wheel's mismatch, then the gyro's bias.
    for (std::size_t i = 0; i < wheelFactor.size() && i < def.wheelScale.size(); ++i) {
        wheelFactor[i] = single(def.wheelScale[i]);
    }
    const float mismatch = single(def.wheelMismatch);
    if (mismatch > 0.0F) {
        for (std::size_t i = 0; i < wheelCount(def.drive); ++i) {
            wheelFactor[i] *= std::max(0.0F, 1.0F + mismatch * noise.normal());
        }
    }
    const float bias = single(def.gyroBias);
    if (bias > 0.0F) {
        gyroBias = bias * noise.normal();
    }
    if (!def.pieces.empty()) {
        pieces = PieceTable(def.pieces, walls());
        pieces.setJaws(jaws());
    }
}

std::vector<BodySegment> SimWorld::jaws() const {
    std::vector<BodySegment> all;
    for (const SimGripper& gripper : grippers) {
        const auto both = jawsOf(gripper);
        all.insert(all.end(), both.begin(), both.end());
    }
    return all;
}

void SimWorld::setMap(SimMap map) {
    ++mapVersion_;
    map_ = std::move(map);
    walls_ = std::make_shared<const WallGrid>(buildWallSegments(map_));
    if (!pieces.empty()) {
        pieces.setWalls(walls());
    }
    auto obstacles = std::exchange(obstacleSegments_, {});
    obstacles_.reset();
    setObstacles(obstacles);
}

void SimWorld::setObstacles(const std::vector<MapElement>& segments) {
    if (segments == obstacleSegments_ && (obstacles_ || segments.empty())) {
        return;
    }
    ++mapVersion_;
    obstacleSegments_ = segments;
    if (!pieces.empty()) {
        pieces.setObstacles(segments);
    }
    if (segments.empty()) {
        obstacles_.reset();
        return;
    }
    std::vector<MapElement> outline = walls_->outline();
    outline.insert(outline.end(), segments.begin(), segments.end());
    obstacles_ = std::make_shared<const WallGrid>(outline);
}

const std::vector<MapElement>& SimWorld::walls() const { return walls_->outline(); }

void SimWorld::setPieceMotion(const std::vector<PieceMotion>& motion) {
    if (pieces.empty()) {
        return;
    }
    ++mapVersion_;
    pieces.setMotion(motion);
}

void SimWorld::tick(float dt) {
    // A NaN or infinite step is treated like a zero step: it cannot be
    // integrated, and nothing changes.
    if (!(dt > 0.0F) || !std::isfinite(dt)) {
        return;
    }
    const bool mecanum = driveType == DriveType::Mecanum;
    const std::size_t wheels = mecanum ? 4 : 2;
    const float a = std::exp(-dt / std::max(motorTimeConstant, kMinGeometry));
    const float k = (1.0F - a) / std::max(dt, 1e-6F);

    std::array<float, 4> turned{};  // each wheel's turn this tick, rad
    // Pushing loads the drive: the wheels run slower, to a stop at the
    // stall force.
    const float loadShare =
        pieces.empty() || !(stallForce > 0.0F) ? 1.0F : std::clamp(1.0F - pushLoad / stallForce, 0.0F, 1.0F);
    for (std::size_t i = 0; i < wheels; ++i) {
        const std::uint8_t port = mecanum ? mecanumPorts[i] : diffPorts[i];
        const bool inverted = mecanum ? mecanumInverted[i] : diffInverted[i];
        // A wheel on a port beyond the motor ports has no command: target 0.
        float target = port < wheelTarget.size() ? wheelTarget[port] : 0.0F;
        if (inverted) {
            target = -target;
        }
        if (port < moves.size() && moves[port]) {
            target = moveTarget(i, *moves[port], dt, k);
        }
        if (loadShare < 1.0F) {
            target *= loadShare;
        }
        const float w = wheelSpeed[i];
        const float drive = k * (target - w);
        float sign = 0.0F;
        if (std::fabs(w) > kSpeedEpsilon) {
            sign = signOf(w);
        } else if (std::fabs(target) > kSpeedEpsilon) {
            sign = signOf(target);
        }
        const float friction = sign * coulombFriction;

        float next = 0.0F;
        if (std::fabs(w) <= kSpeedEpsilon && std::fabs(friction) + 1e-6F >= std::fabs(drive)) {
            next = 0.0F;  // static friction holds the wheel
        } else {
            next = w + dt * (drive - viscousDamping * w - friction);
            if (std::fabs(target) <= kSpeedEpsilon && next * w < 0.0F) {
                next = 0.0F;  // a coasting wheel stops instead of reversing
            }
        }
        const float angle = wheelAngle[i] + next * dt;
        // An update that overflows (only possible with absurd steps) is
        // dropped, so wheel speeds and angles stay finite.
        if (std::isfinite(next) && std::isfinite(angle)) {
            wheelSpeed[i] = next;
            turned[i] = angle - wheelAngle[i];
            wheelAngle[i] = angle;
        }
    }

    // Each wheel's speed on the ground: a slipping wheel turns further
    // than the robot moves.
    std::array<float, 4> ground = wheelSpeed;
    if (wheelSlip > 0.0F) {
        for (std::size_t i = 0; i < wheels; ++i) {
            ground[i] *= std::max(0.0F, 1.0F - std::fabs(wheelSlip * noise.normal()));
        }
    }

    const float r = wheelRadius;
    float vx = 0.0F;
    float vy = 0.0F;
    float omega = 0.0F;
    if (mecanum) {
        const auto& w = ground;
        vx = (w[0] + w[1] + w[2] + w[3]) * r * 0.25F;
        vy = (w[0] - w[1] - w[2] + w[3]) * r * 0.25F;
        omega = (w[1] - w[0] - w[2] + w[3]) * r /
                ((std::max(wheelBase, kMinGeometry) + std::max(trackWidth, kMinGeometry)) * 0.5F * 4.0F);
    } else {
        vx = r * 0.5F * (ground[0] + ground[1]);
        omega = r / std::max(trackWidth, kMinGeometry) * (ground[1] - ground[0]);
    }
    // Walls do not change the turn rate. A rate that overflowed (absurd
    // geometry, where even wheels at rest give infinity times zero) moves
    // nothing, see below, and reads as no turn.
    yawRate = std::isfinite(omega) ? omega : 0.0F;

    // The servos turn, and the claws' jaws with them, before the robot
    // moves: the motion then carries the jaws as they stand.
    openingsBefore_.clear();
    if (servosSimulated) {
        for (auto& servo : servos) {
            servo = stepServo(servo, dt);
        }
        if (!grippers.empty()) {
            moveGrippers();
        }
    }

    const SimPose before = pose;
    const SimPose candidate = composePose(pose, vx * 100.0F * dt, vy * 100.0F * dt, omega * dt);
    // A proposed pose that overflowed is not taken: the robot stays put.
    lastTickContact = false;
    if (isFinite(candidate)) {
        if (blocking()->empty()) {
            pose = candidate;
        } else {
            const MotionResult motion = motion_.resolve(pose, candidate, *this, blocking());
            pose = motion.end;
            // Straight from the resolver: a wall stopped, pushed or turned the
            // footprint (free sub-steps never count, however they round).
            lastTickContact = motion.touched;
        }
        if (!grippers.empty() && keepClawsClear(before)) {
            lastTickContact = true;
        }
        if (!pieces.empty() && movePieces(before, candidate, dt)) {
            holdWheelsToMotion(before, turned);  // a stalled drive turns its wheels only as far as it moves
        }
    }

    if (positionControl) {
        if (lastTickContact) {
            holdWheelsToMotion(before, turned);
        }
        noteSettledMoves();
    }

    path_.push_back(pose);
    if (path_.size() > kMaxPathLength) {
        path_.pop_front();
    }
    keepHistory(dt, before);
}

void SimWorld::keepHistory(float dt, const SimPose& before) {
    const double start = elapsed_;
    elapsed_ += static_cast<double>(dt);
    float longest = 0.0F;
    for (const auto& [port, sensor] : sensors) {
        longest = std::max(longest, sensor.latency);
    }
    if (!(longest > 0.0F)) {
        history_.clear();
        return;
    }
    if (history_.empty()) {
        history_.push(start, before);
    }
    history_.push(elapsed_, pose);
    // The oldest kept is the newest at least `longest` old.
    const double oldest = elapsed_ - static_cast<double>(longest);
    while (history_.size() >= 2 && history_.secondTime() <= oldest + kTimeTolerance) {
        history_.dropOldest();
    }
    if (history_.size() > kMaxPathLength) {
        history_.dropOldest();
    }
}

SimPose SimWorld::poseAgo(float latency) const {
    if (!(latency > 0.0F) || history_.empty()) {
        return pose;
    }
    return history_.at(elapsed_ - static_cast<double>(latency) + kTimeTolerance);
}

bool SimWorld::movePieces(const SimPose& before, const SimPose& target, float dt) {
    // The robot pushes pieces along toward the pose the walls let it reach.
    // A piece that cannot make way becomes a wall for this tick and the
    // motion is resolved again, until every piece left gives way; in the
    // end, should none, the robot stays where it was.
    constexpr std::size_t kMostTries = 12;
    // The load a push leaves on the drive fades over this time (s): a piece
    // pushed along is pressed on in most ticks, not all.
    constexpr float kLoadMemory = 0.05F;
    const float lastLoad = pushLoad > 0.0F ? pushLoad * std::exp(-dt / kLoadMemory) : 0.0F;
    // Everything the robot's body can reach from its pose point this tick,
    // found without turning anything.
    float bodyReach = 0.5F * std::sqrt(footprintLength * footprintLength + footprintWidth * footprintWidth);
    for (const BodySegment& jaw : jaws()) {
        bodyReach = std::max({bodyReach, std::hypot(jaw[0], jaw[1]), std::hypot(jaw[2], jaw[3])});
    }
    const float reach = bodyReach + std::sqrt(poseOffsetX * poseOffsetX + poseOffsetY * poseOffsetY);
    const Aabb swept{std::min(before.x, pose.x) - reach, std::min(before.y, pose.y) - reach,
                     std::max(before.x, pose.x) + reach, std::max(before.y, pose.y) + reach};
    if (pieces.restsClearOf(swept)) {
        pieces.placeJaws();
        pushLoad = lastLoad < 1e-6F ? 0.0F : lastLoad;
        return false;
    }
    // The pieces may move this tick, robot at rest or not: what the range
    // sensors saw of them is seen anew.
    ++mapVersion_;
    const FootprintBox from = footprintBox(before, *this);
    const Outline robotFrom = outlineOf(from);
    const SimPose walled = pose;  // where the walls alone let the robot go
    pieces.mark();
    std::vector<std::size_t> fixed;
    std::vector<std::uint32_t> near;  // the walls the motion toward `target` can meet
    bool stalled = false;
    for (std::size_t attempt = 0;; ++attempt) {
        const PieceStep step = pieces.step(from, footprintBox(pose, *this), dt, *blocking(), stallForce, fixed);
        pushLoad = step.load;
        if (step.blocked.empty() || attempt + 1 >= kMostTries) {
            break;
        }
        stalled = stalled || step.load >= stallForce;
        pieces.restore();
        for (const std::size_t i : step.blocked) {
            if (std::find(fixed.begin(), fixed.end(), i) == fixed.end()) {
                fixed.push_back(i);
            }
        }
        std::sort(fixed.begin(), fixed.end());
        if (stopOpeningJaws(before, fixed)) {
            pieces.setJaws(jaws());  // the next try sweeps them only as far
        }
        if (attempt == 0) {
            constexpr float kSlack = 2.0F;  // cm the resolver's pushes and slides may take it further
            blocking()->segmentsNear(
                Aabb{std::min(before.x, target.x) - reach - kSlack, std::min(before.y, target.y) - reach - kSlack,
                     std::max(before.x, target.x) + reach + kSlack, std::max(before.y, target.y) + reach + kSlack},
                near);
        }
        std::vector<MapElement> around;  // the outlines of the pieces that cannot make way
        for (const std::size_t i : fixed) {
            const auto sides = outlineWalls(pieces.pieces()[i], &robotFrom);
            around.insert(around.end(), sides.begin(), sides.end());
        }
        std::vector<MapElement> outline;
        outline.reserve(near.size() + around.size());
        for (const std::uint32_t s : near) {
            outline.push_back(blocking()->outline()[s]);
        }
        outline.insert(outline.end(), around.begin(), around.end());
        MotionResult motion = resolveMotion(before, target, *this, WallGrid(outline));
        // Short walls slanting across the footprint's flat side (a disc's
        // polygon met off its middle, a box's corner) may push it out the
        // way it came, by as far as its side reaches across them. A robot
        // clear of the pieces where it starts never ends behind that:
        // it stops where it meets them on its way to where the walls let it.
        const float wayX = target.x - before.x;
        const float wayY = target.y - before.y;
        constexpr float kBack = 1e-3F;  // cm, a hair of rounding
        if ((motion.end.x - before.x) * wayX + (motion.end.y - before.y) * wayY < -kBack * std::hypot(wayX, wayY)) {
            motion.end = furthestClearOf(around, before, walled, *this);
        }
        // The resolver's turns may end a hair into the walls; a robot that
        // would end deeper in a piece that cannot make way than it started
        // (beyond that hair) stays where it was, so no tick takes it further.
        constexpr float kHair = 1e-3F;  // cm
        const Outline robotTo = outlineOf(footprintBox(motion.end, *this));
        const bool deeper = std::any_of(fixed.begin(), fixed.end(), [&](std::size_t i) {
            const Outline piece = outlineOf(pieces.pieces()[i]);
            return penetration(piece, robotTo) > std::max(penetration(piece, robotFrom), kHair);
        });
        pose = attempt + 2 >= kMostTries || deeper ? before : motion.end;
        if (!grippers.empty()) {
            keepClawsClear(before, fixed);  // the claws stop at them too
        }
        lastTickContact = true;
    }
    pushLoad = std::max(pushLoad, lastLoad);
    if (stalled) {
        pushLoad = std::max(pushLoad, stallForce);
    }
    return stalled;
}

float SimWorld::clearOpening(const SimGripper& gripper, float from, float to, const SimPose& at,
                             const std::vector<std::size_t>& fixed) const {
    const FootprintBox body = footprintBox(at, *this);
    const auto depthAt = [&](float width) {
        SimGripper jaws = gripper;
        jaws.opening = width;
        float depth = 0.0F;
        std::vector<std::uint32_t> near;
        for (const BodySegment& jaw : jawsOf(jaws)) {
            const Outline outline = outlineOf(placedOn(jaw, body));
            blocking()->segmentsNear(boundsOf(outline), near);
            for (const std::uint32_t w : near) {
                depth = std::max(depth, penetration(outline, outlineOf(blocking()->outline()[w])));
            }
            for (const std::size_t i : fixed) {
                depth = std::max(depth, penetration(outline, outlineOf(pieces.pieces()[i])));
            }
        }
        return depth;
    };
    const float allowed = std::max(PieceTable::kPinchDepth, depthAt(from));
    if (depthAt(to) <= allowed) {
        return to;
    }
    float lo = from;
    float hi = to;
    for (int i = 0; i < 20; ++i) {
        const float mid = 0.5F * (lo + hi);
        (depthAt(mid) <= allowed ? lo : hi) = mid;
    }
    return lo;
}

void SimWorld::moveGrippers() {
    const FootprintBox body = footprintBox(pose, *this);
    const SimPose centre{body.centreX, body.centreY, pose.heading};
    for (SimGripper& gripper : grippers) {
        const SimServo& servo = servos.at(gripper.servo);
        const float before = gripper.opening;
        openingsBefore_.push_back(before);
        float opening = jawOpening(gripper, servoAngle(gripper.servo));
        if (opening > before) {
            // Opening: the jaws stop, and their servo with them, where one
            // would enter a wall or another robot.
            const float clear = clearOpening(gripper, before, opening, pose, {});
            if (clear < opening) {
                opening = clear;
                servos.at(gripper.servo) = stallServo(servos.at(gripper.servo), jawAngle(gripper, opening));
            }
        }
        if (gripper.held && (!servo.powered || opening > gripper.heldWidth)) {
            pieces.carry(*gripper.held, std::nullopt);  // let go where it is
            gripper.held.reset();
        }
        if (!gripper.held && opening < before) {
            // Closing: the first piece in the mouth whose width the jaws reach.
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const SimPiece& piece = pieces.pieces()[i];
                const float across = widthAcross(piece, pose.heading);
                if (pieces.carried(i) || !(opening <= across && across < before) ||
                    !insideMouth(gripper, inMouth(gripper, pose, poseOffsetX, poseOffsetY, piece))) {
                    continue;
                }
                const float c = std::cos(centre.heading);
                const float s = std::sin(centre.heading);
                const float dx = piece.pose.x - centre.x;
                const float dy = piece.pose.y - centre.y;
                // Closed onto its width from both sides, the jaws hold it in
                // the middle of the mouth.
                pieces.carry(i, SimPose{c * dx + s * dy, gripper.y, wrapAngle(piece.pose.heading - centre.heading)},
                             centre);
                gripper.held = i;
                gripper.heldWidth = across;
                break;
            }
        }
        if (gripper.held && opening < gripper.heldWidth) {
            // The jaws stop at its width, and so does their servo.
            servos.at(gripper.servo) = stallServo(servos.at(gripper.servo), jawAngle(gripper, gripper.heldWidth));
        }
        gripper.opening = gripper.held ? std::max(opening, gripper.heldWidth) : opening;
    }
    pieces.setJaws(jaws());
}

bool SimWorld::stopOpeningJaws(const SimPose& before, const std::vector<std::size_t>& fixed) {
    bool stopped = false;
    for (std::size_t g = 0; g < grippers.size() && g < openingsBefore_.size(); ++g) {
        SimGripper& gripper = grippers[g];
        const float from = openingsBefore_[g];
        if (!(gripper.opening > from)) {
            continue;
        }
        const float clear = clearOpening(gripper, from, gripper.opening, before, fixed);
        if (clear < gripper.opening) {
            gripper.opening = gripper.held ? std::max(clear, gripper.heldWidth) : clear;
            servos.at(gripper.servo) = stallServo(servos.at(gripper.servo), jawAngle(gripper, gripper.opening));
            stopped = true;
        }
    }
    return stopped;
}

bool SimWorld::keepClawsClear(const SimPose& before, const std::vector<std::size_t>& fixed) {
    // What a claw brings along outside the footprint: its jaws, and the
    // piece it holds.
    const auto clawsAt = [this](const SimPose& at) {
        const FootprintBox body = footprintBox(at, *this);
        const SimPose centre{body.centreX, body.centreY, at.heading};
        std::vector<Outline> outlines;
        for (const SimGripper& gripper : grippers) {
            for (const BodySegment& jaw : jawsOf(gripper)) {
                outlines.push_back(outlineOf(placedOn(jaw, body)));
            }
            if (gripper.held) {
                SimPiece piece = pieces.pieces()[*gripper.held];
                const SimPose rel = *pieces.carried(*gripper.held);
                piece.pose = composePose(centre, rel.x, rel.y, rel.heading);
                outlines.push_back(outlineOf(piece));
            }
        }
        return outlines;
    };
    // How deep each is in the walls and in the pieces that stand still
    // this tick (those that cannot make way).
    const auto depthsAt = [&](const SimPose& at) {
        std::vector<float> depths;
        std::vector<std::uint32_t> near;
        for (const Outline& outline : clawsAt(at)) {
            float depth = 0.0F;
            blocking()->segmentsNear(boundsOf(outline), near);
            for (const std::uint32_t s : near) {
                depth = std::max(depth, penetration(outline, outlineOf(blocking()->outline()[s])));
            }
            for (const std::size_t i : fixed) {
                depth = std::max(depth, penetration(outline, outlineOf(pieces.pieces()[i])));
            }
            depths.push_back(depth);
        }
        return depths;
    };
    // Each may go as deep as it was where the motion starts, so that a claw
    // that stands in a wall can back out of it.
    std::vector<float> allowed = depthsAt(before);
    for (float& depth : allowed) {
        depth = std::max(depth, PieceTable::kPinchDepth);
    }
    const auto clearAt = [&](const SimPose& at) {
        const std::vector<float> depths = depthsAt(at);
        for (std::size_t k = 0; k < depths.size(); ++k) {
            if (depths[k] > allowed[k]) {
                return false;
            }
        }
        return true;
    };
    if (clearAt(pose)) {
        return false;
    }
    // The largest share of the motion that keeps every held piece clear.
    const SimPose end = pose;
    const float turn = wrapAngle(end.heading - before.heading);
    const auto along = [&](float t) {
        return SimPose{before.x + t * (end.x - before.x), before.y + t * (end.y - before.y),
                       wrapAngle(before.heading + t * turn)};
    };
    float lo = 0.0F;
    float hi = 1.0F;
    for (int i = 0; i < 20; ++i) {
        const float mid = 0.5F * (lo + hi);
        (clearAt(along(mid)) ? lo : hi) = mid;
    }
    pose = lo > 0.0F ? along(lo) : before;
    return true;
}

void SimWorld::setMotorPercent(std::uint8_t port, std::int32_t percent) {
    if (port >= wheelTarget.size()) {
        return;
    }
    const std::int32_t clamped = std::clamp(percent, -100, 100);
    wheelTarget[port] = static_cast<float>(clamped) / 100.0F * maxWheelSpeed;
    if (const auto wheel = wheelForPort(port); wheel && wheelFactor[*wheel] != 1.0F) {
        wheelTarget[port] *= wheelFactor[*wheel];
    }
    moves[port].reset();
}

void SimWorld::setMotorVelocity(std::uint8_t port, std::int32_t velocity) {
    if (port >= wheelTarget.size()) {
        return;
    }
    wheelTarget[port] = static_cast<float>(velocity) * ticksToRad * bemfToTicksPerSec;
    moves[port].reset();
}

std::optional<std::size_t> SimWorld::wheelForPort(std::uint8_t port) const {
    if (driveType == DriveType::Mecanum) {
        const auto it = std::find(mecanumPorts.begin(), mecanumPorts.end(), port);
        if (it != mecanumPorts.end()) {
            return static_cast<std::size_t>(it - mecanumPorts.begin());
        }
        return std::nullopt;
    }
    const auto it = std::find(diffPorts.begin(), diffPorts.end(), port);
    if (it != diffPorts.end()) {
        return static_cast<std::size_t>(it - diffPorts.begin());
    }
    return std::nullopt;
}

std::int32_t SimWorld::wheelBemf(std::uint8_t port) {
    const auto wheel = wheelForPort(port);
    if (!wheel) {
        return 0;
    }
    float value = wheelSpeed[*wheel] / std::max(ticksToRad * bemfToTicksPerSec, kMinTickScale);
    if (bemfNoise > 0.0F) {
        value += noise.offset() * bemfNoise;
    }
    return roundHalfAway(value);
}

std::int32_t SimWorld::wheelPosition(std::uint8_t port) const {
    const auto wheel = wheelForPort(port);
    return wheel ? encoderCount(*wheel) : 0;
}

std::int32_t SimWorld::encoderCount(std::size_t wheel) const {
    return wheel < wheelAngle.size() ? roundHalfAway(wheelAngle[wheel] / std::max(ticksToRad, kMinTickScale)) : 0;
}

std::uint8_t SimWorld::portOfWheel(std::size_t wheel) const {
    return driveType == DriveType::Mecanum ? mecanumPorts[wheel] : diffPorts[wheel];
}

std::int32_t SimWorld::motorCount(std::uint8_t port) const {
    if (port >= countOffset.size()) {
        return 0;
    }
    return saturate(static_cast<std::int64_t>(wheelPosition(port)) - countOffset[port]);
}

void SimWorld::resetCount(std::uint8_t port) {
    if (port < countOffset.size()) {
        countOffset[port] = wheelPosition(port);
    }
}

void SimWorld::startMove(std::uint8_t port, std::int32_t goal, std::int32_t velocity, bool relative) {
    if (port >= moves.size()) {
        return;
    }
    // The goal is kept on the wheel's own count, so a later reset of the
    // count does not move it.
    const std::int64_t onWheel = static_cast<std::int64_t>(goal) +
                                 (relative ? static_cast<std::int64_t>(wheelPosition(port)) : countOffset[port]);
    const float speed = std::fabs(static_cast<float>(velocity)) * ticksToRad * bemfToTicksPerSec;
    moves[port] = PositionMove{onWheel, std::isfinite(speed) ? speed : 0.0F, false};
    if (!wheelForPort(port)) {
        moves[port]->settled = true;
    }
}

bool SimWorld::moveDone(std::uint8_t port) const {
    return port >= moves.size() || !moves[port] || moves[port]->settled;
}

float SimWorld::moveTarget(std::size_t wheel, const PositionMove& move, float dt, float gain) const {
    const float tau = std::max(motorTimeConstant, kMinGeometry);
    // The firmware brakes at half of what full reverse gives over the
    // longest tick, so it can always keep to its braking curve.
    const float fullGain = (1.0F - std::exp(-kLongestTick / tau)) / kLongestTick;
    const float deceleration = 0.5F * maxWheelSpeed * fullGain;
    const double error =
        static_cast<double>(move.goal) * static_cast<double>(ticksToRad) - static_cast<double>(wheelAngle[wheel]);
    const float wanted = approachSpeed(static_cast<float>(error), move.speedLimit, deceleration, dt);
    return targetForSpeed(wanted, wheelSpeed[wheel],
                          WheelResponse{dt, gain, viscousDamping, coulombFriction, maxWheelSpeed});
}

void SimWorld::holdWheelsToMotion(const SimPose& before, const std::array<float, 4>& turned) {
    // The motion the walls let through, in the body frame at the tick's
    // start, in m and rad.
    const float c = std::cos(before.heading);
    const float s = std::sin(before.heading);
    const float dx = pose.x - before.x;
    const float dy = pose.y - before.y;
    const float forward = (c * dx + s * dy) / 100.0F;
    const float sideways = (c * dy - s * dx) / 100.0F;
    const float turn = wrapAngle(pose.heading - before.heading);
    const float r = std::max(wheelRadius, kMinGeometry);
    std::array<float, 4> made{};
    std::size_t wheels = 2;
    if (driveType == DriveType::Mecanum) {
        wheels = 4;
        const float half = (std::max(wheelBase, kMinGeometry) + std::max(trackWidth, kMinGeometry)) * 0.5F;
        made = {(forward + sideways - half * turn) / r, (forward - sideways + half * turn) / r,
                (forward - sideways - half * turn) / r, (forward + sideways + half * turn) / r};
    } else {
        const float half = std::max(trackWidth, kMinGeometry) * 0.5F;
        made = {(forward - half * turn) / r, (forward + half * turn) / r, 0.0F, 0.0F};
    }
    for (std::size_t i = 0; i < wheels; ++i) {
        if (std::fabs(turned[i]) <= kSpeedEpsilon * 1e-3F) {
            continue;
        }
        // The share of its turn the wheel made: none when the robot went
        // the other way, never more than all of it.
        const float share = std::clamp(made[i] / turned[i], 0.0F, 1.0F);
        wheelAngle[i] -= (1.0F - share) * turned[i];
        wheelSpeed[i] *= share;
    }
}

void SimWorld::noteSettledMoves() {
    const std::size_t wheels = driveType == DriveType::Mecanum ? 4 : 2;
    for (std::size_t i = 0; i < wheels; ++i) {
        const std::uint8_t port = portOfWheel(i);
        if (port >= moves.size() || !moves[port] || moves[port]->settled) {
            continue;
        }
        const double error = static_cast<double>(moves[port]->goal) * static_cast<double>(ticksToRad) -
                             static_cast<double>(wheelAngle[i]);
        moves[port]->settled = settledAt(static_cast<float>(error), wheelSpeed[i], ticksToRad);
    }
}

std::optional<std::uint16_t> SimWorld::sensorReading(std::uint8_t port) {
    const auto it = sensors.find(port);
    if (it == sensors.end() ||
        (it->second.kind != SimSensorKind::LineSensor && it->second.kind != SimSensorKind::RangeSensor)) {
        // No sensor of a known kind: the port's analog input, once its time has come.
        return port < analogInput.size() ? analogInput[port] : std::nullopt;
    }
    const SimSensor& sensor = it->second;
    const SimPose at = poseAgo(sensor.latency);
    if (port >= seen_.size()) {
        return sim::sensorReading(*this, sensor, at, &noise);
    }
    const std::array<float, 13> from{at.x,
                                     at.y,
                                     at.heading,
                                     static_cast<float>(sensor.kind),
                                     sensor.mountX,
                                     sensor.mountY,
                                     sensor.mountAngle,
                                     sensor.maxRange,
                                     sensor.beam,
                                     sensor.spot,
                                     poseOffsetX,
                                     poseOffsetY,
                                     floorReflectance};
    Seen& last = seen_[port];
    // Compared bit for bit: a NaN or a signed zero is a pose of its own.
    if (!last.valid || last.mapVersion != mapVersion_ || std::memcmp(last.from.data(), from.data(), sizeof from) != 0) {
        BeamTurns& turns = turns_[port];
        if (std::memcmp(&turns.beam, &sensor.beam, sizeof sensor.beam) != 0 ||
            std::memcmp(&turns.mount, &sensor.mountAngle, sizeof sensor.mountAngle) != 0) {
            turns = BeamTurns::of(sensor.beam, sensor.mountAngle);
        }
        // What it saw last is a good guess of what it sees now.
        const float guess = last.valid ? last.value : std::numeric_limits<float>::infinity();
        last = Seen{from, mapVersion_, seenBy(*this, sensor, at, turns, guess), true};
    }
    return readingOf(sensor, last.value, &noise);
}

void SimWorld::passInputs(double seconds) {
    // Within a nanosecond counts as reached, as the clock's own ticks do.
    constexpr double kTolerance = 1e-9;
    for (; inputsDone < inputs.size() && inputs[inputsDone].at <= seconds + kTolerance; ++inputsDone) {
        const SimInput& input = inputs[inputsDone];
        if (input.analog) {
            analogInput.at(input.port) = input.value;
        } else {
            digitalInput.at(input.port) = input.value != 0;
        }
    }
}

std::optional<bool> SimWorld::digitalLevel(std::uint8_t port) const {
    for (const SimBumper& bumper : bumpers) {
        if (bumper.port == port) {
            return bumperTouches(*this, bumper) ? bumper.pressedLevel : !bumper.pressedLevel;
        }
    }
    return port < digitalInput.size() ? digitalInput[port] : std::nullopt;
}

bool SimWorld::drivesDigital(std::uint8_t port) const {
    return std::any_of(bumpers.begin(), bumpers.end(), [port](const SimBumper& b) { return b.port == port; }) ||
           std::any_of(inputs.begin(), inputs.end(),
                       [port](const SimInput& in) { return !in.analog && in.port == port; });
}

void SimWorld::commandServo(std::uint8_t port, bool powered, const std::optional<ServoMotion>& motion) {
    if (servosSimulated && port < servos.size()) {
        servos[port] = sim::commandServo(servos[port], powered, motion, servoSpeed);
    }
}

std::optional<float> SimWorld::servoAngle(std::uint8_t port) const {
    if (!servosSimulated || port >= servos.size() || !servos[port].started) {
        return std::nullopt;
    }
    return servos[port].angle;
}

}  // namespace libzel::sim
