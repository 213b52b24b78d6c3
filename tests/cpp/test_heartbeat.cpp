#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "Heartbeat.hpp"

// The process's own heartbeat daemon, started at load, writes the
// process-wide counters all the time; these tests run the beat loop over
// counters of their own.
namespace {

using namespace std::chrono_literals;
using libzel::heartbeat::BeatTiming;
using libzel::heartbeat::Clock;
using libzel::heartbeat::HeartbeatCounters;
using libzel::heartbeat::HeartbeatDiag;
using libzel::heartbeat::kPeriod;
using libzel::heartbeat::nextDeadline;
using libzel::heartbeat::runHeartbeat;
using libzel::heartbeat::SteadyTiming;

// An arbitrary, non-zero reading of the steady clock.
const Clock::time_point kStart{std::chrono::seconds(1000)};

std::int64_t microseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// A clock that moves only when the loop sleeps: each sleep ends at its
// deadline, plus a hold-up where one is scripted. It records the counters
// as they stand after every beat (the loop sleeps right after each one)
// and requests a stop after a given number of beats.
class ScriptedTiming final : public BeatTiming {
public:
    ScriptedTiming(const HeartbeatCounters& counters, std::stop_source stop, std::size_t beats,
                   std::vector<Clock::duration> holdUps)
        : counters_(counters), stop_(std::move(stop)), beats_(beats), holdUps_(std::move(holdUps)) {}

    Clock::time_point now() override { return now_; }

    void sleepUntil(Clock::time_point deadline, const std::stop_token& /*token*/) override {
        afterBeat.push_back(counters_.read());
        const std::size_t sleep = afterBeat.size() - 1;
        if (deadline > now_) {
            now_ = deadline;
        }
        if (sleep < holdUps_.size()) {
            now_ += holdUps_[sleep];
        }
        if (afterBeat.size() == beats_) {
            stop_.request_stop();
        }
    }

