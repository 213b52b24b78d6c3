// tarvik.hal: the hardware-abstraction layer's Python module.
#include <pybind11/pybind11.h>

#include "registration.hpp"

namespace py = pybind11;

PYBIND11_MODULE(hal, m) {
    m.doc() = "Python bindings for libzel-hal";
    // Registers Pose, MotorCalibration and IKinematics in the shared type
    // registry before any signature here refers to them.
    py::module_::import("tarvik.foundation");

    tarvik::bindings::registerImu(m);
    tarvik::bindings::registerAnalogSensor(m);
    tarvik::bindings::registerDigitalSensor(m);
    tarvik::bindings::registerMotor(m);
    tarvik::bindings::registerServo(m);
    tarvik::bindings::registerOdometry(m);
    tarvik::bindings::registerPlatform(m);
    tarvik::bindings::registerHeartbeat(m);
}
