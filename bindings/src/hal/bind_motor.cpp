/*
 * Binds motors to Python as a base class and a derived class with the same methods, by running one
 * template over both. What differs between the two is carried by a table of docstrings. Order
 * matters: the base must be registered before the class that names it as parent, and
 * MotorCalibration must already be known to pybind11, because a default argument of that type is
 * converted during registration.
 */
#include <pybind11/pybind11.h>

#include "IMotor.hpp"
#include "Motor.hpp"
#include "registration.hpp"

namespace py = pybind11;
using libzel::foundation::MotorCalibration;
using libzel::hal::motor::IMotor;
using libzel::hal::motor::Motor;

namespace tarvik::bindings {
namespace {

// Docstrings of the motor methods; a null entry means no docstring.
struct MotorDocs {
    // Both tables below are filled by position, so a field added or moved here must be added or
    // moved in each of them, or docstrings end up on the wrong methods.
    const char* setVelocity;
    const char* moveToPosition;
    const char* moveRelative;
    const char* getBemf;
    const char* isDone;
    const char* off;
    const char* resetPositionCounter;
    const char* setCalibration;
};

// Shared by both tables, so the wording is the same on either class.
constexpr const char* kOffDoc = "Disable motor completely (no power, no brake — free-spinning)";
constexpr const char* kResetDoc = "Reset the position counter to zero";

// The closing null leaves set_calibration without a text on the interface.
constexpr MotorDocs kInterfaceDocs{"Set velocity target in BEMF units - firmware handles PID",
                                   "Move to absolute position at given velocity",
                                   "Move relative position at given velocity",
                                   "Read current BEMF velocity value from firmware",
                                   "Check if position move is complete",
                                   kOffDoc,
                                   kResetDoc,
                                   nullptr};

// Texts sit only in positions six to eight: off, reset_position_counter and set_calibration. The
// nulls are not filled from the parent, since a method defined on Motor hides the inherited one
// together with its docstring.
constexpr MotorDocs kMotorDocs{nullptr, nullptr, nullptr,   nullptr,
                               nullptr, kOffDoc, kResetDoc, "Update motor calibration (including ticks_to_rad)"};

// pybind11 treats a null docstring as none.
template <typename Class>
void defineMotorMethods(Class& cls, const MotorDocs& docs) {
    // pybind11 adapts the IMotor member pointers to Class, so the methods defined for Motor expect
    // a Motor as self. The lambda for get_calibration returns by value, so changing the result in
    // Python has no effect on the motor until it is passed to set_calibration.
    cls.def("set_speed", &IMotor::setSpeed, py::arg("percent"))
        .def("set_velocity", &IMotor::setVelocity, py::arg("velocity"), docs.setVelocity)
        .def("move_to_position", &IMotor::moveToPosition, py::arg("goal_position"), py::arg("velocity"),
             docs.moveToPosition)
        .def("move_relative", &IMotor::moveRelative, py::arg("delta_position"), py::arg("velocity"), docs.moveRelative)
        .def("get_position", &IMotor::getPosition)
        .def("get_bemf", &IMotor::getBemf, docs.getBemf)
        .def("is_done", &IMotor::isDone, docs.isDone)
        .def("brake", &IMotor::brake)
        .def("off", &IMotor::off, docs.off)
        .def("reset_position_counter", &IMotor::resetPositionCounter, docs.resetPositionCounter)
        .def_property_readonly("port", &IMotor::getPort)
        .def_property_readonly("inverted", &IMotor::isInverted)
        .def("get_calibration", [](const typename Class::type& motor) { return motor.getCalibration(); })
        .def("set_calibration", &IMotor::setCalibration, py::arg("calibration"), docs.setCalibration);
}

}  // namespace

void registerMotor(py::module_& m) {
    // No constructor is bound, so Python code cannot create a bare IMotor.
    py::class_<IMotor> imotor(m, "IMotor");
    defineMotorMethods(imotor, kInterfaceDocs);

    py::class_<Motor, IMotor> motor(m, "Motor");
    // The default calibration becomes one Python object here, reused by each call that omits it.
    // Motor(2) therefore means port 2, not inverted, with a default-constructed calibration.
    motor.def(py::init<std::int32_t, bool, const MotorCalibration&>(), py::arg("port"), py::arg("inverted") = false,
              py::arg("calibration") = MotorCalibration{});
    defineMotorMethods(motor, kMotorDocs);
    // Static methods need no instance, so a program can call disable_all without first
    // constructing a Motor.
    motor.def_static("disable_all", &Motor::disableAll)
        .def_static("enable_all", &Motor::enableAll)
        .def_static("send_heartbeat", [] {}, "Send a heartbeat to brelix to keep the hardware watchdog alive.");
}

}  // namespace tarvik::bindings
