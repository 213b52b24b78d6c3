#pragma once

#include <pybind11/pybind11.h>

#include "WorldDef.hpp"

namespace tarvik::bindings {

// The description in a dict of tarvik.sim.World.as_dict()'s keys, each
// converted as its row of the field table says; a key left out keeps its
// default, a key the table lacks is ignored; "robots" is a list of such
// dicts, each with the robot's "name". Not checked: see
// libzel::sim::checkWorldDef.
libzel::sim::WorldDef worldDefOf(const pybind11::dict& description);

// The field table as Python reads it: world_fields(), world_defaults(drive),
// and the names and counts a description's entries are held to (DRIVES,
// SENSOR_KINDS, ANALOG_PORTS, MAX_ZONES).
void registerWorldFields(pybind11::module_& m);

}  // namespace tarvik::bindings
