/*
 * Thins a path by splitting it at the point farthest from each chord, and repeats from the full
 * path with a doubled tolerance until few enough points remain.
 */
#include "PathThinning.hpp"

#include <algorithm>
#include <cmath>

namespace libzel::sim {

namespace {

// Needs at least one point, as front() and back() are undefined on an empty vector; thinPath
// passes three or more.
std::vector<std::size_t> douglasPeucker(const std::vector<std::pair<double, double>>& points, double tolerance) {
    std::vector<bool> kept(points.size(), false);
    kept.front() = true;
    kept.back() = true;
    // A stack of index pairs replaces recursion, so long paths cannot exhaust the call stack. The
    // order of splitting does not affect the result.
    std::vector<std::pair<std::size_t, std::size_t>> stretches{{0, points.size() - 1}};
    while (!stretches.empty()) {
        const auto [first, last] = stretches.back();
        stretches.pop_back();
        if (last - first < 2) {
            continue;
        }
        const auto [ax, ay] = points[first];
        const auto [bx, by] = points[last];
        const double ex = bx - ax;
        const double ey = by - ay;
        const double length = std::hypot(ex, ey);
        double worst = -1.0;
        std::size_t where = first;
        for (std::size_t i = first + 1; i < last; ++i) {
            const auto [px, py] = points[i];
            // Off the chord; from its start where the stretch comes back to it.
            const double d =
                length > 1e-12 ? std::abs(ex * (py - ay) - ey * (px - ax)) / length : std::hypot(px - ax, py - ay);
            if (d > worst) {
                worst = d;
                where = i;
            }
        }
        // For (0,0), (1,0.5), (2,0) the middle point gives |2 * 0.5| / 2 = 0.5, so it stays at
        // tolerance 0.1 and goes at 0.5.
        if (worst > tolerance) {
            kept[where] = true;
            stretches.emplace_back(first, where);
            stretches.emplace_back(where, last);
        }
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i]) {
            out.push_back(i);
        }
    }
    return out;
}

}  // namespace

std::vector<std::size_t> thinPath(const std::vector<std::pair<double, double>>& points, double tolerance,
                                  std::size_t limit) {
    if (points.size() <= 2) {
        std::vector<std::size_t> all(points.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] = i;
        }
        return all;
    }
    // Zero would stay zero however often it is doubled.
    tolerance = std::max(tolerance, 1e-9);
    while (true) {
        auto kept = douglasPeucker(points, tolerance);
        // Both ends are always kept, so a limit of 0 or 1 could never be met.
        if (kept.size() <= std::max<std::size_t>(limit, 2)) {
            return kept;
        }
        tolerance *= 2;
    }
}

}  // namespace libzel::sim
