#include "SimClock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace libzel::mock {
namespace {

constexpr auto kManualClockLimitNs = static_cast<std::int64_t>(SimClock::kManualClockLimit * 1e9);
// The manual clock counts nanoseconds, so comparisons of its readings
// against the stepping rule's bounds need this margin only for rounding.
constexpr double kRounding = 1e-10;
// The longest read quantum: the longest tick as the world takes it, in
// single precision.
constexpr double kLongestReadQuantum = static_cast<float>(SimClock::kMaxStep);
static_assert(std::atomic<bool>::is_always_lock_free);  // SimClock::hold, from a signal handler

double shortestTick(bool force) { return (force ? SimClock::kMinEndStep : SimClock::kMinStep) - kRounding; }

}  // namespace

double defaultClock() {
    static const auto start = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

SimClock::SimClock() : clock_(&defaultClock) {}

void SimClock::setClock(Clock clock) {
    clock_ = std::move(clock);
    manualNs_.reset();
    lastStepNs_.reset();
    switched_ = true;
}

void SimClock::useManualClock(double start) {
    if (!std::isfinite(start) || std::fabs(start) > kManualClockLimit) {
        throw std::invalid_argument(fmt::format(
            "start must be a finite time within +-4e9 s, where 0.05 s ticks are counted exactly; got {}", start));
    }
    manualNs_ = std::llround(start * 1e9);
    lastStepNs_.reset();  // the clock jumped: the next tick measures from the last one's time
    switched_ = true;
}

void SimClock::restart(bool stepping) {
    markStep(now(), manualNs_);
    stepping_ = stepping;
}

std::optional<SimClock::Tick> SimClock::firstTick(double now, bool force) {
    const double elapsed = sinceLastStep(now);
    if (!(elapsed > 0.0)) {
        markStep(now, manualNs_);
        return std::nullopt;
    }
    // Shorter intervals add up until a step is worth taking.
    if (elapsed < shortestTick(force)) {
        return std::nullopt;
    }
    // Just before the stop time the world waits for the stop's own tick,
    // which must come at least kMinEndStep after the one before.
    if (hasStopTime() && now < stopTime_ - kTimeTolerance && now > stopTime_ - kMinEndStep + kRounding) {
        return std::nullopt;
    }
    return takeTick(now, elapsed);
}

std::optional<SimClock::Tick> SimClock::catchUpTick(double now, bool force) {
    const double elapsed = sinceLastStep(now);
    if (!(elapsed >= shortestTick(force))) {
        return std::nullopt;
    }
    return takeTick(now, elapsed);
}

SimClock::Tick SimClock::takeTick(double now, double elapsed) {
    if (!realTime() || elapsed <= kMaxStep || switched_) {
        markStep(now, manualNs_);
        return Tick{static_cast<float>(std::min(elapsed, kMaxStep)), now};
    }
    // In real time the world keeps up with the clock: no time that passed
    // is dropped.
    markStep(lastStepTime_ + kMaxStep, lastStepNs_ ? std::optional(*lastStepNs_ + kMaxStepNs) : std::nullopt);
    return Tick{static_cast<float>(kMaxStep), lastStepTime_};
}

std::int64_t SimClock::checkedMoveNs(double seconds) const {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 2.0 * kManualClockLimit) {
        throw std::invalid_argument("seconds must be a finite, non-negative duration");
    }
    const auto ns = static_cast<std::int64_t>(std::llround(seconds * 1e9));
    if (!manualNs_) {
        throw std::logic_error("advance needs the manual clock (use_manual_clock)");
    }
    if (*manualNs_ > kManualClockLimitNs - ns) {
        throw std::invalid_argument("seconds would carry the manual clock beyond 4e9 s");
    }
    return ns;
}

std::int64_t SimClock::moveToNextTick(std::int64_t remaining) {
    std::int64_t step = std::min(remaining, kMaxStepNs);
    if (lastStepNs_) {
        const std::int64_t gathered = *manualNs_ - *lastStepNs_;
        if (gathered > 0 && gathered < kMaxStepNs) {
            step = std::min(remaining, kMaxStepNs - gathered);
        }
    }
    *manualNs_ += step;
    return step;
}

void SimClock::setReadQuantum(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kLongestReadQuantum) {
        throw std::invalid_argument("read quantum must be a finite duration in 0..0.05 s");
    }
    readQuantumNs_.store(std::llround(seconds * 1e9), std::memory_order_relaxed);
}

bool SimClock::applyReadQuantum() {
    const std::int64_t quantum = readQuantumNs_.load(std::memory_order_relaxed);
    if (quantum == 0 || !manualNs_ || held() || *manualNs_ > kManualClockLimitNs - quantum) {
        return false;
    }
    if (hasStopTime()) {
        // A read that would end within kMinEndStep of the stop time (or
        // beyond it) ends there: the run's last read.
        const std::int64_t stopNs = std::llround(stopTime_ * 1e9);
        const auto closest = static_cast<std::int64_t>(std::llround(kMinEndStep * 1e9));
        if (*manualNs_ < stopNs && *manualNs_ + quantum > stopNs - closest) {
            *manualNs_ = stopNs;
            return true;
        }
    }
    *manualNs_ += quantum;
    return false;
}

void SimClock::setStopTime(std::optional<double> seconds) {
    stopTime_ = seconds.value_or(0.0);
    hasStopTime_.store(seconds.has_value(), std::memory_order_relaxed);
}

void SimClock::stopAt(double seconds) {
    stopTime_ = hasStopTime() ? std::min(stopTime_, seconds) : seconds;
    hasStopTime_.store(true, std::memory_order_relaxed);
}

}  // namespace libzel::mock
