#include "PeriodicThread.hpp"

#include <utility>

namespace libzel::mock {

PeriodicThread::PeriodicThread(std::chrono::nanoseconds period, std::function<void()> fn)
    : period_(period), fn_(std::move(fn)), thread_([this](const std::stop_token& token) { run(token); }) {}

PeriodicThread::~PeriodicThread() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PeriodicThread::run(const std::stop_token& token) {
    auto deadline = std::chrono::steady_clock::now();
    while (!token.stop_requested()) {
        deadline += period_;
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, token, deadline, [] { return false; }) || token.stop_requested()) {
                return;
            }
        }
        fn_();
        // A call that overran the period restarts the rhythm from now
        // instead of calling again in a burst.
        const auto now = std::chrono::steady_clock::now();
        if (deadline < now) {
            deadline = now;
        }
    }
}

}  // namespace libzel::mock
