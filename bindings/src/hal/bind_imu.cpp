/*
 * Makes the IMU usable from Python as a class whose vector reads come back as tuples. The C++
 * getters fill a caller's float[3], so those calls pass through readVector or a lambda that owns
 * the buffer, while getters that return a value are bound directly. A translator local to this
 * module turns TurnAxisModeError into ValueError on its way out of a bound call.
 */
#include <pybind11/stl.h>

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include "MPU9250.hpp"
#include "registration.hpp"

namespace py = pybind11;
using libzel::hal::imu::IMU;

namespace tarvik::bindings {
namespace {

using Vec3 = std::tuple<double, double, double>;

// Widening float to double is exact, so Python shows the float's true value: 0.1F arrives as
// 0.10000000149011612.
Vec3 toTuple(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }

// The getter is a template argument, so each instantiation is an ordinary function whose address
// can be given to def. Only a non-const member taking a single float* fits; the getter must write
// at most three elements.
template <void (IMU::*Read)(float*)>
Vec3 readVector(IMU& imu) {
    // Zeroed first, so an element the getter leaves unwritten reads as 0.0 instead of an
    // indeterminate value.
    std::array<float, 3> out{};
    (imu.*Read)(out.data());
    return toTuple(out);
}

}  // namespace

void registerImu(py::module_& m) {
    // ValueError with the whole message, even for a text with a NUL byte or
    // bytes that are not UTF-8 (those are quoted as \x escapes).
    py::register_local_exception_translator([](std::exception_ptr error) {
        // Any other exception type escapes this try block again, which is how pybind11 learns that
        // it must ask the next translator.
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const libzel::hal::imu::TurnAxisModeError& e) {
            const std::string& text = e.message();
            // The decoder returns a new reference, which reinterpret_steal takes over and releases
            // at the end of the block; PyErr_SetObject takes its own.
            const py::object message = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
            // When decoding fails, Python already has an error set, such as MemoryError, and that
            // one is left to propagate.
            if (message) {
                PyErr_SetObject(PyExc_ValueError, message.ptr());
            }
        }
    });
    py::class_<IMU, std::shared_ptr<IMU>>(m, "IMU")
        .def(py::init<>(), "Create an IMU instance")
        .def(
            "read",
            [](IMU& imu) {
                // One device call fills all three buffers, and the result nests them in the order
                // acceleration, gyroscope, magnetometer.
                std::array<float, 3> accel{};
                std::array<float, 3> gyro{};
                std::array<float, 3> mag{};
                imu.read(accel.data(), gyro.data(), mag.data());
                return std::make_tuple(toTuple(accel), toTuple(gyro), toTuple(mag));
            },
            "Read acceleration, gyroscope, and magnetometer data")
        .def("get_angular_velocity", &readVector<&IMU::getAngularVelocity>,
             "Get angular velocity (gyroscope) as (x, y, z) in rad/s")
        .def("get_yaw_rate", &IMU::getYawRate,
             "Get angular rate along the configured turn axis in rad/s (default mode: world_z)")
        .def(
            "set_yaw_rate_axis_mode", [](IMU& imu, const std::string& mode) { imu.setYawRateAxisMode(mode); },
            py::arg("mode"),
            "Set turn-rate axis mode used by get_yaw_rate(): 'world_z' (default), 'body_x', "
            "'body_y', or 'body_z'")
        .def("get_yaw_rate_axis_mode", &IMU::getYawRateAxisMode, "Get current turn-rate axis mode string")
        .def("get_linear_acceleration", &readVector<&IMU::getLinearAcceleration>,
             "Get gravity-compensated linear acceleration as (x, y, z) in m/s²")
        .def("get_integrated_velocity", &readVector<&IMU::getIntegratedVelocity>,
             "Get firmware-integrated velocity as (x, y, z) in m/s")
        .def("reset_integrated_velocity", &IMU::resetIntegratedVelocity,
             "Reset the firmware-integrated velocity accumulator")
        .def("calibrate", &IMU::calibrate, "Calibrate the IMU sensor")
        .def("get_heading", &IMU::getHeading, "Get firmware-computed heading in radians");
}

}  // namespace tarvik::bindings
