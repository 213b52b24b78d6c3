// The columns of a trace: the header names one column per value of a row,
// and every name a header has reads back as the column it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TickRecord.hpp"
#include "TraceWriter.hpp"

namespace {

using libzel::mock::TickRecord;
using libzel::mock::TraceColumn;
using libzel::mock::TraceField;
using libzel::mock::TraceSensor;
using libzel::mock::TraceWriter;

TEST(TraceColumns, TheHeaderNamesEveryValueOfARowInItsOrder) {
    // A sensor column is the port number plus the label made from its name. "front left" on port 0
    // gives a0_front_left, while an empty name or one without letters or digits, such as "--",
    // leaves the bare port: a3 and a5. Zone names are kept as they are, so "b-2" becomes in_b-2.
    const std::vector<TraceSensor> sensors{{0, "front left"}, {3, ""}, {5, "--"}};
    const std::vector<std::string> zones{"goal", "b-2"};
    const std::vector<std::string> names = TraceWriter::header(4, sensors, zones);
    EXPECT_EQ(names, (std::vector<std::string>{"time",    "x",       "y",       "heading", "wheel0",        "wheel1",
                                               "wheel2",  "wheel3",  "m0_mode", "m0_duty", "m1_mode",       "m1_duty",
                                               "m2_mode", "m2_duty", "m3_mode", "m3_duty", "a0_front_left", "a3",
                                               "a5",      "contact", "in_goal", "in_b-2"}));
    TickRecord record;
    // The header gets its wheel count as an argument and the row gets it from the record, so both
    // have to say 4 for the columns to line up.
    record.wheelCount = 4;
    const std::string row = TraceWriter::formatRow(record, 0.0, {0, 3, 5}, zones.size());
    // A row of n values has n - 1 commas. Here that is 4 for time and pose, 4 wheels, 8 for the
    // motors, 3 sensors, the contact and 2 zones: 22 values, 21 commas.
    EXPECT_EQ(static_cast<std::size_t>(std::count(row.begin(), row.end(), ',')) + 1, names.size());
}

TEST(TraceColumns, EveryNameAHeaderHasReadsBackAsItsColumn) {
    const std::vector<std::string> zones{"goal", "in_2"};
    const auto names = TraceWriter::header(2, {{1, "floor"}, {2, ""}}, zones);
    for (const auto& name : names) {
        const std::optional<TraceColumn> column = TraceWriter::readColumn(name);
        // This must be an ASSERT: the lines below dereference the optional, which is undefined
        // when it is empty.
        ASSERT_TRUE(column.has_value()) << name;
        if (column->field != TraceField::Zone) {
            EXPECT_EQ(TraceWriter::columnName(*column), name);
        }
    }
    EXPECT_EQ(TraceWriter::readColumn("a1_floor"), (TraceColumn{TraceField::Sensor, 1, "floor"}));
    EXPECT_EQ(TraceWriter::readColumn("a2"), (TraceColumn{TraceField::Sensor, 2, ""}));
    EXPECT_EQ(TraceWriter::readColumn("m3_duty"), (TraceColumn{TraceField::MotorDuty, 3, ""}));
    // Only the first in_ is the prefix, so a zone that is itself called in_2 survives. The index
    // is 0 although in_2 is the second zone, because a column name does not tell a zone's
    // position.
    EXPECT_EQ(TraceWriter::readColumn("in_in_2"), (TraceColumn{TraceField::Zone, 0, "in_2"}));
}

TEST(TraceColumns, ServoAndDigitalColumnsComeLastAndReadBack) {
    const std::vector<std::string> zones{"goal"};
    const std::vector<std::uint8_t> servos{0, 1, 2, 3};
    const std::vector<TraceSensor> digital{{0, "front bump"}, {9, ""}};
    const auto names = TraceWriter::header(2, {}, zones, {}, servos, digital);
    // The last 8 names are the contact, one zone, four servos and two digital ports.
    const std::vector<std::string> tail(names.end() - 8, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"contact", "in_goal", "s0", "s1", "s2", "s3", "d0_front_bump", "d9"}));
    for (const auto& name : tail) {
        const auto column = TraceWriter::readColumn(name);
        ASSERT_TRUE(column.has_value()) << name;
        if (column->field != TraceField::Zone) {
            EXPECT_EQ(TraceWriter::columnName(*column), name);
        }
    }
    EXPECT_EQ(TraceWriter::readColumn("d0_front_bump"), (TraceColumn{TraceField::Digital, 0, "front_bump"}));
    EXPECT_EQ(TraceWriter::readColumn("d15"), (TraceColumn{TraceField::Digital, 15, ""}));
    // Ports are checked against their own range: digital ports run from 0 to 15 and servos from 0
    // to 3, so d16 and s4 are the first names past each end.
    EXPECT_FALSE(TraceWriter::readColumn("d16").has_value());
    EXPECT_FALSE(TraceWriter::readColumn("s4").has_value());

    TickRecord record;
    record.servoAngle[1] = 42.25F;
    // Each digital port is one bit of the word, so setting bit 9 makes port 9 read 1 and port 0
    // read 0.
    record.digital = 1U << 9;
    const std::string row = TraceWriter::formatRow(record, 0.0, {}, 1, 0, servos, {0, 9});
    EXPECT_TRUE(row.ends_with(",0,0,,42.25,,,0,1\n")) << row;  // empty before a servo's first command
}

