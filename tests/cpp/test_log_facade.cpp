/*
 * Checks a log facade that filters messages by level before they reach an spdlog logger. In the
 * fixture's tests, a call meets the facade's own threshold first, taken from a file entry, a
 * pattern or the default, and then the logger's level; what survives both lands in a string the
 * tests compare. The logger is handed over through a callback that counts its calls, which shows
 * when the facade asks for it. The remaining tests cover the free helpers and the logging macro,
 * which works on a process-wide facade instead of the fixture's.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

#include "Log.hpp"
#include "LogFacade.hpp"

namespace {

using namespace libzel::logging;

// A facade over a logger that writes into a string, at the back end's
// default level (info), and that counts how often the facade asked for it.
class FacadeTest : public ::testing::Test {
protected:
    FacadeTest()
        : logger_(std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_st>(out_))),
          facade_([this] {
              ++loggerRequests_;
              return logger_;
          }) {
        // Level name, then text, with no timestamp, so the expected output can be written out
        // exactly, as in "info nine\n".
        logger_->set_pattern("%l %v");
    }

    std::string written() const { return out_.str(); }

    // Declared before logger_ because members are initialised in this order and the sink keeps a
    // reference to this stream; destruction runs in reverse, so the stream also outlives the
    // fixture's logger.
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
    int loggerRequests_ = 0;
    LogFacade facade_;
};

TEST_F(FacadeTest, DisabledPassesNothingAndNeverCreatesTheBackEnd) {
    EXPECT_FALSE(facade_.shouldLog(kCritical, "any/file.cpp"));
    facade_.logMessage(kOff, "any/file.cpp", "dropped");
    EXPECT_EQ(written(), "");
    EXPECT_EQ(loggerRequests_, 0);
}

TEST_F(FacadeTest, DefaultInfoThresholdWithEmptyTables) {
    facade_.enable();
    for (LogLevel level = kTrace; level <= kOff; ++level) {
        EXPECT_EQ(facade_.shouldLog(level, "src/x"), level >= kInfo) << "level " << level;
    }
}

TEST_F(FacadeTest, ExactBaseNameBeatsPatternAndBackEndLevelStillFilters) {
    facade_.enable();
    facade_.setFileLevel("Motor", kError);
    facade_.addLevelPattern("hal", kDebug);

    // The path also contains "hal", whose debug threshold would let a warning through; the entry
    // for the base name Motor decides instead.
    EXPECT_FALSE(facade_.shouldLog(kWarning, "modules/libzel-hal/src/Motor"));
    EXPECT_TRUE(facade_.shouldLog(kError, "modules/libzel-hal/src/Motor"));

    // The pattern lets debug through the facade; the logger's own info
    // level then drops it.
    ASSERT_TRUE(facade_.shouldLog(kDebug, "modules/libzel-hal/src/Servo"));
    facade_.logMessage(kDebug, "modules/libzel-hal/src/Servo", "debug line");
    EXPECT_EQ(written(), "");
}

TEST_F(FacadeTest, EarlierPatternDecidesAndEmptyPatternMatchesAll) {
    facade_.enable();
    facade_.addLevelPattern("platforms", kError);
    facade_.addLevelPattern("mock", kTrace);
    // Both patterns occur in this path. "platforms" was added first, so its error threshold
    // rejects the warning that "mock" would pass.
    EXPECT_FALSE(facade_.shouldLog(kWarning, "modules/libzel-platforms/mock/motor/src/Motor"));

    facade_.clearLevels();
    facade_.addLevelPattern("", kCritical);
    EXPECT_FALSE(facade_.shouldLog(kError, "whatever"));
    EXPECT_TRUE(facade_.shouldLog(kCritical, "whatever"));
}

TEST_F(FacadeTest, TableChangesTakeEffectOnTheNextCall) {
    facade_.enable();
    EXPECT_TRUE(facade_.shouldLog(kInfo, "a/b/Unit"));
    facade_.setFileLevel("Unit", kOff);
    EXPECT_FALSE(facade_.shouldLog(kCritical, "a/b/Unit"));
    EXPECT_TRUE(facade_.shouldLog(kOff, "a/b/Unit"));
    facade_.setDefaultLevel(kTrace);
    // Drops the kOff entry for Unit but leaves the default level alone, so the trace check below
    // passes on the default set just before.
    facade_.clearLevels();
    EXPECT_TRUE(facade_.shouldLog(kTrace, "a/b/Unit"));
}

TEST_F(FacadeTest, OutOfRangeLevelPassesAndIsWrittenAsInfo) {
    facade_.enable();
    facade_.setDefaultLevel(9);
    EXPECT_TRUE(facade_.shouldLog(9, "f"));
    // kOff is 6 and the threshold is 9, so even the highest named level is rejected.
    EXPECT_FALSE(facade_.shouldLog(kOff, "f"));
    facade_.logMessage(9, "f", "nine");
    EXPECT_EQ(written(), "info nine\n");
}

TEST_F(FacadeTest, ShutDownIsFinal) {
    facade_.enable();
    facade_.shutDown();
    facade_.enable();
    EXPECT_FALSE(facade_.shouldLog(kCritical, "f"));
    facade_.logMessage(kCritical, "f", "late");
    EXPECT_EQ(written(), "");
}

TEST_F(FacadeTest, BackEndIsObtainedOnceAndKept) {
    facade_.enable();
    facade_.logMessage(kInfo, "f", "one");
    facade_.logMessage(kWarning, "f", "two");
    EXPECT_EQ(loggerRequests_, 1);
    EXPECT_EQ(written(), "info one\nwarning two\n");
}

TEST(LogFacadeBaseName, BothSeparatorsCount) {
    struct Case {
        const char* path;
        const char* base;
    };
    const Case cases[] = {
        {"modules/libzel-hal/src/Motor", "Motor"},
        {"C:\\work\\hal\\Servo.cpp", "Servo.cpp"},
        {"a/b\\c/d\\Mixed", "Mixed"},
        {"NoSeparator", "NoSeparator"},
        {"ends/with/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(baseName(c.path), c.base) << c.path;
    }
}

TEST(LogFacadeBackendLevel, OnlySevenLevelsMapThrough) {
    for (LogLevel level = kTrace; level <= kOff; ++level) {
        EXPECT_EQ(toBackendLevel(level), level);
    }
    // One step outside the range at either end: both -1 and 7 fall back to info.
    EXPECT_EQ(toBackendLevel(-1), kInfo);
    EXPECT_EQ(toBackendLevel(7), kInfo);
}

// Counts how often a value was formatted.
struct Counted {
    // A pointer, since the formatter receives the value as const and the count has to reach the
    // test's own variable.
    int* formats;
};

}  // namespace

// A specialisation cannot be declared inside the unnamed namespace, so that is closed here and
// reopened afterwards. Parsing of the "{}" specification is inherited from the int formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formats;
        return fmt::formatter<int>::format(*c.formats, ctx);
    }
};

namespace {

TEST(LogMacro, SuppressedMessageIsNeverFormatted) {
    // Whether or not another test enabled the process-wide facade, nothing
    // from this file is wanted.
    facade().setFileLevel("test_log_facade.cpp", kOff);
    int formats = 0;
    // Critical is below the kOff threshold set for this base name, so the argument's formatter
    // must not run and the count stays 0.
    ZEL_LOG(kCritical, "tests/cpp/test_log_facade.cpp", "value {}", Counted{&formats});
    EXPECT_EQ(formats, 0);
}

TEST(LogFacadeThreadState, CurrentSourceFileIsEmptyOutsideAWrite) { EXPECT_STREQ(currentSourceFile(), ""); }

}  // namespace
