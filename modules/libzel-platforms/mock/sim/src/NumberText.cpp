#include "NumberText.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace libzel::sim {

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The value rounded to `digits` decimals: its exact binary value rounded to
// that many decimals (a tie cannot occur there for digits > 0), read back to
// the nearest double.
double rounded(double value, int digits, fmt::memory_buffer& scratch) {
    // Scaled, the value is off by at most a few units in its last place: where
    // that cannot change which whole number is nearest, that number divided
    // back (both exact, the division correctly rounded) is the nearest double.
    const double scale = kPowersOfTen[digits];
    const double scaled = value * scale;
    const double whole = std::nearbyint(scaled);
    if (std::fabs(whole) < 0x1p52 &&
        std::fabs(std::fabs(scaled - whole) - 0.5) > std::fabs(scaled) * 0x1p-50 + 0x1p-60) {
        return whole / scale;
    }
    scratch.clear();
    fmt::format_to(std::back_inserter(scratch), "{:.{}f}", value, digits);
    double result = 0.0;
    std::from_chars(scratch.data(), scratch.data() + scratch.size(), result);
    return result;
}

}  // namespace

std::string roundedNumbersJson(const std::vector<double>& values, int digits) {
    if (digits < 0 || digits > 15) {
        throw std::invalid_argument("digits must be 0 to 15");
    }
    fmt::memory_buffer out;
    fmt::memory_buffer scratch;
    out.reserve(values.size() * 8 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            throw std::invalid_argument("a number that is not finite has no JSON text");
        }
        if (i > 0) {
            out.push_back(',');
        }
        const std::size_t begin = out.size();
        fmt::format_to(std::back_inserter(out), "{}", rounded(values[i], digits, scratch));
        bool whole = true;
        for (std::size_t k = begin; k < out.size(); ++k) {
            whole = whole && out[k] != '.' && out[k] != 'e';
        }
        if (whole) {
            out.push_back('.');
            out.push_back('0');
        }
    }
    out.push_back(']');
    return fmt::to_string(out);
}

}  // namespace libzel::sim
