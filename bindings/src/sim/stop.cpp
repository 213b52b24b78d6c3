// The end of a run as the runner and the test fixture see it: the latched
// emergency stop, signals handed over to the runtime, the run's stop time
// and the trace that the world writes as it ticks.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "EmergencyStop.hpp"
#include "MockHardware.hpp"
#include "TraceWriter.hpp"
#include "sim_bindings.hpp"

namespace py = pybind11;
using libzel::mock::MockHardware;

namespace tarvik::bindings {
namespace {

// Where the motor registers go just before the process ends by a signal
// (-1: nowhere); a test of the latch reads them there.
std::atomic<int> registersAtSignalExit{-1};

// Installed as the exit hook by registerStop. It takes no argument, so the descriptor reaches it
// through the atomic above, which Python code sets with report_registers_at_signal_exit. The trace
// is flushed before the descriptor is looked at, so that happens whether or not a test wants the
// registers.
void beforeSignalExit() {
    auto& hardware = MockHardware::instance();
    hardware.flushTrace();
    const int fd = registersAtSignalExit.load();
    if (fd < 0) {
        return;
    }
    std::string text;
    for (std::uint8_t port = 0; port < MockHardware::kMotorPorts; ++port) {
        const auto reg = hardware.motorRegister(port);
        text += fmt::format("{} {} {}\n", port, reg.mode, reg.duty);
    }
    static_cast<void>(::write(fd, text.data(), text.size()));
}

// Turns seconds from Python into nanoseconds: 0.25 becomes 250,000,000. NaN, infinity and negative
// numbers throw std::invalid_argument, which pybind11 raises as ValueError, with the argument's
// name at the front of the message; zero passes.
std::chrono::nanoseconds seconds(double value, const char* what) {
    if (!std::isfinite(value) || value < 0.0) {
        throw std::invalid_argument(std::string(what) + " must be a finite, non-negative number of seconds");
    }
    // The cap comes before the multiplication: 1e9 s makes 1e18 ns, which fits a signed 64-bit
    // count (about 9.2e18 at most), while an uncapped 1e10 s would make 1e19 and overflow the
    // rounding. A longer wait is therefore cut to 1e9 s, some 31 years, without an error.
    return std::chrono::nanoseconds(std::llround(std::min(value, 1e9) * 1e9));
}

}  // namespace

void registerStop(py::module_& m) {
    libzel::safety::setBeforeSignalExit(&beforeSignalExit);
    // Derived from BaseException, not Exception, so a robot program's own 'except Exception'
    // around a device read does not swallow the end of the run.
    py::register_exception<libzel::mock::RunStopped>(m, "RunStopped", PyExc_BaseException);

    m.def("stop_motors_once", &libzel::safety::disableMotorsOnce,
          "The emergency stop's own stop: every motor off and latched off for the rest of the process, "
          "unless that was done already (then nothing, not even a log line). True if this call did it.");
    m.def(
        "motors_latched", [] { return MockHardware::instance().motorsLatched(); },
        "Whether the emergency stop has latched the motors off.");
    // The handover goes in steps: hand_over_signals(True), a thread in wait_stop_signal,
    // take_over_signal once that returns a number, and end_by_signal when the runtime has finished
    // its work. The take-over has to come within the 1 s named below, or the process ends without
    // waiting for the rest.
    m.def("hand_over_signals", &libzel::safety::setSignalHandover, py::arg("enabled"),
          "On: after SIGINT or SIGTERM has stopped the motors, the process waits up to 1 s for the runtime to "
          "take the signal over (take_over_signal) before it ends by it.");
    m.def(
        "wait_stop_signal",
        [](double timeout) {
            const auto limit = seconds(timeout, "timeout");
            // Without this a wait of many seconds would hold up all other Python threads. The
            // object takes the lock back when the lambda is left, so nothing below may touch a
            // Python object.
            const py::gil_scoped_release release;
            const int sig = libzel::safety::waitForStopSignal(limit);
            // A thread that came back while the interpreter shuts down must
            // not take the interpreter lock again: it stays here until the
            // process is gone.
            while (_Py_IsFinalizing()) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
            return sig;
        },
        py::arg("timeout"),
        "Waits up to `timeout` s for a signal the emergency stop acted on while signals are handed over; its "
        "number, or 0.");
    m.def(
        "take_over_signal",
        [](std::optional<double> limit) {
            // None becomes an empty optional, meaning no deadline, while a number passes the same
            // checks and cap as a timeout. Wrapping it in std::optional gives the conditional one
            // type that std::nullopt converts to.
            libzel::safety::takeOverSignal(limit ? std::optional(seconds(*limit, "limit")) : std::nullopt);
        },
        py::arg("limit"),
        "Takes the noticed signal over: the process ends by it at end_by_signal(), or `limit` s from now "
        "(None: not by itself).");
    m.def("end_by_signal", &libzel::safety::endBySignal,
          "Ends the process now by the signal the emergency stop acted on (the trace is flushed first).");
    // Just the number is stored, not a copy of the descriptor, so the caller has to keep it open
    // until the process ends, or set -1 before closing it.
    m.def(
        "report_registers_at_signal_exit", [](int fd) { registersAtSignalExit.store(fd); }, py::arg("fd"),
        "Writes the four motor registers ('port mode duty' lines) to file descriptor `fd` just before the "
        "process ends by a signal (-1: no longer).");

    m.def(
        "set_stop_time", [](std::optional<double> at) { MockHardware::instance().setStopTime(at); }, py::arg("at"),
        "From `at` s on the clock in use every device read raises RunStopped (None: never).");

    m.def(
        "set_stop_zone",
        [](std::optional<long long> index, const std::vector<long long>& pieces) {
            // The index arrives signed so that a negative one is met here and raises IndexError;
            // cast unguarded to std::size_t, -1 would turn into the largest index there is.
            if (index && *index < 0) {
                throw std::out_of_range("zone index must not be negative");
            }
            std::vector<std::size_t> named;
            // All pieces are checked and converted before the hardware is told anything, so one
            // negative index in the list leaves the stop zone as it was.
            for (const long long piece : pieces) {
                if (piece < 0) {
                    throw std::out_of_range("piece index must not be negative");
                }
                named.push_back(static_cast<std::size_t>(piece));
            }
            MockHardware::instance().setStopZone(
                index ? std::optional<std::size_t>(static_cast<std::size_t>(*index)) : std::nullopt, named);
        },
        py::arg("index"), py::arg("pieces") = std::vector<long long>{},
        "The run ends when the robot enters zone `index` of the attached world (None: never): the first tick "
        "from now on whose pose point lies in it sets the stop time to that tick's end (every device read "
        "raises RunStopped from then on), is the trace's last row, and ends an advance() that makes it "
        "right after it. Cleared by set_stop_zone(None) and by every attach. RuntimeError without a world, "
        "IndexError for an index beyond its zones. With `pieces` (indices of the world's pieces), the run "
        "ends instead at the first tick after which every one of them has its centre in the zone.");
    m.def(
        "stop_zone_time",
        [] {
            // Both times are readings of the same clock, so their difference counts from the
            // attach: a zone reached at 14.5 after an attach at 12.0 gives 2.5.
            const auto at = MockHardware::instance().stopZoneTime();
            const auto times = MockHardware::instance().zoneTimes();
            return at ? std::optional<double>(*at - times.attachTime) : std::nullopt;
        },
        "Seconds from the attach to the end of the tick that reached the stop zone, or None before one has.");
    m.def(
        "stop_zone_reached", [] { return MockHardware::instance().stopZoneReached(); },
        "Whether the robot has entered the stop zone since set_stop_zone (takes no lock).");

    m.def(
        "trace_to",
        [](int fd, double start, double until, std::vector<std::uint8_t> ports, std::size_t zoneCount,
           std::size_t pieceCount, std::vector<std::uint8_t> servoPorts, std::vector<std::uint8_t> digitalPorts) {
            // The writer is finished before setTrace is called, so a failure in building it leaves
            // a running trace in place. The port lists came in by value and are moved on, not
            // copied again.
            auto writer =
                std::make_unique<libzel::mock::TraceWriter>(fd, start, until, std::move(ports), zoneCount, pieceCount,
                                                            std::move(servoPorts), std::move(digitalPorts));
            MockHardware::instance().setTrace(std::move(writer));
        },
        py::arg("fd"), py::arg("start"), py::arg("until"), py::arg("sensor_ports"), py::arg("zone_count") = 0,
        py::arg("piece_count") = 0, py::arg("servo_ports") = std::vector<std::uint8_t>{},
        py::arg("digital_ports") = std::vector<std::uint8_t>{},
        "Writes a CSV row to a copy of `fd` for every tick from now on (times from `start`, none after "
        "`until`; a column per port of `sensor_ports`, then contact, then a 0/1 column for each of the "
        "first `zone_count` zones, then x, y, heading and held for each of the first `piece_count` pieces, "
        "then a column per servo port of `servo_ports` (its angle) and per digital port of "
        "`digital_ports` (its level)).");
    py::enum_<libzel::mock::TraceField>(m, "TraceField", "What a column of a trace holds.")
        .value("time", libzel::mock::TraceField::Time)
        .value("x", libzel::mock::TraceField::X)
        .value("y", libzel::mock::TraceField::Y)
        .value("heading", libzel::mock::TraceField::Heading)
        .value("wheel", libzel::mock::TraceField::Wheel)
        .value("motor_mode", libzel::mock::TraceField::MotorMode)
        .value("motor_duty", libzel::mock::TraceField::MotorDuty)
        .value("sensor", libzel::mock::TraceField::Sensor)
        .value("contact", libzel::mock::TraceField::Contact)
        .value("zone", libzel::mock::TraceField::Zone)
        .value("piece_x", libzel::mock::TraceField::PieceX)
        .value("piece_y", libzel::mock::TraceField::PieceY)
        .value("piece_heading", libzel::mock::TraceField::PieceHeading)
        .value("piece_held", libzel::mock::TraceField::PieceHeld)
        .value("servo", libzel::mock::TraceField::Servo)
        .value("digital", libzel::mock::TraceField::Digital);
    m.def(
        "trace_header",
        [](std::size_t wheelCount, const std::vector<std::pair<std::uint8_t, std::string>>& sensors,
           const std::vector<std::string>& zones, const std::vector<std::string>& pieces,
           const std::vector<std::uint8_t>& servos, const std::vector<std::pair<std::uint8_t, std::string>>& digital) {
            const auto named = [](const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
                std::vector<libzel::mock::TraceSensor> out;
                for (const auto& [port, name] : entries) {
                    out.push_back({port, name});
                }
                return out;
            };
            // A static function, so the header can be made with no trace running. Rows are matched
            // to names by position, so the wheels, ports, zones and pieces given here have to
            // agree in number and order with what the rows hold.
            return libzel::mock::TraceWriter::header(wheelCount, named(sensors), zones, pieces, servos, named(digital));
        },
        py::arg("wheel_count"), py::arg("sensors"), py::arg("zones"), py::arg("pieces") = std::vector<std::string>{},
        py::arg("servos") = std::vector<std::uint8_t>{},
        py::arg("digital") = std::vector<std::pair<std::uint8_t, std::string>>{},
        "The column names of a trace whose rows trace_to writes: `wheel_count` wheels, a column for each "
        "(port, name) of `sensors`, in their order, one for each zone name of `zones`, four for each "
        "piece name of `pieces`, one for each servo port of `servos` and one for each (port, name) of "
        "`digital`.");
    m.def(
        "trace_columns_of",
        [](const std::vector<std::string>& names) {
            std::vector<std::optional<std::tuple<libzel::mock::TraceField, std::size_t, std::string>>> columns;
            for (const auto& name : names) {
                const auto column = libzel::mock::TraceWriter::readColumn(name);
                // An unknown name still gets an entry, None, so result i belongs to names[i].
                columns.push_back(column ? std::optional(std::tuple(column->field, column->number, column->label))
                                         : std::nullopt);
            }
            return columns;
        },
        py::arg("names"),
        "What each column of a trace's header holds: (TraceField, number, label), or None for a name that "
        "no trace has; `number` is the wheel, motor port, analog port, servo port or digital port (0 for a "
        "zone), `label` a sensor's or digital port's column label or a zone column's zone name.");
    m.def(
        "trace_end",
        [] {
            // Passing null takes the writer out of the hardware and hands it back, so the local
            // variable keeps it alive until its error has been read. With no trace running it is
            // null and the result is 0, the same as for a trace that wrote without a failure.
            const auto writer = MockHardware::instance().setTrace(nullptr);
            return writer ? writer->error() : 0;
        },
        "Stops the trace, writing out what it holds; the error number of a failed write, or 0.");
    m.def(
        "trace_error", [] { return MockHardware::instance().traceError(); },
        "The error number of the trace's failed write, 0 while it writes.");
    // To have the last commands in the trace, this goes before trace_end, which takes the writer
    // away.
    m.def(
        "close_record", [](double until) { MockHardware::instance().closeRecord(until); }, py::arg("until"),
        "Brings the record (and trace) up to the motor commands written since the last tick.");
}

}  // namespace tarvik::bindings
