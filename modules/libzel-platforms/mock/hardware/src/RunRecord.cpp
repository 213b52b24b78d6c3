/*
 * Records a run tick by tick in a bounded queue, together with the time each zone was first
 * entered, overall and per piece. restart() builds the zone and piece tables, and setStopZone()
 * checks its indexes against them, so it has to follow restart(). add() then numbers each tick,
 * fills in first entries, tests for the stop zone and passes the tick to the trace writer, if
 * there is one. Readers find ticks by index, which keeps counting when old ticks are dropped.
 * traceMutex_ is held for calls into the installed trace writer, not for the queue or the tables.
 */
#include "RunRecord.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "SimClock.hpp"

namespace libzel::mock {

// Clears the stop zone as well, so it must be set again for the new run. An installed trace writer
// stays in place.
void RunRecord::restart(double attachTime, const std::vector<sim::SimZone>& zones,
                        const std::vector<std::string>& pieces) {
    ticks_.clear();
    nextIndex_ = 0;
    zoneTimes_ = ZoneTimes{attachTime, {}, {}};
    for (const auto& zone : zones) {
        zoneTimes_.zones.push_back(ZoneEntry{zone.name, std::nullopt});
    }
    for (const auto& piece : pieces) {
        // One empty slot per zone for each piece, filled by add() on first entry.
        zoneTimes_.pieces.push_back(PieceZoneEntry{piece, std::vector<std::optional<double>>(zones.size())});
    }
    stopZone_.reset();
    stopPieces_.clear();
    stopZoneReached_.store(false, std::memory_order_release);
}

bool RunRecord::entersStopZone(const TickRecord& tick) const {
    // Once the zone has been reached, later ticks no longer count, which keeps stopZoneTime_ at
    // the first entry.
    if (!stopZone_ || stopZoneReached_.load(std::memory_order_relaxed)) {
        return false;
    }
    // A verdict carried by the tick itself, true or false, overrides the zone bits.
    if (tick.matchStop) {
        return *tick.matchStop;
    }
    if (stopPieces_.empty()) {
        return ((tick.zones >> *stopZone_) & 1U) != 0U;
    }
    // All the pieces must be inside in the same tick; one that has left again before the last
    // arrives does not count. A piece the tick has no entry for counts as outside.
    return std::all_of(stopPieces_.begin(), stopPieces_.end(), [&](std::size_t piece) {
        return piece < tick.pieceZones.size() && ((tick.pieceZones[piece] >> *stopZone_) & 1U) != 0U;
    });
}

void RunRecord::add(const TickRecord& tick) {
    TickRecord& kept = ticks_.emplace_back(tick);
    // The index is assigned here, whatever the caller's tick carried, so stored ticks are numbered
    // without gaps.
    kept.index = nextIndex_++;
    auto& zones = zoneTimes_.zones;
    for (std::size_t zone = 0; zone < zones.size() && zone < sim::kMaxZones; ++zone) {
        // Only the first entry is kept: leaving the zone and coming back does not change the time.
        if (((kept.zones >> zone) & 1U) != 0U && !zones[zone].firstEntry) {
            zones[zone].firstEntry = kept.time;
        }
    }
    for (std::size_t piece = 0; piece < zoneTimes_.pieces.size() && piece < kept.pieceZones.size(); ++piece) {
        auto& entries = zoneTimes_.pieces[piece].firstEntry;
        for (std::size_t zone = 0; zone < entries.size() && zone < sim::kMaxZones; ++zone) {
            if (((kept.pieceZones[piece] >> zone) & 1U) != 0U && !entries[zone]) {
                entries[zone] = kept.time;
            }
        }
    }
    if (entersStopZone(kept)) {
        // The run ends with this tick: rows after it are cut off here.
        stopZoneTime_ = kept.time;
        if (trace_) {
            const std::lock_guard lock(traceMutex_);
            // Done before the tick is handed to the trace below, so the writer already knows the
            // end when it gets this tick. The minimum keeps an end that was set earlier.
            trace_->setUntil(std::min(trace_->until(), kept.time));
        }
        stopZoneReached_.store(true, std::memory_order_release);
    }
    if (trace_) {
        const std::lock_guard lock(traceMutex_);
        trace_->add(kept);
        traceErrno_.store(trace_->error(), std::memory_order_relaxed);
    }
    // Each call adds one tick, so removing one is enough to stay within the limit. The front
    // tick's index then rises by one, and readers subtract it to turn an index into a position.
    if (ticks_.size() > kMaxTickRecords) {
        ticks_.pop_front();
    }
}

// Returns the ticks from index `first` on, thinned evenly to `atMost` of them; 0 means no limit.
// If `first` has already been dropped, the result starts at the oldest tick kept.
std::vector<TickRecord> RunRecord::ticks(std::uint64_t first, std::size_t atMost) const {
    std::vector<TickRecord> out;
    if (ticks_.empty() || first >= nextIndex_) {
        return out;
    }
    const std::uint64_t oldest = ticks_.front().index;
    // With the oldest index at 100, `first` 103 skips 3 positions.
    const std::size_t skip = first > oldest ? static_cast<std::size_t>(first - oldest) : 0;
    const std::size_t available = ticks_.size() - skip;
    if (atMost == 0 || available <= atMost) {
        out.assign(ticks_.begin() + static_cast<std::ptrdiff_t>(skip), ticks_.end());
        return out;
    }
    out.reserve(atMost);
    // A single tick is the newest one; the formula below would divide by zero here.
    if (atMost == 1) {
        out.push_back(ticks_.back());
        return out;
    }
    // Positions 0 and available - 1 and those evenly between, rounded down.
    for (std::size_t k = 0; k < atMost; ++k) {
        // For 10 available ticks and atMost 5, k * 9 / 4 picks positions 0, 2, 4, 6 and 9. More
        // ticks than picks are available here, so no position comes up twice.
        out.push_back(ticks_[skip + k * (available - 1) / (atMost - 1)]);
    }
    return out;
}

std::vector<TickRecord> RunRecord::ticks(const std::vector<std::uint64_t>& numbers) const {
    std::vector<TickRecord> out;
    if (ticks_.empty()) {
        return out;
    }
    const std::uint64_t oldest = ticks_.front().index;
    out.reserve(numbers.size());
    for (const std::uint64_t number : numbers) {
        // The first test keeps the unsigned subtraction from wrapping. Numbers not in the queue
        // are skipped, so the result can be shorter than the request and is matched up by each
        // tick's index.
        if (number >= oldest && number - oldest < ticks_.size()) {
            out.push_back(ticks_[static_cast<std::size_t>(number - oldest)]);
        }
    }
    return out;
}

// Starts where ticks() would for the same `first`, but never thins the result.
std::vector<TickSummary> RunRecord::summaries(std::uint64_t first) const {
    std::vector<TickSummary> out;
    if (ticks_.empty() || first >= nextIndex_) {
        return out;
    }
    const std::uint64_t oldest = ticks_.front().index;
    const std::size_t skip = first > oldest ? static_cast<std::size_t>(first - oldest) : 0;
    out.reserve(ticks_.size() - skip);
    for (auto tick = ticks_.begin() + static_cast<std::ptrdiff_t>(skip); tick != ticks_.end(); ++tick) {
        out.push_back(TickSummary{tick->index, tick->time, tick->zones, tick->contact});
    }
    return out;
}

void RunRecord::setStopZone(std::optional<std::size_t> index, const std::vector<std::size_t>& pieces) {
    const std::size_t count = zoneTimes_.zones.size();
    // Every check comes before the first assignment, so a throw leaves the previous stop zone in
    // force. Pieces are checked even when no zone is given.
    if (index && (*index >= count || *index >= sim::kMaxZones)) {
        throw std::out_of_range(fmt::format("zone index {} out of range: the world has {} zones", *index, count));
    }
    for (const std::size_t piece : pieces) {
        if (piece >= zoneTimes_.pieces.size()) {
            throw std::out_of_range(
                fmt::format("piece index {} out of range: the world has {} pieces", piece, zoneTimes_.pieces.size()));
        }
    }
    stopZone_ = index;
    stopPieces_ = index ? pieces : std::vector<std::size_t>{};
    // Ticks already recorded are not tested again; the new zone can first be reached by the next
    // add().
    stopZoneReached_.store(false, std::memory_order_release);
}

// With the stop zone entered at 4.2, an `until` of 10 gives 4.2 and an `until` of 3 stays 3.
double RunRecord::runEnd(double until) const {
    // The run ended with the tick that entered the stop zone.
    return stopZoneReached_.load(std::memory_order_relaxed) ? std::min(until, stopZoneTime_) : until;
}

// Compares mode and duty alone; position and bemf may differ.
bool RunRecord::shows(const TickRecord& tick, const RegisterBank::MotorRegisters& registers) {
    for (std::size_t port = 0; port < registers.size(); ++port) {
        if (tick.motorMode[port] != registers[port].mode || tick.motorDuty[port] != registers[port].duty) {
            return false;
        }
    }
    return true;
}

void RunRecord::amendNewest(const RegisterBank::MotorRegisters& registers, double until) {
    auto newest = ticks_.rbegin();
    // Steps back over ticks later than `until`, allowing for the clock's tolerance. If none is
    // left, neither the queue nor the trace is changed.
    while (newest != ticks_.rend() && newest->time > until + SimClock::kTimeTolerance) {
        ++newest;
    }
    if (newest == ticks_.rend()) {
        return;
    }
    for (std::size_t port = 0; port < registers.size(); ++port) {
        newest->motorMode[port] = registers[port].mode;
        newest->motorDuty[port] = registers[port].duty;
    }
    if (trace_) {
        const std::lock_guard lock(traceMutex_);
        trace_->amendNewest(newest->motorMode, newest->motorDuty);
    }
}

std::unique_ptr<TraceWriter> RunRecord::setTrace(std::unique_ptr<TraceWriter> trace) {
    std::unique_ptr<TraceWriter> previous;
    {
        const std::lock_guard lock(traceMutex_);
        previous = std::exchange(trace_, std::move(trace));
        // A writer installed after the run has ended gets the same end that add() would have set.
        if (trace_ && stopZoneReached_.load(std::memory_order_relaxed)) {
            trace_->setUntil(std::min(trace_->until(), stopZoneTime_));  // the run ended at the zone
        }
    }
    // After the swap the old writer is reachable only through this pointer, so it is flushed
    // without the lock and then handed to the caller, who owns it.
    if (previous) {
        previous->flush();
    }
    traceErrno_.store(0, std::memory_order_relaxed);
    return previous;
}

bool RunRecord::flushTrace(const RegisterBank::MotorRegisters* shown) {
    const std::lock_guard lock(traceMutex_);
    if (!trace_) {
        return true;
    }
    // Given registers are put into the trace's newest entry before the flush, while the queued
    // ticks stay as they are. With null the trace is flushed unamended.
    if (shown != nullptr) {
        std::array<std::uint8_t, RegisterBank::kMotorPorts> modes{};
        std::array<std::uint32_t, RegisterBank::kMotorPorts> duties{};
        for (std::size_t port = 0; port < shown->size(); ++port) {
            modes[port] = (*shown)[port].mode;
            duties[port] = (*shown)[port].duty;
        }
        trace_->amendNewest(modes, duties);
    }
    return trace_->flush();
}

}  // namespace libzel::mock
