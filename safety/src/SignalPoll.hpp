#pragma once

#include <atomic>
#include <chrono>
#include <functional>

// The emergency stop watcher's loop, apart from its thread, so the polling
// can be driven with a wait of the caller's choosing.
namespace libzel::safety {

// How long the watcher waits between two looks for a received signal; the
// longest time a signal waits before the motors are stopped, scheduling aside.
inline constexpr std::chrono::milliseconds kSignalPollInterval{5};

// Waits for the given time, or less when the watcher is being stopped.
using PollWait = std::function<void(std::chrono::nanoseconds)>;

// While `running` holds: returns the first non-zero `lastSignal` it reads,
// otherwise waits kSignalPollInterval through `wait` and looks again. Returns
// 0 once `running` is cleared; `running` is checked before each look, so a
// signal that is noticed only after that is not returned.
int pollForSignal(const std::atomic<int>& lastSignal, const std::atomic<bool>& running, const PollWait& wait);

}  // namespace libzel::safety
