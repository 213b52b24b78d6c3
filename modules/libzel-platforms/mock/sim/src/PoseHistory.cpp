#include "PoseHistory.hpp"

#include <utility>

namespace libzel::sim {

void PoseHistory::push(double time, SimPose pose) {
    if (count_ == ring_.size()) {
        // Full: unrolled into a ring twice the size, oldest in slot 0.
        std::vector<Entry> grown;
        grown.reserve(ring_.empty() ? 8 : 2 * ring_.size());
        for (std::size_t i = 0; i < count_; ++i) {
            grown.push_back(slot(i));
        }
        grown.resize(grown.capacity());
        ring_ = std::move(grown);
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
    for (std::size_t i = count_; i-- > 0;) {
        const Entry& e = slot(i);
        if (e.time <= time) {
            return e.pose;
        }
    }
    return slot(0).pose;
}

}  // namespace libzel::sim
