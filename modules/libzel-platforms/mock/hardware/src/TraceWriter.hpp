#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TickRecord.hpp"

namespace libzel::mock {

// The rows of a run's trace, one CSV row per world tick, written to a file
// as the ticks are made (the header is the caller's). Rows are gathered and
// written a few times a second; the newest row is held back until the next
// one comes or the trace is flushed, so the end of a run can still put the
// program's last motor commands into it. A write that fails ends the
// writing (what came before stays in the file); error() tells why.
//
// Not thread-safe: the owner serialises every call.
class TraceWriter {
public:
    // Writes to a copy of `fd`. Times are written relative to `startTime`;
    // ticks later than `until` are left out. `sensorPorts`: the analog
    // ports that have a column, in column order. `zoneCount`: the world's
    // zones, each a 0/1 column after `contact`.
    TraceWriter(int fd, double startTime, double until, std::vector<std::uint8_t> sensorPorts,
                std::size_t zoneCount = 0);
    ~TraceWriter();

    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    void add(const TickRecord& record);
    // Puts these motor registers into the newest row, if it is still held.
    bool amendNewest(const std::array<std::uint8_t, 4>& modes, const std::array<std::uint32_t, 4>& duties);
    // Writes everything, the newest row too. False once a write has failed.
    bool flush();
    // errno of the failed write; 0 while the trace is written.
    int error() const { return error_; }

    // Ticks later than `until` are left out from now on; a held newest row
    // later than that is dropped. Rows already written stay.
    void setUntil(double until);
    double until() const { return until_; }

    // One row as the trace holds it (with its line end).
    static std::string formatRow(const TickRecord& record, double startTime,
                                 const std::vector<std::uint8_t>& sensorPorts, std::size_t zoneCount = 0);

    // One column per bit of TickRecord::zones at most; the constructor
    // refuses more (std::invalid_argument).
    static constexpr std::size_t kMaxZoneColumns = 64;
    static constexpr std::size_t kFlushBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kFlushInterval{50};

private:
    void writeOut();

    int fd_;
    double start_;
    double until_;
    std::vector<std::uint8_t> ports_;
    std::size_t zoneCount_;
    std::string buffer_;
    std::optional<TickRecord> newest_;
    int error_ = 0;
    std::chrono::steady_clock::time_point lastWrite_;
};

}  // namespace libzel::mock
