#pragma once

// The emergency stop: from load on, SIGINT and SIGTERM command every motor
// off and then end the process by the signal's default action; a normal exit
// commands them off too. Between all paths the motors are disabled at most
// once per process.
namespace libzel::safety {

// Registers the exit hook, installs the signal handlers and starts the
// watcher thread. Called once, last, in the process's initialisation order.
void installEmergencyStop();

// Puts the emergency stop's handler back for `sig` (SIGINT or SIGTERM), for
// a caller that had to let another component touch that signal's handler.
void watchSignal(int sig);

// Commands all motors off unless some path already did; true for the caller
// that did it.
bool disableMotorsOnce();

}  // namespace libzel::safety