TEST(TraceColumns, NamesNoTraceHasAreNotColumns) {
    // One past the wheels, motor ports and analog ports a record holds.
    for (const std::string_view name :
         {"wheel4", "m4_mode", "m0_speed", "a6", "a1x", "a12", "in_", "Time", "", "contacts"}) {
        // The whole name has to match, case included: a1x has no underscore before its label, in_
        // has no zone name, and contacts only begins like a column.
        EXPECT_FALSE(TraceWriter::readColumn(name).has_value()) << name;
    }
}

TEST(TraceColumns, ASensorsNameBecomesLettersDigitsAndSingleUnderscores) {
    // Each run of other characters becomes one underscore, and runs at either end are dropped. The
    // bytes of a UTF-8 character outside ASCII count as such characters, so the accented letter
    // and the dash before "l ft" vanish together.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"front", "front"},           {"front left", "front_left"}, {"__a  b__", "a_b"}, {"x_y", "x_y"},
        {"a--b__c", "a_b_c"},         {"\xc3\xa9-l ft", "l_ft"},    {"  ", ""},          {"", ""},
        {"L2 \xf0\x9f\x99\x82", "L2"}};
    for (const auto& [name, label] : cases) {
        EXPECT_EQ(TraceWriter::sensorLabel(name), label) << name;
    }
}

}  // namespace

// The using declarations above still apply here, because names in an unnamed namespace are visible
// in the scope around it.
TEST(TraceColumns, EachPieceHasItsPoseAndWhetherItIsHeldAfterTheZones) {
    const auto names = TraceWriter::header(2, {}, {"goal"}, {"can1", "box_2"});
    const std::vector<std::string> tail(names.end() - 9, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"in_goal", "can1_x", "can1_y", "can1_heading", "can1_held", "box_2_x",
                                              "box_2_y", "box_2_heading", "box_2_held"}));
    for (const auto& name : tail) {
        const std::optional<TraceColumn> column = TraceWriter::readColumn(name);
        ASSERT_TRUE(column.has_value()) << name;
        EXPECT_EQ(TraceWriter::columnName(*column), name);
    }
    // The piece's name is what stands before the suffix, and it may hold underscores itself, as
    // box_2_heading does.
    EXPECT_EQ(TraceWriter::readColumn("can1_heading"), (TraceColumn{TraceField::PieceHeading, 0, "can1"}));
    TickRecord record;
    // The held flag is left out of both pieces and is written as 0. Positions have three decimals
    // and headings four, so 0.25 comes out as 0.2500.
    record.pieces = {{12.5F, 30.0F, 0.25F}, {-1.0F, 2.0F, -3.0F}};
    const std::string row = TraceWriter::formatRow(record, 0.0, {}, 1, 2);
    EXPECT_TRUE(row.ends_with(",0,12.500,30.000,0.2500,0,-1.000,2.000,-3.0000,0\n")) << row;
}
