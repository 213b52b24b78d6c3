#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace libzel::mock {

// Seconds since the clock's own first call, on the monotonic clock.
double defaultClock();

// Thrown by a device read once the run's stop time has passed (see
// SimClock::setStopTime): the program is told again that its time is up.
class RunStopped : public std::runtime_error {
public:
    RunStopped() : std::runtime_error("the run's time is over") {}
};

// Simulated time: the clock the hardware reads (a function, by default the
// monotonic clock, or a manual clock that counts nanoseconds and moves only
// when told), the stepping rule that turns its readings into world ticks,
// the read quantum, real time and the run's stop time.
//
// Not thread-safe: the owner serialises every call (the mock hardware does
// so under its world lock), except those that say they take no lock.
class SimClock {
public:
    // The longest tick: a world tick never covers more time than this.
    static constexpr std::int64_t kMaxStepNs = 50'000'000;
    static constexpr double kMaxStep = static_cast<double>(kMaxStepNs) / 1e9;
    // A step on a read (or on time passing) is taken only once this much
    // time has passed since the last one; shorter intervals add up. Tiny
    // steps would lose motion to single-precision rounding of the pose, and
    // ticks this close say nothing a reader could use.
    static constexpr double kMinStep = 0.001;
    // The shortest tick anything takes, also where a stretch must end on a
    // tick (an advance's end, a run's stop time, the record's close): the
    // trace writes times to 0.1 ms, so two ticks are never closer than that
    // and no two rows share a time. Less than this is left for the next tick.
    static constexpr double kMinEndStep = 1e-4;
    // Two clock readings closer than this are the same moment: a clock this
    // close to the stop time has reached it, and a tick ending this little
    // after a deadline still belongs before it.
    static constexpr double kTimeTolerance = 1e-9;
    // The manual clock holds integer nanoseconds, so its reading must stay
    // within this many seconds of zero.
    static constexpr double kManualClockLimit = 4.0e9;

    using Clock = std::function<double()>;

    // One world tick: its length, and the clock's reading at its end.
    struct Tick {
        float dt;
        double end;
    };

    // The default clock; stepping off, no read quantum, no stop time.
    SimClock();

    // Reads `clock` from now on (an empty one reads 0 and never steps). A
    // switch of clock is no time passing: the next tick, real time or not,
    // covers at most kMaxStep toward the new reading and drops the rest.
    void setClock(Clock clock);
    // Switches to a manual clock reading `start` seconds (a switch, as for
    // setClock). Throws
    // std::invalid_argument for a start that is not finite or lies beyond
    // kManualClockLimit, where a tick could not be counted exactly.
    void useManualClock(double start);
    bool usingManualClock() const { return manualNs_.has_value(); }
    double now() const {
        if (manualNs_) {
            return static_cast<double>(*manualNs_) / 1e9;
        }
        return clock_ ? clock_() : 0.0;
    }

    // Whether the world advances with the clock.
    void setStepping(bool enabled) { stepping_ = enabled; }
    bool stepping() const { return stepping_; }
    // Starts the stepping rule afresh, as a world is attached: the clock's
    // reading counts as the end of the last tick.
    void restart(bool stepping);
    double lastTickEnd() const { return lastStepTime_; }

    // The stepping rule: calls `onTick(Tick)` for each tick that brings the
    // world up to the clock's reading, each counted as taken before the
    // call; none while stepping is off or without a clock. A tick comes once
    // kMinStep has passed since the last one (`force`: kMinEndStep, where a
    // stretch ends on a tick) and lasts at most kMaxStep: the time beyond is
    // dropped, except in real time, where the world catches up in ticks of
    // kMaxStep (time that passed, not a switch of clock). Within kMinEndStep before the stop time no tick comes, so
    // the stop time's own tick can always be taken. A clock that repeats or
    // goes back makes no tick but still counts as the last tick's end.
    template <typename OnTick>
    void stepToNow(bool force, OnTick&& onTick);

