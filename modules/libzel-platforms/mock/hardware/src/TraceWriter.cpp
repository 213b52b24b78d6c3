/*
 * Turns tick records into CSV rows and writes them in batches through a duplicate of the caller's
 * descriptor. A record given to add() waits in newest_, becomes text in buffer_ when a later one
 * replaces it or flush() runs, and reaches the file in writeOut(). The first failed write leaves
 * its errno in error_; after that no record is taken in.
 */
#include "TraceWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace libzel::mock {

TraceWriter::TraceWriter(int fd, double startTime, double until, std::vector<std::uint8_t> sensorPorts,
                         std::size_t zoneCount)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      start_(startTime),
      until_(until),
      ports_(std::move(sensorPorts)),
      zoneCount_(zoneCount),
      lastWrite_(std::chrono::steady_clock::now()) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot use the trace file");
    }
    // A throwing constructor runs no destructor, so the duplicate has to be closed here or it
    // would leak.
    if (zoneCount_ > kMaxZoneColumns) {
        ::close(fd_);
        throw std::invalid_argument("a trace has at most 64 zone columns");
    }
}

TraceWriter::~TraceWriter() {
    flush();
    ::close(fd_);
}

std::string TraceWriter::formatRow(const TickRecord& r, double startTime, const std::vector<std::uint8_t>& sensorPorts,
                                   std::size_t zoneCount) {
    std::string row;
    auto out = std::back_inserter(row);
    fmt::format_to(out, "{:.4f},{:.3f},{:.3f},{:.4f}", r.time - startTime, static_cast<double>(r.pose.x),
                   static_cast<double>(r.pose.y), static_cast<double>(r.pose.heading));
    for (std::size_t i = 0; i < r.wheelCount; ++i) {
        fmt::format_to(out, ",{:.3f}", static_cast<double>(r.wheelSpeed[i]));
    }
    for (std::size_t port = 0; port < r.motorMode.size(); ++port) {
        fmt::format_to(out, ",{},{}", r.motorMode[port], r.motorDuty[port]);
    }
    for (const std::uint8_t port : sensorPorts) {
        // The comma comes before the test, so a port without a reading leaves an empty field and
        // later columns keep their place: ports {0, 3} with only port 3 reading 812 give ",,812".
        row += ',';
        if (port < r.sensors.size() && r.sensors[port]) {
            fmt::format_to(out, "{}", *r.sensors[port]);
        }
    }
    row += r.contact ? ",1" : ",0";
    // Capped here as well because this static function can be called without the constructor's
    // check, and shifting a 64-bit value by 64 or more is undefined. Zones 5 with a count of 3
    // give ",1,0,1".
    for (std::size_t zone = 0; zone < std::min(zoneCount, kMaxZoneColumns); ++zone) {
        row += ((r.zones >> zone) & 1U) != 0U ? ",1" : ",0";
    }
    row += '\n';
    return row;
}

void TraceWriter::add(const TickRecord& record) {
    // The 1e-9 s slack keeps a tick that should end exactly at the deadline but lands just past it
    // through rounding.
    if (error_ != 0 || record.time > until_ + 1e-9) {
        return;
    }
    if (newest_) {
        buffer_ += formatRow(*newest_, start_, ports_, zoneCount_);
    }
    newest_ = record;
    const auto now = std::chrono::steady_clock::now();
    // Tested only when a record arrives; no timer writes the buffer during a pause.
    if (buffer_.size() >= kFlushBytes || now - lastWrite_ >= kFlushInterval) {
        writeOut();
    }
}

void TraceWriter::setUntil(double until) {
    until_ = until;
    if (newest_ && newest_->time > until_ + 1e-9) {
        newest_.reset();
    }
}

bool TraceWriter::amendNewest(const std::array<std::uint8_t, 4>& modes, const std::array<std::uint32_t, 4>& duties) {
    if (!newest_) {
        return false;
    }
    newest_->motorMode = modes;
    newest_->motorDuty = duties;
    return true;
}

bool TraceWriter::flush() {
    if (newest_ && error_ == 0) {
        buffer_ += formatRow(*newest_, start_, ports_, zoneCount_);
    }
    newest_.reset();
    writeOut();
    return error_ == 0;
}

void TraceWriter::writeOut() {
    lastWrite_ = std::chrono::steady_clock::now();
    std::size_t done = 0;
    while (error_ == 0 && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            // An interrupted write is retried from the same offset; any other error ends the loop
            // through error_.
            if (errno != EINTR) {
                error_ = errno;
            }
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    // Emptied after a failure too, so unwritten rows are dropped.
    buffer_.clear();
}

}  // namespace libzel::mock
