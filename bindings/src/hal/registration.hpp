#pragma once

#include <pybind11/pybind11.h>

// One registration step per group of classes of tarvik.hal, run by the
// module body in this order.
namespace tarvik::bindings {

void registerImu(pybind11::module_& m);
void registerAnalogSensor(pybind11::module_& m);
void registerDigitalSensor(pybind11::module_& m);
void registerMotor(pybind11::module_& m);
void registerServo(pybind11::module_& m);
void registerOdometry(pybind11::module_& m);
void registerPlatform(pybind11::module_& m);
void registerHeartbeat(pybind11::module_& m);

}  // namespace tarvik::bindings
