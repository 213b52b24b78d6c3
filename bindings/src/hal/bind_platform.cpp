/*
 * Builds a platform submodule through which Python can probe the hardware, inspect the outcome and
 * create the odometry object. Options go into a probe, and a result holding one status per
 * component comes out. Registration runs from the small types to the Platform class that uses
 * them; ProbeOptions in particular must be registered before its default object is cast. Including
 * pybind11/stl.h is what lets standard containers cross into Python.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "Platform.hpp"
#include "registration.hpp"

namespace py = pybind11;
using libzel::hal::platform::Component;
using libzel::hal::platform::ComponentStatus;
using libzel::hal::platform::Platform;
using libzel::hal::platform::ProbeFailedError;
using libzel::hal::platform::ProbeOptions;
using libzel::hal::platform::ProbeResult;

namespace tarvik::bindings {
namespace {

constexpr const char* kCreateOdometryDoc =
    "Construct the platform-canonical odometry implementation.\n"
    "\n"
    "Each platform bundle owns one odometry implementation that is\n"
    "the single source of truth for pose. The vorrel bundle reads\n"
    "STM32-computed dead-reckoning over LCM; the mock bundle reads\n"
    "the in-process SimWorld. ``kinematics`` is forwarded so the\n"
    "implementation can push pre-baked kinematics matrices to the\n"
    "coprocessor where applicable.";

// An empty detail drops its part entirely. A failed status whose detail is "no reply" ends in
// ok=False detail='no reply'>, while a good one without detail ends in ok=True>. The detail is
// inserted as it stands, so the text is for reading and not for parsing back.
std::string statusRepr(const ComponentStatus& status) {
    std::string text = "<ComponentStatus ";
    text += libzel::hal::platform::componentName(status.component);
    text += status.ok ? " ok=True" : " ok=False";
    if (!status.detail.empty()) {
        text += " detail='" + status.detail + "'";
    }
    return text + ">";
}

}  // namespace

void registerPlatform(py::module_& m) {
    // The types below attach to this submodule and not to the parent module. Since export_values
    // copies the enum members into the enclosing scope, platform.IMU and platform.Component.IMU
    // are the same member.
    py::module_ platform = m.def_submodule("platform", "Hardware health-check API");

    // A scoped enum without py::arithmetic: members equal only members, and
    // an int is not accepted in their place.
    py::enum_<Component>(platform, "Component")
        .value("STM32_BRIDGE", Component::STM32_BRIDGE)
        .value("IMU", Component::IMU)
        .value("MOTORS", Component::MOTORS)
        .export_values();

    // The component is returned by value through a lambda, because def_readonly would hand out an
    // enum object that refers into the status and keeps it alive.
    py::class_<ComponentStatus>(platform, "ComponentStatus")
        .def_property_readonly("component", [](const ComponentStatus& s) { return s.component; })
        .def_readonly("ok", &ComponentStatus::ok)
        .def_readonly("detail", &ComponentStatus::detail)
        .def("__repr__", &statusRepr);

    // Python treats an object without __bool__ or __len__ as true, so a failed result would pass
    // an "if result:" test without the __bool__ defined here.
    py::class_<ProbeResult>(platform, "ProbeResult")
        .def_readonly("ok", &ProbeResult::ok)
        // A new list on each access whose items refer into this result.
        .def_readonly("components", &ProbeResult::components)
        .def("failed_components", &ProbeResult::failedComponents)
        .def("summary", &ProbeResult::summary)
        .def("__bool__", [](const ProbeResult& r) { return r.ok; })
        .def("__repr__", &ProbeResult::summary);

    // Only the constructor without arguments is bound, so callers create the defaults and then
    // assign the fields they want to change.
    py::class_<ProbeOptions>(platform, "ProbeOptions")
        .def(py::init<>())
        .def_readwrite("stm32_timeout_ms", &ProbeOptions::stm32_timeout_ms)
        .def_readwrite("imu_timeout_ms", &ProbeOptions::imu_timeout_ms)
        .def_readwrite("motor_timeout_ms", &ProbeOptions::motor_timeout_ms)
        .def_readwrite("require_stm32", &ProbeOptions::require_stm32)
        .def_readwrite("require_imu", &ProbeOptions::require_imu)
        .def_readwrite("require_motors", &ProbeOptions::require_motors);

    // Deriving from RuntimeError means that an "except RuntimeError" clause in Python also catches
    // this error.
    py::register_exception<ProbeFailedError>(platform, "ProbeFailedError", PyExc_RuntimeError);

    // One default options object, built now and only read by the calls that
    // omit the argument.
    const py::object defaultOptions = py::cast(ProbeOptions{});
    // Only static methods are bound, so Platform serves as a namespace and is not instantiated
    // from Python. The text given to arg_v is what signatures show in place of the default
    // object's repr. With none(false), passing None for kinematics raises TypeError and never
    // reaches C++ as a null pointer.
    py::class_<Platform>(platform, "Platform")
        .def_static("probe", &Platform::probe, py::arg_v("options", defaultOptions, "ProbeOptions()"))
        .def_static("require_healthy", &Platform::requireHealthy,
                    py::arg_v("options", defaultOptions, "ProbeOptions()"))
        .def_static("set_mock_probe_failure", &Platform::setMockProbeFailure, py::arg("component"), py::arg("fail"))
        .def_static("clear_mock_probe_failures", &Platform::clearMockProbeFailures)
        .def_static("create_odometry", &Platform::createOdometry, py::arg("kinematics").none(false),
                    kCreateOdometryDoc);
}

}  // namespace tarvik::bindings
