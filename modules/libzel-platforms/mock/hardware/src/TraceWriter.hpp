#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TickRecord.hpp"

namespace libzel::mock {

// What a column of a trace holds.
enum class TraceField : std::uint8_t {
    Time,
    X,
    Y,
    Heading,
    Wheel,
    MotorMode,
    MotorDuty,
    Sensor,
    Contact,
    Zone,
    PieceX,
    PieceY,
    PieceHeading,
    PieceHeld,
    Servo,
    Digital
};

// One column of a trace. `number`: which wheel, motor port, analog port,
// zone, piece, servo port or digital port (for a zone or piece column read
// back from a header, which the name alone tells: 0). `label`: a sensor's
// or a digital port's column label, a zone column's zone name, a piece
// column's piece name.
struct TraceColumn {
    TraceField field = TraceField::Time;
    std::size_t number = 0;
    std::string label;

    bool operator==(const TraceColumn&) const = default;
};

// A sensor (or a digital port's bumper) with a column of its own: its port
// and its name.
struct TraceSensor {
    std::uint8_t port = 0;
    std::string name;
};

// The rows of a run's trace, one CSV row per world tick, written to a file
// as the ticks are made (the header is the caller's, from header()). This
// class is the trace's only definition: the order of its columns, their
// names and the format of their values. Rows are gathered and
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
    // zones, each a 0/1 column after `contact`. `pieceCount`: the world's
    // pieces, four columns each after the zones. Then a column per servo
    // port of `servoPorts` (its angle) and per digital port of
    // `digitalPorts` (its level).
    TraceWriter(int fd, double startTime, double until, std::vector<std::uint8_t> sensorPorts,
                std::size_t zoneCount = 0, std::size_t pieceCount = 0, std::vector<std::uint8_t> servoPorts = {},
                std::vector<std::uint8_t> digitalPorts = {});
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
                                 const std::vector<std::uint8_t>& sensorPorts, std::size_t zoneCount = 0,
                                 std::size_t pieceCount = 0, const std::vector<std::uint8_t>& servoPorts = {},
                                 const std::vector<std::uint8_t>& digitalPorts = {});

    // The header's column names, in the order of a row's values: the time,
    // the pose, `wheelCount` wheel speeds, the four motor registers,
    // `sensors` (in column order), the contact, one per zone of `zones`,
    // x, y, heading and held for each piece of `pieces`, one per servo port
    // of `servos` and one per digital port of `digital` (named by its
    // bumper's name, if any).
    static std::vector<std::string> header(std::size_t wheelCount, const std::vector<TraceSensor>& sensors,
                                           const std::vector<std::string>& zones,
                                           const std::vector<std::string>& pieces = {},
                                           const std::vector<std::uint8_t>& servos = {},
                                           const std::vector<TraceSensor>& digital = {});
    // The name of `column` in a header; a sensor's label is used as it is
    // (header() makes it from the sensor's name).
    static std::string columnName(const TraceColumn& column);
    // The column a header's name stands for, nullopt for a name that no
    // trace has: the inverse of columnName() for every wheel, motor port,
    // analog port and zone a record holds.
    static std::optional<TraceColumn> readColumn(std::string_view name);
    // A sensor's name as the label of its column: each run of characters
    // other than ASCII letters and digits becomes one '_', none at the ends.
    static std::string sensorLabel(std::string_view name);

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
    std::size_t pieceCount_;
    std::vector<std::uint8_t> servoPorts_;
    std::vector<std::uint8_t> digitalPorts_;
    std::string buffer_;
    std::optional<TickRecord> newest_;
    int error_ = 0;
    std::chrono::steady_clock::time_point lastWrite_;
};

}  // namespace libzel::mock
