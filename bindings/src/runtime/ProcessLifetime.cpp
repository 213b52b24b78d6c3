// The process-lifetime objects of the core, created at load in one fixed
// order. Static objects are destroyed in the reverse order of their
// creation (exit hooks interleaved by registration), so this one place also
// fixes the unload order:
//   emergency-stop watcher teardown, emergency-stop exit hook, mock hardware,
//   logging tables, servo and motor registries, thread manager (joins the
//   heartbeat), digital and analog registries.
// The logging back end's registry is created later, on first use, and so
// is destroyed before all of them. The mock hardware is created here, just
// before the emergency stop, so that it outlives the stop's unload steps,
// which still command the motors through it. From the moment a signal
// comes, the mock hardware's simulated clock stands still (see holdClock).
#include "EmergencyStop.hpp"
#include "Heartbeat.hpp"
#include "LogFacade.hpp"
#include "MockHardware.hpp"
#include "PortRegistry.hpp"
#include "thread_manager.hpp"

namespace {

void holdSimulatedClock() noexcept { libzel::mock::MockHardware::instance().holdClock(); }

struct ProcessLifetime {
    ProcessLifetime() {
        static_cast<void>(libzel::hal::analogPorts());
        static_cast<void>(libzel::hal::digitalPorts());
        libzel::threading::ThreadManager::instance().startPersistentDaemon("heartbeat",
                                                                           &libzel::heartbeat::heartbeatLoop);
        static_cast<void>(libzel::hal::motorPorts());
        static_cast<void>(libzel::hal::servoPorts());
        static_cast<void>(libzel::logging::facade());
        static_cast<void>(libzel::mock::MockHardware::instance());
        libzel::safety::setSignalNote(&holdSimulatedClock);
        libzel::safety::installEmergencyStop();
    }
};

const ProcessLifetime processLifetime;

}  // namespace
