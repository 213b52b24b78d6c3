/*
 * Binds the simulated world to Python: attaching one from a description dict, reading its state
 * while it runs, and computing the geometry for pictures. A description goes through worldDefOf
 * into a WorldDef; attach checks that and gives the finished SimWorld to the process-wide
 * MockHardware. Functions that read or move the live robot reach it through onWorld, which fails
 * when no world is attached, while zone_times and piece_zone_times read a record that outlasts a
 * detach. Checks and the Geometry class work on a description alone. Poses, points and times cross
 * to Python as copies, in plain tuples, lists and dicts.
 */
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "MockHardware.hpp"
#include "NumberText.hpp"
#include "PathThinning.hpp"
#include "SimWorld.hpp"
#include "StartCheck.hpp"
#include "WorldFields.hpp"
#include "WorldGeometry.hpp"
#include "sim_bindings.hpp"
#include "world_def.hpp"

namespace py = pybind11;
using libzel::mock::MockHardware;
using libzel::sim::SimWorld;

namespace tarvik::bindings {
namespace {

using PoseTuple = std::tuple<float, float, float>;

PoseTuple toTuple(const libzel::sim::SimPose& p) { return {p.x, p.y, p.heading}; }

// A world description checked by the simulation's own checks (ValueError
// naming the field).
libzel::sim::WorldDef checkedDef(const py::dict& description) {
    // worldDefOf converts types and fills in defaults; whether the values make a possible world is
    // judged by checkWorldDef. Functions here that call worldDefOf alone, such as start_overlaps
    // and Geometry, can therefore also answer for a description that attach would refuse.
    libzel::sim::WorldDef def = worldDefOf(description);
    libzel::sim::checkWorldDef(def);
    return def;
}

// The indices in description["walls"] of the walls the footprint at the
// start overlaps, then -1 for the table's border.
std::vector<long long> startOverlaps(const py::dict& description) {
    const auto overlaps = libzel::sim::startOverlaps(worldDefOf(description));
    // Signed elements leave room for the -1: a footprint over walls 0 and 3 and the border gives
    // [0, 3, -1].
    std::vector<long long> out(overlaps.walls.begin(), overlaps.walls.end());
    if (overlaps.border) {
        out.push_back(-1);
    }
    return out;
}

// Runs `fn` on the attached world; RuntimeError "no world attached" otherwise.
template <typename Fn>
auto onWorld(Fn&& fn) {
    using Result = decltype(fn(std::declval<SimWorld&>()));
    // withWorld reports just whether there was a world, so the callback's value is carried out
    // through this variable. That is why the callback has to return something, of a type that can
    // be default-constructed and assigned; void does not compile. It should be a copy too, since a
    // pointer into the world would outlive the access.
    Result result{};
    const bool attached = MockHardware::instance().withWorld([&](SimWorld& world) { result = fn(world); });
    // Tested after the call rather than asked beforehand, so a detach on another thread cannot
    // slip in between question and use.
    if (!attached) {
        throw std::runtime_error("no world attached");
    }
    return result;
}

// Cuts a per-wheel container down to the wheels the drive has, so slots that a drive does not use
// stay out of the result. The container must hold at least wheelCount elements.
template <typename Values>
std::vector<float> perWheel(const SimWorld& world, const Values& values) {
    const std::size_t wheels = libzel::sim::wheelCount(world.driveType);
    return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(wheels)};
}

// --- The simulation's geometry for the pictures ---------------------------

using Point = std::pair<float, float>;

Point pointOf(const libzel::sim::Point& p) { return {p.x, p.y}; }

libzel::sim::SimPose poseOf(float x, float y, float heading) { return libzel::sim::SimPose{x, y, heading}; }

// A number of a sensor entry as the simulation stores it.
float finite(const py::dict& sensor, const char* key) {
    // The test comes after the narrowing to single precision, so a number too large for a float,
    // such as 1e39, is refused along with NaN and infinity. A missing key raises KeyError before
    // that.
    const auto value = sensor[key].cast<float>();
    if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string(key) + " must be finite");
    }
    return value;
}

