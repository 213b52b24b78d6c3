#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tarvik::bindings {

// Checks a port given from Python against a count of ports; throws
// std::out_of_range naming the kind.
std::uint8_t checkedPort(long long port, std::size_t count, const char* kind);

// attach/detach, inspection and teleporting of the simulated world.
void registerWorld(pybind11::module_& m);

// The end of a run: the emergency stop and its hand-over of signals, the
// run's stop time, the trace written as ticks are made.
void registerStop(pybind11::module_& m);

// Match: the robots of a world of several on their table, stepped together.
void registerMatch(pybind11::module_& m);

// RunTally: a run's summary, summed over the tick records.
void registerTally(pybind11::module_& m);

// fast_sleep: fast time's sleep of the lone thread taking part, as one native call.
void registerFastSleep(pybind11::module_& m);

}  // namespace tarvik::bindings
