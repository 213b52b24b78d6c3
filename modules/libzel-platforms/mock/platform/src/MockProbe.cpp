// The desktop bundle's side of Platform: a probe steered by a process-wide
// set of forced failures instead of real hardware, and the mock odometry.
#include <array>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "MockOdometry.hpp"
#include "Platform.hpp"

namespace libzel::hal::platform {
namespace {

constexpr std::array kProbeOrder{Component::STM32_BRIDGE, Component::IMU, Component::MOTORS};

// One flag per component, indexed by its value; all clear at load.
class ForcedFailures {
public:
    bool isForced(Component component) {
        const std::lock_guard lock(mutex_);
        return failed_[indexOf(component)];
    }

    void set(Component component, bool fail) {
        const std::size_t index = indexOf(component);
        const std::lock_guard lock(mutex_);
        failed_[index] = fail;
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        failed_.fill(false);
    }

private:
    static std::size_t indexOf(Component component) {
        const auto index = static_cast<std::size_t>(component);
        if (index >= kProbeOrder.size()) {
            throw std::invalid_argument("unknown platform component " + std::to_string(index) + " (expected 0..2)");
        }
        return index;
    }

    std::mutex mutex_;
    std::array<bool, kProbeOrder.size()> failed_{};
};

ForcedFailures& forcedFailures() {
    static ForcedFailures failures;
    return failures;
}

bool required(Component component, const ProbeOptions& options) {
    switch (component) {
        case Component::STM32_BRIDGE:
            return options.require_stm32;
        case Component::IMU:
            return options.require_imu;
        case Component::MOTORS:
            return options.require_motors;
    }
    return false;
}

}  // namespace

ProbeResult Platform::probe(const ProbeOptions& options) {
    ProbeResult result;
    result.components.reserve(kProbeOrder.size());
    bool failed = false;
    // The lock is taken per component: a concurrent change may land between
    // two reads, and the result then mixes old and new settings.
    for (const Component component : kProbeOrder) {
        const bool forced = forcedFailures().isForced(component);
        result.components.push_back(ComponentStatus{component, !forced, forced ? "mock: forced failure" : "mock: ok"});
        failed = failed || (forced && required(component, options));
    }
    result.ok = !failed;
    return result;
}

void Platform::setMockProbeFailure(Component component, bool fail) { forcedFailures().set(component, fail); }

void Platform::clearMockProbeFailures() { forcedFailures().clear(); }

std::shared_ptr<odometry::IOdometry> Platform::createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics) {
    return std::make_shared<odometry::MockOdometry>(std::move(kinematics));
}

}  // namespace libzel::hal::platform
