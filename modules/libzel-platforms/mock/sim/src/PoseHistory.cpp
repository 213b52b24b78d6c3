#include "PoseHistory.hpp"

#include <utility>

namespace libzel::sim {

void PoseHistory::push(double time, SimPose pose) {
    if (count_ == ring_.size()) {
        // Full: unrolled into a ring twice the size, oldest in slot 0.
        std::vector<Entry> grown(ring_.empty() ? 8 : 2 * ring_.size());
        for (std::size_t i = 0; i < count_; ++i) {
            grown[i] = slot(i);
        }
        ring_ = std::move(grown);
        mask_ = ring_.size() - 1;
        first_ = 0;
    }
    ring_[index(count_)] = Entry{time, pose};
    ++count_;
}

void PoseHistory::dropOldest() {
    first_ = index(1);
    --count_;
}

SimPose PoseHistory::at(double time) const {
    // From the oldest, which the longest latency asks for: on while the
    // next is no later than `time`.
    std::size_t i = 0;
    while (i + 1 < count_ && slot(i + 1).time <= time) {
        ++i;
    }
    return slot(i).pose;
}

}  // namespace libzel::sim
