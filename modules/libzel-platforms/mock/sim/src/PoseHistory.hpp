#pragma once

#include <cstddef>
#include <vector>

#include "SimPose.hpp"

namespace libzel::sim {

// Poses with their times (s), oldest first, the times never falling: what
// the sensors' latencies look back on. Kept in a ring that grows only when
// it is full (its size a power of two), so that a steady run records and
// drops without allocating.
class PoseHistory {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    void clear() { count_ = 0; }

    // Adds the newest pose.
    void push(double time, SimPose pose);
    // Drops the oldest pose (there is one).
    void dropOldest();
    // The time of the pose after the oldest (there are two).
    double secondTime() const { return slot(1).time; }

    // The newest pose whose time is at most `time`, else the oldest (there
    // is one).
    SimPose at(double time) const;

private:
    struct Entry {
        double time = 0.0;
        SimPose pose;
    };
    std::size_t index(std::size_t i) const { return (first_ + i) & mask_; }
    const Entry& slot(std::size_t i) const { return ring_[index(i)]; }

    std::vector<Entry> ring_;
    std::size_t mask_ = 0;   // the ring's size less 1
    std::size_t first_ = 0;  // the oldest's slot
    std::size_t count_ = 0;
};

}  // namespace libzel::sim
