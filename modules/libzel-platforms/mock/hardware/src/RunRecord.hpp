#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RegisterBank.hpp"
#include "TickRecord.hpp"
#include "TraceWriter.hpp"
#include "zones.hpp"

namespace libzel::mock {

// A zone of the attached world and the clock reading at the end of the
// first tick whose pose point lay in it since the attach (none yet: empty).
struct ZoneEntry {
    std::string name;
    std::optional<double> firstEntry;
};

// A piece of the attached world and, per zone, the clock reading at the end
// of the first tick whose piece centre lay in it (none yet: empty).
struct PieceZoneEntry {
    std::string name;
    std::vector<std::optional<double>> firstEntry;
};

// The zones of the world attached last, in its order, and the clock's
// reading at that attach; the same for each of its pieces.
struct ZoneTimes {
    double attachTime = 0.0;
    std::vector<ZoneEntry> zones;
    std::vector<PieceZoneEntry> pieces;
};

// The record of a run in the simulated world, started afresh at each
// attach: the newest ticks, numbered from 0; each zone's first entry; the
// zone whose entry ends the run; and the trace each tick is written to as
// it comes.
//
// Not thread-safe: the owner serialises every call (the mock hardware does
// so under its world lock), except those that say they take no lock, and
// flushTrace, which takes only the trace's own lock (innermost, held only
// while a row is handed over or written out).
class RunRecord {
public:
    // Most recent tick records kept.
    static constexpr std::size_t kMaxTickRecords = 100'000;

    // A new record for a world attached at clock reading `attachTime`: no
    // ticks, its zones not yet entered, no stop zone. The trace stays.
    void restart(double attachTime, const std::vector<sim::SimZone>& zones,
                 const std::vector<std::string>& pieces = {});

    // Whether `tick` is the one that enters the stop zone: the run ends at
    // its end.
    bool entersStopZone(const TickRecord& tick) const;
    // Keeps `tick`, numbered: notes the zones it is in (the stop zone's
    // entry cuts the trace off after it) and writes it to the trace.
    void add(const TickRecord& tick);

    // The tick records numbered `first` and later, oldest first; at most
    // `atMost` of them (0: all), spread evenly from the first kept to the
    // newest, both always among them: a look at a long stretch that costs
    // the same however long it is.
    std::vector<TickRecord> ticks(std::uint64_t first, std::size_t atMost = 0) const;
    // The tick records numbered in `numbers`, in that order; those it does
    // not hold (dropped, or not yet made) left out.
    std::vector<TickRecord> ticks(const std::vector<std::uint64_t>& numbers) const;
    // The summaries of the ticks numbered `first` and later, oldest first:
    // a read of a long record that copies a few bytes a tick.
    std::vector<TickSummary> summaries(std::uint64_t first) const;
    // The number the next tick gets.
    std::uint64_t nextIndex() const { return nextIndex_; }
    ZoneTimes zoneTimes() const { return zoneTimes_; }

    // The run ends when the robot enters zone `index` (nullopt: never), or,
    // with `pieces` (indices of pieces), when every one of them has its
    // centre in it. Throws std::out_of_range for an index beyond the zones
    // or the pieces.
    void setStopZone(std::optional<std::size_t> index, const std::vector<std::size_t>& pieces = {});
    bool stopZoneReached() const { return stopZoneReached_.load(std::memory_order_acquire); }  // no lock
    // `until`, or the end of the tick that entered the stop zone if that
    // came first.
    double runEnd(double until) const;
    // The end of the tick that reached the stop zone, once one has.
    std::optional<double> stopZoneTime() const {
        return stopZoneReached() ? std::optional<double>(stopZoneTime_) : std::nullopt;
    }

    // The newest tick kept (nullptr: none).
    const TickRecord* newest() const { return ticks_.empty() ? nullptr : &ticks_.back(); }
    // Whether `tick` shows these motor registers.
    static bool shows(const TickRecord& tick, const RegisterBank::MotorRegisters& registers);
    // Puts these motor registers into the newest tick that ends at or
    // before `until`, and into its trace row if that is still held.
    void amendNewest(const RegisterBank::MotorRegisters& registers, double until);

    // Writes every tick from now on to `trace` (nullptr: stops that) and
    // hands the previous writer back, flushed.
    std::unique_ptr<TraceWriter> setTrace(std::unique_ptr<TraceWriter> trace);
    // Writes out what the trace holds, also its newest row, which first
    // takes the motor registers `shown` when given and still held (the
    // commands since that tick, such as the stop, without a tick of their
    // own). False if the trace could not be written. Never waits for the
    // owner's lock: the end of a process flushes while another thread may
    // step the world.
    bool flushTrace(const RegisterBank::MotorRegisters* shown = nullptr);
    // The error number of the trace's failed write, 0 while it writes.
    int traceError() const { return traceErrno_.load(std::memory_order_relaxed); }  // no lock

private:
    std::deque<TickRecord> ticks_;
    std::uint64_t nextIndex_ = 0;
    ZoneTimes zoneTimes_;
    std::optional<std::size_t> stopZone_;
    std::vector<std::size_t> stopPieces_;  // none: the robot's entry ends the run
    double stopZoneTime_ = 0.0;            // the entering tick's end, once reached
    std::atomic<bool> stopZoneReached_{false};
    // Changed under the owner's lock and this one; used under either for
    // reading it, under this one for writing to it.
    std::mutex traceMutex_;
    std::unique_ptr<TraceWriter> trace_;
    std::atomic<int> traceErrno_{0};
};

}  // namespace libzel::mock
