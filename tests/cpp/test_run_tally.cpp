/*
 * Checks how addTicks folds batches of tick records into a running tally. The tally one call
 * returns goes into the next, and its nextIndex tells ticks already seen from new ones, so batches
 * may overlap or start late. Distance builds on the pose the tick before left behind.
 */
#include <gtest/gtest.h>

#include <vector>

#include "RunTally.hpp"

namespace libzel::mock {
namespace {

TickRecord tick(std::uint64_t index, double time, float x, float y, bool contact = false) {
    TickRecord r;
    r.index = index;
    r.time = time;
    r.pose = sim::SimPose{x, y, 0.0F};
    r.contact = contact;
    return r;
}

// The start pose matters: the first tick's distance is measured from it.
RunTally startAt(float x, float y) {
    RunTally t;
    t.pose = sim::SimPose{x, y, 0.0F};
    return t;
}

TEST(RunTally, SumsDistanceFromTheStartAndKeepsTheLastPose) {
    const RunTally t = addTicks(startAt(0, 0), {tick(0, 0.05, 3, 4), tick(1, 0.10, 3, 4), tick(2, 0.15, 3, 0)});
    EXPECT_EQ(t.ticks, 3U);
    EXPECT_EQ(t.nextIndex, 3U);
    EXPECT_DOUBLE_EQ(t.distance, 5.0 + 0.0 + 4.0);
    EXPECT_FLOAT_EQ(t.pose.x, 3.0F);
    EXPECT_FLOAT_EQ(t.pose.y, 0.0F);
    EXPECT_DOUBLE_EQ(t.time, 0.15);
}

TEST(RunTally, CountsEachStretchOfContactOnceAcrossUpdates) {
    RunTally t = addTicks(startAt(0, 0), {tick(0, 0.1, 0, 0, true), tick(1, 0.2, 0, 0, true)});
    // Contact time is 0.1 s for each of ticks 0, 1, 2 and 4, so 0.4 s.
    t = addTicks(
        t, {tick(1, 0.2, 0, 0, true), tick(2, 0.3, 0, 0, true), tick(3, 0.4, 0, 0, false), tick(4, 0.5, 0, 0, true)});
    EXPECT_EQ(t.contacts, 2U);  // ticks 0-2 and tick 4; tick 1, seen twice, counts once
    EXPECT_EQ(t.ticks, 5U);
    EXPECT_NEAR(t.contactTime, 0.4, 1e-12);
}

TEST(RunTally, LeavesOutTicksAfterTheDeadlineForGood) {
    // A tick exactly at the deadline counts. Tick 2 is left out yet passed by nextIndex.
    RunTally t = addTicks(startAt(0, 0), {tick(0, 1.0, 1, 0), tick(1, 2.0, 2, 0), tick(2, 2.5, 9, 0)}, 2.0);
    t = addTicks(t, {tick(2, 2.5, 9, 0), tick(3, 3.0, 10, 0)}, 2.0);
    EXPECT_EQ(t.ticks, 2U);
    EXPECT_EQ(t.nextIndex, 4U);
    EXPECT_DOUBLE_EQ(t.distance, 2.0);
    EXPECT_DOUBLE_EQ(t.time, 2.0);
}

TEST(RunTally, CountsTicksTheRecordDroppedBeforeTheyWereSeen) {
    // Numbering starts at 0, so a first index of 5 means 0 to 4 were missed.
    const RunTally t = addTicks(startAt(0, 0), {tick(5, 0.3, 1, 0), tick(6, 0.35, 2, 0)});
    EXPECT_EQ(t.missed, 5U);
    EXPECT_EQ(t.ticks, 2U);
}

}  // namespace
}  // namespace libzel::mock
