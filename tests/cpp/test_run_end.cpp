// The end of a run in the mock hardware: motors latched off, device reads
// that stop the program once its time is over, the trace written as the
// world ticks, and the record brought up to the last motor command.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "MockHardware.hpp"
#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"
#include "TempFile.hpp"
#include "TraceWriter.hpp"

namespace {

using libzel::mock::MockHardware;
using libzel::mock::MotorMode;
using libzel::mock::RunStopped;
using libzel::mock::TickRecord;
using libzel::mock::TraceWriter;
using libzel::sim::SimWorld;
using libzel::testing::TempFile;

// Mode as the raw byte that setMotorCommand takes and motorRegister gives back; a trace row shows
// it as 2.
constexpr auto kForward = static_cast<std::uint8_t>(MotorMode::Forward);

std::unique_ptr<SimWorld> plainWorld() { return std::make_unique<SimWorld>(libzel::sim::fixtures::standardRobot()); }

TEST(MotorLatch, TheWorldTakesTheStopAsItsLastCommand) {
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setMotorCommand(0, kForward, 400);
    hw.advance(0.5);
    hw.latchMotorsOff();
    hw.setMotorCommand(0, kForward, 400);
    // Time for one more 0.05 s tick, in which a command that slipped past the latch would show in
    // the wheel target.
    hw.advance(0.05);
    hw.withWorld([](SimWorld& w) { EXPECT_EQ(w.wheelTarget[0], 0.0F); });
}

TEST(StopTime, DeviceReadsThrowOnceTheClockHasReachedIt) {
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setStopTime(1.0);
    EXPECT_NO_THROW(hw.readAnalog(0));
    // The clock now stands exactly at the stop time, which already counts as reached.
    hw.advance(1.0);
    EXPECT_THROW(hw.readAnalog(0), RunStopped);
    EXPECT_THROW(hw.readDigital(0), RunStopped);
    EXPECT_THROW(hw.readBemf(0), RunStopped);
    EXPECT_THROW(hw.readMotorPosition(0), RunStopped);
    EXPECT_THROW(hw.readGyroZ(), RunStopped);
    EXPECT_THROW(hw.readGyro(), RunStopped);
    EXPECT_THROW(hw.readAccelX(), RunStopped);
    // Commands still go through, so clean-up can turn things off.
    EXPECT_NO_THROW(hw.setMotorCommand(0, 0, 0));
    // Taking the stop time away makes reads work again, although the clock still stands at 1.0.
    hw.setStopTime(std::nullopt);
    EXPECT_NO_THROW(hw.readAnalog(0));
}

TEST(StopTime, ReadsWithoutAWorldStopToo) {
    MockHardware hw(1);
    // The clock starts at the stop time, so the very first read throws.
    hw.useManualClock(5.0);
    hw.setStopTime(5.0);
    EXPECT_THROW(hw.readAnalog(3), RunStopped);
    EXPECT_THROW(hw.readMagZ(), RunStopped);
}

// Builds a tick whose pose and speeds have exact decimal forms, so the rows can be compared as
// text. The contact flag follows from x: 1 gives no contact, 11 gives contact.
TickRecord record(double time, float x) {
    TickRecord r;
    r.time = time;
    r.pose = {x, 2.5F, -0.25F};
    r.wheelSpeed = {1.0F, -2.0F, 0.0F, 0.0F};
    r.motorMode = {2, 1, 0, 0};
    r.motorDuty = {200, 300, 0, 0};
    // No other port gets a reading, so port 0, which the row test also lists, comes out as an
    // empty cell.
    r.sensors[2] = 517;
    r.contact = x > 10.0F;
    return r;
}

TEST(TraceWriterRows, RowsAreTheDocumentedCsvAndTheNewestWaitsForTheNext) {
    TempFile file;
    {
        // Row times count from the start time 100.0, so the tick at 100.05 is written as 0.0500.
        // The ports 0 and 2 get a sensor column each.
        TraceWriter writer(file.fd(), 100.0, 1e9, {0, 2});
        writer.add(record(100.05, 1.0F));
        writer.add(record(100.10, 11.0F));
        // Only the row still held back can change: 0.1000 loses its motor commands, while 0.0500
        // keeps 2,200 and 1,300. Pose and wheel speeds stay as they were added.
        EXPECT_TRUE(writer.amendNewest({0, 0, 0, 0}, {0, 0, 0, 0}));
        EXPECT_TRUE(writer.flush());
        EXPECT_FALSE(writer.amendNewest({2, 2, 2, 2}, {1, 1, 1, 1}));  // already written
    }
    EXPECT_EQ(file.lines(), (std::vector<std::string>{
                                "0.0500,1.000,2.500,-0.2500,1.000,-2.000,2,200,1,300,0,0,0,0,,517,0",
                                "0.1000,11.000,2.500,-0.2500,1.000,-2.000,0,0,0,0,0,0,0,0,,517,1",
                            }));
}

TEST(TraceWriterRows, TicksAfterTheEndOfTheRunAreLeftOut) {
    TempFile file;
    {
        // The end is inclusive: 0.05 and 0.10 are kept, 0.15 and 0.20 are dropped. There is no
        // flush call, so both rows must be in the file once the writer has gone out of scope.
        TraceWriter writer(file.fd(), 0.0, 0.1, {});
        for (int i = 1; i <= 4; ++i) {
            writer.add(record(0.05 * i, 1.0F));
        }
    }
    EXPECT_EQ(file.lines().size(), 2U);
}

TEST(TraceWriterRows, AFailedWriteIsReportedAndEndsTheWriting) {
    // Linux lets this device be opened for writing but fails each write with ENOSPC, as a full
    // disk would.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) {
        GTEST_SKIP() << "no /dev/full here";
    }
    TraceWriter writer(full, 0.0, 1e9, {});
    writer.add(record(0.05, 1.0F));
    EXPECT_FALSE(writer.flush());
    EXPECT_EQ(writer.error(), ENOSPC);
    writer.add(record(0.10, 1.0F));  // nothing more is tried, nothing throws
    EXPECT_FALSE(writer.flush());
    ::close(full);
}

