#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "MockHardware.hpp"
#include "SimWorld.hpp"
#include "collision.hpp"
#include "sim_bindings.hpp"
#include "zones.hpp"

namespace py = pybind11;
using libzel::mock::MockHardware;
using libzel::sim::SimWorld;

namespace tarvik::bindings {
namespace {

using PoseTuple = std::tuple<float, float, float>;

PoseTuple toTuple(const libzel::sim::SimPose& p) { return {p.x, p.y, p.heading}; }

// A number of the description as the simulation stores it. A value that is
// not finite in single precision (NaN, infinite, or too large for a float)
// never enters the world.
float finite(float value, const std::string& key) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(key + " must be finite");
    }
    return value;
}

float number(const py::dict& description, const char* key) { return finite(description[key].cast<float>(), key); }

template <std::size_t N>
std::array<float, N> numbers(const py::dict& description, const char* key) {
    const auto values = description[key].cast<std::vector<float>>();
    if (values.size() != N) {
        throw std::invalid_argument(std::string(key) + " needs " + std::to_string(N) + " values");
    }
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = finite(values[i], key);
    }
    return out;
}

libzel::sim::MapElement element(libzel::sim::MapElementKind kind, const char* key, const py::handle& item) {
    const auto [x1, y1, x2, y2, width] = item.cast<std::tuple<float, float, float, float, float>>();
    for (const float value : {x1, y1, x2, y2, width}) {
        finite(value, key);
    }
    return libzel::sim::MapElement{kind, x1, y1, x2, y2, width};
}

libzel::sim::MapElement wall(const py::handle& item) {
    return element(libzel::sim::MapElementKind::Wall, "walls", item);
}

// The zones of a description: (name, x1, y1, x2, y2) entries, corners in
// any order, each with an area, at most kMaxZones of them.
std::vector<libzel::sim::SimZone> zones(const py::dict& description) {
    std::vector<libzel::sim::SimZone> out;
    if (!description.contains("zones")) {
        return out;
    }
    for (const auto& item : description["zones"].cast<py::list>()) {
        const auto [name, x1, y1, x2, y2] = item.cast<std::tuple<std::string, float, float, float, float>>();
        for (const float value : {x1, y1, x2, y2}) {
            finite(value, "zones");
        }
        if (x1 == x2 || y1 == y2) {
            throw std::invalid_argument("zone '" + name + "' has no area");
        }
        out.push_back(libzel::sim::makeZone(name, x1, y1, x2, y2));
    }
    if (out.size() > libzel::sim::kMaxZones) {
        throw std::invalid_argument("zones: a world has at most 64 zones, got " + std::to_string(out.size()));
    }
    return out;
}

// The robot's body and where it starts: footprint, pose offset and start
// pose, the heading wrapped as the world keeps it.
void placeRobot(SimWorld& world, const py::dict& description) {
    const auto footprint = numbers<2>(description, "footprint");
    world.footprintWidth = footprint[0];
    world.footprintLength = footprint[1];
    const auto offset = numbers<2>(description, "pose_offset");
    world.poseOffsetX = offset[0];
    world.poseOffsetY = offset[1];
    const auto start = numbers<3>(description, "start");
    world.pose = libzel::sim::SimPose{start[0], start[1], libzel::sim::wrapAngle(start[2])};
}

// The table of a description and its walls (no floor lines yet).
libzel::sim::SimMap tableAndWalls(const py::dict& description) {
    libzel::sim::SimMap map;
    const auto table = numbers<2>(description, "table");
    map.width = table[0];
    map.height = table[1];
    for (const auto& item : description["walls"].cast<py::list>()) {
        map.elements.push_back(wall(item));
    }
    return map;
}

