#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "TickRecord.hpp"

namespace libzel::mock {

// What a run amounts to, summed over its tick records: ticks, distance
// driven, final pose and wall contacts. A value: add records as they come.
struct RunTally {
    std::uint64_t nextIndex = 0;      // number of the first tick not yet looked at
    std::uint64_t ticks = 0;          // ticks added
    std::uint64_t missed = 0;         // ticks the record dropped before they were looked at
    double distance = 0.0;            // cm travelled by the pose point
    std::uint64_t contacts = 0;       // times the footprint came to touch a wall
    double contactTime = 0.0;         // s spent touching walls
    std::uint64_t robotContacts = 0;  // in a match: times the footprint came to touch another robot's
    sim::SimPose pose;                // after the last tick added (the start before any)
    double time = 0.0;                // clock reading at the last tick added (the start before any)
    bool touching = false;            // the last tick added touched a wall
    bool meeting = false;             // the last tick added touched another robot
};

// `tally` with the records numbered tally.nextIndex and later added in
// order, except those that end after clock reading `until`, which are
// looked at and left out for good (a run's ticks after its deadline).
RunTally addTicks(RunTally tally, const std::vector<TickRecord>& records,
                  double until = std::numeric_limits<double>::infinity());

}  // namespace libzel::mock