// Reads four keys and ignores the rest, so a whole sensor entry of a description can be passed.
libzel::sim::RangeMount rangeMount(const py::dict& sensor) {
    return libzel::sim::RangeMount{finite(sensor, "mount_x"), finite(sensor, "mount_y"), finite(sensor, "angle"),
                                   finite(sensor, "max_range")};
}

void registerGeometry(py::module_& m) {
    using libzel::sim::WorldGeometry;
    // The floor of 1e-9 matters for a tolerance of 0, which doubling would leave at 0. Starting
    // from 0.5, the tries are 0.5, 1, 2 and so on until few enough points are left.
    m.def("thin_path", &libzel::sim::thinPath, py::arg("points"), py::arg("tolerance"), py::arg("limit"),
          "Indices, ascending, of the (x, y) points that keep the path's shape within `tolerance` "
          "(Douglas-Peucker), the first and the last always; the tolerance (at least 1e-9) doubles until at "
          "most `limit` points (at least 2) are left.");
    m.def("rounded_json", &libzel::sim::roundedNumbersJson, py::arg("values"), py::arg("digits"),
          "A JSON array of `values`, each rounded to `digits` decimals (0..15), written as Python's json "
          "writes round(value, digits). ValueError for a value that is not finite.");
    // Built once from a description, then asked for as many poses as wanted: the methods below are
    // const and take the pose as an argument. The description is converted but not put through
    // checkWorldDef.
    py::class_<WorldGeometry>(m, "Geometry",
                              "The simulation's own geometry of a world description (keys table, walls, "
                              "footprint, pose_offset, start), for drawing what it computes. Touches no hardware.")
        .def(py::init([](const py::dict& description) { return WorldGeometry(worldDefOf(description)); }),
             py::arg("description"))
        .def(
            "outline",
            [](const WorldGeometry& g) {
                std::vector<std::tuple<float, float, float, float>> out;
                for (const auto& s : g.outline()) {
                    out.emplace_back(s.from.x, s.from.y, s.to.x, s.to.y);
                }
                return out;
            },
            "The segments (x1, y1, x2, y2) the robot and the range sensors meet: each thin wall, the four "
            "sides of each thick one, then the border of a table with a size.")
        .def(
            "wall_outlines",
            [](const WorldGeometry& g) {
                std::vector<std::vector<Point>> out;
                for (const auto& corners : g.wallOutlines()) {
                    // emplace_back returns a reference to the new list, good until the next wall's
                    // emplace_back, which may move the outer vector's contents. The inner lists
                    // differ in length, two points or four.
                    auto& points = out.emplace_back();
                    std::transform(corners.begin(), corners.end(), std::back_inserter(points), pointOf);
                }
                return out;
            },
            "Per wall, in order: its two end points when it is outlined as one segment, else the four "
            "corners of its outline.")
        .def(
            "footprint",
            [](const WorldGeometry& g, float x, float y, float heading) {
                std::vector<Point> out;
                for (const auto& corner : g.footprint(poseOf(x, y, heading))) {
                    out.push_back(pointOf(corner));
                }
                return out;
            },
            py::arg("x"), py::arg("y"), py::arg("heading"),
            "The footprint's corners at a pose: front left, rear left, rear right, front right.")
        .def(
            "range_ray",
            [](const WorldGeometry& g, float x, float y, float heading, const py::dict& sensor) {
                const auto ray = g.rangeRay(poseOf(x, y, heading), rangeMount(sensor));
                return std::make_tuple(ray.origin.x, ray.origin.y, ray.end.x, ray.end.y, ray.distance);
            },
            py::arg("x"), py::arg("y"), py::arg("heading"), py::arg("sensor"),
            "A range sensor's ray at a pose (sensor: mount_x, mount_y, angle, max_range): (origin x, "
            "origin y, end x, end y, distance), as its reading is taken.")
        .def(
            "range_distances",
            [](const WorldGeometry& g, const std::vector<std::tuple<float, float, float>>& poses,
               const py::dict& sensor) {
                // The sensor is read once and the whole batch goes down in one call, where
                // range_ray would need a call from Python for each pose. Result i belongs to
                // poses[i].
                std::vector<libzel::sim::SimPose> at;
                at.reserve(poses.size());
                for (const auto& [x, y, heading] : poses) {
                    at.push_back(poseOf(x, y, heading));
                }
                return g.rangeDistances(at, rangeMount(sensor));
            },
            py::arg("poses"), py::arg("sensor"),
            "The distance the range sensor measures at each (x, y, heading) of poses.")
        .def(
            "contact_points",
            [](const WorldGeometry& g, const std::vector<std::tuple<float, float, float>>& poses) {
                std::vector<libzel::sim::SimPose> at;
                at.reserve(poses.size());
                for (const auto& [x, y, heading] : poses) {
                    at.push_back(poseOf(x, y, heading));
                }
                return g.contactPoints(at);
            },
            py::arg("poses"),
            "Where the footprint at each (x, y, heading) of poses touches the nearest wall segment, for a "
            "contact mark: (x, y), the middle of the segment's stretch nearest to it; None where no segment "
            "comes within 2 cm.");
}

}  // namespace

