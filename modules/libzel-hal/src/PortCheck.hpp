#pragma once

#include <cstdint>
#include <stdexcept>

namespace libzel::hal {

// Device constructors compare the port as unsigned, so every negative port
// is out of range too.
inline void requirePortAtMost(std::int32_t port, std::uint32_t highest) {
    if (static_cast<std::uint32_t>(port) > highest) {
        throw std::out_of_range("Port number out of range");
    }
}

}  // namespace libzel::hal
