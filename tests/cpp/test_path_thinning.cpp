// Thinning a drawn path to the points that keep its shape.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "PathThinning.hpp"

namespace libzel::sim {
namespace {

using Points = std::vector<std::pair<double, double>>;
using Indices = std::vector<std::size_t>;

TEST(PathThinning, KeepsTheCornersThatStandOutOfTheTolerance) {
    // Along x, a bump of 0.3 at x = 5, up to a corner at x = 10, then along y.
    Points path;
    for (int i = 0; i <= 10; ++i) {
        path.emplace_back(i, i == 5 ? 0.3 : 0.0);
    }
    for (int i = 1; i <= 10; ++i) {
        path.emplace_back(10.0, i);
    }
    EXPECT_EQ(thinPath(path, 0.5, 100), (Indices{0, 10, 20}));
    EXPECT_EQ(thinPath(path, 0.1, 100), (Indices{0, 4, 5, 6, 10, 20}));
    // At most 4 points: the tolerance doubles from 0.1 until the bump goes.
    EXPECT_EQ(thinPath(path, 0.1, 4), (Indices{0, 10, 20}));
}

TEST(PathThinning, AStretchThatComesBackToItsStartIsMeasuredFromIt) {
    const Points loop{{0, 0}, {1, 0}, {3, 0}, {1, 1}, {0, 0}};
    EXPECT_EQ(thinPath(loop, 0.5, 100), (Indices{0, 2, 3, 4}));
}

TEST(PathThinning, ShortPathsAreKeptWhole) {
    EXPECT_EQ(thinPath({}, 1.0, 10), Indices{});
    EXPECT_EQ(thinPath({{1, 1}}, 1.0, 10), (Indices{0}));
    EXPECT_EQ(thinPath({{1, 1}, {2, 2}}, 1.0, 1), (Indices{0, 1}));
    // A straight line keeps its ends, whatever the limit; a zero tolerance keeps a bend.
    EXPECT_EQ(thinPath({{0, 0}, {1, 1}, {2, 2}}, 0.0, 0), (Indices{0, 2}));
    EXPECT_EQ(thinPath({{0, 0}, {1, 1e-6}, {2, 0}}, 0.0, 10), (Indices{0, 1, 2}));
}

}  // namespace
}  // namespace libzel::sim
