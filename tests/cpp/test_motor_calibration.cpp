/*
 * Builds calibrations through one helper and checks what validate() accepts and which message it
 * throws for the rest. Each row of the table pairs a calibration with the exact text expected,
 * where an empty text means validate() must return normally. A row with several faults fixes the
 * order in which they are reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "MotorCalibration.hpp"

namespace {

using libzel::foundation::MotorCalibration;
using libzel::foundation::PidGains;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kTicks = "MotorCalibration: ticks_to_rad must be > 0";
const std::string kAlpha = "MotorCalibration: vel_lpf_alpha must be in [0, 1]";
const std::string kGains = "MotorCalibration: pid gains must be finite";

MotorCalibration make(double ticks, double alpha, std::optional<PidGains> gains = std::nullopt) {
    MotorCalibration c;
    c.ticks_to_rad = ticks;
    c.vel_lpf_alpha = alpha;
    c.has_pid_gains = gains.has_value();
    // All three fallback values are non-finite, so validate() would throw kGains if it read them
    // while has_pid_gains is false. The valid rows without gains rely on this.
    c.pid_gains = gains.value_or(PidGains{kNaN, kInf, -kInf});  // never looked at when absent
    return c;
}

TEST(MotorCalibration, DefaultsMatchTheEncoder) {
    const MotorCalibration c;
    EXPECT_DOUBLE_EQ(c.ticks_to_rad, 2.0 * M_PI / 1440.0);
    EXPECT_EQ(c.vel_lpf_alpha, 0.5);
    EXPECT_FALSE(c.has_pid_gains);
    EXPECT_NO_THROW(c.validate());
}

TEST(MotorCalibration, FirstFaultDecidesTheMessage) {
    struct Case {
        MotorCalibration calibration;
        std::string message;  // empty: valid
    };
    // Only finiteness counts for gains: the row with -5.0 and the subnormal 1e-310 is valid. Both
    // ends of the alpha range pass, while 1.0000001 is already rejected.
    const Case cases[] = {
        {make(0.0, 0.5), kTicks},
        {make(-1.0, 0.5), kTicks},
        {make(kNaN, 0.5), kTicks},
        {make(0.0, 2.0, PidGains{kNaN, 0, 0}), kTicks},  // ticks reported before alpha and gains
        {make(0.01, 0.0), ""},
        {make(0.01, 1.0), ""},
        {make(0.01, 1.0000001), kAlpha},
        {make(0.01, -0.1), kAlpha},
        {make(0.01, kNaN), kAlpha},
        {make(0.01, 0.5, PidGains{-5.0, 0.0, 1e-310}), ""},
        {make(0.01, 0.5, PidGains{kInf, 0.0, 0.0}), kGains},
        {make(0.01, 0.5, PidGains{0.0, -kInf, 0.0}), kGains},
        {make(0.01, 0.5, PidGains{0.0, 0.0, kNaN}), kGains},
        {make(0.01, 0.5), ""},  // absent gains are not checked
    };
    for (const auto& c : cases) {
        if (c.message.empty()) {
            EXPECT_NO_THROW(c.calibration.validate());
            continue;
        }
        try {
            c.calibration.validate();
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "expected: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
