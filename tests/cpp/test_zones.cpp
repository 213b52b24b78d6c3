// Zones of the table: which ones the pose point is in, the first entry into
// each since the attach, and the stop zone that ends a run when the robot
// enters it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "MockHardware.hpp"
#include "SimTestWorlds.hpp"
#include "SimWorld.hpp"
#include "TempFile.hpp"
#include "TraceWriter.hpp"
#include "zones.hpp"

namespace {

using libzel::mock::MockHardware;
using libzel::mock::MotorMode;
using libzel::mock::RunStopped;
using libzel::mock::TickRecord;
using libzel::mock::TraceWriter;
using libzel::sim::insideZone;
using libzel::sim::makeZone;
using libzel::sim::SimPose;
using libzel::sim::SimWorld;
using libzel::sim::SimZone;
using libzel::sim::zoneMask;
using libzel::testing::TempFile;

constexpr auto kForward = static_cast<std::uint8_t>(MotorMode::Forward);
constexpr auto kReverse = static_cast<std::uint8_t>(MotorMode::Reverse);

// The standard robot at (0, 0) heading along x, with a "gate" zone it
// reaches after about a second at half speed and a "far" zone beside its
// way that it never reaches.
std::unique_ptr<SimWorld> worldWithZones() {
    auto world = std::make_unique<SimWorld>(libzel::sim::fixtures::standardRobot());
    world->zones = {makeZone("gate", 30, -10, 20, 10), makeZone("far", 0, 50, 10, 60)};
    return world;
}

void driveBoth(MockHardware& hw, std::uint8_t mode) {
    hw.setMotorCommand(0, mode, 200);
    hw.setMotorCommand(1, mode, 200);
}

bool inGate(const TickRecord& r) { return r.pose.x >= 20.0F && r.pose.x <= 30.0F && std::fabs(r.pose.y) <= 10.0F; }

// The first record whose pose lies in the gate, by the pose alone.
std::optional<TickRecord> firstInGate(const std::vector<TickRecord>& records) {
    for (const auto& r : records) {
        if (inGate(r)) {
            return r;
        }
    }
    return std::nullopt;
}

TEST(ZoneGeometry, CornersInAnyOrderMakeTheSameRectangleWithItsEdgesInside) {
    const SimZone reference = makeZone("z", 10, 20, 30, 40);
    for (const auto& zone :
         {makeZone("z", 30, 40, 10, 20), makeZone("z", 10, 40, 30, 20), makeZone("z", 30, 20, 10, 40)}) {
        EXPECT_EQ(zone.xMin, reference.xMin);
        EXPECT_EQ(zone.yMin, reference.yMin);
        EXPECT_EQ(zone.xMax, reference.xMax);
        EXPECT_EQ(zone.yMax, reference.yMax);
    }
    struct Case {
        float x, y;
        bool inside;
    };
    const float above30 = std::nextafter(30.0F, 100.0F);
    const float below10 = std::nextafter(10.0F, 0.0F);
    for (const Case c :
         {Case{10, 20, true}, Case{30, 40, true}, Case{10, 40, true}, Case{30, 20, true}, Case{20, 20, true},
          Case{30, 30, true}, Case{20, 40, true}, Case{10, 30, true}, Case{20, 30, true}, Case{above30, 30, false},
          Case{below10, 30, false}, Case{20, std::nextafter(40.0F, 100.0F), false},
          Case{20, std::nextafter(20.0F, 0.0F), false}, Case{NAN, 30, false}}) {
        EXPECT_EQ(insideZone(reference, c.x, c.y), c.inside) << c.x << ", " << c.y;
    }
}

TEST(ZoneGeometry, TheMaskHasABitForEachZoneHoldingThePointUpToTheSixtyFourth) {
    std::vector<SimZone> zones;
    for (int i = 0; i < 70; ++i) {
        // Zone i spans x from i to i + 2: a point at x = 64 lies in zones 62, 63, 64.
        zones.push_back(makeZone(fmt::format("z{}", i), static_cast<float>(i), 0, static_cast<float>(i + 2), 1));
    }
    EXPECT_EQ(zoneMask(zones, SimPose{64.0F, 0.5F, 0.0F}), (std::uint64_t{1} << 62) | (std::uint64_t{1} << 63));
    EXPECT_EQ(zoneMask(zones, SimPose{1.0F, 0.5F, 0.0F}), 0b11U);
    EXPECT_EQ(zoneMask(zones, SimPose{1.0F, 1.5F, 0.0F}), 0U);
    EXPECT_EQ(zoneMask({}, SimPose{}), 0U);
}

TEST(ZonesInTheRecord, EveryTickRecordsTheZonesItsPoseIsInAndTheFirstEntryStays) {
    MockHardware hw(1);
    hw.useManualClock(2.0);
    hw.attachWorld(worldWithZones(), true);
    driveBoth(hw, kForward);
    hw.advance(2.0);  // through the gate and out beyond it
    driveBoth(hw, kReverse);
    hw.advance(2.0);  // back into it
    const auto records = hw.tickRecords(0);
    ASSERT_EQ(records.size(), 80U);
    int inside = 0;
    for (const auto& r : records) {
        EXPECT_EQ(r.zones, inGate(r) ? 1U : 0U) << "tick " << r.index << " at x " << r.pose.x;
        inside += inGate(r) ? 1 : 0;
    }
    ASSERT_GT(inside, 0);
    EXPECT_GT(records[39].pose.x, 30.0F);  // it did leave the gate
    const auto first = firstInGate(records);
    ASSERT_TRUE(first.has_value());
    ASSERT_LT(first->index, 39U);

    const auto times = hw.zoneTimes();
    EXPECT_EQ(times.attachTime, 2.0);
    ASSERT_EQ(times.zones.size(), 2U);
    EXPECT_EQ(times.zones[0].name, "gate");
    EXPECT_EQ(times.zones[0].firstEntry, first->time);  // not the later return
    EXPECT_EQ(times.zones[1].name, "far");
    EXPECT_FALSE(times.zones[1].firstEntry.has_value());

    hw.detachWorld();
    EXPECT_EQ(hw.zoneTimes().zones[0].firstEntry, first->time);  // kept, like the records
    hw.attachWorld(worldWithZones(), true);
    const auto fresh = hw.zoneTimes();
    EXPECT_EQ(fresh.attachTime, 6.0);
    EXPECT_FALSE(fresh.zones[0].firstEntry.has_value());
}

TEST(ZonesInTheRecord, APoseOnTheEdgeIsInside) {
    MockHardware hw(1);
    hw.useManualClock(0.0);
    auto world = worldWithZones();
    world->pose = SimPose{20.0F, 10.0F, 0.0F};  // the gate's corner
    hw.attachWorld(std::move(world), true);
    hw.advance(0.05);
    const auto records = hw.tickRecords(0);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].pose.x, 20.0F);
    EXPECT_EQ(records[0].zones, 1U);
    EXPECT_EQ(hw.zoneTimes().zones[0].firstEntry, 0.05);
}

