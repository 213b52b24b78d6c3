// The poses a sensor's latency looks back on: the newest no later than a
// time, in order while the ring they are kept in wraps round and grows.
#include <gtest/gtest.h>

#include "PoseHistory.hpp"
#include "SimPose.hpp"

namespace libzel::sim {
namespace {

SimPose poseOf(int i) { return SimPose{static_cast<float>(i), -static_cast<float>(i), 0.01F * static_cast<float>(i)}; }
double timeOf(int i) { return 0.5 * i; }

TEST(PoseHistory, AnswersTheNewestPoseNoLaterThanATimeAsItsRingWrapsAndGrows) {
    PoseHistory history;
    EXPECT_TRUE(history.empty());
    int oldest = 0;
    for (int i = 0; i < 200; ++i) {
        history.push(timeOf(i), poseOf(i));
        // A window that is narrow, then wide, then narrow again: the ring
        // wraps round before it grows, and after.
        const int keep = i < 60 ? 5 : (i < 120 ? 40 : 3);
        while (i - oldest + 1 > keep) {
            history.dropOldest();
            ++oldest;
        }
        ASSERT_EQ(history.size(), static_cast<std::size_t>(i - oldest + 1)) << i;
        if (history.size() >= 2) {
            ASSERT_EQ(history.secondTime(), timeOf(oldest + 1)) << i;
        }
        for (int k = oldest; k <= i; ++k) {
            ASSERT_EQ(history.at(timeOf(k)).x, poseOf(k).x) << i << " " << k;         // at its time
            ASSERT_EQ(history.at(timeOf(k) + 0.25).y, poseOf(k).y) << i << " " << k;  // until the next
        }
        ASSERT_EQ(history.at(timeOf(oldest) - 1.0).x, poseOf(oldest).x) << i;  // before all: the oldest
    }
    history.clear();
    EXPECT_TRUE(history.empty());
    history.push(1.0, poseOf(7));
    EXPECT_EQ(history.at(0.0).x, poseOf(7).x);
}

}  // namespace
}  // namespace libzel::sim
