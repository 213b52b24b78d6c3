#include "WallGrid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace libzel::sim {

namespace {

// Cells per axis at most, and segments per cell aimed at on average.
constexpr int kMaxCellsPerAxis = 512;
constexpr double kSegmentsPerCell = 2.0;
// A segment is filed in every cell it passes within this share of a cell
// of, so rounding at a cell's edge never loses it.
constexpr double kCellMargin = 1e-3;

bool finite(const MapElement& e) {
    return std::isfinite(e.x1) && std::isfinite(e.y1) && std::isfinite(e.x2) &&
           std::isfinite(e.y2);
}

}  // namespace

WallGrid::WallGrid(const std::vector<MapElement>& outline) : outline_(outline) {
    segments_.reserve(outline_.size());
    double minX = std::numeric_limits<double>::infinity();
    double minY = minX;
    double maxX = -minX;
    double maxY = -minX;
    std::size_t placed = 0;
    for (std::uint32_t i = 0; i < outline_.size(); ++i) {
        const MapElement& e = outline_[i];
        segments_.push_back(WallSegment::from(e));
        if (!finite(e)) {
            unplaced_.push_back(i);
            continue;
        }
        ++placed;
        minX = std::min({minX, double{e.x1}, double{e.x2}});
        maxX = std::max({maxX, double{e.x1}, double{e.x2}});
        minY = std::min({minY, double{e.y1}, double{e.y2}});
        maxY = std::max({maxY, double{e.y1}, double{e.y2}});
    }
    if (placed == 0) {
        return;
    }
    // Square cells sized so that the outline's bounding box holds about
    // kSegmentsPerCell segments per cell, within kMaxCellsPerAxis a side.
    const double width = std::max(maxX - minX, 1e-3);
    const double height = std::max(maxY - minY, 1e-3);
    double cell = std::sqrt(width * height * kSegmentsPerCell / static_cast<double>(placed));
    cell = std::max({cell, width / kMaxCellsPerAxis, height / kMaxCellsPerAxis});
    cell_ = cell;
    originX_ = minX;
    originY_ = minY;
    columns_ = std::clamp(static_cast<int>(std::floor(width / cell)) + 1, 1, kMaxCellsPerAxis + 1);
    rows_ = std::clamp(static_cast<int>(std::floor(height / cell)) + 1, 1, kMaxCellsPerAxis + 1);

    // Two passes over the segments: count per cell, then fill.
    const std::size_t cells = static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
    std::vector<std::uint32_t> counts(cells + 1, 0);
    const double margin = cell * kCellMargin;
    auto forEachCell = [&](const WallSegment& s, auto&& visit) {
        int i0 = 0, i1 = 0, j0 = 0, j1 = 0;
        cellRange(std::min(s.x1, s.x2) - margin, std::max(s.x1, s.x2) + margin, columns_, originX_,
                  i0, i1);
        cellRange(std::min(s.y1, s.y2) - margin, std::max(s.y1, s.y2) + margin, rows_, originY_,
                  j0, j1);
        // Direction across the segment, to skip cells of the bounding box
        // that a slanted segment does not pass.
        const double dx = double{s.x2} - s.x1;
        const double dy = double{s.y2} - s.y1;
        const double len = std::hypot(dx, dy);
        for (int j = j0; j <= j1; ++j) {
            for (int i = i0; i <= i1; ++i) {
                if (len > 0.0 && i1 > i0 && j1 > j0) {
                    const double cx = originX_ + (i + 0.5) * cell;
                    const double cy = originY_ + (j + 0.5) * cell;
                    // Distance of the cell centre from the segment's line
                    // against the cell's half extent across that line.
                    const double across = std::fabs((cx - s.x1) * dy - (cy - s.y1) * dx) / len;
                    const double reach = 0.5 * cell * (std::fabs(dx) + std::fabs(dy)) / len + 1.5 * margin;
                    if (across > reach) {
                        continue;
                    }
                }
                visit(static_cast<std::size_t>(j) * columns_ + static_cast<std::size_t>(i));
            }
        }
    };
    for (std::uint32_t k = 0; k < segments_.size(); ++k) {
        if (finite(outline_[k])) {
            forEachCell(segments_[k], [&](std::size_t c) { ++counts[c + 1]; });
        }
    }
    for (std::size_t c = 0; c < cells; ++c) {
        counts[c + 1] += counts[c];
    }
    cellStart_ = counts;
    cellItems_.resize(cellStart_.back());
    for (std::uint32_t k = 0; k < segments_.size(); ++k) {
        if (finite(outline_[k])) {
            forEachCell(segments_[k], [&](std::size_t c) { cellItems_[counts[c]++] = k; });
        }
    }
}

void WallGrid::cellRange(double lo, double hi, int count, double origin, int& first,
                         int& last) const {
    const double a = std::floor((lo - origin) / cell_);
    const double b = std::floor((hi - origin) / cell_);
    first = static_cast<int>(std::clamp(a, 0.0, static_cast<double>(count - 1)));
    last = static_cast<int>(std::clamp(b, 0.0, static_cast<double>(count - 1)));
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
    if (area.maxX < originX_ - margin || area.minX > maxX + margin ||
        area.maxY < originY_ - margin || area.minY > maxY + margin) {
        return;
    }
    int i0 = 0, i1 = columns_ - 1, j0 = 0, j1 = rows_ - 1;
    if (std::isfinite(area.minX) && std::isfinite(area.maxX)) {
        cellRange(area.minX - margin, area.maxX + margin, columns_, originX_, i0, i1);
    }
    if (std::isfinite(area.minY) && std::isfinite(area.maxY)) {
        cellRange(area.minY - margin, area.maxY + margin, rows_, originY_, j0, j1);
    }
    for (int j = j0; j <= j1; ++j) {
        const std::size_t row = static_cast<std::size_t>(j) * columns_;
        out.insert(out.end(), cellItems_.begin() + cellStart_[row + i0],
                   cellItems_.begin() + cellStart_[row + i1 + 1]);
    }
    if (i1 > i0 || j1 > j0) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}

float WallGrid::castRay(float ox, float oy, float angle, float limit) const {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    if (!std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(c) || !std::isfinite(s) ||
        std::isnan(limit)) {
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
    int i = static_cast<int>(
        std::clamp(std::floor((px - originX_) / cell_), 0.0, static_cast<double>(columns_ - 1)));
    int j = static_cast<int>(
        std::clamp(std::floor((py - originY_) / cell_), 0.0, static_cast<double>(rows_ - 1)));
    const int stepI = d[0] > 0.0 ? 1 : -1;
    const int stepJ = d[1] > 0.0 ? 1 : -1;
    const double inf = std::numeric_limits<double>::infinity();
    const double deltaX = d[0] != 0.0 ? cell_ / std::fabs(d[0]) : inf;
    const double deltaY = d[1] != 0.0 ? cell_ / std::fabs(d[1]) : inf;
    double nextX = d[0] != 0.0
                       ? (originX_ + (i + (stepI > 0 ? 1 : 0)) * cell_ - o[0]) / d[0]
                       : inf;
    double nextY = d[1] != 0.0
                       ? (originY_ + (j + (stepJ > 0 ? 1 : 0)) * cell_ - o[1]) / d[1]
                       : inf;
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

}  // namespace libzel::sim
