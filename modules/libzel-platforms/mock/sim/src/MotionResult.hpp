#pragma once

#include "SimPose.hpp"

namespace libzel::sim {

// Where a motion ends and whether the footprint met a wall on the way.
struct MotionResult {
    SimPose end;           // last pose reached, or the start if none was
    bool moved = false;    // whether any pose was reached
    bool touched = false;  // whether a wall stopped, pushed or turned it
};

}  // namespace libzel::sim
