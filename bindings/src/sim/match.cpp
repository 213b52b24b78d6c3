// tarvik._sim.Match: the robots of a world of several, stepped together on
// their one table, each an obstacle to the others.
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "MatchLink.hpp"
#include "MockHardware.hpp"
#include "SimWorld.hpp"
#include "WorldFields.hpp"
#include "collision.hpp"
#include "match.hpp"
#include "sim_bindings.hpp"
#include "world_def.hpp"

namespace py = pybind11;
using libzel::sim::SimWorld;

namespace tarvik::bindings {
namespace {

// Builds a set of robots from a Python description and steps them together in this process, and
// separately forwards the calls by which one process's robot takes part in a match kept in a
// shared file. A Match object is filled once by matchOf; its methods then find a robot by name and
// act on that robot's SimWorld. The file calls go to the process-wide MockHardware or to MatchLink
// with a path, and share no state with a Match object. names[i] and robots[i] describe the same
// robot, and the lookup rests on that pairing.
struct Match {
    std::vector<std::string> names;
    std::vector<SimWorld> robots;

    // The position found in names serves as the index into robots, so both vectors must keep the
    // same length and order. The reference stays good while robots is not resized, and nothing
    // here resizes it after matchOf. An unknown name reaches Python as KeyError.
    SimWorld& robot(const std::string& name) {
        const auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) {
            throw py::key_error("no robot named '" + name + "'");
        }
        return robots[static_cast<std::size_t>(it - names.begin())];
    }
};

// The description is converted and checked before anything is built from it, so a bad one throws
// and leaves no half-filled Match behind.
Match matchOf(const py::dict& description) {
    libzel::sim::WorldDef def = worldDefOf(description);
    libzel::sim::checkWorldDef(def);
    // Without this a world lacking robots would give an object whose every lookup fails. pybind11
    // turns invalid_argument into ValueError.
    if (def.robots.empty()) {
        throw std::invalid_argument("a match needs a world with robots");
    }
    Match match;
    // Names are taken from def.robots in order, and matchRobots gets the same def: the third robot
    // must end up as both names[2] and robots[2].
    for (const auto& robot : def.robots) {
        match.names.push_back(robot.name);
    }
    match.robots = libzel::sim::matchRobots(def);
    return match;
}

}  // namespace

