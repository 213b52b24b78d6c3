#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace libzel::mock {

// A thread that calls a function once per period until it is destroyed. The
// wait between calls ends at once on destruction, so tearing it down never
// waits out a period.
class PeriodicThread {
public:
    PeriodicThread(std::chrono::nanoseconds period, std::function<void()> fn);
    ~PeriodicThread();

    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

private:
    void run(const std::stop_token& token);

    std::chrono::nanoseconds period_;
    std::function<void()> fn_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: started once everything it uses exists
};

}  // namespace libzel::mock
