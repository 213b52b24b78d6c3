// Bump switches and the world's own inputs: a bumper's port reads its
// pressed level exactly while its lever touches a wall or the border, an
// input changes its port at its time, and a world without either leaves
// every port to its register.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "MockHardware.hpp"
#include "SimWorld.hpp"
#include "WorldDef.hpp"
#include "WorldFields.hpp"
#include "switches.hpp"

namespace {

using libzel::mock::MockHardware;
using libzel::sim::BumperDef;
using libzel::sim::defaultWorldDef;
using libzel::sim::InputDef;
using libzel::sim::InputKind;
using libzel::sim::SegmentDef;
using libzel::sim::SimPose;
using libzel::sim::SimWorld;
using libzel::sim::WorldDef;

// A 200 x 100 cm table, the default 15 x 20 cm robot heading along x, a
// bumper on port 0 whose lever runs across its front edge (x = 10 in the
// body frame).
WorldDef bumperWorld(bool pressedLevel, std::vector<SegmentDef> walls) {
    WorldDef def = defaultWorldDef();
    def.table = {200.0, 100.0};
    def.start = {50.0, 50.0, 0.0};
    def.walls = std::move(walls);
    // The lever spans the whole front edge: half the 20 cm length ahead of the centre, and half
    // the 15 cm width to each side.
    def.bumpers = {BumperDef{0, 10.0, 7.5, 10.0, -7.5, pressedLevel, "front"}};
    return def;
}

// One placement of the robot among walls and whether the lever should touch there. With the reach
// of 0.1 cm, x = 89.95 puts the lever at 99.95, 0.05 short of a wall at 100, and touches; x =
// 89.85 leaves 0.15 and does not. A wall centred on 105 and 10 thick has its face at 100 too.
struct BumperCase {
    const char* what;
    std::vector<SegmentDef> walls;
    SimPose pose;
    bool touches;
};

// Pairs each placement with both pressed levels, so a port stuck at one level fails half of the
// pairs.
class BumperTouch : public ::testing::TestWithParam<std::tuple<BumperCase, bool>> {};

TEST_P(BumperTouch, ThePortReadsThePressedLevelExactlyWhileTheLeverTouches) {
    const auto& [c, pressedLevel] = GetParam();
    SimWorld world(bumperWorld(pressedLevel, c.walls));
    // Set directly, without a tick: the level must follow from the pose the world holds when the
    // port is read.
    world.pose = c.pose;
    const std::optional<bool> level = world.digitalLevel(0);
    // A bumper drives its port even while released, so the level must be present in both states.
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(*level, c.touches ? pressedLevel : !pressedLevel) << c.what;
}

// The lever's ends lie at x + 10, y +- 7.5 for a robot heading along x.
const std::vector<BumperCase> kCases{
    {"no wall near", {}, {50.0F, 50.0F, 0.0F}, false},
    {"thin wall 1 cm ahead", {{100, 0, 100, 100, 0}}, {89.0F, 50.0F, 0.0F}, false},
    {"thin wall 0.15 cm ahead", {{100, 0, 100, 100, 0}}, {89.85F, 50.0F, 0.0F}, false},
    {"thin wall 0.05 cm ahead", {{100, 0, 100, 100, 0}}, {89.95F, 50.0F, 0.0F}, true},
    {"lever on a thin wall", {{100, 0, 100, 100, 0}}, {90.0F, 50.0F, 0.0F}, true},
    {"a wall across the lever", {{99, 52, 120, 52, 0}}, {90.0F, 50.0F, 0.0F}, true},
    {"thick wall's face 0.05 cm ahead", {{105, 0, 105, 100, 10}}, {89.95F, 50.0F, 0.0F}, true},
    {"thick wall's face 0.3 cm ahead", {{105, 0, 105, 100, 10}}, {89.7F, 50.0F, 0.0F}, false},
    {"end of a wall just past the lever's end", {{100, 57.55F, 100, 90, 0}}, {90.0F, 50.0F, 0.0F}, true},
    {"end of a wall beside the lever's end", {{100, 57.7F, 100, 90, 0}}, {90.0F, 50.0F, 0.0F}, false},
    {"wall beside the robot, not at the lever", {{40, 58, 60, 58, 0}}, {50.0F, 50.0F, 0.0F}, false},
    {"border ahead, 0.05 cm", {}, {189.95F, 50.0F, 0.0F}, true},
    {"border ahead, 0.5 cm", {}, {189.5F, 50.0F, 0.0F}, false},
    {"turned to face the top border, 0.05 cm", {}, {50.0F, 89.95F, 1.5707964F}, true},
    {"turned to face the top border, 1 cm", {}, {50.0F, 89.0F, 1.5707964F}, false},
    {"backed into a wall (the lever is in front)", {{30, 0, 30, 100, 0}}, {40.0F, 50.0F, 0.0F}, false},
};

INSTANTIATE_TEST_SUITE_P(WallsAndBorder, BumperTouch,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()), [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so "0.05
                             // cm" becomes "0_05_cm". Descriptions must still differ from one
                             // another after this replacement, or the suite gets duplicate names.
                             std::string name = std::get<0>(info.param).what;
                             for (char& c : name) {
                                 // The cast matters: std::isalnum is undefined for a negative
                                 // char.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name + (std::get<1>(info.param) ? "_active_high" : "_active_low");
                         });

TEST(SegmentDistance, IsZeroWhereSegmentsCrossAndTheNearestEndsGapOtherwise) {
    // The ends are all 1 away from the other segment, so only the crossing test can give 0.
    EXPECT_DOUBLE_EQ(libzel::sim::segmentDistance(0, -1, 0, 1, -1, 0, 1, 0), 0.0);
    // The second segment's line crosses the first, but the segment itself starts 0.25 short of it;
    // the nearest point is inside the first segment, not at an end.
    EXPECT_DOUBLE_EQ(libzel::sim::segmentDistance(0, 0, 0, 1, 0.25, 0.5, 2, 0.5), 0.25);
    // From (1, 0) to (4, 4): 3 across and 4 up make 5.
    EXPECT_DOUBLE_EQ(libzel::sim::segmentDistance(0, 0, 1, 0, 4, 4, 4, 8), 5.0);
    EXPECT_DOUBLE_EQ(libzel::sim::segmentDistance(0, 0, 1, 0, 0, 0.5, 1, 0.5), 0.5);  // parallel
}

TEST(WorldInputs, EachTakesItsPortAtItsTimeAndTheLastDueWins) {
    WorldDef def = defaultWorldDef();
    // Listed with the later time first, so applying inputs in list order would leave port 9 at 1
    // after a jump past both, not at 0.
    def.inputs = {InputDef{9, InputKind::Digital, 0.7, 0}, InputDef{9, InputKind::Digital, 0.5, 1},
                  InputDef{3, InputKind::Analog, 1.0, 700}};
    SimWorld world(def);
    EXPECT_FALSE(world.digitalLevel(9).has_value());  // before its first time: the register's
    EXPECT_TRUE(world.drivesDigital(9));
    EXPECT_FALSE(world.drivesDigital(3));  // an analog input
    world.passInputs(0.4999);
    EXPECT_FALSE(world.digitalLevel(9).has_value());
    // An input is due at exactly its time, not only after it.
    world.passInputs(0.5);
    EXPECT_EQ(world.digitalLevel(9), std::optional(true));
    world.passInputs(0.69);
    EXPECT_EQ(world.digitalLevel(9), std::optional(true));
    EXPECT_FALSE(world.sensorReading(3).has_value());
    world.passInputs(5.0);  // both at once: the later time wins
    EXPECT_EQ(world.digitalLevel(9), std::optional(false));
    EXPECT_EQ(world.sensorReading(3), std::optional<std::uint16_t>(700));
}

TEST(WorldInputs, ReachTheDevicesAtTheirTimesThroughTheClockAndTheTrace) {
    MockHardware hw(7);
    // Were times counted from the clock's zero, both inputs would be due at the attach and port 9
    // would already read high at 0.49.
    hw.useManualClock(3.0);  // inputs count from the attach, not from the clock's zero
    WorldDef def = defaultWorldDef();
    def.inputs = {InputDef{9, InputKind::Digital, 0.5, 1}, InputDef{2, InputKind::Analog, 0.25, 700}};
    // The register starts low, so the high level read later can only come from the input.
    hw.setDigitalLevel(9, false);
    hw.attachWorld(std::make_unique<SimWorld>(def), true);
    hw.advance(0.49);
    EXPECT_FALSE(hw.readDigital(9));
    EXPECT_EQ(hw.readAnalog(2), 700);
    hw.setDigitalLevel(4, true);  // a port the world does not drive keeps its register
    hw.advance(0.01);
    EXPECT_TRUE(hw.readDigital(9));
    EXPECT_TRUE(hw.readDigital(4));
    const auto records = hw.tickRecords(0);
    ASSERT_FALSE(records.empty());
    // Port 4 reads high as well, but from its register, so its bit stays clear.
    EXPECT_EQ(records.back().digital, 1U << 9);  // only the driven ports are recorded
    EXPECT_EQ(records.back().sensors[2], std::optional<std::uint16_t>(700));
}

TEST(WorldInputs, AWorldWithoutBumpersOrInputsLeavesEveryPortToItsRegister) {
    MockHardware hw(7);
    hw.useManualClock(0.0);
    hw.attachWorld(std::make_unique<SimWorld>(defaultWorldDef()), true);
    hw.setDigitalLevel(9, true);
    hw.advance(0.2);
    EXPECT_TRUE(hw.readDigital(9));
    // Port 9 is high in its register, yet the record shows 0 because the world drives no digital
    // port.
    EXPECT_EQ(hw.tickRecords(0).back().digital, 0U);
}

TEST(WorldChecks, RefuseTwoSwitchesOnAPortAndInputsOutOfRange) {
    // Checks that the world is refused with a message containing `part`, so a refusal for another
    // reason fails too. Each definition below should therefore break one rule only.
    const auto refused = [](const WorldDef& def, const std::string& part) {
        try {
            libzel::sim::checkWorldDef(def);
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
            return;
        }
        ADD_FAILURE() << "accepted: " << part;
    };
    WorldDef def = bumperWorld(true, {});
    def.bumpers.push_back(def.bumpers[0]);
    refused(def, "has a bumper already");
    // Rebuilt with a single bumper: the duplicate's message also contains "has a bumper" and would
    // satisfy the next check.
    def = bumperWorld(true, {});
    def.inputs = {InputDef{0, InputKind::Digital, 1.0, 1}};
    refused(def, "has a bumper");
    // Moved to port 1, clear of the bumper on port 0, so that the value 2 is the only thing wrong.
    def.inputs = {InputDef{1, InputKind::Digital, 1.0, 2}};
    refused(def, "must be in 0..1");
    def.inputs = {InputDef{1, InputKind::Analog, 1.0, 1024}};
    refused(def, "must be in 0..1023");
    // Port 6 is the first past the analog range, though a digital port could go up to 15.
    def.inputs = {InputDef{6, InputKind::Analog, 1.0, 10}};
    refused(def, "input port must be a port in 0..5");
    def.inputs = {InputDef{1, InputKind::Digital, -0.5, 1}};
    refused(def, "input at must not be negative");
    // Emptied so that the negative time cannot be reported in place of the bumper's port.
    def.inputs = {};
    def.bumpers[0].port = 16;
    refused(def, "bumper port must be a port in 0..15");
    def = bumperWorld(true, {});
    // Sensor and input are each valid alone; sharing analog port 2 is what must be refused.
    def.sensors = {libzel::sim::SensorDef{libzel::sim::SimSensorKind::LineSensor, 2, 0.0, 0.0, 0.0, 0.0, ""}};
    def.inputs = {InputDef{2, InputKind::Analog, 1.0, 10}};
    refused(def, "has a sensor");
}

}  // namespace