// Builds a simulated world from a description already checked by
// tarvik.sim.World (see its fields for units and meanings).
std::unique_ptr<SimWorld> buildWorld(const py::dict& description) {
    libzel::sim::SimMap map = tableAndWalls(description);
    for (const auto& line : description["lines"].cast<py::list>()) {
        map.elements.push_back(element(libzel::sim::MapElementKind::Line, "lines", line));
    }
    auto world = std::make_unique<SimWorld>(std::move(map));
    placeRobot(*world, description);
    world->name = description["name"].cast<std::string>();
    world->wheelRadius = number(description, "wheel_radius");
    world->trackWidth = number(description, "track_width");
    world->wheelBase = number(description, "wheel_base");
    world->maxWheelSpeed = number(description, "max_wheel_speed");
    world->motorTimeConstant = number(description, "motor_time_constant");
    world->ticksToRad = number(description, "ticks_to_rad");
    world->bemfToTicksPerSec = number(description, "bemf_to_ticks_per_sec");
    world->viscousDamping = number(description, "viscous_damping");
    world->coulombFriction = number(description, "coulomb_friction");
    world->bemfNoise = number(description, "bemf_noise");
    world->positionControl =
        description.contains("position_control") && description["position_control"].cast<bool>();

    const auto ports = description["wheel_ports"].cast<std::vector<int>>();
    const auto inverted = description["wheel_inverted"].cast<std::vector<bool>>();
    const auto drive = description["drive"].cast<std::string>();
    if (drive != "mecanum" && drive != "differential") {
        throw std::invalid_argument("drive must be 'differential' or 'mecanum', got '" + drive + "'");
    }
    const bool mecanum = drive == "mecanum";
    const std::size_t wheels = mecanum ? 4 : 2;
    if (ports.size() != wheels || inverted.size() != wheels) {
        throw std::invalid_argument("wheel_ports and wheel_inverted need one entry per wheel");
    }
    world->driveType = mecanum ? libzel::sim::DriveType::Mecanum : libzel::sim::DriveType::Differential;
    for (std::size_t i = 0; i < wheels; ++i) {
        const std::uint8_t port = checkedPort(ports[i], MockHardware::kMotorPorts, "wheel");
        if (mecanum) {
            world->mecanumPorts[i] = port;
            world->mecanumInverted[i] = inverted[i];
        } else {
            world->diffPorts[i] = port;
            world->diffInverted[i] = inverted[i];
        }
    }

    for (const auto& item : description["sensors"].cast<py::list>()) {
        const auto sensor = item.cast<py::dict>();
        libzel::sim::SimSensor record;
        const auto kind = sensor["kind"].cast<std::string>();
        if (kind != "range" && kind != "line") {
            throw std::invalid_argument("sensor kind must be 'line' or 'range', got '" + kind + "'");
        }
        record.kind = kind == "range" ? libzel::sim::SimSensorKind::RangeSensor
                                      : libzel::sim::SimSensorKind::LineSensor;
        record.name = sensor["name"].cast<std::string>();
        record.mountX = number(sensor, "mount_x");
        record.mountY = number(sensor, "mount_y");
        record.mountAngle = number(sensor, "angle");
        record.maxRange = number(sensor, "max_range");
        const std::uint8_t port = checkedPort(sensor["port"].cast<long long>(), MockHardware::kAnalogPorts, "sensor");
        world->sensors.insert_or_assign(port, std::move(record));
    }

    world->zones = zones(description);
    world->noise = libzel::sim::GaussianNoise(description["seed"].cast<std::uint32_t>(), 0.0F, 1.0F);
    return world;
}

// Whether the footprint reaches into any segment of the outline of `map`, by the
// resolver's own contact test: an overlap deeper than its 1e-6 cm tolerance.
// A footprint that only touches a segment, edge on edge, does not.
bool reachesIntoOutline(const libzel::sim::FootprintBox& box, const libzel::sim::SimMap& map) {
    for (const auto& segment : libzel::sim::buildWallSegments(map)) {
        if (libzel::sim::contactWithWall(box, segment).hit) {
            return true;
        }
    }
    return false;
}

// Whether the footprint's centre lies inside a thick wall's outline. A
// footprint that meets none of the outline's sides while its centre is
// inside lies wholly within the wall, out of reach of the contact test.
bool centreInsideThickWall(const libzel::sim::FootprintBox& box, const libzel::sim::MapElement& w) {
    const float t = std::max(w.width, 0.0F);
    const float ex = w.x2 - w.x1;
    const float ey = w.y2 - w.y1;
    const float len = std::hypot(ex, ey);
    if (t < 0.01F || len <= 1e-6F) {
        return false;  // outlined as one segment, which has no inside
    }
    const float relX = box.centreX - w.x1;
    const float relY = box.centreY - w.y1;
    const float along = (relX * ex + relY * ey) / len;
    const float across = (relX * -ey + relY * ex) / len;
    return along > 0.0F && along < len && std::fabs(across) < t / 2.0F;
}

