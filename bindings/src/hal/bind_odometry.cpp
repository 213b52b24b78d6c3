#include "registration.hpp"

namespace py = pybind11;

namespace tarvik::bindings {

void registerOdometry(py::module_& /*m*/) {}

}  // namespace tarvik::bindings
