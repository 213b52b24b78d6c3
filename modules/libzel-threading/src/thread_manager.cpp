/*
 * Keeps the process's long-running threads in one list under a mutex and ends them together, at
 * the latest when the static instance is destroyed. Once shutdown has set its flag, no new thread
 * is accepted.
 */
#include "thread_manager.hpp"

#include <utility>

#include "Log.hpp"

namespace libzel::threading {
namespace {

constexpr const char* kSource = "modules/libzel-threading/src/thread_manager";

}  // namespace

ThreadManager& ThreadManager::instance() {
    static ThreadManager manager;
    return manager;
}

ThreadManager::~ThreadManager() { shutdown(); }

void ThreadManager::startPersistentDaemon(std::string name, DaemonFunction fn) {
    const std::lock_guard lock(daemonsMutex_);
    if (shutDown_) {
        ZEL_LOG(logging::kWarning, kSource, "ThreadManager: refusing to start persistent daemon '{}' after shutdown",
                name);
        return;
    }
    // Room first: once the thread runs, recording it must not fail.
    daemons_.reserve(daemons_.size() + 1);
    std::jthread thread(std::move(fn));
    daemons_.push_back(Daemon{std::move(name), std::move(thread)});
}

void ThreadManager::shutdown() {
    std::vector<Daemon> stopping;
    {
        const std::lock_guard lock(daemonsMutex_);
        if (shutDown_) {
            return;
        }
        // Set under the same lock that empties the list, so a concurrent start is either stopped
        // below or refused.
        shutDown_ = true;
        stopping = std::exchange(daemons_, {});
    }
    for (Daemon& daemon : stopping) {
        daemon.thread.request_stop();
    }
    // Joined without the mutex: a daemon that tries to start another while winding down is refused
    // instead of deadlocking.
    for (Daemon& daemon : stopping) {
        if (daemon.thread.joinable()) {
            daemon.thread.join();
        }
    }
}

}  // namespace libzel::threading