// Whether the footprint's centre lies off the table, edges included in it.
bool centreOffTable(const libzel::sim::FootprintBox& box, float width, float height) {
    return !(box.centreX >= 0.0F && box.centreX <= width && box.centreY >= 0.0F && box.centreY <= height);
}

// What the robot's footprint at its start pose overlaps: the index in
// description["walls"] of every wall it reaches into or lies within, in
// order, then -1 if it crosses the border of a bordered table or lies off
// the table. Reads only "start", "footprint", "pose_offset", "table" and
// "walls", converted exactly as the attached world converts them.
std::vector<int> startOverlaps(const py::dict& description) {
    SimWorld robot;
    placeRobot(robot, description);
    const libzel::sim::FootprintBox box = libzel::sim::footprintBox(robot.pose, robot);

    std::vector<int> overlaps;
    int index = 0;
    for (const auto& item : description["walls"].cast<py::list>()) {
        const libzel::sim::MapElement w = wall(item);
        if (reachesIntoOutline(box, libzel::sim::SimMap{0.0F, 0.0F, {w}}) || centreInsideThickWall(box, w)) {
            overlaps.push_back(index);
        }
        ++index;
    }
    const auto table = numbers<2>(description, "table");
    const libzel::sim::SimMap border{table[0], table[1], {}};
    if (table[0] > 0.0F && table[1] > 0.0F &&
        (reachesIntoOutline(box, border) || centreOffTable(box, table[0], table[1]))) {
        overlaps.push_back(-1);
    }
    return overlaps;
}

// Runs `fn` on the attached world; RuntimeError "no world attached" otherwise.
template <typename Fn>
auto onWorld(Fn&& fn) {
    using Result = decltype(fn(std::declval<SimWorld&>()));
    Result result{};
    const bool attached = MockHardware::instance().withWorld([&](SimWorld& world) { result = fn(world); });
    if (!attached) {
        throw std::runtime_error("no world attached");
    }
    return result;
}

template <typename Values>
std::vector<float> perWheel(const SimWorld& world, const Values& values) {
    const std::size_t wheels = world.driveType == libzel::sim::DriveType::Mecanum ? 4 : 2;
    return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(wheels)};
}

// --- The simulation's geometry for the pictures ---------------------------
//
// The pictures draw walls, footprints and range rays with the very functions
// the simulation moves and measures with, so a picture shows what the
// simulation computed rather than a second reckoning of it.

using Point = std::pair<float, float>;
using Segment = std::tuple<float, float, float, float>;

Segment segmentOf(const libzel::sim::MapElement& e) { return {e.x1, e.y1, e.x2, e.y2}; }

// A range sensor as the pictures give it: mount point in the body frame
// (from the footprint's centre), direction off the heading, range limit.
struct RangeMount {
    float x = 0.0F;
    float y = 0.0F;
    float angle = 0.0F;
    float maxRange = 0.0F;
};

RangeMount rangeMount(const py::dict& sensor) {
    return RangeMount{number(sensor, "mount_x"), number(sensor, "mount_y"), number(sensor, "angle"),
                      number(sensor, "max_range")};
}

// The table, walls and robot body of a world description, kept as the
// attached world would keep them; it touches no hardware.
class WorldGeometry {
public:
    explicit WorldGeometry(const py::dict& description) {
        world_.setMap(tableAndWalls(description));
        placeRobot(world_, description);
    }

    // The outline the robot and the range sensors meet: each thin wall, the
    // four sides of each thick one, then the table's border.
    std::vector<Segment> outline() const {
        std::vector<Segment> out;
        out.reserve(world_.walls().size());
        for (const auto& e : world_.walls()) {
            out.push_back(segmentOf(e));
        }
        return out;
    }

