#pragma once

#include <pybind11/pybind11.h>

#include "WorldDef.hpp"

namespace tarvik::bindings {

// The description in a dict of tarvik.sim.World.as_dict()'s keys, converted
// field by field as the field table lists them; a key left out keeps its
// default. Not checked: see libzel::sim::checkWorldDef.
libzel::sim::WorldDef worldDefOf(const pybind11::dict& description);

// world_fields(), world_defaults(drive) and the port counts: the field table
// as Python reads it.
void registerWorldFields(pybind11::module_& m);

}  // namespace tarvik::bindings
