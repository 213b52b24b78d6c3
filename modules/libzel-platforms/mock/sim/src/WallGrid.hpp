#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "SimWorld.hpp"
#include "WallSegment.hpp"

namespace libzel::sim {

// An axis-aligned rectangle on the table, cm.
struct Aabb {
    float minX = 0.0F;
    float minY = 0.0F;
    float maxX = 0.0F;
    float maxY = 0.0F;
};

// The wall outline sorted into a uniform grid of square cells, so that a
// footprint or a ray looks only at the segments near it. Built once from the
// outline, in time and memory in proportion to the number of segments: each
// segment is filed only in the cells it crosses, and long walls make the
// cells larger rather than the grid bigger than a fixed number of entries a
// segment. Queries give the same answers as a scan of the whole outline.
class WallGrid {
public:
    WallGrid() = default;
    explicit WallGrid(const std::vector<MapElement>& outline);

    const std::vector<MapElement>& outline() const { return outline_; }
    const std::vector<WallSegment>& segments() const { return segments_; }
    bool empty() const { return outline_.empty(); }

    // Indices into segments() of every segment that can block inside area
    // (a superset of those that touch it), ascending and without repeats.
    // `out` is cleared first; its capacity is reused.
    void segmentsNear(const Aabb& area, std::vector<std::uint32_t>& out) const;

    // Same result as castRay over the whole outline: the distance along the
    // ray from (ox, oy) in direction angle to the nearest segment it crosses,
    // or limit when none is nearer. The ray visits the cells it passes, in
    // order, and stops once no later cell can hold a nearer crossing.
    float castRay(float ox, float oy, float angle, float limit) const;
    // The same along the direction (c, s) = (cos, sin) of an angle.
    float castRayAlong(float ox, float oy, float c, float s, float limit) const;
    // The nearest of castRayAlong over the rays from (ox, oy) along each
    // (c[k], s[k]), the same value bit for bit, found in one pass: every
    // segment of the cells round the rays that can lie in their fan short
    // of the limit is tested once against all of them, nearest line first,
    // its own quantities worked out once for all the rays. A fan whose box
    // spans many cells, or that is not finite, casts its rays one by one.
    float castRaysAlong(float ox, float oy, std::span<const float> c, std::span<const float> s, float limit) const;

    // Cells along x and y, and the side of a cell in cm (for tests and
    // benchmarks).
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    double cellSize() const { return cell_; }
    // Segment entries over all cells: a segment counts once per cell it is
    // filed in.
    std::size_t cellEntries() const { return cellItems_.size(); }

private:
    // Calls visit(cell index) for every cell the segment passes within the
    // margin of, each once, row by row.
    template <class Visit>
    void forEachCell(const WallSegment& s, Visit&& visit) const;

    // A segment's line: unit normal and offset (normal . point on the line).
    struct Line {
        double nx = 0.0;
        double ny = 0.0;
        double offset = 0.0;
    };

    std::vector<MapElement> outline_;
    std::vector<WallSegment> segments_;
    std::vector<Line> lines_;  // by segment
    // The largest |x| + |y| of a placed segment's end point.
    double scale_ = 0.0;
    // Segments with a coordinate that is not finite cannot be placed in a
    // cell; rays test them one by one (they can never block a footprint).
    std::vector<std::uint32_t> unplaced_;
    double originX_ = 0.0;
    double originY_ = 0.0;
    double cell_ = 1.0;
    int columns_ = 0;
    int rows_ = 0;
    // Cell (i, j) holds cellItems_[cellStart_[j * columns_ + i] ..
    // cellStart_[j * columns_ + i + 1]).
    std::vector<std::uint32_t> cellStart_;
    std::vector<std::uint32_t> cellItems_;
};

}  // namespace libzel::sim
