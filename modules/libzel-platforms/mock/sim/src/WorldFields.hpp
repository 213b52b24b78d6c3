#pragma once

// The fields of a world description: one row per key, from which the checks,
// the bindings, the Python World and the world file's keys all derive.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "WorldDef.hpp"

namespace libzel::sim {

// What a number of the description may be, in single precision, as the
// world keeps it: finite, and also not negative, positive, or a fraction in
// 0..1.
enum class Bound : std::uint8_t { Finite, NonNegative, Positive, Fraction };

// The member of WorldDef a field is; its type gives the field's kind.
using FieldMember =
    std::variant<std::string WorldDef::*, DriveType WorldDef::*, double WorldDef::*, std::array<double, 2> WorldDef::*,
                 std::array<double, 3> WorldDef::*, std::uint32_t WorldDef::*, bool WorldDef::*,
                 std::vector<int> WorldDef::*, std::vector<bool> WorldDef::*, OdometrySource WorldDef::*,
                 std::vector<double> WorldDef::*>;

// The kinds of field, by the member's type: text, a drive by name, a number,
// a fixed count of numbers, an integer in a range, a switch, one motor port
// per wheel (each different), one flag per wheel, what odometry reads by
// name, one number per wheel.
enum class FieldKind : std::uint8_t { Text, Drive, Number, Numbers, Integer, Switch, Ports, Flags, Odometry, Factors };

struct WorldField {
    std::string_view key;  // in Python and in world files
    std::string_view doc;  // unit and meaning
    FieldMember member;
    Bound bound = Bound::Finite;  // numbers only
};

// Every scalar and per-wheel field of WorldDef, in the order a world file
// lists them; the lists (walls, lines, sensors, zones, bumpers, inputs) are
// not among them.
std::span<const WorldField> worldFields();

FieldKind kindOf(const WorldField& field);
// The count of numbers a Numbers field takes; 1 for a Number.
std::size_t countOf(const WorldField& field);
// The inclusive range of an Integer or Ports field.
std::pair<long long, long long> rangeOf(const WorldField& field);

// Names as descriptions and world files write them.
std::string_view driveName(DriveType drive);
DriveType driveFromName(const std::string& name);  // std::invalid_argument naming `drive`
std::string_view sensorKindName(SimSensorKind kind);
SimSensorKind sensorKindFromName(const std::string& name);  // std::invalid_argument naming `kind`
std::string_view inputKindName(InputKind kind);
InputKind inputKindFromName(const std::string& name);  // std::invalid_argument naming `kind`
std::string_view odometryName(OdometrySource source);
OdometrySource odometryFromName(const std::string& name);  // std::invalid_argument naming `odometry`
std::string_view pieceShapeName(PieceShape shape);
PieceShape pieceShapeFromName(const std::string& name);  // std::invalid_argument naming `shape`

// Throws std::invalid_argument naming the field (or the entry) if anything in
// the description breaks its row's check: a number not finite or out of its
// bound in single precision, a wrong count of per-wheel entries, a port out
// of range or repeated, a line's reflectance or a sensor's own noise setting
// out of its bound, a zone without area, more than kMaxZones zones, a
// piece with a bad or repeated name, a size not positive, or not clear of
// the walls, the robot and the other pieces on the table at the start, two
// bumpers on one digital port or a digital input on a bumper's, an analog
// input on a sensor's port, an input's value out of its kind's range or its
// time negative; in a match, a robot's name that is not 1..kMaxRobotName
// letters, digits, _ or -, or is repeated, anything of a robot's own
// description (the message names the robot), two robots whose footprints
// overlap at the start, or pieces on the table (a match does not simulate
// them).
void checkWorldDef(const WorldDef& def);
// The pieces' part of that check (std::invalid_argument naming the piece);
// without `withRobot`, whether they start clear of the robot is not asked.
void checkPieces(const WorldDef& def, bool withRobot = true);

// One line per value of a valid description that is most likely in the
// wrong unit, naming the key and the unit probably meant: a start heading or
// a range sensor's angle beyond a full turn either way (degrees), a wheel
// radius outside 0.005..0.5 m, a footprint side under 1 cm or over 200 cm, a
// table side under 10 cm; each robot's of a match, named. Such a world is
// valid all the same.
std::vector<std::string> unitWarnings(const WorldDef& def);

}  // namespace libzel::sim
