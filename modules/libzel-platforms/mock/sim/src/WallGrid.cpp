#include "WallGrid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace libzel::sim {

namespace {

// Segments per cell aimed at on average, a long segment counted once in
// every cell it crosses.
constexpr double kSegmentsPerCell = 2.0;
// Cells per axis at most, and cell entries (a segment in a cell) at most:
// kEntriesPerSegment per segment, or kMinEntryBudget on a table with few.
// Long walls that cross many cells make the cells larger rather than the
// grid bigger than that.
constexpr int kMaxCellsPerAxis = 512;
constexpr double kEntriesPerSegment = 32.0;
constexpr double kMinEntryBudget = 1 << 16;
// A segment is filed in every cell it passes within this share of a cell
// of, so rounding at a cell's edge never loses it.
constexpr double kCellMargin = 1e-3;

bool finite(const MapElement& e) {
    return std::isfinite(e.x1) && std::isfinite(e.y1) && std::isfinite(e.x2) && std::isfinite(e.y2);
}

// The side of a square cell for `count` segments whose extents along x and
// y add up to `reach`, in a width x height box: about kSegmentsPerCell per
// cell, where a segment counts once plus once per cell side it spans
// (count c^2 + reach c = k width height), within the cell and entry
// budgets.
double cellSide(double count, double reach, double width, double height) {
    const double k = kSegmentsPerCell * width * height;
    // The positive root, written so that it does not cancel when reach
    // dominates.
    double cell = 2.0 * k / (reach + std::sqrt(reach * reach + 4.0 * count * k));
    cell = std::max({cell, width / kMaxCellsPerAxis, height / kMaxCellsPerAxis});
    // A segment takes a few entries beyond its extent in cells (its end
    // cells and the margins), three set aside for each; the rest of the
    // budget goes to the extents.
    const double budget = std::max(kEntriesPerSegment * count, kMinEntryBudget) - 3.0 * count;
    if (budget > 0.0) {
        cell = std::max(cell, reach / budget);
    }
    return cell;
}

// The first and last of `count` cells of side `cell` from `origin` that
// [lo, hi] reaches into, clamped to the grid.
inline void cellRange(double lo, double hi, int count, double origin, double cell, int& first, int& last) {
    const double a = std::floor((lo - origin) / cell);
    const double b = std::floor((hi - origin) / cell);
    first = static_cast<int>(std::clamp(a, 0.0, static_cast<double>(count - 1)));
    last = static_cast<int>(std::clamp(b, 0.0, static_cast<double>(count - 1)));
}

}  // namespace

WallGrid::WallGrid(const std::vector<MapElement>& outline) : outline_(outline) {
    segments_.reserve(outline_.size());
    double minX = std::numeric_limits<double>::infinity();
    double minY = minX;
    double maxX = -minX;
    double maxY = -minX;
    double reach = 0.0;
    std::size_t placed = 0;
    lines_.reserve(outline_.size());
    for (std::uint32_t i = 0; i < outline_.size(); ++i) {
        const MapElement& e = outline_[i];
        const WallSegment& s = segments_.emplace_back(WallSegment::from(e));
        // A segment that blocks nothing keeps a line that no area is far from.
        const bool blocks = s.blocks();
        const double nx = blocks ? s.nx() : 0.0;
        const double ny = blocks ? s.ny() : 0.0;
        lines_.push_back(Line{nx, ny, nx * s.x1 + ny * s.y1});
        if (!finite(e)) {
            unplaced_.push_back(i);
            continue;
        }
        ++placed;
        minX = std::min({minX, double{e.x1}, double{e.x2}});
        maxX = std::max({maxX, double{e.x1}, double{e.x2}});
        minY = std::min({minY, double{e.y1}, double{e.y2}});
        maxY = std::max({maxY, double{e.y1}, double{e.y2}});
        reach += std::fabs(double{e.x2} - e.x1) + std::fabs(double{e.y2} - e.y1);
        scale_ = std::max({scale_, std::fabs(double{e.x1}) + std::fabs(double{e.y1}),
                           std::fabs(double{e.x2}) + std::fabs(double{e.y2})});
    }
    if (placed == 0) {
        return;
    }
    const double width = std::max(maxX - minX, 1e-3);
    const double height = std::max(maxY - minY, 1e-3);
    const double cell = cellSide(static_cast<double>(placed), reach, width, height);
    cell_ = cell;
    originX_ = minX;
    originY_ = minY;
    columns_ = std::clamp(static_cast<int>(std::floor(width / cell)) + 1, 1, kMaxCellsPerAxis + 1);
    rows_ = std::clamp(static_cast<int>(std::floor(height / cell)) + 1, 1, kMaxCellsPerAxis + 1);

    // The cells of every segment in segment order, counted per cell, then
    // sorted by cell: each cell's segments come out in ascending order.
    const std::size_t cells = static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
    std::vector<std::uint32_t> counts(cells + 1, 0);
    std::vector<std::uint32_t> filed;
    std::vector<std::size_t> firstFiled(segments_.size() + 1, 0);
    filed.reserve(static_cast<std::size_t>(1.25 * reach / cell) + 4 * placed);
    for (std::uint32_t k = 0; k < segments_.size(); ++k) {
        if (finite(outline_[k])) {
            forEachCell(segments_[k], [&](std::size_t c) {
                filed.push_back(static_cast<std::uint32_t>(c));
                ++counts[c + 1];
            });
        }
        firstFiled[k + 1] = filed.size();
    }
    for (std::size_t c = 0; c < cells; ++c) {
        counts[c + 1] += counts[c];
    }
    cellStart_ = counts;
    cellItems_.resize(filed.size());
    for (std::uint32_t k = 0; k < segments_.size(); ++k) {
        for (std::size_t n = firstFiled[k]; n < firstFiled[k + 1]; ++n) {
            cellItems_[counts[filed[n]]++] = k;
        }
    }
}

