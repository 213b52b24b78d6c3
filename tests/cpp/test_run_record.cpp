// The run's record on its own: which ticks a look at it gives, how many it
// keeps, and where the program's last commands go when the run closes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "RunRecord.hpp"

namespace {

using libzel::mock::RegisterBank;
using libzel::mock::RunRecord;
using libzel::mock::TickRecord;

// A record of `count` ticks of 0.05 s from the attach at 0.
void addTicks(RunRecord& record, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        TickRecord tick;
        tick.time = 0.05 * static_cast<double>(record.nextIndex() + 1);
        record.add(tick);
    }
}

// A look at a long stretch of the record: at most the number asked for,
// the first and the newest among them, spread evenly, oldest first.
TEST(RunRecordTicks, AskedForAFewTheRecordGivesThemSpreadEvenly) {
    RunRecord record;
    record.restart(0.0, {});
    addTicks(record, 1000);  // ticks 0..999
    struct Case {
        std::uint64_t first;
        std::size_t atMost;
        std::vector<std::uint64_t> indices;  // empty: check the count and the spread only
        std::size_t count;
    };
    for (const Case& c : {Case{990, 0, {990, 991, 992, 993, 994, 995, 996, 997, 998, 999}, 10},
                          Case{990, 20, {990, 991, 992, 993, 994, 995, 996, 997, 998, 999}, 10}, Case{0, 1, {999}, 1},
                          Case{0, 4, {0, 333, 666, 999}, 4}, Case{100, 300, {}, 300}, Case{1000, 5, {}, 0}}) {
        const auto records = record.ticks(c.first, c.atMost);
        ASSERT_EQ(records.size(), c.count) << c.first << " " << c.atMost;
        std::vector<std::uint64_t> indices;
        for (const auto& r : records) {
            indices.push_back(r.index);
        }
        if (!c.indices.empty()) {
            EXPECT_EQ(indices, c.indices);
        } else if (!indices.empty()) {
            EXPECT_EQ(indices.front(), c.first);
            EXPECT_EQ(indices.back(), 999U);
            for (std::size_t k = 1; k < indices.size(); ++k) {
                const auto gap = indices[k] - indices[k - 1];
                EXPECT_TRUE(gap == 3 || gap == 4) << "gap " << gap << " at " << k;  // 899 ticks over 299 gaps
            }
        }
    }
}

TEST(RunRecordTicks, TheNewestAreKeptAndTheNumberingGoesOn) {
    constexpr std::size_t kept = RunRecord::kMaxTickRecords;
    RunRecord record;
    record.restart(0.0, {});
    addTicks(record, kept + 5);
    const auto all = record.ticks(0);
    ASSERT_EQ(all.size(), kept);
    EXPECT_EQ(all.front().index, 5U);  // the five oldest were dropped
    EXPECT_EQ(all.back().index, kept + 4);
    EXPECT_EQ(record.ticks(3).front().index, 5U);
    EXPECT_EQ(record.ticks(kept + 4).size(), 1U);
    record.restart(100.0, {});  // a new world: a new record
    EXPECT_TRUE(record.ticks(0).empty());
    EXPECT_EQ(record.nextIndex(), 0U);
}

// Read by their numbers, and summarised, the ticks are those the record
// still holds, after its oldest were dropped.
TEST(RunRecordTicks, TicksAreReadByTheirNumbersAndSummarised) {
    constexpr std::size_t kept = RunRecord::kMaxTickRecords;
    RunRecord record;
    record.restart(0.0, {});
    for (std::size_t i = 0; i < kept + 5; ++i) {
        TickRecord tick;
        tick.time = 0.05 * static_cast<double>(i + 1);
        tick.contact = i % 3 == 0;
        tick.zones = i % 7;
        record.add(tick);
    }
    std::vector<std::uint64_t> indices;
    for (const auto& r : record.ticks(std::vector<std::uint64_t>{kept + 4, 2, 5, 7, kept + 5, 5})) {
        indices.push_back(r.index);
    }
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{kept + 4, 5, 7, 5}));  // 2 was dropped, kept + 5 is to come
    const auto summaries = record.summaries(kept);
    ASSERT_EQ(summaries.size(), 5U);
    for (const auto& s : summaries) {
        EXPECT_EQ(s.time, 0.05 * static_cast<double>(s.index + 1));
        EXPECT_EQ(s.contact, s.index % 3 == 0);
        EXPECT_EQ(s.zones, s.index % 7);
    }
    EXPECT_EQ(record.summaries(0).front().index, 5U);
    EXPECT_TRUE(record.summaries(kept + 5).empty());
}

// The end of a run puts the program's last motor commands into the newest
// tick at or before the run's end; ticks after it stay as they were.
TEST(RunRecordClose, TheLastCommandsGoIntoTheNewestTickOfTheRun) {
    RunRecord record;
    record.restart(0.0, {});
    addTicks(record, 3);  // 0.05, 0.1, 0.15
    RegisterBank::MotorRegisters last{};
    last[0] = {2, 200};
    EXPECT_FALSE(RunRecord::shows(*record.newest(), last));

    record.amendNewest(last, 0.1);
    const auto ticks = record.ticks(0);
    EXPECT_EQ(ticks[1].motorMode[0], 2);
    EXPECT_EQ(ticks[1].motorDuty[0], 200U);
    EXPECT_TRUE(RunRecord::shows(ticks[1], last));
    EXPECT_FALSE(RunRecord::shows(ticks[0], last));
    EXPECT_FALSE(RunRecord::shows(ticks[2], last));

    record.amendNewest(last, 0.01);  // before the first tick: nothing to amend
    EXPECT_FALSE(RunRecord::shows(record.ticks(0)[0], last));
}

}  // namespace