TEST(TraceFromTheWorld, EveryTickIsWrittenAndTheRecordEndsOnTheLastCommand) {
    TempFile file;
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setTrace(std::make_unique<TraceWriter>(file.fd(), 0.0, 1e9, std::vector<std::uint8_t>{}));
    hw.setMotorCommand(0, kForward, 200);
    hw.advance(1.0);
    hw.setMotorCommand(0, 0, 0);  // at the time of the last tick: that row takes it
    // Brings the record up to the last command, so it has to come before the trace is taken out
    // and the file is read.
    hw.closeRecord(1e9);
    EXPECT_EQ(hw.setTrace(nullptr)->error(), 0);
    const auto lines = file.lines();
    // One second in steps of 0.05 s makes 20 rows; row 18 is the tick at 0.95 s, still driving,
    // and row 19 the one at 1.0 s.
    ASSERT_EQ(lines.size(), 20U);
    EXPECT_EQ(lines.back().substr(0, 6), "1.0000");
    EXPECT_NE(lines[18].find(",2,200,"), std::string::npos) << lines[18];
    EXPECT_NE(lines[19].find(",0,0,0,0,0,0,0,0"), std::string::npos) << lines[19];
    const auto records = hw.tickRecords(0);
    EXPECT_EQ(records.back().motorMode[0], 0);
    EXPECT_EQ(records[18].motorMode[0], kForward);
}

TEST(TraceFromTheWorld, FlushingNeverWaitsForTheWorld) {
    // The flush runs just before the process ends by a signal, maybe while
    // another thread steps the world for long: it must not wait for it.
    TempFile file;
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setTrace(std::make_unique<TraceWriter>(file.fd(), 0.0, 1e9, std::vector<std::uint8_t>{}));
    hw.advance(0.1);
    std::future<bool> flushed;
    std::future_status status{};
    hw.withWorld([&](SimWorld&) {
        flushed = std::async(std::launch::async, [&hw] { return hw.flushTrace(); });
        // Generous: only a flush that waits for the world takes this long.
        status = flushed.wait_for(std::chrono::seconds(10));
    });
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(flushed.get());
    EXPECT_EQ(file.lines().size(), 2U);  // the held-back newest row too
}

TEST(TraceFromTheWorld, AFlushAtTheEndShowsTheStopInTheLastRow) {
    // A signal's stop comes between two ticks and the process ends before
    // the next: the last row shows the motors as the stop left them.
    TempFile file;
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setTrace(std::make_unique<TraceWriter>(file.fd(), 0.0, 1e9, std::vector<std::uint8_t>{}));
    hw.setMotorCommand(0, kForward, 200);
    hw.advance(0.1);
    hw.latchMotorsOff();
    EXPECT_TRUE(hw.flushTrace());
    const auto lines = file.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find(",2,200,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(",0,0,0,0,0,0,0,0"), std::string::npos) << lines[1];
}

TEST(TraceFromTheWorld, ACommandAfterTimeHasPassedGetsATickOfItsOwn) {
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setMotorCommand(0, kForward, 200);
    hw.advance(0.5);
    // From here on a device read moves the manual clock by 0.2 ms, which is how the stop command
    // comes to lie after the last tick.
    hw.setReadQuantum(0.0002);
    static_cast<void>(hw.readDigital(0));  // the clock moves on by a read, no step yet
    hw.setMotorCommand(0, 0, 0);
    hw.closeRecord(1e9);
    const auto records = hw.tickRecords(0);
    // Ten ticks from the half second, plus one at 0.5002 s for the stop; the tick at 0.5 s keeps
    // its forward command.
    ASSERT_EQ(records.size(), 11U);
    EXPECT_NEAR(records.back().time, 0.5002, 1e-9);
    EXPECT_EQ(records.back().motorMode[0], 0);
    EXPECT_EQ(records[9].motorMode[0], kForward);
    hw.closeRecord(1e9);  // nothing new: nothing changes
    EXPECT_EQ(hw.tickRecords(0).size(), 11U);
}

TEST(TraceFromTheWorld, ACommandLessThanATenthOfAMillisecondLaterGoesIntoTheLastTick) {
    // A tick of its own would share its time with the one before in the
    // trace (0.1 ms to a row).
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(plainWorld(), true);
    hw.setMotorCommand(0, kForward, 200);
    hw.advance(0.5);
    // The same course as in the test before, but the read moves the clock by only 0.05 ms, so
    // closing the record changes the tenth tick instead of adding an eleventh.
    hw.setReadQuantum(0.00005);
    static_cast<void>(hw.readDigital(0));
    hw.setMotorCommand(0, 0, 0);
    hw.closeRecord(1e9);
    const auto records = hw.tickRecords(0);
    ASSERT_EQ(records.size(), 10U);
    EXPECT_DOUBLE_EQ(records.back().time, 0.5);
    EXPECT_EQ(records.back().motorMode[0], 0);
}

}  // namespace
