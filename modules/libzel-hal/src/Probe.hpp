#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libzel::hal::platform {

// A hardware component the health check probes.
enum class Component : std::uint8_t { STM32_BRIDGE = 0, IMU = 1, MOTORS = 2 };

// The component's name in reports: "stm32_bridge", "imu", "motors", or
// "unknown" for any other value.
std::string_view componentName(Component component);

// The outcome of probing one component.
struct ComponentStatus {
    Component component = Component::STM32_BRIDGE;
    bool ok = false;
    std::string detail;  // free text from the prober; may be empty
};

// The outcome of a probe: the overall verdict and one entry per probed
// component, in probe order.
struct ProbeResult {
    bool ok = false;
    std::vector<ComponentStatus> components;

    // The plain-text report: a verdict line, then one line per component,
    // every line ending in a newline.
    std::string summary() const;
    // The entries that did not pass, in order.
    std::vector<ComponentStatus> failedComponents() const;
};

// How to probe. The timeouts are milliseconds for a prober that waits on
// real hardware; the require_* flags name the components that must pass for
// the verdict to be ok.
struct ProbeOptions {
    std::int32_t stm32_timeout_ms = 1500;
    std::int32_t imu_timeout_ms = 1500;
    std::int32_t motor_timeout_ms = 500;
    bool require_stm32 = true;
    bool require_imu = true;
    bool require_motors = false;
};

}  // namespace libzel::hal::platform
