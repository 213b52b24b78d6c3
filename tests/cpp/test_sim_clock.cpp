// Simulated time on its own: the ticks the stepping rule hands out for the
// clock's readings, real time's catching up, and the stop time.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimClock.hpp"

namespace {

using libzel::mock::SimClock;

std::vector<SimClock::Tick> stepToNow(SimClock& clock, bool force = false) {
    std::vector<SimClock::Tick> ticks;
    clock.stepToNow(force, [&ticks](const SimClock::Tick& tick) { ticks.push_back(tick); });
    return ticks;
}

constexpr std::int64_t ns(double seconds) { return static_cast<std::int64_t>(seconds * 1e9 + 0.5); }

TEST(SimClockStepping, ShortIntervalsAddUpWithoutMovingTheLastStepTime) {
    double now = 0.0;
    SimClock clock;
    clock.setClock([&now] { return now; });
    clock.restart(true);
    for (const double t : {0.0004, 0.0008}) {
        now = t;
        EXPECT_TRUE(stepToNow(clock).empty()) << t;
    }
    now = 0.0012;  // 1.2 ms since the last step: one step of 1.2 ms
    const auto ticks = stepToNow(clock);
    ASSERT_EQ(ticks.size(), 1U);
    EXPECT_DOUBLE_EQ(ticks[0].end, 0.0012);
    EXPECT_FLOAT_EQ(ticks[0].dt, 0.0012F);
}

// The clock jumps by `jump` s at once. Without real time the world takes one
// tick of at most 0.05 s and the rest is dropped; in real time it catches up
// in ticks of 0.05 s, and an end shorter than the shortest tick waits for
// what comes next (here 0.6 ms more).
struct CatchUpCase {
    const char* name;
    bool realTime;
    double jump;
    std::vector<double> ends;
    std::vector<float> lengths;
    std::optional<double> leftOverTickEnd;  // after 0.6 ms more
};

class SimClockCatchUp : public testing::TestWithParam<CatchUpCase> {};

TEST_P(SimClockCatchUp, TicksForAJumpOfTheClock) {
    const CatchUpCase& c = GetParam();
    SimClock clock;
    clock.useManualClock(0.0);
    clock.restart(true);
    clock.setRealTime(c.realTime);
    clock.moveManualClock(ns(c.jump));
    const auto ticks = stepToNow(clock);
    ASSERT_EQ(ticks.size(), c.ends.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_DOUBLE_EQ(ticks[i].end, c.ends[i]) << i;
        EXPECT_FLOAT_EQ(ticks[i].dt, c.lengths[i]) << i;
    }
    EXPECT_TRUE(stepToNow(clock).empty());  // nothing more at the same reading
    clock.moveManualClock(ns(0.0006));
    const auto later = stepToNow(clock);
    ASSERT_EQ(later.size(), c.leftOverTickEnd ? 1U : 0U);
    if (c.leftOverTickEnd) {
        EXPECT_DOUBLE_EQ(later[0].end, *c.leftOverTickEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimClockCatchUp,
    testing::Values(CatchUpCase{"DropsWhatIsBeyondTheLongestTick", false, 0.12, {0.12}, {0.05F}, std::nullopt},
                    CatchUpCase{
                        "RealTimeCatchesUp", true, 0.12, {0.05, 0.1, 0.12}, {0.05F, 0.05F, 0.02F}, std::nullopt},
                    CatchUpCase{"RealTimeLeavesAShortEndForLater", true, 0.1004, {0.05, 0.1}, {0.05F, 0.05F}, 0.101}),
    [](const testing::TestParamInfo<CatchUpCase>& info) { return std::string(info.param.name); });

// A stop zone's entry brings the run's end forward to its tick; a stop time
// that comes first stays.
TEST(SimClockStopTime, TheEarlierEndWins) {
    struct Case {
        std::optional<double> stopTime;
        double entry;
        double end;
    };
    for (const Case& c : {Case{std::nullopt, 3.0, 3.0}, Case{2.0, 3.0, 2.0}, Case{2.0, 1.0, 1.0}}) {
        SimClock clock;
        clock.useManualClock(0.0);
        clock.setStopTime(c.stopTime);
        clock.stopAt(c.entry);
        clock.moveManualClock(ns(c.end - 0.001));
        EXPECT_FALSE(clock.stopTimeReached()) << c.end;
        clock.moveManualClock(ns(0.001));
        EXPECT_TRUE(clock.stopTimeReached()) << c.end;
    }
}

}  // namespace