TEST(StopZone, AdvanceEndsWithTheEnteringTickAndReadsStopFromThere) {
    MockHardware hw(1);
    hw.useManualClock(0.0);
    hw.attachWorld(worldWithZones(), true);
    hw.setStopZone(0);
    EXPECT_FALSE(hw.stopZoneReached());
    driveBoth(hw, kForward);
    EXPECT_NO_THROW(hw.readAnalog(0));
    hw.advance(60.0);

    const auto records = hw.tickRecords(0);
    ASSERT_GE(records.size(), 2U);
    const auto first = firstInGate(records);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->index, records.back().index);  // no tick after the entry
    EXPECT_EQ(hw.now(), first->time);
    EXPECT_LT(first->time, 2.0);
    EXPECT_TRUE(hw.stopZoneReached());
    EXPECT_THROW(hw.readAnalog(0), RunStopped);
    EXPECT_THROW(hw.readMotorPosition(0), RunStopped);
    EXPECT_NO_THROW(hw.setMotorCommand(0, 0, 0));  // clean-up still goes through

    // Only the advance that entered ends early: the next one runs in full.
    hw.advance(0.5);
    EXPECT_EQ(hw.tickRecords(0).size(), records.size() + 10);
    EXPECT_TRUE(hw.stopZoneReached());
}

// The robot driven into the gate, its stop zone, with a trace of the run;
// the advance ended on the entering tick.
class StopZoneTraced : public testing::Test {
protected:
    StopZoneTraced() {
        hw.useManualClock(0.0);
        hw.attachWorld(worldWithZones(), true);
        hw.setTrace(std::make_unique<TraceWriter>(file.fd(), 0.0, 1e9, std::vector<std::uint8_t>{}, 2));
        hw.setStopZone(0);
        driveBoth(hw, kForward);
        hw.advance(60.0);
    }

