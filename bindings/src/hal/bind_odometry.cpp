/*
 * Gives Python a view of the odometry interface and of the distance record it returns. The record
 * is read-only and the interface has no bound constructor, so scripts work on an object handed to
 * them, calling update with a time step and then the getters. The shared_ptr holder lets Python
 * and C++ own the same instance together.
 */
#include <fmt/format.h>

#include <memory>

#include "IOdometry.hpp"
#include "registration.hpp"

namespace py = pybind11;
using libzel::odometry::DistanceFromOrigin;
using libzel::odometry::IOdometry;

namespace tarvik::bindings {

void registerOdometry(py::module_& m) {
    py::class_<DistanceFromOrigin>(m, "DistanceFromOrigin")
        .def_readonly("forward", &DistanceFromOrigin::forward)
        .def_readonly("lateral", &DistanceFromOrigin::lateral)
        .def_readonly("straight_line", &DistanceFromOrigin::straight_line)
        .def("__repr__", [](const DistanceFromOrigin& d) {
            // The f format prints six decimals whatever the size, so a forward value of 1.5
            // appears as forward=1.500000.
            return fmt::format("DistanceFromOrigin(forward={:f}, lateral={:f}, straight_line={:f})", d.forward,
                               d.lateral, d.straight_line);
        });

    // Instances come only from Platform.create_odometry.
    py::class_<IOdometry, std::shared_ptr<IOdometry>>(m, "IOdometry")
        .def("update", &IOdometry::update, py::arg("dt"))
        .def("get_pose", &IOdometry::getPose)
        .def("get_distance_from_origin", &IOdometry::getDistanceFromOrigin)
        .def("get_heading", &IOdometry::getHeading)
        .def("get_heading_error", &IOdometry::getHeadingError, py::arg("target_heading_rad"))
        .def("get_absolute_heading", &IOdometry::getAbsoluteHeading)
        .def("get_path_length", &IOdometry::getPathLength)
        .def("reset", &IOdometry::reset);
}

}  // namespace tarvik::bindings
