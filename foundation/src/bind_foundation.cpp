// tarvik.foundation: value types shared by the hardware layer and robot
// programs. Registered in pybind11's shared type registry so that tarvik.hal
// can accept and return them.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <tuple>

#include "Kinematics.hpp"
#include "MotorCalibration.hpp"
#include "Pose.hpp"

namespace py = pybind11;
using libzel::foundation::MotorCalibration;
using libzel::foundation::PidGains;
using libzel::foundation::Pose;
using libzel::kinematics::DifferentialKinematics;
using libzel::kinematics::IKinematics;
using libzel::kinematics::MecanumKinematics;

namespace {

using GainsTuple = std::tuple<double, double, double>;

// Python sees the flag and the three doubles as one optional value: None while the flag is off,
// whatever the doubles hold. Each read builds a new tuple, so changing one gain means assigning a
// whole tuple.
std::optional<GainsTuple> gainsOf(const MotorCalibration& c) {
    if (!c.has_pid_gains) {
        return std::nullopt;
    }
    return GainsTuple{c.pid_gains.kp, c.pid_gains.ki, c.pid_gains.kd};
}

// Inverse of gainsOf(), used by both the constructor and the property setter. None also zeroes the
// stored gains, so no old values stay behind a cleared flag; (1, 0, 0.5) sets the flag with kp 1,
// ki 0, kd 0.5.
void setGains(MotorCalibration& c, const std::optional<GainsTuple>& gains) {
    c.has_pid_gains = gains.has_value();
    c.pid_gains = gains ? PidGains{std::get<0>(*gains), std::get<1>(*gains), std::get<2>(*gains)} : PidGains{};
}

py::str reprOf(const MotorCalibration& c) {
    // Both branches are cast to py::object because a tuple and None have different C++ types, and
    // the conditional needs a common one.
    const py::object gains = c.has_pid_gains
                                 ? py::object(py::make_tuple(c.pid_gains.kp, c.pid_gains.ki, c.pid_gains.kd))
                                 : py::object(py::none());
    return py::str("MotorCalibration(ticks_to_rad={!r}, vel_lpf_alpha={!r}, pid_gains={!r})")
        .format(c.ticks_to_rad, c.vel_lpf_alpha, gains);
}

}  // namespace

PYBIND11_MODULE(foundation, m) {
    m.doc() = "Value types shared by tarvik.hal and robot programs";

    py::class_<Pose>(m, "Pose")
        .def(py::init([](float x, float y, float z, float heading) { return Pose{x, y, z, heading}; }),
             py::arg("x") = 0.0F, py::arg("y") = 0.0F, py::arg("z") = 0.0F, py::arg("heading") = 0.0F)
        .def_readwrite("x", &Pose::x)
        .def_readwrite("y", &Pose::y)
        .def_readwrite("z", &Pose::z)
        .def_readwrite("heading", &Pose::heading)
        .def(py::self == py::self)  // NOLINT(misc-redundant-expression)
        .def("__repr__", [](const Pose& p) {
            // The fields are single precision, so 0.1 given from Python reads back and prints as
            // 0.10000000149011612.
            return py::str("Pose(x={!r}, y={!r}, z={!r}, heading={!r})").format(p.x, p.y, p.z, p.heading);
        });

    // The argument defaults are read from a default-constructed MotorCalibration, so the numbers
    // live only in the header.
    py::class_<MotorCalibration>(m, "MotorCalibration")
        .def(py::init([](double ticksToRad, double alpha, std::optional<GainsTuple> gains) {
                 MotorCalibration c;
                 c.ticks_to_rad = ticksToRad;
                 c.vel_lpf_alpha = alpha;
                 setGains(c, gains);
                 return c;
             }),
             py::arg("ticks_to_rad") = MotorCalibration{}.ticks_to_rad,
             py::arg("vel_lpf_alpha") = MotorCalibration{}.vel_lpf_alpha, py::arg("pid_gains") = py::none())
        .def_readwrite("ticks_to_rad", &MotorCalibration::ticks_to_rad)
        .def_readwrite("vel_lpf_alpha", &MotorCalibration::vel_lpf_alpha)
        .def_property("pid_gains", &gainsOf, &setGains)
        .def("__repr__", &reprOf);

    // Registered before the two drivetrains, because pybind11 looks up the base when it registers
    // a derived class. With no init, Python cannot construct it directly. The shared_ptr holder
    // has to be the same across the hierarchy.
    py::class_<IKinematics, std::shared_ptr<IKinematics>>(m, "IKinematics");
    py::class_<DifferentialKinematics, IKinematics, std::shared_ptr<DifferentialKinematics>>(m,
                                                                                             "DifferentialKinematics")
        .def(py::init<double, double>(), py::arg("wheel_radius"), py::arg("track_width"))
        .def_property_readonly("wheel_radius", &DifferentialKinematics::wheelRadius)
        .def_property_readonly("track_width", &DifferentialKinematics::trackWidth);
    // Track width comes before wheel base; both are plain doubles, so swapped positional arguments
    // are accepted without an error.
    py::class_<MecanumKinematics, IKinematics, std::shared_ptr<MecanumKinematics>>(m, "MecanumKinematics")
        .def(py::init<double, double, double>(), py::arg("wheel_radius"), py::arg("track_width"), py::arg("wheel_base"))
        .def_property_readonly("wheel_radius", &MecanumKinematics::wheelRadius)
        .def_property_readonly("track_width", &MecanumKinematics::trackWidth)
        .def_property_readonly("wheel_base", &MecanumKinematics::wheelBase);
}
