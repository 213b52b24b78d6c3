// Simulated time on its own: the ticks the stepping rule hands out for the
// clock's readings, real time's catching up, and the stop time.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "SimClock.hpp"

namespace {

using libzel::mock::SimClock;

// The ticks of one call; a call that would make more than any case here
// needs is cut short (an error), so a fault shows as a failure, not as a
// run out of memory.
std::vector<SimClock::Tick> stepToNow(SimClock& clock, bool force = false) {
    constexpr std::size_t kAtMost = 1000;
    std::vector<SimClock::Tick> ticks;
    clock.stepToNow(force, [&ticks](const SimClock::Tick& tick) {
        if (ticks.size() == kAtMost) {
            throw std::length_error("more than 1000 ticks in one step");
        }
        ticks.push_back(tick);
    });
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

// A switch of clock is no time passing: with or without real time the world
// takes one tick of at most 0.05 s toward the new reading and drops the rest
// (a switch 2^31 s ahead must not be caught up in some 4e10 ticks); time
// that passes after the switch is caught up in real time as ever.
struct SwitchCase {
    const char* name;
    bool fromManual;
    bool toManual;
};

class SimClockSwitch : public testing::TestWithParam<std::tuple<SwitchCase, bool>> {
protected:
    // The manual clock or a function clock, reading `at`.
    void use(bool manual, double at) {
        if (manual) {
            clock_.useManualClock(at);
        } else {
            function_ = at;
            clock_.setClock([this] { return function_; });
        }
    }
    void moveOn(double seconds) {
        if (clock_.usingManualClock()) {
            clock_.moveManualClock(ns(seconds));
        } else {
            function_ += seconds;
        }
    }

    SimClock clock_;
    double function_ = 0.0;
};

TEST_P(SimClockSwitch, IsNotCaughtUpEvenInRealTime) {
    const auto& [c, realTime] = GetParam();
    constexpr double kFar = 2147483648.0;
    use(c.fromManual, 1.0);
    clock_.restart(true);
    clock_.setRealTime(realTime);
    use(c.toManual, kFar);
    const auto ticks = stepToNow(clock_);
    ASSERT_EQ(ticks.size(), 1U);
    EXPECT_DOUBLE_EQ(ticks[0].end, kFar);
    EXPECT_FLOAT_EQ(ticks[0].dt, 0.05F);
    moveOn(0.12);
    EXPECT_EQ(stepToNow(clock_).size(), realTime ? 3U : 1U);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimClockSwitch,
                         testing::Combine(testing::Values(SwitchCase{"FunctionToManual", false, true},
                                                          SwitchCase{"ManualToManual", true, true},
                                                          SwitchCase{"ManualToFunction", true, false}),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<SwitchCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "InRealTime" : "");
                         });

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