void registerMatch(py::module_& m) {
    using libzel::mock::MatchLink;
    using libzel::mock::MockHardware;
    // The robot number is unsigned here, so pybind11 itself refuses a negative one with TypeError
    // before the hardware is reached.
    m.def(
        "join_match",
        [](const std::string& path, std::size_t robot) { MockHardware::instance().joinMatch(path, robot); },
        py::arg("path"), py::arg("robot"),
        "The attached world's robot takes part, as robot number `robot`, in the match whose shared file is at "
        "`path`: each tick waits for the other robots' processes to reach it and meets their footprints.");
    // The lists arrive as copies made by the converters of pybind11/stl.h, so changing the Python
    // lists afterwards has no effect on the stop rule.
    m.def(
        "set_match_stop",
        [](std::size_t zone, const std::vector<std::size_t>& robots, const std::vector<std::size_t>& pieces) {
            MockHardware::instance().setMatchStop(zone, robots, pieces);
        },
        py::arg("zone"), py::arg("robots"), py::arg("pieces"),
        "In a match, after set_stop_zone: the stop zone is reached once zone number `zone` holds every robot (their "
        "numbers in the match) and piece named, or, with none, any robot; every robot ends on its first tick that "
        "ends then or later. RuntimeError outside a match.");
    m.def(
        "leave_match", [] { MockHardware::instance().leaveMatch(); },
        "The robot leaves its match: it stands where it is and the others no longer wait for it.");
    // Each start pose converts to an array of exactly three floats, so a pose with two or four
    // numbers is refused with TypeError. The default for `starts` is converted to a Python list
    // once, when the module is registered.
    m.def("create_match", &MatchLink::create, py::arg("path"), py::arg("corners"), py::arg("pieces") = 0,
          py::arg("starts") = std::vector<std::array<float, 3>>{},
          "Makes a match's shared file for robots whose footprints at the start have these corners "
          "(x1, y1, ..., x4, y4), in the match's order, on a table of `pieces` pieces, the robots at the start "
          "poses `starts` (x, y, heading); RuntimeError for more robots or pieces than a match holds.");
    m.def("match_poses", &MatchLink::poses, py::arg("path"),
          "(x, y, heading) of every robot of a match after its last tick (its start pose before any).");
    // It takes the path and the robot's number rather than using the attached world, so a process
    // that has not joined the match can call it, unlike leave_match.
    m.def("match_gone", &MatchLink::markGone, py::arg("path"), py::arg("robot"),
          "Marks a robot of a match gone: the others stop waiting for it.");
    m.def("match_states", &MatchLink::states, py::arg("path"),
          "(state, time) of every robot of a match: state 0 running (time: the end of its last tick), 1 waiting "
          "(the end of the tick it waits to make), 2 gone.");
    using Pose = std::tuple<float, float, float>;
    // The methods work on the C++ object in place, and the lambdas do not release the GIL, so
    // Python threads sharing one Match take turns at it.
    py::class_<Match>(m, "Match",
                      "The robots of a world description with robots, on its table, stepped together: each "
                      "meets the others' footprints as walls and its range sensors see them. Touches no "
                      "hardware.")
        .def(py::init(&matchOf), py::arg("description"),
             "ValueError naming the field and the robot if the description is not valid or has no robots.")
        .def_readonly("names", &Match::names, "The robots' names, in the world's robot order.")
        .def(
            "tick", [](Match& match, float dt) { libzel::sim::tickMatch(match.robots, dt); }, py::arg("dt"),
            "Advances every robot by dt seconds, in the world's robot order.")
        .def(
            "set_motor_percent",
            [](Match& match, const std::string& name, int port, int percent) {
                // The robot is looked up before the port is checked, so with both wrong the caller
                // sees KeyError. A port out of range gives IndexError, pybind11's translation of
                // out_of_range.
                match.robot(name).setMotorPercent(checkedPort(port, libzel::sim::kMotorPorts, "motor"), percent);
            },
            py::arg("robot"), py::arg("port"), py::arg("percent"), "A robot's motor command, -100..100 %.")
        .def(
            "pose",
            [](Match& match, const std::string& name) {
                // The three numbers are copied into a tuple, so a pose already handed to Python
                // does not follow later ticks.
                const auto& p = match.robot(name).pose;
                return Pose{p.x, p.y, p.heading};
            },
            py::arg("robot"), "A robot's pose (x cm, y cm, heading rad).")
        .def(
            "footprint",
            [](Match& match, const std::string& name) {
                std::vector<std::pair<float, float>> corners;
                // The start point of each side is enough: a side ends where the next one starts,
                // so adding the end points too would give every corner twice.
                for (const auto& side : libzel::sim::footprintOutline(match.robot(name))) {
                    corners.emplace_back(side.x1, side.y1);
                }
                return corners;
            },
            py::arg("robot"), "The four corners of a robot's footprint where it stands, in order round it.")
        .def(
            "reading",
            [](Match& match, const std::string& name, int port) {
                // The two ways of having no reading differ: a port number outside the range raises
                // IndexError, while a valid port without a sensor gives None.
                return match.robot(name).sensorReading(checkedPort(port, libzel::sim::kAnalogPorts, "analog"));
            },
            py::arg("robot"), py::arg("port"),
            "A robot's analog sensor reading on a port, with its noise; None without a sensor there.")
        .def(
            "contact",
            [](Match& match, const std::string& name) {
                const SimWorld& robot = match.robot(name);
                return std::pair<bool, bool>{robot.lastTickContact, robot.lastTickRobotContact};
            },
            py::arg("robot"),
            "Whether a wall or a robot stopped or deflected the robot the last tick, and whether it met "
            "another robot then (the one that drove into it feels it too).");
}

}  // namespace tarvik::bindings
