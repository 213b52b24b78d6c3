#include "Heartbeat.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace libzel::heartbeat {
namespace {

struct Counters {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::int64_t> lastIntervalUs{0};
    std::atomic<std::int64_t> lastBeatUs{0};
    std::atomic<bool> daemonStarted{false};
};

// Constant-initialised: safe to read before and after the daemon runs.
constinit Counters counters;

constexpr auto kPeriod = std::chrono::milliseconds(100);

}  // namespace

void heartbeatLoop(std::stop_token token) {
    using Clock = std::chrono::steady_clock;
    constexpr auto relaxed = std::memory_order_relaxed;
    counters.daemonStarted.store(true, relaxed);
    auto deadline = Clock::now();
    std::uint64_t count = 0;
    std::int64_t previous = 0;
    while (!token.stop_requested()) {
        const std::int64_t nowUs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count() /
            1000;
        if (previous != 0) {
            counters.lastIntervalUs.store(nowUs - previous, relaxed);
        }
        counters.lastBeatUs.store(nowUs, relaxed);
        ++count;
        counters.sent.store(count, relaxed);
        previous = nowUs;

        deadline += kPeriod;
        const auto now = Clock::now();
        if (deadline < now) {
            deadline = now;
        }
        std::this_thread::sleep_until(deadline);
    }
}

HeartbeatDiag heartbeatDiagnostics() {
    constexpr auto relaxed = std::memory_order_relaxed;
    HeartbeatDiag diag;
    diag.sent = counters.sent.load(relaxed);
    diag.failed = counters.failed.load(relaxed);
    diag.last_interval_us = counters.lastIntervalUs.load(relaxed);
    diag.last_beat_us = counters.lastBeatUs.load(relaxed);
    diag.daemon_started = counters.daemonStarted.load(relaxed);
    return diag;
}

}  // namespace libzel::heartbeat
