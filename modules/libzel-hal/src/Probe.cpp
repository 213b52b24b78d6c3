/*
 * Renders a probe result as text and picks out its failures; both walk the components in stored
 * order and leave the result unchanged.
 */
#include "Probe.hpp"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace libzel::hal::platform {

std::string_view componentName(Component component) {
    switch (component) {
        case Component::STM32_BRIDGE:
            return "stm32_bridge";
        case Component::IMU:
            return "imu";
        case Component::MOTORS:
            return "motors";
    }
    // Reached by a value cast from outside the enum, so a report can still be printed.
    return "unknown";
}

std::string ProbeResult::summary() const {
    std::ostringstream report;
    report << "Platform probe: " << (ok ? "OK" : "FAILED") << '\n';
    for (const ComponentStatus& status : components) {
        report << "  - " << componentName(status.component) << ": " << (status.ok ? "ok" : "FAIL");
        // An empty detail leaves out the brackets; otherwise a line reads "  - imu: FAIL (no
        // reply)".
        if (!status.detail.empty()) {
            report << " (" << status.detail << ')';
        }
        report << '\n';
    }
    return std::move(report).str();
}

std::vector<ComponentStatus> ProbeResult::failedComponents() const {
    std::vector<ComponentStatus> failed;
    // Copies the entries, so the list stays valid after the result is gone.
    std::ranges::copy_if(components, std::back_inserter(failed),
                         [](const ComponentStatus& status) { return !status.ok; });
    return failed;
}

}  // namespace libzel::hal::platform