template <class Visit>
void WallGrid::forEachCell(const WallSegment& s, Visit&& visit) const {
    const double margin = cell_ * kCellMargin;
    const double x1 = s.x1;
    const double y1 = s.y1;
    const double x2 = s.x2;
    const double y2 = s.y2;
    const double loX = std::min(x1, x2) - margin;
    const double hiX = std::max(x1, x2) + margin;
    int i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    cellRange(loX, hiX, columns_, originX_, cell_, i0, i1);
    cellRange(std::min(y1, y2) - margin, std::max(y1, y2) + margin, rows_, originY_, cell_, j0, j1);
    const double dy = y2 - y1;
    if (i0 == i1 || j0 == j1 || dy == 0.0) {
        // Within one row or one column: the whole box.
        for (int j = j0; j <= j1; ++j) {
            const std::size_t row = static_cast<std::size_t>(j) * columns_;
            for (int i = i0; i <= i1; ++i) {
                visit(row + static_cast<std::size_t>(i));
            }
        }
        return;
    }
    // Row by row, the cells the segment crosses: where its line runs through
    // the row, both widened by the margin and more, within the segment's
    // own extent.
    const double slope = (x2 - x1) / dy;
    const double widen = 1.5 * margin;
    const double inverse = 1.0 / cell_;
    const int lastColumn = columns_ - 1;
    auto column = [&](double x) {
        const double t = (x - originX_) * inverse;
        return t <= 0.0 ? 0 : (t >= lastColumn ? lastColumn : static_cast<int>(t));
    };
    for (int j = j0; j <= j1; ++j) {
        const double bandLo = originY_ + j * cell_ - widen;
        const double xa = x1 + (bandLo - y1) * slope;
        const double xb = x1 + (bandLo + cell_ + 2.0 * widen - y1) * slope;
        const double lo = std::max(std::min(xa, xb) - widen, loX);
        const double hi = std::min(std::max(xa, xb) + widen, hiX);
        if (!(lo <= hi)) {
            continue;
        }
        const std::size_t row = static_cast<std::size_t>(j) * columns_;
        const int last = column(hi);
        for (int i = column(lo); i <= last; ++i) {
            visit(row + static_cast<std::size_t>(i));
        }
    }
}

