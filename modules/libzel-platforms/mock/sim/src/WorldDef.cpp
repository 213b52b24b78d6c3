/*
 * Builds whole descriptions: one with its wheel lists sized for the drive, and one that sets a
 * match's robot on the match's table, so that code for a single robot can take either.
 */
#include "WorldDef.hpp"

#include <numeric>

namespace libzel::sim {

std::size_t wheelCount(DriveType drive) { return drive == DriveType::Mecanum ? 4 : 2; }

WorldDef defaultWorldDef(DriveType drive) {
    WorldDef def;
    def.drive = drive;
    def.wheelPorts.resize(wheelCount(drive));
    std::iota(def.wheelPorts.begin(), def.wheelPorts.end(), 0);
    def.wheelInverted.assign(wheelCount(drive), false);
    def.wheelScale.assign(wheelCount(drive), 1.0);
    return def;
}

WorldDef robotWorldDef(const WorldDef& match, const RobotDef& robot) {
    WorldDef def = robot.def;
    def.table = match.table;
    def.walls = match.walls;
    def.lines = match.lines;
    def.zones = match.zones;
    def.pieces = match.pieces;
    // The table's inputs (a start button for all) reach every robot, after
    // its own.
    def.inputs.insert(def.inputs.end(), match.inputs.begin(), match.inputs.end());
    // An empty list makes this a world of one robot, where the recursion of unitWarnings ends.
    def.robots.clear();
    return def;
}

}  // namespace libzel::sim
