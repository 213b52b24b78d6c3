/*
 * Turns a Python dict that describes a world into the simulation's WorldDef, and tells Python
 * which fields, defaults and names such a dict can use. worldDefOf starts from the drive's
 * defaults and overwrites what the dict names: lists of walls, sensors, pieces and the like go
 * through readList with a converter per entry type, single fields through the table of
 * worldFields(), whose member pointers say where a value belongs. registerWorldFields publishes
 * that same table, so reader and field list stay in step. Whether the converted values are
 * sensible is left to the caller to check.
 */
#include "world_def.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "MockHardware.hpp"
#include "WorldFields.hpp"
#include "zones.hpp"

namespace py = pybind11;
using libzel::sim::WorldDef;
using libzel::sim::WorldField;

namespace tarvik::bindings {
namespace {

// The simulation and the mock hardware each have their own port counts. Should one change alone,
// the build stops here instead of letting a port be valid on one side and out of range on the
// other.
static_assert(libzel::sim::kMotorPorts == libzel::mock::MockHardware::kMotorPorts);
static_assert(libzel::sim::kAnalogPorts == libzel::mock::MockHardware::kAnalogPorts);

// Arrays are not the only class types: only they have a tuple size.
template <class T>
concept FixedArray = requires { std::tuple_size<T>::value; };

// The member's type picks the branch at compile time, so a new field needs code here just when its
// type needs a conversion of its own. The key serves the error message alone.
template <class T>
void read(const py::handle& value, const char* key, T& out) {
    if constexpr (FixedArray<T>) {
        const auto values = value.cast<std::vector<double>>();
        // A fixed array has no notion of a missing value, so the count must match exactly: two
        // numbers for a four-slot field throw, with the key and the 4 in the message.
        if (values.size() != out.size()) {
            throw std::invalid_argument(std::string(key) + " needs " + std::to_string(out.size()) + " values");
        }
        std::copy(values.begin(), values.end(), out.begin());
    } else if constexpr (std::is_same_v<T, libzel::sim::DriveType>) {
        out = libzel::sim::driveFromName(value.cast<std::string>());
    } else if constexpr (std::is_same_v<T, libzel::sim::OdometrySource>) {
        out = libzel::sim::odometryFromName(value.cast<std::string>());
    } else {
        out = value.cast<T>();
    }
}

// The opposite of read, for the defaults: enums go out as the names that read takes in, arrays and
// lists as tuples, which a caller cannot change in place.
template <class T>
py::object toPython(const T& value) {
    if constexpr (std::is_same_v<T, libzel::sim::DriveType>) {
        return py::str(std::string(libzel::sim::driveName(value)));
    } else if constexpr (std::is_same_v<T, libzel::sim::OdometrySource>) {
        return py::str(std::string(libzel::sim::odometryName(value)));
    } else if constexpr (FixedArray<T> || std::is_same_v<T, std::vector<int>> || std::is_same_v<T, std::vector<bool>> ||
                         std::is_same_v<T, std::vector<double>>) {
        py::tuple out(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            // An element of a vector of bool may come as a proxy object, not a bool; the cast to
            // value_type gives py::cast a plain value.
            out[i] = py::cast(static_cast<typename T::value_type>(value[i]));
        }
        return out;
    } else {
        return py::cast(value);
    }
}

// (x1, y1, x2, y2, width), and a line's reflectance sixth where it has one.
libzel::sim::SegmentDef segment(const py::handle& item) {
    const auto values = item.cast<std::vector<double>>();
    if (values.size() != 5 && values.size() != 6) {
        throw std::invalid_argument("walls and lines entries need 5 values, lines 6 with a reflectance");
    }
    // Five values leave the reflectance at 0.0: (0, 0, 100, 0, 2) is a segment from (0, 0) to
    // (100, 0) with width 2 and reflectance 0.
    return libzel::sim::SegmentDef{values[0], values[1], values[2],
                                   values[3], values[4], values.size() == 6 ? values[5] : 0.0};
}

// A missing key and None both mean not given, which stays apart from a given 0: a noise of 0
// yields 0.0, not an empty optional.
std::optional<double> optionalNumber(const py::dict& entry, const char* key) {
    if (!entry.contains(key) || entry[key].is_none()) {
        return std::nullopt;
    }
    return entry[key].cast<double>();
}

libzel::sim::SensorDef sensor(const py::handle& item) {
    const auto entry = item.cast<py::dict>();
    // The order follows SensorDef's members, since the initialiser is positional. Braces evaluate
    // from left to right, so with several keys missing the KeyError names the first one here. The
    // five numbers read afterwards may be absent.
    libzel::sim::SensorDef def{libzel::sim::sensorKindFromName(entry["kind"].cast<std::string>()),
                               entry["port"].cast<int>(),
                               entry["mount_x"].cast<double>(),
                               entry["mount_y"].cast<double>(),
                               entry["angle"].cast<double>(),
                               entry["max_range"].cast<double>(),
                               entry["name"].cast<std::string>()};
    def.noise = optionalNumber(entry, "noise");
    def.beam = optionalNumber(entry, "beam");
    def.dropout = optionalNumber(entry, "dropout");
    def.spot = optionalNumber(entry, "spot");
    def.latency = optionalNumber(entry, "latency");
    return def;
}

libzel::sim::ZoneDef zone(const py::handle& item) {
    auto [name, x1, y1, x2, y2] = item.cast<std::tuple<std::string, double, double, double, double>>();
    return libzel::sim::ZoneDef{std::move(name), x1, y1, x2, y2};
}

libzel::sim::BumperDef bumper(const py::handle& item) {
    const auto entry = item.cast<py::dict>();
    return libzel::sim::BumperDef{entry["port"].cast<int>(),        entry["x1"].cast<double>(),
                                  entry["y1"].cast<double>(),       entry["x2"].cast<double>(),
                                  entry["y2"].cast<double>(),       entry["pressed"].cast<bool>(),
                                  entry["name"].cast<std::string>()};
}

libzel::sim::InputDef input(const py::handle& item) {
    const auto entry = item.cast<py::dict>();
    return libzel::sim::InputDef{entry["port"].cast<int>(),
                                 libzel::sim::inputKindFromName(entry["kind"].cast<std::string>()),
                                 entry["at"].cast<double>(), entry["value"].cast<int>()};
}

libzel::sim::GripperDef gripper(const py::handle& item) {
    const auto entry = item.cast<py::dict>();
    return libzel::sim::GripperDef{entry["servo"].cast<int>(),     entry["x"].cast<double>(),
                                   entry["y"].cast<double>(),      entry["open"].cast<double>(),
                                   entry["closed"].cast<double>(), entry["width"].cast<double>(),
                                   entry["depth"].cast<double>()};
}

libzel::sim::PieceDef piece(const py::handle& item) {
    const auto entry = item.cast<py::dict>();
    libzel::sim::PieceDef def;
    def.name = entry["name"].cast<std::string>();
    def.shape = libzel::sim::pieceShapeFromName(entry["shape"].cast<std::string>());
    def.radius = entry["radius"].cast<double>();
    // Radius and size are both read whatever the shape, so a disc's entry needs a size as well,
    // and a box's a radius.
    const auto size = entry["size"].cast<std::tuple<double, double>>();
    def.size = {std::get<0>(size), std::get<1>(size)};
    def.x = entry["x"].cast<double>();
    def.y = entry["y"].cast<double>();
    def.heading = entry["heading"].cast<double>();
    def.mass = entry["mass"].cast<double>();
    def.friction = entry["friction"].cast<double>();
    return def;
}

// Appends without clearing the target, so entries follow whatever the defaults put there. If an
// entry is bad, the exception leaves worldDefOf and the half-filled definition goes with it.
template <class Entry, class Convert>
void readList(const py::handle& value, std::vector<Entry>& out, Convert convert) {
    const auto items = value.cast<py::list>();
    out.reserve(items.size());
    for (const auto& item : items) {
        out.push_back(convert(item));
    }
}

// Python code sees these words in world_fields(), so changing one changes that interface. The
// switch has no default label, which lets a compiler warn about a new kind without a case; the
// empty string is left for a value outside the enumerators.
const char* kindName(libzel::sim::FieldKind kind) {
    using libzel::sim::FieldKind;
    switch (kind) {
        case FieldKind::Text:
            return "text";
        case FieldKind::Drive:
            return "drive";
        case FieldKind::Number:
            return "number";
        case FieldKind::Numbers:
            return "numbers";
        case FieldKind::Integer:
            return "integer";
        case FieldKind::Switch:
            return "switch";
        case FieldKind::Ports:
            return "ports";
        case FieldKind::Flags:
            return "flags";
        case FieldKind::Odometry:
            return "odometry";
        case FieldKind::Factors:
            return "factors";
    }
    return "";
}

const char* boundName(libzel::sim::Bound bound) {
    using libzel::sim::Bound;
    switch (bound) {
        case Bound::Finite:
            return "finite";
        case Bound::NonNegative:
            return "non_negative";
        case Bound::Positive:
            return "positive";
        case Bound::Fraction:
            return "fraction";
    }
    return "";
}

}  // namespace

WorldDef worldDefOf(const py::dict& description) {
    // The drive is looked up ahead of the loop because the defaults depend on it; taken in dict
    // order, a late drive key would wipe out the fields set before it. Without the key the drive
    // is differential.
    const auto drive = description.contains("drive")
                           ? libzel::sim::driveFromName(description["drive"].cast<std::string>())
                           : libzel::sim::DriveType::Differential;
    WorldDef def = libzel::sim::defaultWorldDef(drive);
    const auto fields = libzel::sim::worldFields();
    for (const auto& [item, value] : description) {
        const auto key = item.cast<std::string>();
        if (key == "walls") {
            readList(value, def.walls, segment);
        } else if (key == "lines") {
            readList(value, def.lines, segment);
        } else if (key == "sensors") {
            readList(value, def.sensors, sensor);
        } else if (key == "zones") {
            readList(value, def.zones, zone);
        } else if (key == "bumpers") {
            readList(value, def.bumpers, bumper);
        } else if (key == "inputs") {
            readList(value, def.inputs, input);
        } else if (key == "grippers") {
            readList(value, def.grippers, gripper);
        } else if (key == "pieces") {
            readList(value, def.pieces, piece);
        } else if (key == "robots") {
            readList(value, def.robots, [](const py::handle& item) {
                const auto entry = item.cast<py::dict>();
                // A robot's entry is a description of its own, read by the same function. That
                // call sees just the entry, so a robot takes its drive and defaults from there and
                // inherits nothing from the world around it.
                return libzel::sim::RobotDef{entry["name"].cast<std::string>(), worldDefOf(entry)};
            });
        } else if (const auto field =
                       std::find_if(fields.begin(), fields.end(), [&](const WorldField& f) { return f.key == key; });
                   field != fields.end()) {
            // The member is a variant of member pointers; the visit calls read for the type of the
            // one it holds. A key that is neither a list above nor in the table matches no branch
            // and is passed over.
            std::visit([&](auto member) { read(value, key.c_str(), def.*member); }, field->member);
        }
    }
    return def;
}

void registerWorldFields(py::module_& m) {
    m.def(
        "world_fields",
        [] {
            py::list rows;
            for (const WorldField& field : libzel::sim::worldFields()) {
                const auto [low, high] = libzel::sim::rangeOf(field);
                rows.append(py::make_tuple(std::string(field.key), std::string(field.doc),
                                           kindName(libzel::sim::kindOf(field)), boundName(field.bound),
                                           libzel::sim::countOf(field), low, high));
            }
            return py::tuple(rows);
        },
        "The fields of a world description, in the order a world file lists them: (key, doc, kind, bound, "
        "count, low, high). kind: text, drive, number, numbers, integer, switch, ports, flags, odometry "
        "(a name of ODOMETRY) or factors (a number per wheel); bound (numbers): finite, non_negative, positive or "
        "fraction (0..1), in single precision; count: numbers a value takes; "
        "low..high: the range of an integer or of a port.");
    m.def(
        "world_defaults",
        [](const std::string& drive) {
            const WorldDef def = libzel::sim::defaultWorldDef(libzel::sim::driveFromName(drive));
            py::dict defaults;
            for (const WorldField& field : libzel::sim::worldFields()) {
                // The keys come from the field table, so walls, sensors, pieces and the other
                // lists that worldDefOf reads by name have no default here.
                defaults[py::str(std::string(field.key))] =
                    std::visit([&](auto member) { return toPython(def.*member); }, field.member);
            }
            return defaults;
        },
        py::arg("drive"), "{key: default} of every field of world_fields() for a drive.");
    using libzel::sim::DriveType;
    using libzel::sim::SimSensorKind;
    // Taken from driveName and its relatives, not typed out again, so Python code gets the same
    // spelling that toPython writes. A new drive has to be added to the tuple by hand.
    m.attr("DRIVES") = py::make_tuple(std::string(libzel::sim::driveName(DriveType::Differential)),
                                      std::string(libzel::sim::driveName(DriveType::Mecanum)));
    m.attr("SENSOR_KINDS") = py::make_tuple(std::string(libzel::sim::sensorKindName(SimSensorKind::LineSensor)),
                                            std::string(libzel::sim::sensorKindName(SimSensorKind::RangeSensor)));
    using libzel::sim::OdometrySource;
    m.attr("ODOMETRY") = py::make_tuple(std::string(libzel::sim::odometryName(OdometrySource::Pose)),
                                        std::string(libzel::sim::odometryName(OdometrySource::Encoders)));
    using libzel::sim::PieceShape;
    m.attr("PIECE_SHAPES") = py::make_tuple(std::string(libzel::sim::pieceShapeName(PieceShape::Disc)),
                                            std::string(libzel::sim::pieceShapeName(PieceShape::Box)));
    m.attr("ANALOG_PORTS") = libzel::sim::kAnalogPorts;
    m.attr("DIGITAL_PORTS") = libzel::sim::kDigitalPorts;
    m.attr("SERVO_PORTS") = libzel::sim::kServoPorts;
    m.attr("INPUT_KINDS") = py::make_tuple(std::string(libzel::sim::inputKindName(libzel::sim::InputKind::Digital)),
                                           std::string(libzel::sim::inputKindName(libzel::sim::InputKind::Analog)));
    m.attr("MAX_ZONES") = libzel::sim::kMaxZones;
}

}  // namespace tarvik::bindings
