// tarvik._noop: the floor of a bound call, for the binding benchmark. The
// same binding library and compile flags as tarvik.hal, methods that do
// nothing, on an object owned the way hal's devices are.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

namespace {

// Each read returns the kind of Python value its device call returns, as
// making that value is part of every call's floor: a small int (cached by
// the interpreter, like a bool or an encoder at rest), a 10-bit reading
// such as 512 (a new int object each call), a float (a new float object).
class Noop {
public:
    std::int32_t read() const { return small_; }
    std::int32_t readReading() const { return reading_; }
    float readFloat() const { return rate_; }
    void write(std::int32_t value) { static_cast<void>(value); }

private:
    std::int32_t small_ = 0;
    std::int32_t reading_ = 512;
    float rate_ = 0.01F;
};

}  // namespace

PYBIND11_MODULE(_noop, m) {
    m.doc() = "Methods that do nothing: the cost of a bound call, for benchmarks";
    py::class_<Noop>(m, "Noop")
        .def(py::init<>())
        .def("read", &Noop::read)
        .def("read_reading", &Noop::readReading)
        .def("read_float", &Noop::readFloat)
        .def("write", &Noop::write, py::arg("value"));
}