    TempFile file;
    MockHardware hw{1};
};

TEST_F(StopZoneTraced, TheTracesLastRowIsTheEnteringTick) {
    hw.setStopTime(std::nullopt);
    hw.advance(1.0);  // the world runs on; the trace does not
    EXPECT_EQ(hw.setTrace(nullptr)->error(), 0);
    const auto lines = file.lines();
    const auto first = firstInGate(hw.tickRecords(0));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(lines.size(), first->index + 1);
    EXPECT_EQ(lines.back().substr(0, 6), fmt::format("{:.4f}", first->time));
    EXPECT_TRUE(lines.back().ends_with(",0,1,0")) << lines.back();  // contact, in_gate, in_far
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(",0,0,0")) << lines[lines.size() - 2];
}

TEST_F(StopZoneTraced, TheRecordClosesOnTheEnteringTickWithTheProgramsLastCommands) {
    hw.setReadQuantum(0.0001);
    EXPECT_THROW(hw.readAnalog(0), RunStopped);  // the clock moves on past the entry
    hw.setMotorCommand(0, 0, 0);                 // the program's clean-up
    hw.setMotorCommand(1, 0, 0);
    hw.closeRecord(1e9);
    const auto records = hw.tickRecords(0);
    ASSERT_TRUE(inGate(records.back()));
    EXPECT_EQ(firstInGate(records)->index, records.back().index);  // no tick of its own after the entry
    EXPECT_EQ(records.back().motorMode[0], 0);
    EXPECT_EQ(hw.setTrace(nullptr)->error(), 0);
    EXPECT_TRUE(file.lines().back().ends_with(",0,0,0,0,0,0,0,0,0,1,0")) << file.lines().back();
}

TEST(StopZone, ClearedByNulloptAndByAttachAndCheckedAgainstTheWorld) {
    MockHardware hw(1);
    hw.useManualClock(0.0);
    EXPECT_THROW(hw.setStopZone(0), std::logic_error);  // no world
    hw.attachWorld(worldWithZones(), true);
    EXPECT_THROW(hw.setStopZone(2), std::out_of_range);
    driveBoth(hw, kForward);

    hw.setStopZone(0);
    hw.setStopZone(std::nullopt);
    hw.advance(3.0);
    EXPECT_FALSE(hw.stopZoneReached());
    EXPECT_EQ(hw.tickRecords(0).size(), 60U);

    hw.attachWorld(worldWithZones(), true);
    hw.setStopZone(0);
    driveBoth(hw, kForward);
    hw.advance(3.0);
    EXPECT_TRUE(hw.stopZoneReached());
    hw.setStopTime(std::nullopt);
    hw.attachWorld(worldWithZones(), true);  // a new run: not reached, and no stop zone
    EXPECT_FALSE(hw.stopZoneReached());
    driveBoth(hw, kForward);
    hw.advance(3.0);
    EXPECT_EQ(hw.tickRecords(0).size(), 60U);
}

TEST(TraceWriterZones, AZoneColumnPerZoneFollowsContact) {
    TickRecord r;
    r.time = 1.5;
    r.contact = true;
    r.zones = 0b101U;
    EXPECT_EQ(TraceWriter::formatRow(r, 1.0, {}, 3), "0.5000,0.000,0.000,0.0000,0.000,0.000,0,0,0,0,0,0,0,0,1,1,0,1\n");
    EXPECT_EQ(TraceWriter::formatRow(r, 1.0, {}, 0), "0.5000,0.000,0.000,0.0000,0.000,0.000,0,0,0,0,0,0,0,0,1\n");
    r.zones = std::uint64_t{1} << 63;  // the 64th zone only
    std::string last64;
    for (int zone = 0; zone < 63; ++zone) {
        last64 += ",0";
    }
    last64 += ",1\n";
    EXPECT_TRUE(TraceWriter::formatRow(r, 1.0, {}, 64).ends_with(",1" + last64));  // contact, then the zones
    TempFile file;
    EXPECT_THROW(TraceWriter(file.fd(), 0.0, 1.0, {}, 65), std::invalid_argument);
}

}  // namespace
