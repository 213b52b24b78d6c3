// tarvik._sim.RunTally: what a run amounts to, summed natively over the
// world's tick records, so a fast run's summary costs no Python per tick.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "MockHardware.hpp"
#include "RunTally.hpp"
#include "sim_bindings.hpp"

namespace py = pybind11;
using libzel::mock::MockHardware;
using libzel::mock::RunTally;

namespace tarvik::bindings {

// Python sees the tally's numbers read-only; after construction update() is what changes them. x,
// y and heading need lambdas because they lie in the nested pose, where the member pointers of
// def_readonly do not reach.
void registerTally(py::module_& m) {
    py::class_<RunTally>(m, "RunTally",
                         "Ticks, distance driven, final pose and wall contacts of a run, summed over the "
                         "tick records of the attached world.")
        .def(py::init([](float x, float y, float heading, double time) {
                 // NaN and infinity add up without any error, so they are stopped here, as
                 // ValueError, before they can get into the sums.
                 if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(heading) || !std::isfinite(time)) {
                     throw std::invalid_argument("RunTally needs a finite start pose and time");
                 }
                 // Pose and time are set below; the other members, nextIndex among them, keep the
                 // values RunTally starts with.
                 RunTally tally;
                 tally.pose = libzel::sim::SimPose{x, y, heading};
                 tally.time = time;
                 return tally;
             }),
             py::arg("x"), py::arg("y"), py::arg("heading"), py::arg("time"),
             "Starts at the pose (cm, cm, rad) and clock reading the run starts from.")
        .def(
            "update",
            [](RunTally& tally, double until) {
                // The tally carries its own place in the record: nextIndex says from which tick on
                // to ask, so a call takes up where the last one ended and does not count a tick
                // twice. The whole batch is summed in C++, and the result then replaces the tally
                // in one assignment. With the default limit of infinity no tick is too late to
                // count.
                tally = libzel::mock::addTicks(tally, MockHardware::instance().tickRecords(tally.nextIndex), until);
            },
            py::arg("until") = std::numeric_limits<double>::infinity(),
            "Adds the ticks recorded since the last update; ticks ending after clock reading `until` are "
            "left out.")
        .def_readonly("ticks", &RunTally::ticks)
        .def_readonly("missed", &RunTally::missed, "ticks the record dropped before an update saw them")
        .def_readonly("distance", &RunTally::distance, "cm travelled by the pose point")
        .def_readonly("contacts", &RunTally::contacts, "times the footprint came to touch a wall")
        .def_readonly("contact_time", &RunTally::contactTime, "s spent touching walls")
        .def_readonly("robot_contacts", &RunTally::robotContacts,
                      "in a match: times the footprint came to touch another robot's")
        .def_property_readonly("x", [](const RunTally& t) { return t.pose.x; })
        .def_property_readonly("y", [](const RunTally& t) { return t.pose.y; })
        .def_property_readonly("heading", [](const RunTally& t) { return t.pose.heading; })
        .def_readonly("time", &RunTally::time, "clock reading at the last tick added");
}

}  // namespace tarvik::bindings
