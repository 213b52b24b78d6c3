#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace libzel::hal {

// The ports of one device kind that are currently claimed. Claiming a port
// that is already taken is not an error: it writes the kind's warning and
// the port stays recorded once.
class PortRegistry {
public:
    // `warningFormat` has one {} for the port; `sourceFile` is the file the
    // warning is logged under.
    PortRegistry(const char* warningFormat, const char* sourceFile);

    void claim(std::int32_t port);
    void release(std::int32_t port);
    bool isClaimed(std::int32_t port);

private:
    const char* warningFormat_;
    const char* sourceFile_;
    std::mutex mutex_;
    std::set<std::int32_t> ports_;
};

// The four process-wide registries.
PortRegistry& analogPorts();
PortRegistry& digitalPorts();
PortRegistry& motorPorts();
PortRegistry& servoPorts();

}  // namespace libzel::hal
