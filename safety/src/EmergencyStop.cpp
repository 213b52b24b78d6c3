#include "EmergencyStop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Motor.hpp"
#include "SignalPoll.hpp"

namespace libzel::safety {
namespace {

// Written only by the signal handler; lock-free, so safe in signal context.
constinit std::atomic<int> lastSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

constinit std::atomic<bool> motorsDisabled{false};

extern "C" void onSignal(int sig) { lastSignal.store(sig, std::memory_order_relaxed); }

void exitHook() { disableMotorsOnce(); }

// Polls for a received signal; the handler itself does nothing else. The
// watcher never needs the Python interpreter lock, so the motors stop even
// while a Python thread is busy.
class SignalWatcher {
public:
    SignalWatcher() : watcherThread_([this] { run(); }) {}

    // Unload: stop and join the watcher, then disable the motors if no
    // signal already did.
    ~SignalWatcher() {
        {
            const std::lock_guard lock(wakeMutex_);
            running_.store(false);
        }
        wake_.notify_all();  // the process's exit never waits out a poll
        if (watcherThread_.joinable() && watcherThread_.get_id() != std::this_thread::get_id()) {
            watcherThread_.join();
        } else if (watcherThread_.joinable()) {
            watcherThread_.detach();
        }
        disableMotorsOnce();
    }

    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void run() {
        const int sig = pollForSignal(lastSignal, running_, [this](std::chrono::nanoseconds pause) {
            std::unique_lock lock(wakeMutex_);
            wake_.wait_for(lock, pause, [this] { return !running_.load(); });
        });
        if (sig != 0) {
            disableMotorsOnce();
            std::signal(sig, SIG_DFL);
            std::raise(sig);
        }
    }

    std::atomic<bool> running_{true};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread watcherThread_;  // last: started once everything it uses exists
};

}  // namespace

bool disableMotorsOnce() {
    bool expected = false;
    if (!motorsDisabled.compare_exchange_strong(expected, true)) {
        return false;
    }
    hal::motor::Motor::disableAll();
    return true;
}

void watchSignal(int sig) { std::signal(sig, &onSignal); }

void installEmergencyStop() {
    std::atexit(&exitHook);
    std::signal(SIGINT, &onSignal);
    std::signal(SIGTERM, &onSignal);
    // Constructed after the exit hook was registered, so its teardown runs
    // first at unload.
    static SignalWatcher watcher;
}

}  // namespace libzel::safety
