#pragma once

#include <chrono>
#include <functional>
#include <optional>

// The emergency stop: from load on, SIGINT and SIGTERM command every motor
// off and then end the process by the signal's default action; a normal exit
// commands them off too. Between all paths the motors are disabled at most
// once per process, and from that moment on they stay off: motor commands
// change nothing until the process ends.
//
// A program's runtime may ask for the signal to be handed over: the motors
// still stop at once, whatever Python is doing, but the process then waits
// for the runtime to say what was happening (a summary, a test report)
// before it ends by the signal. If the runtime does not take the signal
// over within kHandoverGrace, or the signal comes again, the process ends
// by it as usual.
namespace libzel::safety {

inline constexpr std::chrono::milliseconds kHandoverGrace{1000};

// Registers the exit hook, installs the signal handlers and starts the
// watcher thread. Called once, last, in the process's initialisation order.
void installEmergencyStop();

// Called by the signal handler itself, at the moment SIGINT or SIGTERM
// comes, before the watcher stops the motors: for what must not go on even
// that long (a simulated clock that would run on). It must be
// async-signal-safe: stores to lock-free atomics, no lock, no allocation.
using SignalNote = void (*)() noexcept;
void setSignalNote(SignalNote note);

// Puts the emergency stop's handler back for `sig` (SIGINT or SIGTERM), for
// a caller that had to let another component touch that signal's handler.
void watchSignal(int sig);

// Commands all motors off and latches them off unless some path already
// did; true for the caller that did it.
bool disableMotorsOnce();

// Whether a noticed signal waits for the runtime (see above). Turning it
// off right after a signal came still hands that signal over.
void setSignalHandover(bool enabled);

// Waits up to `timeout` for a signal the stop has acted on while hand-over
// is on; returns its number, or 0 if none came in time.
int waitForStopSignal(std::chrono::nanoseconds timeout);

// The runtime takes the noticed signal over: the process waits up to
// `limit` more (for ever without one) for endBySignal, then ends anyway.
void takeOverSignal(std::optional<std::chrono::nanoseconds> limit);

// Ends the process now by the noticed signal's default action, after the
// hook of setBeforeSignalExit. Throws std::logic_error if no signal came.
void endBySignal();

// Runs just before the process ends by a signal, on whichever thread ends
// it (so it must not need the Python interpreter): flushes what must not
// be lost.
void setBeforeSignalExit(std::function<void()> hook);

}  // namespace libzel::safety