    std::vector<HeartbeatDiag> afterBeat;

private:
    const HeartbeatCounters& counters_;
    std::stop_source stop_;
    std::size_t beats_;
    std::vector<Clock::duration> holdUps_;
    Clock::time_point now_ = kStart;
};

TEST(HeartbeatDeadline, NextBeatIsOnePeriodLaterUnlessThatIsAlreadyPast) {
    struct Case {
        const char* what;
        Clock::duration late;  // how far past the previous deadline "now" is
        Clock::duration expectedAfterDeadline;
    };
    const Case cases[] = {
        {"on time", 0ms, kPeriod},
        {"late by less than a period", 40ms, kPeriod},
        {"late by exactly a period", kPeriod, kPeriod},
        {"late by more than a period restarts from now", 250ms, 250ms},
    };
    for (const Case& c : cases) {
        const Clock::time_point deadline = kStart;
        EXPECT_EQ(nextDeadline(deadline, deadline + c.late), deadline + c.expectedAfterDeadline) << c.what;
    }
}

// The loop beats at once, then on the deadline rule; a hold-up on the sleep
// after the second beat shows up in the third beat's interval.
TEST(HeartbeatLoop, BeatsFollowTheRhythmAndRestartAfterALongHoldUp) {
    struct Case {
        const char* what;
        Clock::duration holdUp;
        std::vector<int> beatMs;      // beat times after the start
        std::vector<int> intervalMs;  // last_interval_us after each beat
    };
    const std::vector<Case> cases = {
        {"no hold-up", 0ms, {0, 100, 200, 300, 400}, {0, 100, 100, 100, 100}},
        {"shorter than a period keeps the rhythm", 40ms, {0, 100, 240, 300, 400}, {0, 100, 140, 60, 100}},
        {"exactly a period", 100ms, {0, 100, 300, 300, 400}, {0, 100, 200, 0, 100}},
        {"longer than a period: one more beat at once, then the rhythm from there",
         250ms,
         {0, 100, 450, 450, 550},
         {0, 100, 350, 0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeartbeatCounters counters;
        std::stop_source stop;
        ScriptedTiming timing(counters, stop, c.beatMs.size(), {0ms, c.holdUp});
        runHeartbeat(stop.get_token(), counters, timing);

        ASSERT_EQ(timing.afterBeat.size(), c.beatMs.size());
        for (std::size_t i = 0; i < c.beatMs.size(); ++i) {
            const HeartbeatDiag& beat = timing.afterBeat[i];
            EXPECT_EQ(beat.sent, i + 1) << "beat " << i;
            EXPECT_EQ(beat.failed, 0U) << "beat " << i;
            EXPECT_TRUE(beat.daemon_started) << "beat " << i;
            EXPECT_EQ(beat.last_beat_us,
                      microseconds((kStart + std::chrono::milliseconds(c.beatMs[i])).time_since_epoch()))
                << "beat " << i;
            EXPECT_EQ(beat.last_interval_us, c.intervalMs[i] * 1000) << "beat " << i;
        }
        // The counters keep their last values once the loop has ended.
        const HeartbeatDiag after = counters.read();
        EXPECT_EQ(after.sent, c.beatMs.size());
        EXPECT_EQ(after.last_beat_us, timing.afterBeat.back().last_beat_us);
    }
}

TEST(HeartbeatLoop, StopBeforeTheFirstTurnMakesNoBeatButMarksTheDaemonStarted) {
    HeartbeatCounters counters;
    std::stop_source stop;
    stop.request_stop();
    ScriptedTiming timing(counters, stop, 1, {});
    runHeartbeat(stop.get_token(), counters, timing);

    const HeartbeatDiag diag = counters.read();
    EXPECT_TRUE(diag.daemon_started);
    EXPECT_EQ(diag.sent, 0U);
    EXPECT_EQ(diag.last_beat_us, 0);
    EXPECT_EQ(diag.last_interval_us, 0);
    EXPECT_TRUE(timing.afterBeat.empty());
}

// On the real clock, on a thread of its own: the loop beats no faster than
// its period and ends within about one period of the stop request.
TEST(HeartbeatLoop, RunsOnTheSteadyClockAndEndsSoonAfterAStop) {
    HeartbeatCounters counters;
    const Clock::time_point started = Clock::now();
    std::jthread daemon([&counters](std::stop_token token) {
        SteadyTiming timing;
        runHeartbeat(std::move(token), counters, timing);
    });

    const Clock::time_point giveUp = started + 10s;
    while (counters.sent.load() < 3 && Clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    const HeartbeatDiag running = counters.read();
    const auto elapsed = Clock::now() - started;
    ASSERT_GE(running.sent, 3U) << "the loop did not beat three times in 10 s";
    // At most one beat per period, plus the first, plus slack for a restart.
    EXPECT_LE(running.sent, static_cast<std::uint64_t>(elapsed / kPeriod) + 3);
    EXPECT_GT(running.last_interval_us, 0);
    EXPECT_EQ(running.failed, 0U);

    const Clock::time_point stopAt = Clock::now();
    daemon.request_stop();
    daemon.join();
    // One period of sleep at most, plus generous scheduling slack.
    EXPECT_LT(Clock::now() - stopAt, kPeriod + 2s);

    const std::uint64_t sentAtStop = counters.sent.load();
    std::this_thread::sleep_for(2 * kPeriod);
    EXPECT_EQ(counters.sent.load(), sentAtStop) << "beats after the loop was joined";
}

TEST(HeartbeatLoop, AStopRequestEndsTheSleepBetweenBeats) {
    // A deadline an hour away: the test finishes only if the request wakes
    // the sleeper (a sleep that ignored it would hang until the test times out).
    SteadyTiming timing;
    std::stop_source stop;
    std::jthread requester([&stop] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    timing.sleepUntil(Clock::now() + 1h, stop.get_token());
    EXPECT_TRUE(stop.stop_requested());

    // Already requested: no wait at all.
    timing.sleepUntil(Clock::now() + 1h, stop.get_token());
}

}  // namespace