void registerWorld(py::module_& m) {
    m.def(
        "attach",
        [](const py::dict& description, bool stepping) {
            // The checks and the building of the world come before attachWorld, so a refused
            // description leaves a world attached earlier in place.
            const auto def = checkedDef(description);
            if (!def.robots.empty()) {
                throw std::invalid_argument("a world of several robots runs as a match, each robot with its program");
            }
            auto world = std::make_unique<SimWorld>(def);
            MockHardware::instance().attachWorld(std::move(world), stepping);
        },
        py::arg("description"), py::arg("stepping") = true);
    m.def(
        "unit_warnings", [](const py::dict& description) { return libzel::sim::unitWarnings(checkedDef(description)); },
        py::arg("description"),
        "One line per value of a world description that is most likely in the wrong unit, naming the key and "
        "the unit probably meant (the world is valid all the same); ValueError for a description that is not.");
    m.def(
        "check_world", [](const py::dict& description) { checkedDef(description); }, py::arg("description"),
        "ValueError naming the field (and the robot, in a match) if a world description is not valid.");
    m.def("start_overlaps", &startOverlaps, py::arg("description"),
          "What the robot's footprint at the start pose of a world description overlaps, by the "
          "collision resolver's own contact test: the index of each wall in description['walls'] "
          "it reaches into or lies within, then -1 if it crosses the border of a bordered table "
          "or lies off it. A footprint that only touches a wall (at distance 0) overlaps nothing. "
          "Reads the keys start, footprint, pose_offset, table and walls; touches no hardware.");
    m.def(
        "detach", [] { MockHardware::instance().detachWorld(); },
        "Removes the attached world; every device answers from the register bank again.");
    m.def("attached", [] { return MockHardware::instance().hasWorld(); }, "Whether a world is attached.");
    m.def(
        "set_stepping", [](bool enabled) { MockHardware::instance().setStepping(enabled); }, py::arg("enabled"),
        "Switches the attached world's stepping on or off (off: frozen in time).");
    m.def(
        "pose", [] { return onWorld([](SimWorld& w) { return toTuple(w.pose); }); },
        "The robot's (x cm, y cm, heading rad) on the table, without stepping the world.");
    m.def(
        "path",
        [] {
            // The whole path is copied on each call, so the cost grows with the ticks run so far.
            // The copy is made inside onWorld, while the world is at hand.
            return onWorld([](SimWorld& w) {
                std::vector<PoseTuple> poses;
                poses.reserve(w.path().size());
                for (const auto& p : w.path()) {
                    poses.push_back(toTuple(p));
                }
                return poses;
            });
        },
        "The poses (x cm, y cm, heading rad) the robot took, one per tick, oldest first.");
    m.def(
        "wheel_speeds", [] { return onWorld([](SimWorld& w) { return perWheel(w, w.wheelSpeed); }); },
        "Each wheel's speed, rad/s: (left, right) or wheels 0..3.");
    m.def(
        "wheel_angles", [] { return onWorld([](SimWorld& w) { return perWheel(w, w.wheelAngle); }); },
        "Each wheel's accumulated angle, rad.");
    m.def(
        "yaw_rate", [] { return onWorld([](SimWorld& w) { return w.yawRate; }); },
        "The robot's turn rate in the last tick, rad/s (anticlockwise positive).");
    m.def(
        "zone_times",
        [] {
            // Asked of the hardware and not through onWorld, so having no world attached does not
            // raise RuntimeError here.
            const auto record = MockHardware::instance().zoneTimes();
            py::dict times;
            for (const auto& zone : record.zones) {
                // The optional is tested, not the time, so an entry at clock reading 0 still
                // counts. With an attach at 3.0 and an entry at 4.25 the zone gets 1.25. Both
                // branches are wrapped in py::object because the conditional needs one type.
                times[py::str(zone.name)] = zone.firstEntry
                                                ? py::object(py::float_(*zone.firstEntry - record.attachTime))
                                                : py::object(py::none());
            }
            return times;
        },
        "The zones of the world attached last, in its order: {name: seconds from the attach to the end of the "
        "first tick whose pose point lay in the zone (edges included), or None if none has yet}. Kept after "
        "a detach; empty before any attach.");
    m.def(
        "piece_zone_times",
        [] {
            const auto record = MockHardware::instance().zoneTimes();
            py::dict times;
            for (const auto& piece : record.pieces) {
                py::dict zones;
                // Entry i belongs to zone i. Both lengths limit the loop, so neither list is read
                // past its end should they differ; a zone without an entry slot is then left out
                // of the dict.
                for (std::size_t i = 0; i < piece.firstEntry.size() && i < record.zones.size(); ++i) {
                    const auto& entry = piece.firstEntry[i];
                    zones[py::str(record.zones[i].name)] =
                        entry ? py::object(py::float_(*entry - record.attachTime)) : py::object(py::none());
                }
                times[py::str(piece.name)] = zones;
            }
            return times;
        },
        "The pieces of the world attached last: {piece: {zone: seconds from the attach to the end of the first "
        "tick whose piece centre lay in the zone (edges included), or None}}. Kept after a detach.");
    m.def(
        "check_pieces",
        [](const py::dict& description, bool robot) { libzel::sim::checkPieces(worldDefOf(description), robot); },
        py::arg("description"), py::arg("robot") = true,
        "Raises ValueError naming the piece if a piece of a world description is malformed, has a name "
        "another piece or zone has, or does not start on the table clear of the walls, the robot's "
        "footprint (unless not `robot`) and the pieces before it. Touches no hardware.");
    m.def(
        "pieces",
        [] {
            // The dict is built while the callback runs, with the interpreter lock still held from
            // the call. Names are its keys, and Python dicts keep insertion order, hence the
            // world's order.
            return onWorld([](SimWorld& w) {
                py::dict out;
                for (const auto& piece : w.pieces.pieces()) {
                    out[py::str(piece.name)] = toTuple(piece.pose);
                }
                return out;
            });
        },
        "The pieces of the attached world: {name: (x cm, y cm, heading rad)} of each one's centre, in the "
        "world's order, without stepping the world.");
    m.def(
        "set_pose",
        [](float x, float y, float heading) {
            // Tested before the world is touched: the assignment below writes straight into the
            // live pose and would take a NaN as readily as a number.
            if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(heading)) {
                throw std::invalid_argument("set_pose needs finite x, y and heading");
            }
            onWorld([&](SimWorld& w) {
                // The heading goes through wrapAngle, so pose() can give back another number for
                // the same direction: 7 rad comes back as about 0.717, one full turn less.
                w.pose = libzel::sim::SimPose{x, y, libzel::sim::wrapAngle(heading)};
                // The value means nothing; onWorld needs a non-void result.
                return true;
            });
        },
        py::arg("x"), py::arg("y"), py::arg("heading"),
        "Moves the robot to (x cm, y cm, heading rad) without a collision check, leaving wheels, "
        "odometry origin and path as they are.");

    registerGeometry(m);
    registerWorldFields(m);
}

}  // namespace tarvik::bindings
