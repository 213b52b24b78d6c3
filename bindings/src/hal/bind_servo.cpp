/*
 * Exposes servo control to Python, one object per port, with a static call that acts without an
 * instance.
 */
#include "Servo.hpp"
#include "registration.hpp"

namespace py = pybind11;
using libzel::hal::servo::Servo;

namespace tarvik::bindings {

void registerServo(py::module_& m) {
    // Omitting easing passes 3, so set_smooth_position(90, 45) runs as set_smooth_position(90, 45,
    // 3). A port outside the int32 range raises TypeError.
    py::class_<Servo>(m, "Servo")
        .def(py::init<std::int32_t>(), py::arg("port"))
        .def("set_position", &Servo::setPosition, py::arg("position"))
        .def("get_position", &Servo::getPosition)
        .def("enable", &Servo::enable)
        .def("disable", &Servo::disable)
        .def_property_readonly("port", &Servo::getPort)
        .def_static("fully_disable_all", &Servo::fullyDisableAll)
        .def("set_smooth_position", &Servo::setSmoothPosition, py::arg("target_deg"), py::arg("speed_deg_per_sec"),
             py::arg("easing") = 3);
}

}  // namespace tarvik::bindings
