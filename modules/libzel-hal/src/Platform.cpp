/*
 * Turns a probe's verdict into a return or an exception: a passing result is logged with its
 * component count, a failing one is logged in full and thrown.
 */
#include "Platform.hpp"

#include <string>
#include <utility>

#include "Log.hpp"

namespace libzel::hal::platform {
namespace {

constexpr const char* kSource = "modules/libzel-hal/src/Platform";

}  // namespace

void Platform::requireHealthy(const ProbeOptions& options) {
    ProbeResult result = probe(options);
    if (result.ok) {
        ZEL_LOG(logging::kInfo, kSource, "[Platform] probe ok ({} components)", result.components.size());
        return;
    }
    // Taken before std::move gives the result, components included, to the exception.
    const std::string report = result.summary();
    ZEL_LOG(logging::kError, kSource, "[Platform] probe failed:\n{}", report);
    throw ProbeFailedError(std::move(result));
}

}  // namespace libzel::hal::platform
