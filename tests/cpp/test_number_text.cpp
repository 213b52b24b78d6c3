// Numbers of a page's data written as JSON text, rounded.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "NumberText.hpp"

using libzel::sim::roundedNumbersJson;

TEST(NumberText, RoundsAndWritesAsPythonDoes) {
    struct Case {
        std::vector<double> values;
        int digits;
        const char* text;
    };
    // A value that rounds to zero keeps its sign, a tie goes to the even neighbour (2.5 at 0
    // digits gives 2.0), and exponents appear at 1e16 and below 0.0001, so 0.00004 becomes 4e-05.
    const Case cases[] = {
        {{}, 3, "[]"},
        {{1.0, -2.0, 0.0, -0.0, -0.0001}, 3, "[1.0,-2.0,0.0,-0.0,-0.0]"},
        {{0.12345, 2.0004999, 2.0005001, 123.4565}, 3, "[0.123,2.0,2.001,123.457]"},
        {{0.00001, 0.00004, 0.0001, 3.14159265}, 5, "[1e-05,4e-05,0.0001,3.14159]"},
        {{1e16, 1234567890123456.0, 2.5}, 0, "[1e+16,1234567890123456.0,2.0]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roundedNumbersJson(c.values, c.digits), c.text);
    }
}

TEST(NumberText, RefusesWhatJsonCannotWrite) {
    // JSON has no literal for NaN or infinity, so one such value refuses the whole list, valid 1.0
    // included.
    EXPECT_THROW(roundedNumbersJson({1.0, std::nan("")}, 3), std::invalid_argument);
    EXPECT_THROW(roundedNumbersJson({std::numeric_limits<double>::infinity()}, 3), std::invalid_argument);
    // The value is writable here; the digit count of 16 alone causes the refusal.
    EXPECT_THROW(roundedNumbersJson({1.0}, 16), std::invalid_argument);
}
