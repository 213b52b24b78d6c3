#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace libzel::heartbeat {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kPeriod{100};

// A snapshot of the heartbeat daemon's counters.
struct HeartbeatDiag {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::int64_t last_interval_us = 0;
    std::int64_t last_beat_us = 0;
    bool daemon_started = false;
};

// The values a beat loop keeps. One thread writes them; any thread may read
// them at any time, each value whole, without a lock.
struct HeartbeatCounters {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::int64_t> lastIntervalUs{0};
    std::atomic<std::int64_t> lastBeatUs{0};
    std::atomic<bool> daemonStarted{false};

    // Reads the values one after another, so a snapshot taken during a beat
    // may mix two consecutive beats.
    HeartbeatDiag read() const;
};

// When the next beat is due, given the deadline of the one just made and
// the time now: one period later, unless that is already past, in which
// case at once. A loop held up by less than a period keeps its rhythm; one
// held up longer restarts it from now instead of catching up in a burst.
constexpr Clock::time_point nextDeadline(Clock::time_point deadline, Clock::time_point now) {
    const Clock::time_point next = deadline + kPeriod;
    return next < now ? now : next;
}

// Where a beat loop reads the time and waits. A wait ends at the deadline
// or as soon as a stop is requested on `token`, whichever comes first.
class BeatTiming {
public:
    virtual Clock::time_point now() = 0;
    virtual void sleepUntil(Clock::time_point deadline, const std::stop_token& token) = 0;

protected:
    BeatTiming() = default;
    BeatTiming(const BeatTiming&) = default;
    BeatTiming& operator=(const BeatTiming&) = default;
    ~BeatTiming() = default;
};

// The steady clock, and a real sleep until the deadline that a stop
// request cuts short, so the process never waits out a period at exit.
class SteadyTiming final : public BeatTiming {
public:
    Clock::time_point now() override;
    void sleepUntil(Clock::time_point deadline, const std::stop_token& token) override;

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
};

// Beats at once, then every period, until a stop is requested on `token`
// (checked before each beat; the sleep between beats ends on the request).
// Sets daemonStarted on entry, even if no beat follows.
void runHeartbeat(std::stop_token token, HeartbeatCounters& counters, BeatTiming& timing);

// The process's heartbeat daemon: runHeartbeat on the steady clock, over the
// process-wide counters.
void heartbeatLoop(std::stop_token token);

// The process-wide counters, as heartbeat_diagnostics() reports them.
HeartbeatDiag heartbeatDiagnostics();

}  // namespace libzel::heartbeat
