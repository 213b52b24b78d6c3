#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "SignalPoll.hpp"

// The watcher's loop driven by a recording wait instead of the clock: its
// period shows as the waits it asks for, its reaction as their count.
namespace {

using namespace std::chrono_literals;
using libzel::safety::pollForSignal;

struct PollCase {
    const char* name;
    int signalAfterWaits;  // the signal arrives during this many'th wait; 0: before the first look
    int signal;
};

class SignalPollTest : public testing::TestWithParam<PollCase> {};

TEST_P(SignalPollTest, WaitsFiveMillisecondsBetweenLooksAndReturnsTheSignalAtTheNextLook) {
    const PollCase& c = GetParam();
    std::atomic<int> lastSignal{c.signalAfterWaits == 0 ? c.signal : 0};
    std::atomic<bool> running{true};
    std::vector<std::chrono::nanoseconds> waits;

    const int seen = pollForSignal(lastSignal, running, [&](std::chrono::nanoseconds pause) {
        waits.push_back(pause);
        if (static_cast<int>(waits.size()) == c.signalAfterWaits) {
            lastSignal.store(c.signal);
        }
    });

    EXPECT_EQ(seen, c.signal);
    EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>(c.signalAfterWaits, 5ms));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalPollTest,
                         testing::Values(PollCase{"AlreadyPending", 0, SIGTERM}, PollCase{"DuringFirstWait", 1, SIGINT},
                                         PollCase{"AfterManyWaits", 200, SIGTERM}),
                         [](const testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

TEST(SignalPoll, ClearedRunningEndsThePollingWithoutAnotherLook) {
    std::atomic<int> lastSignal{0};
    std::atomic<bool> running{true};
    int waits = 0;
    const int seen = pollForSignal(lastSignal, running, [&](std::chrono::nanoseconds) {
        if (++waits == 3) {
            // Teardown clears the flag; a signal arriving in the same wait
            // is left to the teardown.
            running.store(false);
            lastSignal.store(SIGINT);
        }
    });
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(waits, 3);
}

TEST(SignalPoll, NotRunningReturnsAtOnceEvenWithASignalPending) {
    std::atomic<int> lastSignal{SIGTERM};
    std::atomic<bool> running{false};
    int waits = 0;
    EXPECT_EQ(pollForSignal(lastSignal, running, [&](std::chrono::nanoseconds) { ++waits; }), 0);
    EXPECT_EQ(waits, 0);
}

}  // namespace
