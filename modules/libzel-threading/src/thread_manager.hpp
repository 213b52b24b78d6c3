#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace libzel::threading {

// Owns the threads that run for the life of the process ("persistent
// daemons"). At shutdown it requests a stop on every daemon before joining
// any, so shutting down takes about as long as the slowest wind-down.
class ThreadManager {
public:
    using DaemonFunction = std::function<void(std::stop_token)>;

    static ThreadManager& instance();

    ThreadManager() = default;
    ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // Starts `fn` on a new thread and keeps it under `name`. After shutdown
    // the request is refused with a warning and `fn` never runs.
    void startPersistentDaemon(std::string name, DaemonFunction fn);

    // Stops and joins every daemon; later calls do nothing.
    void shutdown();

private:
    struct Daemon {
        std::string name;
        std::jthread thread;
    };

    std::mutex daemonsMutex_;
    std::vector<Daemon> daemons_;
    bool shutDown_ = false;
};

}  // namespace libzel::threading
