// tarvik._sim: controls of the desktop mock hardware and its simulated
// world, used by the tarvik.sim package. These are tooling calls, not the
// device API: they check their arguments strictly.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>

#include "IMotor.hpp"
#include "LogFacade.hpp"
#include "MockHardware.hpp"
#include "sim_bindings.hpp"

namespace py = pybind11;
using libzel::mock::MockHardware;

namespace tarvik::bindings {

// Gives Python its controls over two process-wide objects, the mock hardware and the logging
// facade, and hands recorded ticks back as plain tuples, lists and bytes. Most calls follow one
// path: a lambda takes a wide type, checks the range, narrows the value and makes one call on the
// singleton, so a refused argument changes nothing. Because the state belongs to the process, a
// clock, level or register set by one caller is seen by the others. Module initialisation at the
// end runs the register functions, and the port check here is shared with the other bindings.
std::uint8_t checkedPort(long long port, std::size_t count, const char* kind) {
    // The port comes in as long long so that a value such as 256 is seen whole and refused, not
    // wrapped to 0 by an early narrowing. With a count of 4, port 3 passes and port 4 is refused
    // with "out of range 0..3".
    if (port < 0 || static_cast<unsigned long long>(port) >= count) {
        // The upper bound in the message is count - 1 in unsigned arithmetic, so count must be at
        // least 1. Python sees this exception as IndexError.
        throw std::out_of_range(std::string(kind) + " port " + std::to_string(port) + " out of range 0.." +
                                std::to_string(count - 1));
    }
    // The cast loses nothing as long as count is no more than 256.
    return static_cast<std::uint8_t>(port);
}

namespace {

// Returns the level unchanged so that the check can sit inside the argument list of the call it
// guards. A bad level becomes ValueError in Python, where a bad port becomes IndexError.
int checkedLevel(int level) {
    if (level < 0 || level > 6) {
        throw std::invalid_argument("log level must be 0 (trace) to 6 (off), got " + std::to_string(level));
    }
    return level;
}

void registerRegisters(py::module_& m) {
    m.def(
        "motor_register",
        [](long long port) {
            const auto reg =
                MockHardware::instance().motorRegister(checkedPort(port, MockHardware::kMotorPorts, "motor"));
            // The mode is cast to int so that Python gets a plain number and no enum type has to
            // be registered with pybind11.
            return std::make_tuple(static_cast<int>(reg.mode), reg.duty);
        },
        py::arg("port"), "The (mode, duty) last written to a motor port's register.");
    m.def(
        "servo_register",
        [](long long port) {
            const auto reg =
                MockHardware::instance().servoRegister(checkedPort(port, MockHardware::kServoPorts, "servo"));
            return std::make_tuple(static_cast<int>(reg.mode), static_cast<int>(reg.position));
        },
        py::arg("port"), "The (mode, position) last written to a servo port's register.");
    m.def(
        "set_analog",
        [](long long port, long long value) {
            // The test must come before the cast to 16 bits, which would turn 65536 into 0 and let
            // it pass as a reading. It also runs before the port check, so with both wrong the
            // value is reported.
            if (value < 0 || value > 1023) {
                throw std::invalid_argument("analog value must be in 0..1023, got " + std::to_string(value));
            }
            MockHardware::instance().setAnalogValue(checkedPort(port, MockHardware::kAnalogPorts, "analog"),
                                                    static_cast<std::uint16_t>(value));
        },
        py::arg("port"), py::arg("value"), "Sets the raw value (0..1023) an analog port reads around.");
    m.def(
        "set_digital",
        [](long long port, bool level) {
            MockHardware::instance().setDigitalLevel(checkedPort(port, MockHardware::kDigitalPorts, "digital"), level);
        },
        py::arg("port"), py::arg("level"), "Sets the level of a digital input.");
    m.def(
        "seed_noise",
        [](long long seed) {
            // The upper bound is the largest 32-bit unsigned value. Without the test, 4294967296
            // would be cut to 0 and quietly give the same noise as seed 0.
            if (seed < 0 || seed > 0xFFFFFFFFLL) {
                throw std::invalid_argument("seed must be in 0..4294967295");
            }
            MockHardware::instance().reseedNoise(static_cast<std::uint32_t>(seed));
        },
        py::arg("seed"), "Reseeds the mock hardware's noise source, for repeatable runs.");
    m.def("set_bemf_disabled", &libzel::hal::motor::setBemfDisabled, py::arg("flag"),
          "Sets the motor layer's BEMF-disabled flag (speed-only mode).");
}

void registerLogging(py::module_& m) {
    namespace logging = libzel::logging;
    m.def(
        "enable_logging",
        [](int defaultLevel) {
            // The level is set before logging is turned on, so no line is let through under the
            // previous default. If checkedLevel throws, enable() is not reached and the facade
            // stays as it was.
            logging::facade().setDefaultLevel(checkedLevel(defaultLevel));
            logging::facade().enable();
        },
        py::arg("default_level") = 2, "Turns the logging facade on; log lines go to standard output.");
    m.def(
        "set_default_level", [](int level) { logging::facade().setDefaultLevel(checkedLevel(level)); },
        py::arg("level"), "Sets the level (0 trace .. 6 off) of source files without a level of their own.");
    m.def(
        "set_file_level",
        [](std::string baseName, int level) {
            // The name is this lambda's own copy, made from the Python string, so it can be moved
            // on. A bad level throws before setFileLevel is entered.
            logging::facade().setFileLevel(std::move(baseName), checkedLevel(level));
        },
        py::arg("base_name"), py::arg("level"),
        "Sets the level of the source files with this base name (\"Motor\" for Motor.cpp).");
    m.def(
        "add_level_pattern",
        [](std::string pattern, int level) {
            logging::facade().addLevelPattern(std::move(pattern), checkedLevel(level));
        },
        py::arg("pattern"), py::arg("level"), "Sets the level of the source files whose path holds `pattern`.");
    m.def("clear_levels", [] { logging::facade().clearLevels(); }, "Forgets every per-file level and pattern.");
    m.def("shutdown_logging", [] { logging::facade().shutDown(); }, "Turns logging off for the rest of the process.");
}

// A number of seconds from Python: an int, a float or anything Python
// takes as a float, but not a bool.
double durationArgument(const py::handle& seconds) {
    // Python's bool is a subclass of int, so without this test True would be taken as a duration
    // of 1.0 s.
    if (PyBool_Check(seconds.ptr()) != 0) {
        throw py::type_error("seconds must be a number, not bool");
    }
    const double value = PyFloat_AsDouble(seconds.ptr());
    // PyFloat_AsDouble returns -1.0 both on failure and for a real -1.0, so only a pending Python
    // error tells them apart. A genuine -1.0, like any other negative or non-finite value, passes
    // through here and is left to the hardware call to refuse.
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();  // Python's own TypeError (or OverflowError for a huge int)
    }
    return value;
}

void registerClock(py::module_& m) {
    using libzel::mock::SimClock;
    // The stepping rule's bounds, for the Python side that plans around it.
    m.attr("MAX_STEP") = SimClock::kMaxStep;              // s, the longest tick
    // These attributes are copies made at import: assigning to them from Python does not change
    // the stepping rule in C++.
    m.attr("MIN_END_STEP") = SimClock::kMinEndStep;       // s, the shortest tick a stretch ends on
    m.attr("TIME_TOLERANCE") = SimClock::kTimeTolerance;  // s, clock readings this close are one moment
    // The motor registers' duty per percent of a speed command, for the pages that show it.
    m.attr("DUTY_PER_PERCENT") = libzel::mock::kDutyPerPercent;
    m.def(
        "use_manual_clock", [](double start) { MockHardware::instance().useManualClock(start); },
        py::arg("start") = 0.0,
        "From now on the mock hardware's clock is a manual one reading `start` seconds; it moves only "
        "with advance() (and the read quantum). ValueError beyond +-4e9 s.");
    // After this, advance() raises RuntimeError until use_manual_clock() is called again.
    m.def(
        "use_steady_clock", [] { MockHardware::instance().setClock(&libzel::mock::defaultClock); },
        "Back to the default clock, which follows real time.");
    m.def("using_manual_clock", [] { return MockHardware::instance().usingManualClock(); });
    m.def("now", [] { return MockHardware::instance().now(); }, "The reading of the clock in use, in seconds.");
    // RuntimeError without the manual clock, ValueError for a negative or
    // non-finite duration, TypeError for anything but a real number (a bool
    // is not a duration, though Python counts it as an int).
    m.def(
        "advance", [](const py::handle& seconds) { MockHardware::instance().advance(durationArgument(seconds)); },
        py::arg("seconds"),
        "Moves the manual clock forward by `seconds`, stepping the world in ticks of at most 0.05 s, so "
        "no time is dropped, and ends on a tick at the new reading (unless that comes less than 0.1 ms "
        "after the last tick). RuntimeError without the manual clock, ValueError for a negative or "
        "non-finite duration, TypeError for a bool or a value that is not a number.");
    m.def(
        "pass_time",
        [](const py::handle& seconds) {
            MockHardware& hardware = MockHardware::instance();
            // Short stretches add up: just after a tick, three calls of 0.0004 s leave the world
            // still for the first two (0.8 ms gathered), and the third reaches 1.2 ms and makes a
            // tick. Use advance() where the world must be stepped up to the new reading.
            hardware.passTime(durationArgument(seconds));
            return hardware.now();
        },
        py::arg("seconds"),
        "As advance(), for time passing in a running program (fast time's sleeps and clock reads): the "
        "world ticks once at least 1 ms has passed since its last tick, as on a device read, so the end "
        "of the stretch may be left to add up with what follows. Returns the clock's reading after.");
    m.def(
        "set_read_quantum", [](double seconds) { MockHardware::instance().setReadQuantum(seconds); },
        py::arg("seconds"),
        "With the manual clock, every device read first moves the clock forward by `seconds` (0 turns "
        "this off), so a program that polls without sleeping still sees time pass. The world steps once "
        "at least 1 ms has gathered. ValueError outside 0..0.05 s.");
    m.def(
        "real_time", [](bool enabled) { MockHardware::instance().setRealTime(enabled); }, py::arg("enabled") = true,
        "Steps the attached world in the background every 0.05 s on the clock in use, catching up "
        "without dropping time, so a program that only reads encoders, BEMF or digital inputs sees "
        "the robot move. real_time(False) stops it.");
    m.def(
        "is_real_time", [] { return MockHardware::instance().realTime(); },
        "Whether the world is stepped in the background (real_time).");
}

// The length comes from wheelCount, not from the size of wheelSpeed, so only the entries in use
// are shown. A new py::tuple has empty slots, so each one must be filled before Python sees it;
// the loops in row keep to the same rule.
py::tuple speeds(const libzel::mock::TickRecord& r) {
    py::tuple out(r.wheelCount);
    for (std::size_t i = 0; i < r.wheelCount; ++i) {
        out[i] = r.wheelSpeed[i];
    }
    return out;
}

// A tick's row for Python: (index, time, x, y, heading, wheel speeds, motors, sensors, contact,
// zones, pieces, servos, digital, jaws).
py::tuple row(const libzel::mock::TickRecord& r) {
    py::tuple motors(r.motorMode.size());
    for (std::size_t i = 0; i < r.motorMode.size(); ++i) {
        motors[i] = py::make_tuple(static_cast<int>(r.motorMode[i]), r.motorDuty[i]);
    }
    py::tuple sensors(r.sensors.size());
    for (std::size_t i = 0; i < r.sensors.size(); ++i) {
        // Presence is tested, not the value, so a reading of 0 stays 0 and only a missing one
        // becomes None. Both branches are wrapped in py::object because the conditional needs one
        // common type.
        sensors[i] = r.sensors[i] ? py::object(py::int_(*r.sensors[i])) : py::object(py::none());
    }
    py::tuple pieces(r.pieces.size());
    for (std::size_t i = 0; i < r.pieces.size(); ++i) {
        pieces[i] = py::make_tuple(r.pieces[i].x, r.pieces[i].y, r.pieces[i].heading);
    }
    py::tuple servos(r.servoAngle.size());
    for (std::size_t i = 0; i < r.servoAngle.size(); ++i) {
        // As with the sensors, an angle of 0.0 is a real value and stays distinct from None.
        servos[i] = r.servoAngle[i] ? py::object(py::float_(*r.servoAngle[i])) : py::object(py::none());
    }
    py::tuple jaws(r.jaws.size());
    for (std::size_t i = 0; i < r.jaws.size(); ++i) {
        jaws[i] = r.jaws[i];
    }
    // Python reads these fourteen columns by position (contact is at index 8), and both
    // tick_records and tick_records_numbered return them. Inserting a column anywhere but at the
    // end shifts those after it, so the docstring and the readers must change along with it.
    return py::make_tuple(r.index, r.time, r.pose.x, r.pose.y, r.pose.heading, speeds(r), motors, sensors, r.contact,
                          r.zones, pieces, servos, r.digital, jaws);
}

void registerRecord(py::module_& m) {
    m.def(
        "tick_records",
        [](long long first, long long atMost) {
            // Signed parameters let a negative number be refused here with a clear ValueError.
            // Cast to unsigned, -1 would become a huge tick number.
            if (first < 0) {
                throw std::invalid_argument("first tick index must not be negative");
            }
            if (atMost < 0) {
                throw std::invalid_argument("at_most must not be negative");
            }
            // An at_most of 0 sets no limit, so by default the call returns everything still held
            // from `first` on. The rows are all built from this one result.
            const auto records = MockHardware::instance().tickRecords(static_cast<std::uint64_t>(first),
                                                                      static_cast<std::size_t>(atMost));
            py::list rows;
            for (const auto& r : records) {
                rows.append(row(r));
            }
            return rows;
        },
        py::arg("first") = 0, py::arg("at_most") = 0,
        "Rows (index, time, x, y, heading, wheel speeds, motors, sensors, contact, zones, pieces, servos, "
        "digital, jaws) of the ticks numbered `first` and later; zones is a mask, bit i set while the pose "
        "point lay in zone i; pieces the (x, y, heading) of each piece of the world; servos the simulated "
        "angles of servo ports 0..3 (None where not simulated); digital a mask of the levels of the "
        "digital ports the world drives; jaws how far apart each claw's jaws stand, cm. "
        "With `at_most` > 0, no more than that many, spread evenly from the first to the newest.");
    m.def(
        "tick_flags",
        [](long long first) {
            if (first < 0) {
                throw std::invalid_argument("first tick index must not be negative");
            }
            // Summaries carry just what this call needs, and contacts and times go out as packed
            // bytes, which spares Python an object per tick for them in a long run.
            const auto ticks = MockHardware::instance().tickSummaries(static_cast<std::uint64_t>(first));
            // Both buffers get their full size up front, one byte and one double per tick, so that
            // the loop can write by position and entry i means the same tick in all three results.
            std::string contact(ticks.size(), '\0');
            std::string times(ticks.size() * sizeof(double), '\0');
            py::list zones(ticks.size());
            for (std::size_t i = 0; i < ticks.size(); ++i) {
                // These are the byte values 0 and 1, not the digits, so indexing the bytes in
                // Python gives the flag directly as an int.
                contact[i] = ticks[i].contact ? '\1' : '\0';
                // The bytes are copied because a char buffer need not be aligned for a double.
                // With 8-byte doubles, tick 2 of the result fills bytes 16 to 23.
                std::memcpy(times.data() + i * sizeof(double), &ticks[i].time, sizeof(double));
                zones[i] = ticks[i].zones;
            }
            // The record may start later than asked, so the caller must count from this number: if
            // 100 was asked for and the oldest tick held is 250, entry 3 is tick 253. With no
            // ticks it returns `first`, so this number plus the length of contact is where the
            // next request goes on, in either case.
            const long long oldest = ticks.empty() ? first : static_cast<long long>(ticks.front().index);
            return py::make_tuple(oldest, py::bytes(contact), py::bytes(times), zones);
        },
        py::arg("first") = 0,
        "(number of the first, contact, times, zones) of the recorded ticks numbered `first` and later, "
        "numbered without gaps: contact one byte (0 or 1) a tick, times the clock readings as doubles "
        "in the machine's byte order, zones a list of masks, as in tick_records.");
    m.def(
        "tick_records_numbered",
        [](const std::vector<long long>& numbers) {
            // The whole list is checked and converted before the hardware is asked, so one
            // negative number refuses the request with no rows returned.
            std::vector<std::uint64_t> wanted;
            wanted.reserve(numbers.size());
            for (const long long number : numbers) {
                if (number < 0) {
                    throw std::invalid_argument("tick numbers must not be negative");
                }
                wanted.push_back(static_cast<std::uint64_t>(number));
            }
            py::list rows;
            // There may be fewer rows than numbers, so match them by the index in the first
            // column, not by position: for [5, 900] with tick 5 no longer held, the single row is
            // tick 900.
            for (const auto& r : MockHardware::instance().tickRecords(wanted)) {
                rows.append(row(r));
            }
            return rows;
        },
        py::arg("numbers"),
        "Rows, as tick_records gives them, of the recorded ticks numbered in `numbers`, in their order "
        "(those the record no longer holds, or not yet, left out).");
}

}  // namespace

}  // namespace tarvik::bindings

// The name must match that of the built extension, because the macro defines the init function
// Python looks up by it. If a register function throws, pybind11 turns that into a failed import,
// so Python does not get a half-filled module.
PYBIND11_MODULE(_sim, m) {
    m.doc() = "Controls of the desktop mock hardware and its simulated world";
    tarvik::bindings::registerRegisters(m);
    tarvik::bindings::registerLogging(m);
    tarvik::bindings::registerClock(m);
    tarvik::bindings::registerWorld(m);
    tarvik::bindings::registerMatch(m);
    tarvik::bindings::registerTally(m);
    tarvik::bindings::registerFastSleep(m);
    tarvik::bindings::registerRecord(m);
    tarvik::bindings::registerStop(m);
}
