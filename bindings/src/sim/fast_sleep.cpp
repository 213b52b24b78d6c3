// fast_sleep(): fast time's time.sleep as one native call for the lone
// thread taking part, the path every poll of a program takes. What it does
// not handle itself (another thread, a value that is not a plain float of at
// least 0, a sleep that reaches the run's duration, a duration the clock
// refuses) it hands to the Python sleep it was made with, which handles
// every case. It is a plain built-in function (METH_O), so a call costs no
// more than the time module's own sleep.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <optional>

#include "MockHardware.hpp"
#include "sim_bindings.hpp"

namespace py = pybind11;
using libzel::mock::MockHardware;

namespace tarvik::bindings {

namespace {

struct FastSleep {
    py::object fallback;  // the sleep that handles every case
    py::object sleepers;  // its ``solo``: the ident of the lone thread taking part, or None
    py::object onTime;    // called with the clock reading after the sleep (None: nothing)
    std::optional<double> deadline;
    double readQuantum;
    double closestEnd;
    double epsilon;
};

constexpr const char* kCapsuleName = "tarvik._sim.FastSleep";

// Whether the calling thread is the lone one taking part; -1 with a Python error set.
int sleepsAlone(const FastSleep& state) {
    static PyObject* const soloName = PyUnicode_InternFromString("solo");  // kept for the process
    PyObject* const solo = PyObject_GetAttr(state.sleepers.ptr(), soloName);
    if (solo == nullptr) {
        return -1;
    }
    int alone = 0;
    if (solo != Py_None) {
        const unsigned long ident = PyLong_AsUnsignedLong(solo);
        alone = ident == PyThread_get_thread_ident() ? 1 : 0;
        if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
            alone = -1;
        }
    }
    Py_DECREF(solo);
    return alone;
}

PyObject* sleep(PyObject* self, PyObject* seconds) {
    const auto& state = *static_cast<const FastSleep*>(PyCapsule_GetPointer(self, kCapsuleName));
    if (PyFloat_CheckExact(seconds) == 0 || !(PyFloat_AS_DOUBLE(seconds) >= 0.0)) {
        return PyObject_CallOneArg(state.fallback.ptr(), seconds);  // converted or refused there
    }
    const int alone = sleepsAlone(state);
    if (alone <= 0) {
        return alone < 0 ? nullptr : PyObject_CallOneArg(state.fallback.ptr(), seconds);
    }
    double wanted = PyFloat_AS_DOUBLE(seconds);
    if (wanted < state.readQuantum) {
        wanted = state.readQuantum;  // even sleep(0) lets time pass
    }
    MockHardware& hardware = MockHardware::instance();
    double clock = 0.0;
    try {
        if (state.deadline && wanted > ((*state.deadline - hardware.now()) - state.closestEnd) + state.epsilon) {
            // It reaches the duration: the run ends on a tick there.
            return PyObject_CallOneArg(state.fallback.ptr(), seconds);
        }
        hardware.passTime(wanted);
        clock = hardware.now();
    } catch (const std::exception&) {
        // The clock refuses a duration before it moves at all: the
        // fallback's pass_time raises the error as Python sees it.
        return PyObject_CallOneArg(state.fallback.ptr(), seconds);
    }
    if (state.onTime.is_none()) {
        Py_RETURN_NONE;
    }
    PyObject* const reading = PyFloat_FromDouble(clock);
    if (reading == nullptr) {
        return nullptr;
    }
    PyObject* const result = PyObject_CallOneArg(state.onTime.ptr(), reading);
    Py_DECREF(reading);
    if (result == nullptr) {
        return nullptr;
    }
    Py_DECREF(result);
    Py_RETURN_NONE;
}

PyMethodDef sleepDef = {"sleep", sleep, METH_O, "time.sleep(seconds), following the simulated clock (fast time)."};

}  // namespace

void registerFastSleep(py::module_& m) {
    m.def(
        "fast_sleep",
        [](py::object fallback, py::object sleepers, std::optional<double> deadline, py::object onTime,
           double readQuantum, double closestEnd, double epsilon) {
            auto state =
                std::make_unique<FastSleep>(FastSleep{std::move(fallback), std::move(sleepers), std::move(onTime),
                                                      deadline, readQuantum, closestEnd, epsilon});
            const py::capsule owner(state.get(), kCapsuleName, [](PyObject* capsule) {
                std::unique_ptr<FastSleep>(static_cast<FastSleep*>(PyCapsule_GetPointer(capsule, kCapsuleName)));
            });
            state.release();  // the capsule owns it now
            PyObject* const function = PyCFunction_NewEx(&sleepDef, owner.ptr(), nullptr);
            if (function == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(function);
        },
        py::arg("fallback"), py::arg("sleepers"), py::arg("deadline"), py::arg("on_time"), py::arg("read_quantum"),
        py::arg("closest_end"), py::arg("epsilon"),
        "Fast time's sleep(seconds) as one native call for the lone thread taking part (the one whose ident is "
        "`sleepers.solo`): moves the clock on with pass_time and calls on_time(now). Every other call (another "
        "thread, a value that is not a float of at least 0, a sleep that reaches `deadline`) goes to `fallback`, "
        "the sleep that handles every case.");
}

}  // namespace tarvik::bindings
