// Any byte string given as a turn-axis text: the parser either accepts it
// with one of the four modes and a sign of +1 or -1, or throws its own error
// quoting the text whole. An accepted text with one more leading '-' flips
// the sign of its texts that had none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MPU9250.hpp"

using libzel::hal::imu::parseTurnAxisMode;
using libzel::hal::imu::TurnAxisMode;
using libzel::hal::imu::TurnAxisModeError;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto [mode, sign] = parseTurnAxisMode(text);
        check(mode == TurnAxisMode::WorldZ || mode == TurnAxisMode::BodyX || mode == TurnAxisMode::BodyY ||
              mode == TurnAxisMode::BodyZ);
        check(sign == 1.0F || sign == -1.0F);
        // Only one leading '-' is a sign: the text without it parses to the
        // same mode, positive.
        check((sign == -1.0F) == (!text.empty() && text.front() == '-'));
        if (sign == 1.0F) {
            const auto [negatedMode, negatedSign] = parseTurnAxisMode("-" + std::string(text));
            check(negatedMode == mode && negatedSign == -1.0F);
        }
    } catch (const TurnAxisModeError& e) {
        check(e.message() == "Invalid turn axis mode '" + std::string(text) +
                                 "'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z");
    }
    return 0;
}
