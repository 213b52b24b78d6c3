/*
 * Polls the signal number without clearing it, so a later call can return it again.
 */
#include "SignalPoll.hpp"

namespace libzel::safety {

int pollForSignal(const std::atomic<int>& lastSignal, const std::atomic<bool>& running, const PollWait& wait) {
    while (running.load()) {
        // Relaxed order suffices here: only the number itself is used.
        if (const int sig = lastSignal.load(std::memory_order_relaxed); sig != 0) {
            return sig;
        }
        wait(kSignalPollInterval);
    }
    return 0;
}

}  // namespace libzel::safety
