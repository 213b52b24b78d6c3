/*
 * Gives Python two port-bound sensor classes of the same shape: construct one with a port, then
 * call read() as often as needed. The port attribute is read-only, so reading another port takes
 * another object.
 */
#include "AnalogSensor.hpp"
#include "DigitalSensor.hpp"
#include "registration.hpp"

namespace py = pybind11;
using libzel::hal::analog::AnalogSensor;
using libzel::hal::digital::DigitalSensor;

namespace tarvik::bindings {

void registerAnalogSensor(py::module_& m) {
    py::class_<AnalogSensor>(m, "AnalogSensor")
        .def(py::init<std::int32_t>(), py::arg("port"))
        .def("read", &AnalogSensor::read)
        .def_readonly("port", &AnalogSensor::port);
}

void registerDigitalSensor(py::module_& m) {
    py::class_<DigitalSensor>(m, "DigitalSensor")
        .def(py::init<std::int32_t>(), py::arg("port"))
        .def("read", &DigitalSensor::read)
        .def_readonly("port", &DigitalSensor::port);
}

}  // namespace tarvik::bindings