    // The nanoseconds of a move of the manual clock by `seconds`. Throws
    // std::invalid_argument for a negative or non-finite duration, or one
    // that would carry the clock beyond kManualClockLimit, and
    // std::logic_error without a manual clock.
    std::int64_t checkedMoveNs(double seconds) const;
    // Moves the manual clock on by `ns` (the caller checked it).
    void moveManualClock(std::int64_t ns) { *manualNs_ += ns; }
    // Moves the manual clock on toward the next tick of a stretch with
    // `remaining` ns to go: each tick ends a full kMaxStep after the one
    // before, whatever reads gathered before it, and the last one at the
    // end of the stretch. Returns the nanoseconds moved.
    std::int64_t moveToNextTick(std::int64_t remaining);

    // With the manual clock, every device read first moves the clock
    // forward by `seconds` (0 turns this off; takes no lock). Throws
    // std::invalid_argument for a negative, non-finite or over-long quantum.
    void setReadQuantum(double seconds);
    bool hasReadQuantum() const { return readQuantumNs_.load(std::memory_order_relaxed) != 0; }  // no lock
    // Moves the manual clock by the read quantum, if one is set; a read
    // that would end within kMinEndStep of the stop time, or beyond it,
    // ends at the stop time instead. True when this move brought the clock
    // to the stop time (the read is the run's last and ends on a tick there).
    bool applyReadQuantum();

    // In real time a background stepper keeps the world up with the clock.
    void setRealTime(bool enabled) { realTime_.store(enabled, std::memory_order_relaxed); }
    bool realTime() const { return realTime_.load(std::memory_order_relaxed); }  // no lock

    // From `seconds` on, device reads throw RunStopped (nullopt: never).
    void setStopTime(std::optional<double> seconds);
    // Brings the stop time forward to `seconds`, where it is later or unset.
    void stopAt(double seconds);
    bool hasStopTime() const { return hasStopTime_.load(std::memory_order_relaxed); }  // no lock
    // Whether the clock has reached the stop time.
    bool stopTimeReached() const { return hasStopTime() && now() >= stopTime_ - kTimeTolerance; }

    // From now on the manual clock stands still for good: moves and the
    // read quantum leave it where it is (takes no lock; async-signal-safe,
    // so the moment a signal comes is the moment it stops).
    void hold() noexcept { held_.store(true, std::memory_order_relaxed); }
    bool held() const { return held_.load(std::memory_order_relaxed); }  // no lock

private:
    // The first tick toward clock reading `now` by the stepping rule, and
    // then, in real time, each further one that catches up.
    std::optional<Tick> firstTick(double now, bool force);
    std::optional<Tick> catchUpTick(double now, bool force);
    // The next tick toward `now`, `elapsed` after the last one's end,
    // counted as taken: up to `now` and at most kMaxStep long (the rest is
    // dropped), or in real time, unless the clock was switched since the
    // last tick, a full kMaxStep while `now` is further.
    Tick takeTick(double now, double elapsed);
    // Notes a tick (or an attach) ending at the clock's reading `time`
    // (`ns` on the manual clock, where known).
    void markStep(double time, std::optional<std::int64_t> ns) {
        lastStepTime_ = time;
        lastStepNs_ = ns;
        switched_ = false;
    }
    // Seconds from the last tick to the clock's reading `now`; exact in
    // nanoseconds while the manual clock has counted both.
    double sinceLastStep(double now) const {
        if (manualNs_ && lastStepNs_) {
            return static_cast<double>(*manualNs_ - *lastStepNs_) / 1e9;
        }
        return now - lastStepTime_;
    }

    Clock clock_;
    std::optional<std::int64_t> manualNs_;  // the manual clock's reading, while in use
    bool stepping_ = false;
    double lastStepTime_ = 0.0;
    // The manual clock's reading at the last tick, while it counted it.
    std::optional<std::int64_t> lastStepNs_;
    // The clock was switched since the last tick: nothing to catch up.
    bool switched_ = false;
    std::atomic<std::int64_t> readQuantumNs_{0};
    std::atomic<bool> realTime_{false};
    std::atomic<bool> hasStopTime_{false};
    std::atomic<bool> held_{false};
    double stopTime_ = 0.0;
};

template <typename OnTick>
void SimClock::stepToNow(bool force, OnTick&& onTick) {
    if (!stepping_ || (!clock_ && !manualNs_)) {
        return;
    }
    const double reading = now();
    for (auto tick = firstTick(reading, force); tick; tick = catchUpTick(reading, force)) {
        onTick(*tick);
        if (!realTime()) {
            break;
        }
    }
}

}  // namespace libzel::mock