void WallGrid::segmentsNear(const Aabb& area, std::vector<std::uint32_t>& out) const {
    out.clear();
    if (columns_ == 0) {
        return;
    }
    // An area wholly outside the grid meets no segment; a non-finite one
    // gets every cell.
    const double margin = cell_ * kCellMargin;
    const double maxX = originX_ + columns_ * cell_;
    const double maxY = originY_ + rows_ * cell_;
    if (area.maxX < originX_ - margin || area.minX > maxX + margin || area.maxY < originY_ - margin ||
        area.minY > maxY + margin) {
        return;
    }
    int i0 = 0, i1 = columns_ - 1, j0 = 0, j1 = rows_ - 1;
    if (std::isfinite(area.minX) && std::isfinite(area.maxX)) {
        cellRange(area.minX - margin, area.maxX + margin, columns_, originX_, cell_, i0, i1);
    }
    if (std::isfinite(area.minY) && std::isfinite(area.maxY)) {
        cellRange(area.minY - margin, area.maxY + margin, rows_, originY_, cell_, j0, j1);
    }
    if (!(std::isfinite(area.minX) && std::isfinite(area.maxX) && std::isfinite(area.minY) &&
          std::isfinite(area.maxY))) {
        for (int j = j0; j <= j1; ++j) {
            const std::size_t row = static_cast<std::size_t>(j) * columns_;
            out.insert(out.end(), cellItems_.begin() + cellStart_[row + i0],
                       cellItems_.begin() + cellStart_[row + i1 + 1]);
        }
    } else {
        // Of the segments in the cells, those whose line passes within the
        // circle around the area, with room for the rounding of the contact
        // test (which works in single precision, to a few parts in 1e7 of
        // the coordinates). A long wall that only crosses the cells
        // elsewhere is left out.
        const double cx = 0.5 * (double{area.minX} + area.maxX);
        const double cy = 0.5 * (double{area.minY} + area.maxY);
        const double radius = 0.5 * std::hypot(double{area.maxX} - area.minX, double{area.maxY} - area.minY);
        const double reach = radius + margin + 1e-5 * (std::fabs(cx) + std::fabs(cy) + radius + scale_);
        for (int j = j0; j <= j1; ++j) {
            const std::size_t row = static_cast<std::size_t>(j) * columns_;
            for (std::uint32_t n = cellStart_[row + i0]; n < cellStart_[row + i1 + 1]; ++n) {
                const std::uint32_t k = cellItems_[n];
                const Line& line = lines_[k];
                if (!(std::fabs(line.nx * cx + line.ny * cy - line.offset) > reach)) {
                    out.push_back(k);
                }
            }
        }
    }
    if (i1 > i0 || j1 > j0) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}

float WallGrid::castRay(float ox, float oy, float angle, float limit) const {
    return castRayAlong(ox, oy, std::cos(angle), std::sin(angle), limit);
}

float WallGrid::castRayAlong(float ox, float oy, float c, float s, float limit) const {
    if (!std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(c) || !std::isfinite(s) || std::isnan(limit)) {
        return nearestCrossing(outline_, ox, oy, c, s, limit);
    }
    float best = limit;
    float t = 0.0F;
    for (const std::uint32_t k : unplaced_) {
        const MapElement& w = outline_[k];
        if (rayCrossing(w.x1, w.y1, w.x2, w.y2, ox, oy, c, s, best, t)) {
            best = t;
        }
    }
    if (columns_ == 0 || !(best >= 0.0F)) {
        return best;
    }

    // The part of the ray inside the grid, [tEnter, tLeave], by slabs.
    const double margin = cell_ * kCellMargin;
    const double lo[2] = {originX_ - margin, originY_ - margin};
    const double hi[2] = {originX_ + columns_ * cell_ + margin, originY_ + rows_ * cell_ + margin};
    const double o[2] = {ox, oy};
    const double d[2] = {c, s};
    double tEnter = 0.0;
    double tLeave = best;
    for (int a = 0; a < 2; ++a) {
        if (d[a] == 0.0) {
            if (o[a] < lo[a] || o[a] > hi[a]) {
                return best;
            }
            continue;
        }
        double t0 = (lo[a] - o[a]) / d[a];
        double t1 = (hi[a] - o[a]) / d[a];
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        tEnter = std::max(tEnter, t0);
        tLeave = std::min(tLeave, t1);
    }
    if (tEnter > tLeave) {
        return best;
    }

    // Walk the cells from where the ray enters the grid.
    const double px = o[0] + d[0] * tEnter;
    const double py = o[1] + d[1] * tEnter;
    int i = static_cast<int>(std::clamp(std::floor((px - originX_) / cell_), 0.0, static_cast<double>(columns_ - 1)));
    int j = static_cast<int>(std::clamp(std::floor((py - originY_) / cell_), 0.0, static_cast<double>(rows_ - 1)));
    const int stepI = d[0] > 0.0 ? 1 : -1;
    const int stepJ = d[1] > 0.0 ? 1 : -1;
    const double inf = std::numeric_limits<double>::infinity();
    const double deltaX = d[0] != 0.0 ? cell_ / std::fabs(d[0]) : inf;
    const double deltaY = d[1] != 0.0 ? cell_ / std::fabs(d[1]) : inf;
    double nextX = d[0] != 0.0 ? (originX_ + (i + (stepI > 0 ? 1 : 0)) * cell_ - o[0]) / d[0] : inf;
    double nextY = d[1] != 0.0 ? (originY_ + (j + (stepJ > 0 ? 1 : 0)) * cell_ - o[1]) / d[1] : inf;
    // Rounding of a crossing's distance stays far below this.
    const double slack = 1e-2 + 1e-5 * (std::fabs(o[0]) + std::fabs(o[1]) + tLeave);
    while (true) {
        const std::size_t cellIndex = static_cast<std::size_t>(j) * columns_ + i;
        for (std::uint32_t n = cellStart_[cellIndex]; n < cellStart_[cellIndex + 1]; ++n) {
            const MapElement& w = outline_[cellItems_[n]];
            if (rayCrossing(w.x1, w.y1, w.x2, w.y2, ox, oy, c, s, best, t)) {
                best = t;
            }
        }
        const double leaveCell = std::min(nextX, nextY);
        // Every later cell lies beyond leaveCell along the ray.
        if (best < leaveCell - slack || leaveCell > tLeave + slack) {
            break;
        }
        if (nextX < nextY) {
            i += stepI;
            nextX += deltaX;
            if (i < 0 || i >= columns_) {
                break;
            }
        } else {
            j += stepJ;
            nextY += deltaY;
            if (j < 0 || j >= rows_) {
                break;
            }
        }
    }
    return best;
}

