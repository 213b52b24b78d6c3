#include "Heartbeat.hpp"

#include <utility>

namespace libzel::heartbeat {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Constant-initialised and never destroyed: readable before the daemon
// starts and after it has been joined.
constinit HeartbeatCounters processCounters;

std::int64_t microsecondsSinceEpoch(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 1000;
}

}  // namespace

Clock::time_point SteadyTiming::now() { return Clock::now(); }

void SteadyTiming::sleepUntil(Clock::time_point deadline, const std::stop_token& token) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, token, deadline, [] { return false; });
}

HeartbeatDiag HeartbeatCounters::read() const {
    HeartbeatDiag diag;
    diag.sent = sent.load(relaxed);
    diag.failed = failed.load(relaxed);
    diag.last_interval_us = lastIntervalUs.load(relaxed);
    diag.last_beat_us = lastBeatUs.load(relaxed);
    diag.daemon_started = daemonStarted.load(relaxed);
    return diag;
}

void runHeartbeat(std::stop_token token, HeartbeatCounters& counters, BeatTiming& timing) {
    counters.daemonStarted.store(true, relaxed);
    Clock::time_point deadline = timing.now();
    std::uint64_t count = 0;
    std::int64_t previous = 0;
    while (!token.stop_requested()) {
        const std::int64_t nowUs = microsecondsSinceEpoch(timing.now());
        if (previous != 0) {
            counters.lastIntervalUs.store(nowUs - previous, relaxed);
        }
        counters.lastBeatUs.store(nowUs, relaxed);
        ++count;
        counters.sent.store(count, relaxed);
        previous = nowUs;

        deadline = nextDeadline(deadline, timing.now());
        timing.sleepUntil(deadline, token);
    }
}

void heartbeatLoop(std::stop_token token) {
    // On this thread's stack, so nothing the loop uses is torn down by the
    // process's static destruction before the thread manager joins it.
    SteadyTiming timing;
    runHeartbeat(std::move(token), processCounters, timing);
}

HeartbeatDiag heartbeatDiagnostics() { return processCounters.read(); }

}  // namespace libzel::heartbeat
