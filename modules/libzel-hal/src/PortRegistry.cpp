/*
 * Keeps one set of claimed port numbers per device kind, in four registries that are built on
 * first use and shared by the whole process. A claim on a taken port only logs a warning, and the
 * set counts no owners: after two claims of port 3, a single release frees it.
 */
#include "PortRegistry.hpp"

#include <fmt/format.h>

#include "Log.hpp"

namespace libzel::hal {

PortRegistry::PortRegistry(const char* warningFormat, const char* sourceFile)
    : warningFormat_(warningFormat), sourceFile_(sourceFile) {}

void PortRegistry::claim(std::int32_t port) {
    bool inserted = false;
    {
        // The lock covers the insert alone, so the warning below is logged without holding up
        // other claims.
        const std::lock_guard lock(mutex_);
        inserted = ports_.insert(port).second;
    }
    if (!inserted) {
        ZEL_LOG(logging::kWarning, sourceFile_, fmt::runtime(warningFormat_), port);
    }
}

void PortRegistry::release(std::int32_t port) {
    const std::lock_guard lock(mutex_);
    ports_.erase(port);
}

bool PortRegistry::isClaimed(std::int32_t port) {
    const std::lock_guard lock(mutex_);
    return ports_.contains(port);
}

PortRegistry& analogPorts() {
    static PortRegistry registry("Analog port {} is already in use!", "modules/libzel-hal/src/Analog");
    return registry;
}

PortRegistry& digitalPorts() {
    static PortRegistry registry("Digital port {} is already in use!", "modules/libzel-hal/src/Digital");
    return registry;
}

PortRegistry& motorPorts() {
    static PortRegistry registry("Motor port {} is already in use!", "modules/libzel-hal/src/Motor");
    return registry;
}

PortRegistry& servoPorts() {
    static PortRegistry registry("Servo port {} is already in use!", "modules/libzel-hal/src/Servo");
    return registry;
}

}  // namespace libzel::hal
