#pragma once

// Thinning a drawn path to the points that keep its shape.

#include <cstddef>
#include <utility>
#include <vector>

namespace libzel::sim {

// Indices, ascending, of the points that keep the path's shape within
// `tolerance` (Douglas-Peucker: a point stays when it lies farther than that
// from the chord of the stretch it splits), the first and the last always;
// the tolerance (at least 1e-9) doubles until at most `limit` points (at
// least 2) are left. A path of two points or fewer keeps them all.
std::vector<std::size_t> thinPath(const std::vector<std::pair<double, double>>& points, double tolerance,
                                  std::size_t limit);

}  // namespace libzel::sim
