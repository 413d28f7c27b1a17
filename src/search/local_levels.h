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

// The rule's constants: the strips reach LOCAL_BOX * radius + 2 pixels from
// the pixel, blocks are radius / LOCAL_BLOCKS pixels wide, the noise is taken
// on about NOISE_SAMPLE differences and is at least MIN_SPREAD.
inline constexpr std::int64_t LOCAL_BOX = 2;
inline constexpr std::int64_t LOCAL_BLOCKS = 4;
inline constexpr std::int64_t NOISE_SAMPLE = 4096;
inline constexpr double MIN_SPREAD = 1.0;

// Fills `out` (of the samples' shape) with the levels, v below being each
// value in float64, negated when rule.dark, and r the radius:
//
// Blocks. b = max(1, r / LOCAL_BLOCKS) (integer division); the region is cut
// into b x b blocks from its top left, the last row and column of blocks cut
// to it. A block's sum is that of its pixels, row by row and left to right in
// a row (exact while integer values sum below 2^53).
//
// Strips. With outer = ceil((LOCAL_BOX r + 2) / b) and inner = (r + 1) / b,
// the four strips of block (i, j), as inclusive block offsets (rows; cols)
// cut to the grid, are (-outer..outer; -outer..-inner-1), (-outer..outer;
// inner+1..outer), (-outer..-inner-1; -inner..inner) and (inner+1..outer;
// -inner..inner). Over grids of sums S and weights W, a strip's S-sum is
// P[bottom][right] - P[top][right] - P[bottom][left] + P[top][left] added
// left to right, P[t][u] being the sum of the blocks above row t and left of
// column u, added down each column first and then along each row; so a NaN
// or an infinite sum reaches every strip whose bottom right corner lies below
// and right of it, not only those that hold it. The strip's mean is its
// S-sum over its W-sum when that is > 0, else absent; a NaN mean is absent
// too. The strips' background is (a + b) / 2 of the middle two present means
// in ascending order (of three: the middle one twice; of one: it twice); NaN
// when none is present.
//
// Noise. 1 when cols < 2 or rows * cols < 4. Else, with step = max(1, rows /
// max(1, NOISE_SAMPLE / (cols - 1))), the differences v[row][c + 1] - v[row][c]
// of rows 0, step, 2 step, ..., in row-major order; m their median, d the
// median of |difference - m| (a median being the middle value, or the mean of
// the two middle ones, and NaN when any value is NaN); noise = 1.4826 * d /
// sqrt(2), or MIN_SPREAD when that is smaller (a NaN stays NaN).
//
// Levels. First pass: S the block sums of v, W the blocks' pixel counts; c1
// each block's background, NaN ones replaced by the median of every v.
// A pixel is kept when v - c1 of its block < k * noise. Second pass: S the
// block sums of v * kept (kept 1 or 0, so a NaN or infinite pixel left out
// still adds NaN), W the kept counts; c2 each block's background, c1 where it
// is NaN. Every pixel's level is c2 of its block + k * noise, negated when
// rule.dark. So far the rule is exactly numpy's float64 arithmetic over the
// same sums; with float values, sums taken in another order round otherwise.
//
// Reads the samples only before the first level is written, so `out` may
// share memory with them. Scratch memory (the block grids, their prefix
// sums and the noise's differences) comes from the calling thread's; returns
// false, with `out` unspecified, when that cannot be had. out's shape must
// be the samples'. Runs on the calling thread alone.
[[nodiscard]] bool fill_local_levels(const SampleView& samples, const LocalLevelRule& rule, const LevelCells& out);

}  // namespace ringspot
