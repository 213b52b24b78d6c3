#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

#include "LogFacade.hpp"
#include "thread_manager.hpp"

// Each test uses a manager of its own; the process-wide one runs the
// heartbeat and is shut down only at exit.
namespace {

using namespace std::chrono_literals;
using libzel::threading::ThreadManager;
using Clock = std::chrono::steady_clock;

// Waits up to a generous timeout for `done`; true if it came.
template <typename Predicate>
bool waitFor(Predicate done, Clock::duration timeout = 10s) {
    const Clock::time_point giveUp = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= giveUp) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A daemon that counts its start, runs until asked to stop, and counts its end.
struct Tally {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    ThreadManager::DaemonFunction daemon() {
        return [this](std::stop_token token) {
            ++started;
            while (!token.stop_requested()) {
                std::this_thread::sleep_for(1ms);
            }
            ++ended;
        };
    }
};

TEST(ThreadManager, DaemonsWithTheSameNameBothRunAndAreBothStoppedAndJoined) {
    ThreadManager manager;
    Tally tally;
    manager.startPersistentDaemon("twin", tally.daemon());
    manager.startPersistentDaemon("twin", tally.daemon());
    ASSERT_TRUE(waitFor([&] { return tally.started == 2; })) << "started " << tally.started;
    EXPECT_EQ(tally.ended, 0);

    manager.shutdown();
    // shutdown() returns only after both have ended.
    EXPECT_EQ(tally.ended, 2);
}

TEST(ThreadManager, DestructionStopsAndJoinsTheDaemons) {
    Tally tally;
    {
        ThreadManager manager;
        manager.startPersistentDaemon("a", tally.daemon());
        manager.startPersistentDaemon("b", tally.daemon());
        ASSERT_TRUE(waitFor([&] { return tally.started == 2; }));
    }
    EXPECT_EQ(tally.ended, 2);
}

// The first daemon, once asked to stop, does not end until the second has
// also been asked. A manager that joined the first before stopping the
// second would keep it waiting for the whole timeout.
TEST(ThreadManager, ShutdownRequestsEveryStopBeforeJoiningAny) {
    ThreadManager manager;
    std::atomic<bool> secondStopSeen{false};
    std::atomic<bool> firstSawSecondStop{false};
    std::atomic<int> running{0};
    manager.startPersistentDaemon("first", [&](std::stop_token token) {
        ++running;
        while (!token.stop_requested()) {
            std::this_thread::sleep_for(1ms);
        }
        firstSawSecondStop = waitFor([&] { return secondStopSeen.load(); }, 5s);
    });
    manager.startPersistentDaemon("second", [&](std::stop_token token) {
        ++running;
        while (!token.stop_requested()) {
            std::this_thread::sleep_for(1ms);
        }
        secondStopSeen = true;
    });
    ASSERT_TRUE(waitFor([&] { return running == 2; }));

    manager.shutdown();
    EXPECT_TRUE(firstSawSecondStop) << "the second daemon was not asked to stop while the first was winding down";
}

TEST(ThreadManager, StartAfterShutdownDropsTheFunctionWithoutRunningIt) {
    struct Case {
        const char* what;
        bool withDaemons;
    };
    for (const Case c : {Case{"shutdown with no daemons", false}, Case{"shutdown with a daemon", true}}) {
        SCOPED_TRACE(c.what);
        ThreadManager manager;
        Tally tally;
        if (c.withDaemons) {
            manager.startPersistentDaemon("early", tally.daemon());
        }
        manager.shutdown();
        manager.shutdown();  // a second shutdown does nothing

        const auto held = std::make_shared<int>(0);
        std::atomic<bool> ran{false};
        manager.startPersistentDaemon("late", [held, &ran](std::stop_token) { ran = true; });
        // Refused: the function (and what it holds) is gone, not running anywhere.
        EXPECT_EQ(held.use_count(), 1);
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(ran);
        EXPECT_EQ(tally.ended.load(), tally.started.load());
    }
}

// Runs in a child process, because it turns the process's logging on. The
// markers show where the log lines fall: nothing from either shutdown, one
// warning for the refused start.
[[noreturn]] void refuseAfterShutdownWithLoggingOn() {
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::_Exit(3);
    }
    libzel::logging::facade().enable();
    ThreadManager manager;
    std::fputs("<first shutdown>\n", stdout);
    manager.shutdown();
    std::fputs("<second shutdown>\n", stdout);
    manager.shutdown();
    std::fputs("<start x>\n", stdout);
    std::atomic<bool> ran{false};
    manager.startPersistentDaemon("x", [&ran](std::stop_token) { ran = true; });
    std::this_thread::sleep_for(20ms);
    std::fprintf(stdout, "<end ran=%d>\n", ran ? 1 : 0);
    std::fflush(stdout);
    std::_Exit(0);
}

TEST(ThreadManagerDeathTest, StartAfterShutdownLogsOneWarningAndShutdownsLogNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(refuseAfterShutdownWithLoggingOn(), ::testing::ExitedWithCode(0),
                "<first shutdown>\n"
                "<second shutdown>\n"
                "<start x>\n"
                "\\[[^]\n]*\\] \\[warning\\] "
                "ThreadManager: refusing to start persistent daemon 'x' after shutdown\n"
                "<end ran=0>\n");
}

}  // namespace
