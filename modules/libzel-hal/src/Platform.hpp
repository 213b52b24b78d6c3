#pragma once

#include <memory>

#include "IOdometry.hpp"
#include "Kinematics.hpp"
#include "Probe.hpp"
#include "ProbeFailedError.hpp"

namespace libzel::hal::platform {

// The platform bundle's entry points: the hardware health check and the
// bundle's odometry. Static operations only.
class Platform {
public:
    Platform() = delete;

    // Probes every component. An unhealthy platform is reported in the
    // result, never thrown.
    static ProbeResult probe(const ProbeOptions& options = {});
    // Probes and throws ProbeFailedError, after logging the report, unless
    // the verdict is ok.
    static void requireHealthy(const ProbeOptions& options = {});

    // Forces a component of the desktop bundle to fail (or pass again) in
    // later probes. Throws std::invalid_argument for a value that is not a
    // Component, leaving every setting as it was.
    static void setMockProbeFailure(Component component, bool fail);
    static void clearMockProbeFailures();

    // A new odometry of this bundle, keeping `kinematics` alive.
    static std::shared_ptr<odometry::IOdometry> createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics);
};

}  // namespace libzel::hal::platform
