#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "Probe.hpp"

namespace libzel::hal::platform {

// Thrown when a required component fails the health check. what() is the
// full report; the result itself travels with the exception. Copies share
// the result, so copying never throws.
class ProbeFailedError : public std::runtime_error {
public:
    explicit ProbeFailedError(ProbeResult result)
        : std::runtime_error(result.summary()), result_(std::make_shared<const ProbeResult>(std::move(result))) {}

    const ProbeResult& result() const noexcept { return *result_; }

private:
    std::shared_ptr<const ProbeResult> result_;
};

}  // namespace libzel::hal::platform