namespace {

// Cells of the box round a beam's rays above which the rays walk their own
// cells instead (a wide box of a crowded outline holds more than they pass).
constexpr std::size_t kMaxBeamCells = 64;
// Segments a beam's rays are tested against together at most.
constexpr std::size_t kMaxBeamSegments = 32;

}  // namespace

float WallGrid::castRaysAlong(float ox, float oy, std::span<const float> c, std::span<const float> s,
                              float limit) const {
    const std::size_t rays = std::min(c.size(), s.size());
    float best = limit;
    // Each ray need look no further than the nearest hit so far.
    const auto oneByOne = [&] {
        for (std::size_t k = 0; k < rays; ++k) {
            best = castRayAlong(ox, oy, c[k], s[k], best);
        }
        return best;
    };
    bool finiteRays = std::isfinite(ox) && std::isfinite(oy) && std::isfinite(limit) && limit >= 0.0F;
    for (std::size_t k = 0; k < rays; ++k) {
        finiteRays = finiteRays && std::isfinite(c[k]) && std::isfinite(s[k]);
    }
    if (!finiteRays || rays < 2) {
        return oneByOne();
    }

    // The box round the rays, widened by more than the rounding of a
    // crossing's distance (as a ray's own walk allows for).
    const double x0 = ox;
    const double y0 = oy;
    const double slack = 1e-2 + 1e-5 * (std::fabs(x0) + std::fabs(y0) + limit);
    double minX = x0;
    double maxX = x0;
    double minY = y0;
    double maxY = y0;
    // The fan's edges: the rays turned furthest either way from the first,
    // when all lie within a quarter turn of it.
    std::size_t left = 0;
    std::size_t right = 0;
    double mostLeft = 0.0;
    double mostRight = 0.0;
    bool narrow = true;
    for (std::size_t k = 0; k < rays; ++k) {
        const double ex = x0 + double{c[k]} * limit;
        const double ey = y0 + double{s[k]} * limit;
        minX = std::min(minX, ex);
        maxX = std::max(maxX, ex);
        minY = std::min(minY, ey);
        maxY = std::max(maxY, ey);
        const double turn = double{c[0]} * s[k] - double{s[0]} * c[k];
        narrow = narrow && double{c[0]} * c[k] + double{s[0]} * s[k] > 0.0;
        if (turn > mostLeft) {
            mostLeft = turn;
            left = k;
        } else if (turn < mostRight) {
            mostRight = turn;
            right = k;
        }
    }
    int i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    if (columns_ > 0) {
        // The cells of the box (the margin allows for the rounding of the
        // product by the inverse).
        const double reach = slack + cell_ * kCellMargin;
        const double inverse = 1.0 / cell_;
        const auto cellOf = [inverse](double at, double origin, int count) {
            const double t = (at - origin) * inverse;
            return t <= 0.0 ? 0 : (t >= count - 1 ? count - 1 : static_cast<int>(t));
        };
        i0 = cellOf(minX - reach, originX_, columns_);
        i1 = cellOf(maxX + reach, originX_, columns_);
        j0 = cellOf(minY - reach, originY_, rows_);
        j1 = cellOf(maxY + reach, originY_, rows_);
        if (static_cast<std::size_t>(i1 - i0 + 1) * static_cast<std::size_t>(j1 - j0 + 1) > kMaxBeamCells) {
            return oneByOne();
        }
    }
    const double leftX = c[left];
    const double leftY = s[left];
    const double rightX = c[right];
    const double rightY = s[right];

    // The rays against one segment: its quantities (those of rayCrossing)
    // once, then each ray's own, in the same operations.
    const auto crossAll = [&](const MapElement& w) {
        const float ex = w.x2 - w.x1;
        const float ey = w.y2 - w.y1;
        const float ax = w.x1 - ox;
        const float ay = w.y1 - oy;
        const float across = ax * ey - ay * ex;
        for (std::size_t k = 0; k < rays; ++k) {
            const float denom = ey * c[k] - ex * s[k];
            if (!(std::fabs(denom) >= 1e-6F)) {
                continue;
            }
            const float along = across / denom;
            if (!(along >= 0.0F && along <= best)) {
                continue;
            }
            const float u = (ax * s[k] - ay * c[k]) / denom;
            if (u >= 0.0F && u <= 1.0F) {
                best = along;
            }
        }
    };
    for (const std::uint32_t k : unplaced_) {
        crossAll(outline_[k]);
    }
    if (columns_ == 0) {
        return best;
    }
    // The segments that can be crossed short of the limit: not those whose
    // line lies further from the origin, or that lie wholly beyond an edge
    // of the fan (each by more than the slack). Each is kept once, with the
    // distance of its line, and they are tested nearest line first: once a
    // line lies beyond the nearest hit, so do all the rest.
    // The first `count` of each are set.
    std::array<double, kMaxBeamSegments> nearDistance;
    std::array<std::uint32_t, kMaxBeamSegments> nearSegment;
    std::size_t count = 0;
    // With few segments, those met are marked (so that the tests below are
    // not repeated for a segment in several cells).
    const bool few = segments_.size() <= 64;
    std::uint64_t met = 0;
    for (int j = j0; j <= j1; ++j) {
        const std::size_t row = static_cast<std::size_t>(j) * columns_;
        for (std::uint32_t n = cellStart_[row + i0]; n < cellStart_[row + i1 + 1]; ++n) {
            const std::uint32_t k = cellItems_[n];
            if (few) {
                // Met before in another cell.
                const std::uint64_t bit = std::uint64_t{1} << k;
                if ((met & bit) != 0) {
                    continue;
                }
                met |= bit;
            }
            const Line& line = lines_[k];
            const double distance = std::fabs(line.nx * x0 + line.ny * y0 - line.offset);
            if (distance > best + slack) {
                continue;
            }
            if (narrow) {
                const MapElement& w = outline_[k];
                const double ax = w.x1 - x0;
                const double ay = w.y1 - y0;
                const double bx = w.x2 - x0;
                const double by = w.y2 - y0;
                if ((leftX * ay - leftY * ax > slack && leftX * by - leftY * bx > slack) ||
                    (rightX * ay - rightY * ax < -slack && rightX * by - rightY * bx < -slack)) {
                    continue;
                }
            }
            // In order of distance, a segment met before in another cell
            // once only.
            std::size_t at = count;
            bool seen = false;
            while (at > 0 && !(nearDistance[at - 1] < distance)) {
                if (nearSegment[at - 1] == k) {
                    seen = true;
                    break;
                }
                --at;
            }
            if (seen) {
                continue;
            }
            if (count == kMaxBeamSegments) {
                return oneByOne();
            }
            for (std::size_t m = count; m > at; --m) {
                nearDistance[m] = nearDistance[m - 1];
                nearSegment[m] = nearSegment[m - 1];
            }
            nearDistance[at] = distance;
            nearSegment[at] = k;
            ++count;
        }
    }
    for (std::size_t m = 0; m < count && !(nearDistance[m] > best + slack); ++m) {
        crossAll(outline_[nearSegment[m]]);
    }
    return best;
}

}  // namespace libzel::sim
