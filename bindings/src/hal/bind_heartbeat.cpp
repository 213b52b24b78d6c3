/*
 * Publishes the beat loop's process-wide counters to Python as one function that returns a plain
 * dict. Each call takes a HeartbeatDiag by value from relaxed atomic loads and copies its fields
 * into a new dict, so a result Python holds never changes by itself. To see progress, call again
 * and compare the two results.
 */
#include "Heartbeat.hpp"
#include "registration.hpp"

namespace py = pybind11;
using libzel::heartbeat::HeartbeatDiag;

namespace tarvik::bindings {
namespace {

// The figure of ten beats a second follows from kPeriod of 100 ms: a motion of 3 s should add
// about 30 to sent. The interval stays 0 until a second beat has been made.
constexpr const char* kDiagnosticsDoc = R"(
Snapshot of the C++ heartbeat daemon's state. Returns a dict with:

  sent             — total number of heartbeats successfully published
  failed           — total publishes that threw / returned false
  last_interval_us — wall-clock gap between the two most recent beats
  last_beat_us     — steady_clock timestamp (microseconds) of the most
                     recent beat — useful to detect a frozen daemon
  daemon_started   — True once the daemon has entered its loop. False
                     means the static initializer did not fire (most
                     likely: tarvik.hal was not imported).

For a live robot: call this once at startup, run a motion, call again,
and verify ``sent`` grew by roughly (elapsed_s * 10) and that
``last_interval_us`` is in the 95_000..150_000 µs window.
)";

}  // namespace

void registerHeartbeat(py::module_& m) {
    py::class_<HeartbeatDiag>(m, "_HeartbeatDiagTuple");
    m.def(
        "heartbeat_diagnostics",
        [] {
            const HeartbeatDiag diag = libzel::heartbeat::heartbeatDiagnostics();
            py::dict result;
            result["sent"] = diag.sent;
            result["failed"] = diag.failed;
            result["last_interval_us"] = diag.last_interval_us;
            result["last_beat_us"] = diag.last_beat_us;
            result["daemon_started"] = diag.daemon_started;
            return result;
        },
        kDiagnosticsDoc);
}

}  // namespace tarvik::bindings
