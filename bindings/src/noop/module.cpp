// tarvik._noop: the floor of a bound call, for the binding benchmark. The
// same binding library and compile flags as tarvik.hal, methods that do
// nothing, on an object owned the way hal's devices are.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

namespace {

class Noop {
public:
    std::int32_t read() const { return value_; }
    void write(std::int32_t value) { static_cast<void>(value); }

private:
    std::int32_t value_ = 0;
};

}  // namespace

PYBIND11_MODULE(_noop, m) {
    m.doc() = "Methods that do nothing: the cost of a bound call, for benchmarks";
    py::class_<Noop>(m, "Noop")
        .def(py::init<>())
        .def("read", &Noop::read)
        .def("write", &Noop::write, py::arg("value"));
}
