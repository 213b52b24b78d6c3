/*
 * Turns tick records into comma-separated rows and writes them to a file descriptor, and
 * translates between column names and what they stand for. One function, eachColumn, fixes the
 * column order; the header and the rows both walk it, so names and values line up as long as both
 * get the same counts. The newest tick is held back unformatted, where it can still be amended or
 * withdrawn, while older rows wait as text in buffer_ until writeOut sends them. The first failed
 * write sets error_, after which further ticks are ignored.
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

// The writer works on its own duplicate of fd, so the caller keeps its descriptor and may close it
// at once. Both share one file offset, and the duplicate is not passed on to programs started with
// exec.
TraceWriter::TraceWriter(int fd, double startTime, double until, std::vector<std::uint8_t> sensorPorts,
                         std::size_t zoneCount, std::size_t pieceCount, std::vector<std::uint8_t> servoPorts,
                         std::vector<std::uint8_t> digitalPorts)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      start_(startTime),
      until_(until),
      ports_(std::move(sensorPorts)),
      zoneCount_(zoneCount),
      pieceCount_(pieceCount),
      servoPorts_(std::move(servoPorts)),
      digitalPorts_(std::move(digitalPorts)),
      lastWrite_(std::chrono::steady_clock::now()) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot use the trace file");
    }
    // A destructor does not run for an object whose constructor throws, so the duplicate has to be
    // closed by hand here. The limit comes from the zone mask, which has 64 bits.
    if (zoneCount_ > kMaxZoneColumns) {
        ::close(fd_);
        throw std::invalid_argument("a trace has at most 64 zone columns");
    }
}

TraceWriter::~TraceWriter() {
    // Without this the held newest row and the buffered ones would be lost. The result is dropped
    // here, so a caller that must know of a failed write calls flush itself first.
    flush();
    ::close(fd_);
}

namespace {

// The columns of a trace, in order: calls `visit(field, number)` for each,
// `number` being the wheel, the motor port, the position among the sensor
// columns, the zone, the piece, or the position among the servo or digital
// columns.
template <class Visit>
void eachColumn(std::size_t wheelCount, std::size_t sensorCount, std::size_t zoneCount, std::size_t pieceCount,
                std::size_t servoCount, std::size_t digitalCount, Visit&& visit) {
    for (const TraceField field : {TraceField::Time, TraceField::X, TraceField::Y, TraceField::Heading}) {
        visit(field, 0);
    }
    for (std::size_t wheel = 0; wheel < wheelCount; ++wheel) {
        visit(TraceField::Wheel, wheel);
    }
    // The port count comes from the record's own array, and mode and duty alternate: m0_mode,
    // m0_duty, m1_mode and so on.
    for (std::size_t port = 0; port < TickRecord{}.motorMode.size(); ++port) {
        visit(TraceField::MotorMode, port);
        visit(TraceField::MotorDuty, port);
    }
    for (std::size_t k = 0; k < sensorCount; ++k) {
        visit(TraceField::Sensor, k);
    }
    visit(TraceField::Contact, 0);
    // Capped here as well as in the constructor, because formatRow and header are static and can
    // be called without a writer. Shifting the 64-bit zone mask by 64 or more would be undefined.
    for (std::size_t zone = 0; zone < std::min(zoneCount, TraceWriter::kMaxZoneColumns); ++zone) {
        visit(TraceField::Zone, zone);
    }
    for (std::size_t piece = 0; piece < pieceCount; ++piece) {
        for (const TraceField field :
             {TraceField::PieceX, TraceField::PieceY, TraceField::PieceHeading, TraceField::PieceHeld}) {
            visit(field, piece);
        }
    }
    for (std::size_t k = 0; k < servoCount; ++k) {
        visit(TraceField::Servo, k);
    }
    for (std::size_t k = 0; k < digitalCount; ++k) {
        visit(TraceField::Digital, k);
    }
}

// The end of a piece column's name, after the piece's name.
std::string_view pieceSuffix(TraceField field) {
    switch (field) {
        case TraceField::PieceX:
            return "_x";
        case TraceField::PieceY:
            return "_y";
        case TraceField::PieceHeading:
            return "_heading";
        default:
            return "_held";
    }
}

// Explicit ranges rather than std::isalnum, whose answer depends on the locale and which is
// undefined for negative char values, such as the bytes of UTF-8 text can be.
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Each column gets its place in the row even when the record has no value for it, so rows keep the
// header's width; a missing sensor or servo reading leaves nothing between its commas. The wheel
// columns follow r.wheelCount, which therefore has to match the count given to header. Times are
// relative to startTime: a tick at 12.05 with a start of 10 prints 2.0500.
std::string TraceWriter::formatRow(const TickRecord& r, double startTime, const std::vector<std::uint8_t>& sensorPorts,
                                   std::size_t zoneCount, std::size_t pieceCount,
                                   const std::vector<std::uint8_t>& servoPorts,
                                   const std::vector<std::uint8_t>& digitalPorts) {
    std::string row;
    auto out = std::back_inserter(row);
    eachColumn(r.wheelCount, sensorPorts.size(), zoneCount, pieceCount, servoPorts.size(), digitalPorts.size(),
               [&](TraceField field, std::size_t n) {
                   // Looked up for every column, though n is a piece number only in the piece
                   // columns; the bounds check keeps it valid for the others. A record with fewer
                   // pieces than the trace has columns prints a default pose.
                   const sim::SimPose piece = n < r.pieces.size() ? r.pieces[n] : sim::SimPose{};
                   // Time is the first column, so it alone has no comma before it.
                   if (field != TraceField::Time) {
                       row += ',';
                   }
                   switch (field) {
                       case TraceField::Time:
                           fmt::format_to(out, "{:.4f}", r.time - startTime);
                           break;
                       case TraceField::X:
                           fmt::format_to(out, "{:.3f}", static_cast<double>(r.pose.x));
                           break;
                       case TraceField::Y:
                           fmt::format_to(out, "{:.3f}", static_cast<double>(r.pose.y));
                           break;
                       case TraceField::Heading:
                           fmt::format_to(out, "{:.4f}", static_cast<double>(r.pose.heading));
                           break;
                       case TraceField::Wheel:
                           fmt::format_to(out, "{:.3f}", static_cast<double>(r.wheelSpeed[n]));
                           break;
                       case TraceField::MotorMode:
                           fmt::format_to(out, "{}", r.motorMode[n]);
                           break;
                       case TraceField::MotorDuty:
                           fmt::format_to(out, "{}", r.motorDuty[n]);
                           break;
                       case TraceField::Sensor:
                           // Empty where the port has no reading.
                           if (const std::uint8_t port = sensorPorts[n]; port < r.sensors.size() && r.sensors[port]) {
                               fmt::format_to(out, "{}", *r.sensors[port]);
                           }
                           break;
                       case TraceField::Contact:
                           row += r.contact ? '1' : '0';
                           break;
                       case TraceField::Zone:
                           // With zones equal to binary 101, zones 0 and 2 print 1 and zone 1
                           // prints 0.
                           row += ((r.zones >> n) & 1U) != 0U ? '1' : '0';
                           break;
                       case TraceField::PieceX:
                           fmt::format_to(out, "{:.3f}", static_cast<double>(piece.x));
                           break;
                       case TraceField::PieceY:
                           fmt::format_to(out, "{:.3f}", static_cast<double>(piece.y));
                           break;
                       case TraceField::PieceHeading:
                           fmt::format_to(out, "{:.4f}", static_cast<double>(piece.heading));
                           break;
                       case TraceField::PieceHeld:
                           row += n < r.pieceHeld.size() && r.pieceHeld[n] ? '1' : '0';
                           break;
                       case TraceField::Servo:
                           // Empty before the servo's first command.
                           if (const std::uint8_t port = servoPorts[n];
                               port < r.servoAngle.size() && r.servoAngle[port]) {
                               fmt::format_to(out, "{:.2f}", static_cast<double>(*r.servoAngle[port]));
                           }
                           break;
                       case TraceField::Digital:
                           // The bit is chosen by port, not by column position: with digitalPorts
                           // {3, 7}, the second column shows bit 7.
                           row += ((r.digital >> digitalPorts[n]) & 1U) != 0U ? '1' : '0';
                           break;
                   }
               });
    row += '\n';
    return row;
}

// Sensor and digital names pass through sensorLabel, while zone and piece names go in unchanged.
// Sensor, servo and digital columns are numbered by port, not by position in the list.
std::vector<std::string> TraceWriter::header(std::size_t wheelCount, const std::vector<TraceSensor>& sensors,
                                             const std::vector<std::string>& zones,
                                             const std::vector<std::string>& pieces,
                                             const std::vector<std::uint8_t>& servos,
                                             const std::vector<TraceSensor>& digital) {
    std::vector<std::string> names;
    eachColumn(wheelCount, sensors.size(), zones.size(), pieces.size(), servos.size(), digital.size(),
               [&](TraceField field, std::size_t n) {
                   if (field == TraceField::Sensor) {
                       names.push_back(columnName({field, sensors[n].port, sensorLabel(sensors[n].name)}));
                   } else if (field == TraceField::Servo) {
                       names.push_back(columnName({field, servos[n], {}}));
                   } else if (field == TraceField::Digital) {
                       names.push_back(columnName({field, digital[n].port, sensorLabel(digital[n].name)}));
                   } else if (field == TraceField::Zone) {
                       names.push_back(columnName({field, n, zones[n]}));
                   } else if (field >= TraceField::PieceX && field <= TraceField::PieceHeld) {
                       // The range test above counts on the four piece fields standing together in
                       // TraceField, with PieceX first and PieceHeld last.
                       names.push_back(columnName({field, n, pieces[n]}));
                   } else {
                       names.push_back(columnName({field, n, {}}));
                   }
               });
    return names;
}

std::string TraceWriter::columnName(const TraceColumn& column) {
    switch (column.field) {
        case TraceField::Time:
            return "time";
        case TraceField::X:
            return "x";
        case TraceField::Y:
            return "y";
        case TraceField::Heading:
            return "heading";
        case TraceField::Wheel:
            return fmt::format("wheel{}", column.number);
        case TraceField::MotorMode:
            return fmt::format("m{}_mode", column.number);
        case TraceField::MotorDuty:
            return fmt::format("m{}_duty", column.number);
        case TraceField::Sensor:
            return column.label.empty() ? fmt::format("a{}", column.number)
                                        : fmt::format("a{}_{}", column.number, column.label);
        case TraceField::Contact:
            return "contact";
        case TraceField::Zone:
            return "in_" + column.label;
        case TraceField::PieceX:
        case TraceField::PieceY:
        case TraceField::PieceHeading:
        case TraceField::PieceHeld:
            return column.label + std::string(pieceSuffix(column.field));
        case TraceField::Servo:
            return fmt::format("s{}", column.number);
        case TraceField::Digital:
            return column.label.empty() ? fmt::format("d{}", column.number)
                                        : fmt::format("d{}_{}", column.number, column.label);
    }
    return {};
}

// The first match wins, so the order of the tests decides names that fit two patterns: a0_x is
// read as sensor port 0 labelled x, although it also ends like a piece column. A name that fits
// nothing gives nullopt.
std::optional<TraceColumn> TraceWriter::readColumn(std::string_view name) {
    const TickRecord record;
    // Compares against the name columnName would build, so the spelling of the fixed columns is
    // kept in one place.
    const auto named = [name](const TraceColumn& column) { return columnName(column) == name; };
    for (const TraceField field :
         {TraceField::Time, TraceField::X, TraceField::Y, TraceField::Heading, TraceField::Contact}) {
        if (named({field, 0, {}})) {
            return TraceColumn{field, 0, {}};
        }
    }
    for (std::size_t wheel = 0; wheel < record.wheelSpeed.size(); ++wheel) {
        if (named({TraceField::Wheel, wheel, {}})) {
            return TraceColumn{TraceField::Wheel, wheel, {}};
        }
    }
    for (std::size_t port = 0; port < record.motorMode.size(); ++port) {
        for (const TraceField field : {TraceField::MotorMode, TraceField::MotorDuty}) {
            if (named({field, port, {}})) {
                return TraceColumn{field, port, {}};
            }
        }
    }
    const auto labelled = [name](TraceField field, std::size_t ports) -> std::optional<TraceColumn> {
        for (std::size_t port = 0; port < ports; ++port) {
            const std::string bare = columnName({field, port, {}});
            if (name == bare) {
                return TraceColumn{field, port, {}};
            }
            // The underscore is part of the match so that a port is not taken for another that
            // starts with the same digit: d12_bumper does not start with d1_, and is found at port
            // 12 with the label bumper.
            if (name.starts_with(bare + '_')) {
                return TraceColumn{field, port, std::string(name.substr(bare.size() + 1))};
            }
        }
        return std::nullopt;
    };
    if (auto sensor = labelled(TraceField::Sensor, record.sensors.size())) {
        return sensor;
    }
    for (std::size_t port = 0; port < record.servoAngle.size(); ++port) {
        if (named({TraceField::Servo, port, {}})) {
            return TraceColumn{TraceField::Servo, port, {}};
        }
    }
    // One port per bit of the digital mask, 16 in all.
    if (auto digital = labelled(TraceField::Digital, 8 * sizeof(record.digital))) {
        return digital;
    }
    // An empty label leaves just the prefix in_. The name holds no zone index, so the result has
    // number 0 and the label alone tells which zone it is; the bare prefix is not accepted.
    const std::string zone = columnName({TraceField::Zone, 0, {}});
    if (name.size() > zone.size() && name.starts_with(zone)) {
        return TraceColumn{TraceField::Zone, 0, std::string(name.substr(zone.size()))};
    }
    // As with zones, only the label identifies the piece and the number is 0. The suffix is cut
    // from the end, so goal_1_x gives the label goal_1.
    for (const TraceField field :
         {TraceField::PieceX, TraceField::PieceY, TraceField::PieceHeading, TraceField::PieceHeld}) {
        const std::string_view suffix = pieceSuffix(field);
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            return TraceColumn{field, 0, std::string(name.substr(0, name.size() - suffix.size()))};
        }
    }
    return std::nullopt;
}

// Each run of other characters between letters or digits becomes one underscore, and those at
// either end vanish: " Left (IR) " gives Left_IR. A name without any ASCII letter or digit gives
// an empty label, and its column is then named by port alone.
std::string TraceWriter::sensorLabel(std::string_view name) {
    std::string label;
    bool gap = false;
    for (const char c : name) {
        if (!isAsciiAlnum(c)) {
            gap = true;
            continue;
        }
        if (gap && !label.empty()) {
            // The underscore is added only once another letter or digit follows, which is why
            // trailing characters leave none behind.
            label += '_';
        }
        gap = false;
        label += c;
    }
    return label;
}

// Takes the new tick as the held one and turns the one before it into text, since that can no
// longer change. After ticks 0, 1 and 2, rows 0 and 1 have been formatted and tick 2 is held. A
// tick past until_ is ignored and leaves the held one in place; the margin lets in a tick whose
// time differs from the end only by rounding.
void TraceWriter::add(const TickRecord& record) {
    if (error_ != 0 || record.time > until_ + 1e-9) {
        return;
    }
    if (newest_) {
        buffer_ += formatRow(*newest_, start_, ports_, zoneCount_, pieceCount_, servoPorts_, digitalPorts_);
    }
    newest_ = record;
    const auto now = std::chrono::steady_clock::now();
    // The size limit bounds the buffer and the interval bounds how long rows wait. Both are looked
    // at only when a tick is added, so in a quiet stretch the rows stay in memory until the next
    // tick or a flush.
    if (buffer_.size() >= kFlushBytes || now - lastWrite_ >= kFlushInterval) {
        writeOut();
    }
}

// Only the held tick can still be withdrawn; rows already formatted stay, even if they end after
// the new limit.
void TraceWriter::setUntil(double until) {
    until_ = until;
    if (newest_ && newest_->time > until_ + 1e-9) {
        newest_.reset();
    }
}

// Replaces the motor registers alone; pose, time and sensors stay as the tick left them. False
// when no tick is held, as before the first one or after a flush.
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
        buffer_ += formatRow(*newest_, start_, ports_, zoneCount_, pieceCount_, servoPorts_, digitalPorts_);
    }
    // The row is now text and can no longer be amended. Letting go of it also keeps the next add
    // or flush from writing it a second time.
    newest_.reset();
    writeOut();
    return error_ == 0;
}

void TraceWriter::writeOut() {
    // Set even when there is nothing to write or the write fails, so the interval is measured from
    // the last attempt.
    lastWrite_ = std::chrono::steady_clock::now();
    std::size_t done = 0;
    // write may take only part of the data: if 600 of 1000 bytes go out, the next round starts at
    // byte 600. An interrupted call is tried again; any other error sets error_, which ends the
    // loop.
    while (error_ == 0 && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno != EINTR) {
                error_ = errno;
            }
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    // Emptied after a failure too: the unwritten rest is given up rather than kept in memory.
    buffer_.clear();
}

}  // namespace libzel::mock
