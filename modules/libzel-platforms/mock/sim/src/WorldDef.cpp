#include "WorldDef.hpp"

#include <numeric>
#include <utility>

namespace libzel::sim {

std::size_t wheelCount(DriveType drive) { return drive == DriveType::Mecanum ? 4 : 2; }

WorldDef defaultWorldDef(DriveType drive) {
    WorldDef def;
    def.drive = drive;
    def.wheelPorts.resize(wheelCount(drive));
    std::iota(def.wheelPorts.begin(), def.wheelPorts.end(), 0);
    def.wheelInverted.assign(wheelCount(drive), false);
    return def;
}

namespace {

float single(double value) { return static_cast<float>(value); }

MapElement element(MapElementKind kind, const SegmentDef& s) {
    return MapElement{kind, single(s.x1), single(s.y1), single(s.x2), single(s.y2), single(s.width)};
}

}  // namespace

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

SimWorld makeWorld(const WorldDef& def) {
    SimMap map = tableAndWalls(def);
    map.elements.reserve(def.walls.size() + def.lines.size());
    for (const auto& line : def.lines) {
        map.elements.push_back(element(MapElementKind::Line, line));
    }
    SimWorld world{std::move(map)};
    placeRobot(world, def);
    world.name = def.name;
    world.wheelRadius = single(def.wheelRadius);
    world.trackWidth = single(def.trackWidth);
    world.wheelBase = single(def.wheelBase);
    world.maxWheelSpeed = single(def.maxWheelSpeed);
    world.motorTimeConstant = single(def.motorTimeConstant);
    world.ticksToRad = single(def.ticksToRad);
    world.bemfToTicksPerSec = single(def.bemfToTicksPerSec);
    world.viscousDamping = single(def.viscousDamping);
    world.coulombFriction = single(def.coulombFriction);
    world.bemfNoise = single(def.bemfNoise);
    world.positionControl = def.positionControl;

    world.driveType = def.drive;
    const bool mecanum = def.drive == DriveType::Mecanum;
    for (std::size_t i = 0; i < def.wheelPorts.size() && i < wheelCount(def.drive); ++i) {
        const auto port = static_cast<std::uint8_t>(def.wheelPorts[i]);
        const bool inverted = i < def.wheelInverted.size() && def.wheelInverted[i];
        if (mecanum) {
            world.mecanumPorts[i] = port;
            world.mecanumInverted[i] = inverted;
        } else {
            world.diffPorts[i] = port;
            world.diffInverted[i] = inverted;
        }
    }
    for (const auto& s : def.sensors) {
        SimSensor sensor;
        sensor.kind = s.kind;
        sensor.name = s.name;
        sensor.mountX = single(s.mountX);
        sensor.mountY = single(s.mountY);
        sensor.mountAngle = single(s.angle);
        sensor.maxRange = single(s.maxRange);
        // A later sensor on a port replaces an earlier one.
        world.sensors.insert_or_assign(static_cast<std::uint8_t>(s.port), std::move(sensor));
    }
    world.zones.reserve(def.zones.size());
    for (const auto& z : def.zones) {
        world.zones.push_back(makeZone(z.name, single(z.x1), single(z.y1), single(z.x2), single(z.y2)));
    }
    world.noise = GaussianNoise(def.seed, 0.0F, 1.0F);
    return world;
}

}  // namespace libzel::sim
