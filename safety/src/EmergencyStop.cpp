#include "EmergencyStop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Motor.hpp"
#include "SignalPoll.hpp"

namespace libzel::safety {
namespace {

using Clock = std::chrono::steady_clock;

// Written only by the signal handler; lock-free, so safe in signal context.
constinit std::atomic<int> lastSignal{0};
constinit std::atomic<unsigned> signalCount{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

constinit std::atomic<bool> motorsDisabled{false};

constinit std::atomic<SignalNote> signalNote{nullptr};
static_assert(std::atomic<SignalNote>::is_always_lock_free);

extern "C" void onSignal(int sig) {
    if (const SignalNote note = signalNote.load(std::memory_order_relaxed)) {
        note();
    }
    lastSignal.store(sig, std::memory_order_relaxed);
    signalCount.fetch_add(1, std::memory_order_relaxed);
}

void exitHook() { disableMotorsOnce(); }

// The longest the end of a hand-over waits for the watcher to notice a
// signal that has just come: a few of its looks.
constexpr std::chrono::milliseconds kNoticeWait = kSignalPollInterval * 20;

// The hand-over of a noticed signal to the runtime, and the hook that runs
// before the process ends by a signal.
class Handover {
public:
    // Never destroyed: a runtime thread may still wait in it at exit, and
    // must stay parked there (a Python thread woken during the
    // interpreter's finalisation cannot go back into Python).
    static Handover& instance() {
        static Handover* const handover = std::make_unique<Handover>().release();
        return *handover;
    }

    // Turning the hand-over off right after a signal came (the watcher has
    // yet to look): the signal is still handed over, so the runtime that
    // ends its run now learns of it (waitForSignal) instead of the process
    // ending by it under the runtime's feet.
    void setEnabled(bool enabled) {
        std::unique_lock lock(mutex_);
        if (enabled && !enabled_) {
            signalsAtEnable_ = signalCount.load(std::memory_order_relaxed);
        } else if (!enabled && enabled_ && !handedOver_ &&
                   signalCount.load(std::memory_order_relaxed) != signalsAtEnable_) {
            changed_.wait_for(lock, kNoticeWait, [this] { return handedOver_; });
        }
        enabled_ = enabled;
    }

    void setBeforeExit(std::function<void()> hook) {
        const std::lock_guard lock(mutex_);
        beforeExit_ = std::move(hook);
    }

    // The watcher, after the stop: whether the process is to end by `sig`
    // now (false: the watcher is being torn down, exit is under way).
    bool awaitRuntime(int sig, const std::atomic<bool>& running) {
        std::unique_lock lock(mutex_);
        noticed_ = sig;
        if (!enabled_) {
            return true;
        }
        handedOver_ = true;
        changed_.notify_all();
        const unsigned seen = signalCount.load(std::memory_order_relaxed);
        deadline_ = Clock::now() + kHandoverGrace;
        while (running.load()) {
            if (released_) {
                return false;  // the runtime is ending the process itself
            }
            if (signalCount.load(std::memory_order_relaxed) != seen || (deadline_ && Clock::now() >= *deadline_)) {
                return true;
            }
            changed_.wait_for(lock, kSignalPollInterval);
        }
        return false;
    }

    int waitForSignal(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return handedOver_; });
        return handedOver_ ? noticed_ : 0;
    }

    void takeOver(std::optional<std::chrono::nanoseconds> limit) {
        const std::lock_guard lock(mutex_);
        deadline_.reset();
        if (limit) {
            deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(*limit);
        }
        changed_.notify_all();
    }

    // Ends the process by the noticed signal (or `sig`). A second caller
    // waits here while the first one flushes and ends the process.
    void endProcess(int sig) {
        {
            const std::lock_guard lock(mutex_);
            if (sig == 0) {
                sig = noticed_;
            }
        }
        if (sig == 0) {
            throw std::logic_error("no signal to end the process by");
        }
        ending_.lock();  // never unlocked: the process ends with it held
        std::function<void()> hook;
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
            hook = beforeExit_;
        }
        changed_.notify_all();
        if (hook) {
            hook();
        }
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }

private:
    std::mutex mutex_;
    std::mutex ending_;
    std::condition_variable changed_;
    bool enabled_ = false;
    int noticed_ = 0;
    bool handedOver_ = false;       // noticed_ waits for the runtime
    unsigned signalsAtEnable_ = 0;  // signalCount when the hand-over was last turned on
    bool released_ = false;
    std::optional<Clock::time_point> deadline_;
    std::function<void()> beforeExit_;
};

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
        if (sig == 0) {
            return;
        }
        disableMotorsOnce();
        if (Handover::instance().awaitRuntime(sig, running_)) {
            Handover::instance().endProcess(sig);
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
    hal::motor::Motor::disableAllLatched();
    return true;
}

void setSignalNote(SignalNote note) { signalNote.store(note, std::memory_order_relaxed); }

void watchSignal(int sig) { std::signal(sig, &onSignal); }

void setSignalHandover(bool enabled) { Handover::instance().setEnabled(enabled); }

int waitForStopSignal(std::chrono::nanoseconds timeout) { return Handover::instance().waitForSignal(timeout); }

void takeOverSignal(std::optional<std::chrono::nanoseconds> limit) { Handover::instance().takeOver(limit); }

void endBySignal() { Handover::instance().endProcess(0); }

void setBeforeSignalExit(std::function<void()> hook) { Handover::instance().setBeforeExit(std::move(hook)); }

void installEmergencyStop() {
    std::atexit(&exitHook);
    std::signal(SIGINT, &onSignal);
    std::signal(SIGTERM, &onSignal);
    // Constructed after the exit hook was registered, so its teardown runs
    // first at unload.
    static SignalWatcher watcher;
}

}  // namespace libzel::safety
