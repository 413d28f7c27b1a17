// The local threshold of every pixel of a grey region: the background beside
// it plus a few spreads of the pixel noise, so that spots on uneven light are
// cut by the light around them (the companion's threshold="local").
#pragma once

#include <cstdint>

#include "search/disk_moments.h"

namespace ringspot {

// A row-major grid of levels: pixel (col, row) gets levels[row * cols + col].
// rows and cols are >= 0 and rows * cols doubles exist.
struct LevelCells {
  double* levels = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

struct LocalLevelRule {
  std::uint32_t radius = 0;
  bool dark = false;  // levels for dark spots: the rule applied to -value
  double k = 4;       // finite; the level sits this many spreads past the background
};

// The rule's constants: the background is the light that a disk of
// LOCAL_OPEN * radius fits under, taken on blocks about radius / LOCAL_BLOCKS
// pixels wide; the noise is taken on about NOISE_SAMPLE differences and is at
// least MIN_SPREAD.
inline constexpr double LOCAL_OPEN = 1.8;
inline constexpr std::int64_t LOCAL_BLOCKS = 4;
inline constexpr std::int64_t NOISE_SAMPLE = 4096;
inline constexpr double MIN_SPREAD = 1.0;

// Fills `out` (of the samples' shape) with the levels, v below being each
// value in float64, negated when rule.dark, and r the radius:
//
// Blocks. b = max(1, r / LOCAL_BLOCKS, min(2, r / 2)) (integer divisions:
// blocks of at least 2 pixels from radius 4 on); the region is cut
// into b x b blocks from its top left, the last row and column of blocks cut
// to it. A block's sum is that of its pixels, row by row and left to right in
// a row (exact while integer values sum below 2^53), and its mean that sum
// over its pixel count.
//
// Opening. With reach = LOCAL_OPEN * r / b (in that order, in double), the
// disk is the block offsets (di, dj) with di^2 + dj^2 <= reach^2. A block's
// erosion is the least mean of the blocks of its disk that lie in the grid,
// NaN means passed over (+inf when all are NaN); its background is the
// greatest erosion of the blocks of its disk in the grid. A spot of radius r,
// whose blocks such a disk does not fit in, is not in its own background;
// broader light, with its ramps and steep edges, is.
//
// Noise. 1 when cols < 2 or rows * cols < 4. Else, with step = max(1, rows /
// max(1, NOISE_SAMPLE / (cols - 1))), the differences v[row][c + 1] - v[row][c]
// of rows 0, step, 2 step, ..., in row-major order; m their median, d the
// median of |difference - m| (a median being the middle value, or the mean of
// the two middle ones, and NaN when any value is NaN); noise = 1.4826 * d /
// sqrt(2), or MIN_SPREAD when that is smaller (a NaN stays NaN).
//
// Levels. Every pixel's level is the background of its block + k * noise,
// negated when rule.dark. The rule is exactly numpy's float64 arithmetic over
// the same sums; with float values, sums taken in another order round
// otherwise.
//
// Reads the samples only before the first level is written, so `out` may
// share memory with them. Scratch memory (the block grids, the rows of the
// opening's running extremes and the noise's differences) comes from the
// calling thread's; returns false, with `out` unspecified, when that cannot be
// had. out's shape must be the samples'. Runs on the calling thread alone.
[[nodiscard]] bool fill_local_levels(const SampleView& samples, const LocalLevelRule& rule, const LevelCells& out);

}  // namespace ringspot
