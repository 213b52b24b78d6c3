// tarvik.hal: the hardware-abstraction layer's Python module.
#include <pybind11/pybind11.h>

#include <csignal>

#include "EmergencyStop.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace {

// The emergency stop replaced the interpreter's SIGINT handler at load, but
// the interpreter still believes its own handler is installed and would put
// back the default action early in its shutdown, before the stop's unload
// steps run: a Ctrl-C in that window would end the process with the motors
// still running. Recording the default handler on the Python side leaves
// nothing for the interpreter to restore; the emergency stop's handler is
// then put back. Only the main thread may change signal handlers (elsewhere
// the interpreter refuses with ValueError).
void keepSigintWatched() {
    // The interpreter's own signal module (the built-in one under the
    // standard library's): importing threading and signal here would add
    // to every program's start-up.
    const py::module_ signal = py::module_::import("_signal");
    try {
        signal.attr("signal")(SIGINT, signal.attr("SIG_DFL"));
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ValueError)) {
            return;  // not the main thread
        }
        throw;
    }
    libzel::safety::watchSignal(SIGINT);
}

}  // namespace

PYBIND11_MODULE(hal, m) {
    m.doc() = "Python bindings for libzel-hal";
    // Registers Pose, MotorCalibration and IKinematics in the shared type
    // registry before any signature here refers to them.
    py::module_::import("tarvik.foundation");
    keepSigintWatched();

    tarvik::bindings::registerImu(m);
    tarvik::bindings::registerAnalogSensor(m);
    tarvik::bindings::registerDigitalSensor(m);
    tarvik::bindings::registerMotor(m);
    tarvik::bindings::registerServo(m);
    tarvik::bindings::registerOdometry(m);
    tarvik::bindings::registerPlatform(m);
    tarvik::bindings::registerHeartbeat(m);
}