    // Each wall as it is outlined: its two end points when it is a single
    // segment, the four corners of its outline in order when it is thick.
    std::vector<std::vector<Point>> wallOutlines() const {
        std::vector<std::vector<Point>> out;
        out.reserve(world_.map().elements.size());
        for (const auto& w : world_.map().elements) {
            const auto sides = libzel::sim::buildWallSegments(libzel::sim::SimMap{0.0F, 0.0F, {w}});
            std::vector<Point> corners;
            if (sides.size() == 1) {
                corners = {{sides[0].x1, sides[0].y1}, {sides[0].x2, sides[0].y2}};
            } else {
                for (const auto& side : sides) {
                    corners.emplace_back(side.x1, side.y1);
                }
            }
            out.push_back(std::move(corners));
        }
        return out;
    }

    // The footprint's corners at a pose: front left, rear left, rear right,
    // front right.
    std::array<Point, 4> footprint(float x, float y, float heading) const {
        const auto box = libzel::sim::footprintBox(pose(x, y, heading), world_);
        std::array<Point, 4> corners{};
        constexpr std::array<std::pair<float, float>, 4> kSigns{
            {{1.0F, 1.0F}, {-1.0F, 1.0F}, {-1.0F, -1.0F}, {1.0F, -1.0F}}};
        for (std::size_t i = 0; i < kSigns.size(); ++i) {
            const float along = kSigns[i].first * box.halfLength;
            const float across = kSigns[i].second * box.halfWidth;
            corners[i] = {box.centreX + along * box.forwardX + across * box.leftX,
                          box.centreY + along * box.forwardY + across * box.leftY};
        }
        return corners;
    }

    // A range sensor's ray at a pose, as its reading is taken: the mount
    // point, the end (the nearest wall or the range limit) and the distance.
    std::tuple<float, float, float, float, float> rangeRay(float x, float y, float heading,
                                                           const RangeMount& mount) const {
        const Ray ray = cast(pose(x, y, heading), mount);
        return {ray.originX, ray.originY, ray.originX + ray.distance * std::cos(ray.direction),
                ray.originY + ray.distance * std::sin(ray.direction), ray.distance};
    }

    // The distance a range sensor measures at each of many poses.
    std::vector<float> rangeDistances(const std::vector<std::tuple<float, float, float>>& poses,
                                      const RangeMount& mount) const {
        std::vector<float> out;
        out.reserve(poses.size());
        for (const auto& [x, y, heading] : poses) {
            out.push_back(cast(pose(x, y, heading), mount).distance);
        }
        return out;
    }

private:
    struct Ray {
        float originX = 0.0F;
        float originY = 0.0F;
        float direction = 0.0F;
        float distance = 0.0F;
    };

    // A pose as the world holds it: finite, the heading wrapped.
    static libzel::sim::SimPose pose(float x, float y, float heading) {
        return libzel::sim::SimPose{finite(x, "x"), finite(y, "y"),
                                    libzel::sim::wrapAngle(finite(heading, "heading"))};
    }

    // The same steps as the sensor's reading: the mount carried to the
    // table by the pose, the ray cast through the world's wall grid.
    Ray cast(const libzel::sim::SimPose& at, const RangeMount& mount) const {
        const auto origin =
            libzel::sim::composePose(at, mount.x - world_.poseOffsetX, mount.y - world_.poseOffsetY, 0.0F);
        const float direction = mount.angle + at.heading;
        return Ray{origin.x, origin.y, direction,
                   world_.wallGrid().castRay(origin.x, origin.y, direction, mount.maxRange)};
    }

    SimWorld world_;
};

void registerGeometry(py::module_& m) {
    py::class_<WorldGeometry>(m, "Geometry",
                              "The simulation's own geometry of a world description (keys table, walls, "
                              "footprint, pose_offset, start), for drawing what it computes. Touches no hardware.")
        .def(py::init<const py::dict&>(), py::arg("description"))
        .def("outline", &WorldGeometry::outline,
             "The segments (x1, y1, x2, y2) the robot and the range sensors meet: each thin wall, the four "
             "sides of each thick one, then the border of a table with a size.")
        .def("wall_outlines", &WorldGeometry::wallOutlines,
             "Per wall, in order: its two end points when it is outlined as one segment, else the four "
             "corners of its outline.")
        .def("footprint", &WorldGeometry::footprint, py::arg("x"), py::arg("y"), py::arg("heading"),
             "The footprint's corners at a pose: front left, rear left, rear right, front right.")
        .def(
            "range_ray",
            [](const WorldGeometry& g, float x, float y, float heading, const py::dict& sensor) {
                return g.rangeRay(x, y, heading, rangeMount(sensor));
            },
            py::arg("x"), py::arg("y"), py::arg("heading"), py::arg("sensor"),
            "A range sensor's ray at a pose (sensor: mount_x, mount_y, angle, max_range): (origin x, "
            "origin y, end x, end y, distance), as its reading is taken.")
        .def(
            "range_distances",
            [](const WorldGeometry& g, const std::vector<std::tuple<float, float, float>>& poses,
               const py::dict& sensor) { return g.rangeDistances(poses, rangeMount(sensor)); },
            py::arg("poses"), py::arg("sensor"),
            "The distance the range sensor measures at each (x, y, heading) of poses.");
}

}  // namespace

