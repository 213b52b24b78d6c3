#pragma once

#include <cstdint>
#include <stop_token>

namespace libzel::heartbeat {

// A snapshot of the heartbeat daemon's counters.
struct HeartbeatDiag {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::int64_t last_interval_us = 0;
    std::int64_t last_beat_us = 0;
    bool daemon_started = false;
};

// Beats every 100 ms until a stop is requested. A beat late by more than
// one period restarts the rhythm from now instead of catching up in a burst.
void heartbeatLoop(std::stop_token token);

// Reads the counters one after another (each whole, not as one snapshot).
HeartbeatDiag heartbeatDiagnostics();

}  // namespace libzel::heartbeat
