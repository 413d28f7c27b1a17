// The weighted disk: the product's one idea, stated once for every scorer.
//
// The score of a candidate centre (x, y) at radius r samples each offset pair
// (i, j) with 0 <= i, j and i^2 + j^2 <= r^2 at its four points (x +- i,
// y +- j). Off the centre's row and column the four points are four pixels;
// on the centre's row (j = 0) or column (i = 0) they fall in pairs, so such a
// pixel is sampled twice; at the centre itself (i = j = 0) all four fall on
// one pixel. So a 255 pixel weighs 1 in the disk, 2 on the centre's row or
// column, 4 at the centre, and the score is the sum of four counts of 255
// pixels (DiskScoreParts): the disk's, the centre row's within it, the centre
// column's within it, and the centre's own.
#pragma once

#include <cstdint>

namespace ringspot {

inline constexpr std::int64_t WEIGHT_IN_DISK = 1;
inline constexpr std::int64_t WEIGHT_ON_CENTRE_ROW_OR_COLUMN = 2;
inline constexpr std::int64_t WEIGHT_OF_CENTRE = 4;

// The four counts whose sum is the score; every scorer adds these, each
// count once per pixel it holds.
struct DiskScoreParts {
  std::int64_t disk = 0;           // 255 pixels of the disk
  std::int64_t centre_row = 0;     // of those, on the centre's row
  std::int64_t centre_column = 0;  // of those, on the centre's column
  std::int64_t centre = 0;         // the centre's own pixel, 0 or 1

  constexpr std::int64_t score() const { return disk + centre_row + centre_column + centre; }
};

// The weights are what the sum of the parts gives.
static_assert(DiskScoreParts{1, 0, 0, 0}.score() == WEIGHT_IN_DISK);
static_assert(DiskScoreParts{1, 1, 0, 0}.score() == WEIGHT_ON_CENTRE_ROW_OR_COLUMN);
static_assert(DiskScoreParts{1, 0, 1, 0}.score() == WEIGHT_ON_CENTRE_ROW_OR_COLUMN);
static_assert(DiskScoreParts{1, 1, 1, 1}.score() == WEIGHT_OF_CENTRE);

// floor(sqrt(n)) for every 64-bit n.
std::uint64_t integer_sqrt(std::uint64_t n);

// floor(sqrt(r^2 - offset^2)): the half-width of the disk's row (or column)
// at `offset` from the centre, offset <= radius. Exact for every 32-bit radius.
std::uint32_t disk_half_width(std::uint64_t radius, std::uint64_t offset);

// disk_half_width(radius, i) for i = 0 .. count - 1 (count <= radius + 1),
// into out: each from the one before by stepping down, with no square root.
void disk_half_widths(std::uint32_t radius, std::int32_t* out, std::int64_t count);

// The largest score a disk of `radius` can give: its area, plus its centre
// row and column once more, plus the centre once more again (every pixel
// bright). INT64_MAX past radius 30000, where the exact sum is not needed to
// size anything.
std::int64_t disk_score_bound(std::uint32_t radius);

}  // namespace ringspot