void registerWorld(py::module_& m) {
    m.def(
        "attach",
        [](const py::dict& description, bool stepping) {
            MockHardware::instance().attachWorld(buildWorld(description), stepping);
        },
        py::arg("description"), py::arg("stepping") = true);
    m.def("start_overlaps", &startOverlaps, py::arg("description"),
          "What the robot's footprint at the start pose of a world description overlaps, by the "
          "collision resolver's own contact test: the index of each wall in description['walls'] "
          "it reaches into or lies within, then -1 if it crosses the border of a bordered table "
          "or lies off it. A footprint that only touches a wall (at distance 0) overlaps nothing. "
          "Reads the keys start, footprint, pose_offset, table and walls; touches no hardware.");
    m.def("detach", [] { MockHardware::instance().detachWorld(); },
          "Removes the attached world; every device answers from the register bank again.");
    m.def("attached", [] { return MockHardware::instance().hasWorld(); }, "Whether a world is attached.");
    m.def(
        "set_stepping", [](bool enabled) { MockHardware::instance().setStepping(enabled); },
        py::arg("enabled"), "Switches the attached world's stepping on or off (off: frozen in time).");
    m.def("pose", [] { return onWorld([](SimWorld& w) { return toTuple(w.pose); }); },
          "The robot's (x cm, y cm, heading rad) on the table, without stepping the world.");
    m.def("path", [] {
        return onWorld([](SimWorld& w) {
            std::vector<PoseTuple> poses;
            poses.reserve(w.path().size());
            for (const auto& p : w.path()) {
                poses.push_back(toTuple(p));
            }
            return poses;
        });
    }, "The poses (x cm, y cm, heading rad) the robot took, one per tick, oldest first.");
    m.def("wheel_speeds", [] { return onWorld([](SimWorld& w) { return perWheel(w, w.wheelSpeed); }); },
          "Each wheel's speed, rad/s: (left, right) or wheels 0..3.");
    m.def("wheel_angles", [] { return onWorld([](SimWorld& w) { return perWheel(w, w.wheelAngle); }); },
          "Each wheel's accumulated angle, rad.");
    m.def("yaw_rate", [] { return onWorld([](SimWorld& w) { return w.yawRate; }); },
          "The robot's turn rate in the last tick, rad/s (anticlockwise positive).");
    m.def(
        "zone_times",
        [] {
            const auto record = MockHardware::instance().zoneTimes();
            py::dict times;
            for (const auto& zone : record.zones) {
                times[py::str(zone.name)] = zone.firstEntry ? py::object(py::float_(*zone.firstEntry - record.attachTime))
                                                            : py::object(py::none());
            }
            return times;
        },
        "The zones of the world attached last, in its order: {name: seconds from the attach to the end of the "
        "first tick whose pose point lay in the zone (edges included), or None if none has yet}. Kept after "
        "a detach; empty before any attach.");
    m.def(
        "set_pose",
        [](float x, float y, float heading) {
            if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(heading)) {
                throw std::invalid_argument("set_pose needs finite x, y and heading");
            }
            onWorld([&](SimWorld& w) {
                w.pose = libzel::sim::SimPose{x, y, libzel::sim::wrapAngle(heading)};
                return true;
            });
        },
        py::arg("x"), py::arg("y"), py::arg("heading"),
        "Moves the robot to (x cm, y cm, heading rad) without a collision check, leaving wheels, "
        "odometry origin and path as they are.");

    registerGeometry(m);
}

}  // namespace tarvik::bindings
