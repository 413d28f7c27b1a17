// The block grid's means, their grey opening by a disk, the pixel noise, and
// the levels spread back over the pixels.

#include "search/local_levels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "runtime/failure.h"
#include "runtime/scratch_memory.h"
#include "search/medians.h"

namespace ringspot {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// The median absolute deviation of Gaussian noise times this is its sigma.
constexpr double MAD_TO_SIGMA = 1.4826;

// The region's values as the rule sees them: in float64, times sign (-1 for
// dark spots, an exact negation).
struct Values {
  const unsigned char* data;
  std::int64_t rows, cols;
  std::int64_t row_stride, col_stride;
  double sign;

  const unsigned char* row(std::int64_t r) const { return data + r * row_stride; }
};

template <class Value>
[[gnu::always_inline]] inline double read_value(const Values& values, const unsigned char* row, std::int64_t col) {
  Value value;
  std::memcpy(&value, row + col * values.col_stride, sizeof value);
  return values.sign * static_cast<double>(value);
}

// The block grid: b x b blocks over the region, and the opening's disk in
// blocks: half[d] is the greatest dj with d^2 + dj^2 <= reach^2, for d = 0 .. n.
struct Grid {
  std::int64_t block, tall, wide;
  std::int64_t n;
  std::array<std::int64_t, 16> half;  // reach <= 9.9 blocks (make_grid)

  std::int64_t cells() const { return tall * wide; }
  // The rows of running extremes the opening keeps: 2n + 1 grid rows, each
  // with its extremes over 0 .. n blocks either side.
  std::int64_t ring_cells() const { return (2 * n + 1) * (n + 1) * wide; }
};

Grid make_grid(std::int64_t rows, std::int64_t cols, std::uint32_t radius) {
  const std::int64_t r = radius;
  const std::int64_t block = std::max<std::int64_t>({1, r / LOCAL_BLOCKS, std::min<std::int64_t>(2, r / 2)});
  const double reach = LOCAL_OPEN * static_cast<double>(r) / static_cast<double>(block);
  const double reach2 = reach * reach;
  // r / b is at most 5.5 (r = 11, b = 2; below r = 4 it is r, from r = 8 on
  // under 4 + 4 / b), so reach <= 9.9: the disk is at most 19 blocks across.
  const auto n = static_cast<std::int64_t>(std::floor(reach));
  RINGSPOT_ASSERT(n < 16, "the local levels' disk is wider than its table");
  std::array<std::int64_t, 16> half{};
  for (std::int64_t d = 0; d <= n; ++d) {
    std::int64_t w = n;
    while (static_cast<double>(d * d + w * w) > reach2) --w;
    half[static_cast<std::size_t>(d)] = w;
  }
  return {block, (rows + block - 1) / block, (cols + block - 1) / block, n, half};
}

// The number of row differences the noise is measured on, and the step between their rows.
struct NoiseSample {
  std::int64_t step = 1;
  std::int64_t count = 0;  // 0: the noise is MIN_SPREAD without measuring
};

NoiseSample plan_noise_sample(std::int64_t rows, std::int64_t cols) {
  if (cols < 2 || rows * cols < 4) return {};
  const std::int64_t per_row = cols - 1;
  const std::int64_t step = std::max<std::int64_t>(1, rows / std::max<std::int64_t>(1, NOISE_SAMPLE / per_row));
  return {step, (rows + step - 1) / step * per_row};
}

template <class Value>
double pixel_noise(const Values& values, const NoiseSample& sample, double* differences) {
  if (sample.count == 0) return MIN_SPREAD;
  std::size_t taken = 0;
  for (std::int64_t r = 0; r < values.rows; r += sample.step) {
    const unsigned char* row = values.row(r);
    double last = read_value<Value>(values, row, 0);
    for (std::int64_t c = 1; c < values.cols; ++c) {
      const double next = read_value<Value>(values, row, c);
      differences[taken++] = next - last;
      last = next;
    }
  }
  // Differences of bytes are the integers -255 .. 255.
  const double deviation = median_and_deviation<Value>(differences, taken, -255.0).deviation;
  const double spread = MAD_TO_SIGMA * deviation / std::sqrt(2.0);
  // max(spread, MIN_SPREAD) as Python's max takes it: a NaN first stays.
  return MIN_SPREAD > spread ? MIN_SPREAD : spread;
}

// Block sums of the values into sums (row-major, grid.cells()). Floats are
// added pixel by pixel, row by row, from 0.0. Integers are added as integers,
// each band of block rows into column sums (`column`, values.cols of them)
// and those into the band's blocks: every partial sum is an integer below
// 2^53, so the doubles come out the same, and the adds run along the rows.
template <class Value>
void sum_blocks(const Values& values, const Grid& grid, double* sums, std::int64_t* column) {
  std::fill(sums, sums + grid.cells(), 0.0);
  if constexpr (std::is_integral_v<Value>) {
    for (std::int64_t bi = 0; bi < grid.tall; ++bi) {
      std::fill(column, column + values.cols, std::int64_t{0});
      for (std::int64_t r = bi * grid.block; r < std::min(values.rows, (bi + 1) * grid.block); ++r) {
        const unsigned char* row = values.row(r);
        const auto add = [&](std::int64_t step) {
          for (std::int64_t c = 0; c < values.cols; ++c) {
            Value value;
            std::memcpy(&value, row + c * step, sizeof value);
            column[c] += value;
          }
        };
        if (values.col_stride == static_cast<std::int64_t>(sizeof(Value))) {
          add(sizeof(Value));
        } else {
          add(values.col_stride);
        }
      }
      double* sum_row = sums + bi * grid.wide;
      for (std::int64_t bj = 0; bj < grid.wide; ++bj) {
        std::int64_t sum = 0;
        for (std::int64_t c = bj * grid.block; c < std::min(values.cols, (bj + 1) * grid.block); ++c) sum += column[c];
        sum_row[bj] += values.sign * static_cast<double>(sum);
      }
    }
    return;
  }
  for (std::int64_t r = 0; r < values.rows; ++r) {
    const unsigned char* row = values.row(r);
    double* sum_row = sums + (r / grid.block) * grid.wide;
    for (std::int64_t bj = 0; bj < grid.wide; ++bj) {
      const std::int64_t end = std::min(values.cols, (bj + 1) * grid.block);
      double sum = sum_row[bj];
      for (std::int64_t c = bj * grid.block; c < end; ++c) sum += read_value<Value>(values, row, c);
      sum_row[bj] = sum;
    }
  }
}

// The pixels of each block: a product of two counts, exact.
void count_blocks(std::int64_t rows, std::int64_t cols, const Grid& grid, double* counts) {
  for (std::int64_t bi = 0; bi < grid.tall; ++bi) {
    const std::int64_t tall = std::min(rows, (bi + 1) * grid.block) - bi * grid.block;
    for (std::int64_t bj = 0; bj < grid.wide; ++bj) {
      const std::int64_t wide = std::min(cols, (bj + 1) * grid.block) - bj * grid.block;
      counts[bi * grid.wide + bj] = static_cast<double>(tall * wide);
    }
  }
}

// The extremes of the opening, over values that hold no NaN.
struct Least {
  static constexpr double OUTSIDE = std::numeric_limits<double>::infinity();
  static double pick(double a, double b) { return std::min(a, b); }
};
struct Greatest {
  static constexpr double OUTSIDE = -std::numeric_limits<double>::infinity();
  static double pick(double a, double b) { return std::max(a, b); }
};

// out[i][j] = the extreme of in (which holds no NaN) over the grid blocks of
// the disk around (i, j). ring holds grid.ring_cells():
// for the 2n + 1 rows around the one being written, each row's running
// extremes over 0 .. n blocks either side, so a block's disk is 2n + 1 picks.
template <class Pick>
void sweep_disk(const double* in, const Grid& grid, double* ring, double* out) {
  const std::int64_t n = grid.n, wide = grid.wide, slots = 2 * n + 1;
  const auto extremes_of = [&](std::int64_t r) { return ring + (r % slots) * (n + 1) * wide; };
  const auto fill = [&](std::int64_t r) {
    const double* __restrict x = in + r * wide;
    double* h = extremes_of(r);
    std::copy(x, x + wide, h);
    for (std::int64_t w = 1; w <= n; ++w) {
      const double* __restrict before = h + (w - 1) * wide;
      double* __restrict now = h + w * wide;
      // now[j] = before[j] and x[j - w] and x[j + w], those in the row (the
      // rows of the ring and the input are apart).
      for (std::int64_t j = 0; j < wide; ++j) {
        double pick = before[j];
        if (j >= w) pick = Pick::pick(pick, x[j - w]);
        if (j + w < wide) pick = Pick::pick(pick, x[j + w]);
        now[j] = pick;
      }
    }
  };
  std::int64_t filled = 0;  // rows 0 .. filled - 1 are in the ring
  for (std::int64_t i = 0; i < grid.tall; ++i) {
    for (; filled < std::min(grid.tall, i + n + 1); ++filled) fill(filled);
    double* __restrict row = out + i * wide;
    std::fill(row, row + wide, Pick::OUTSIDE);
    for (std::int64_t r = std::max<std::int64_t>(0, i - n); r < std::min(grid.tall, i + n + 1); ++r) {
      const std::int64_t d = r > i ? r - i : i - r;
      const double* __restrict h = extremes_of(r) + grid.half[static_cast<std::size_t>(d)] * wide;
      for (std::int64_t j = 0; j < wide; ++j) row[j] = Pick::pick(row[j], h[j]);
    }
  }
}

// The scratch memory of one call, carved from one reservation.
struct Workspace {
  double* sums;          // grid.cells(): the block sums, then their means, then the backgrounds
  double* counts;        // grid.cells(): the blocks' pixel counts, then the erosions
  double* ring;          // grid.ring_cells()
  double* differences;   // the noise sample's count
  std::int64_t* column;  // the values' cols: the column sums of a band of integers
};

template <class Value>
void fill_levels(const Values& values, const Grid& grid, const NoiseSample& sample, const LocalLevelRule& rule,
                 const Workspace& space, const LevelCells& out) {
  const double noise = pixel_noise<Value>(values, sample, space.differences);
  const double bound = rule.k * noise;

  sum_blocks<Value>(values, grid, space.sums, space.column);
  count_blocks(values.rows, values.cols, grid, space.counts);
  // The values are not read past this point.
  // A NaN mean is passed over: as +inf it is never the least.
  for (std::int64_t k = 0; k < grid.cells(); ++k) {
    const double mean = space.sums[k] / space.counts[k];
    space.sums[k] = std::isnan(mean) ? Least::OUTSIDE : mean;
  }
  double* eroded = space.counts;
  double* background = space.sums;
  sweep_disk<Least>(space.sums, grid, space.ring, eroded);
  sweep_disk<Greatest>(eroded, grid, space.ring, background);

  for (std::int64_t k = 0; k < grid.cells(); ++k) background[k] = values.sign * (background[k] + bound);
  for (std::int64_t r = 0; r < out.rows; ++r) {
    const double* level_row = background + (r / grid.block) * grid.wide;
    double* row = out.levels + r * out.cols;
    if (grid.block == 1) {
      std::copy(level_row, level_row + out.cols, row);
      continue;
    }
    if (r % grid.block != 0) {
      // The rows of one band of blocks are alike.
      std::copy(row - out.cols, row, row);
      continue;
    }
    for (std::int64_t bj = 0; bj < grid.wide; ++bj) {
      const std::int64_t end = std::min(out.cols, (bj + 1) * grid.block);
      std::fill(row + bj * grid.block, row + end, level_row[bj]);
    }
  }
}

}  // namespace

bool fill_local_levels(const SampleView& samples, const LocalLevelRule& rule, const LevelCells& out) {
  RINGSPOT_ASSERT(out.rows >= 0 && out.cols >= 0 && static_cast<std::uint64_t>(out.rows) == samples.rows &&
                      static_cast<std::uint64_t>(out.cols) == samples.cols,
                  "local levels were asked for into cells of another shape than the samples'");
  if (out.rows == 0 || out.cols == 0) return true;
  const Values values{samples.data, out.rows, out.cols, samples.row_stride, samples.col_stride, rule.dark ? -1.0 : 1.0};
  const Grid grid = make_grid(values.rows, values.cols, rule.radius);
  const NoiseSample sample = plan_noise_sample(values.rows, values.cols);

  // The cells exist as doubles, so their count does not overflow; the ring
  // is at most 19 * 10 rows of the grid's width.
  const auto cells = static_cast<std::size_t>(grid.cells());
  const auto ring_cells = static_cast<std::size_t>(grid.ring_cells());
  const auto differences = static_cast<std::size_t>(sample.count);
  // One row of the cells, which exist, as 8-byte integers.
  const auto cols = static_cast<std::size_t>(out.cols);
  static_assert(sizeof(std::int64_t) == sizeof(double));
  ScratchMemory& scratch = thread_scratch();
  double* memory = nullptr;
  try {
    constexpr std::size_t MOST = std::numeric_limits<std::size_t>::max() / sizeof(double);
    if (cells > MOST / 8 || ring_cells > MOST / 8 || differences > MOST / 8 || cols > MOST / 8) {
      throw std::bad_alloc();
    }
    memory = reinterpret_cast<double*>(scratch.reserve((2 * cells + ring_cells + differences + cols) * sizeof(double)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const Workspace space{memory, memory + cells, memory + 2 * cells, memory + 2 * cells + ring_cells,
                        reinterpret_cast<std::int64_t*>(memory + 2 * cells + ring_cells + differences)};
  switch (samples.type) {
    case SampleType::uint8: fill_levels<std::uint8_t>(values, grid, sample, rule, space, out); break;
    case SampleType::uint16: fill_levels<std::uint16_t>(values, grid, sample, rule, space, out); break;
    case SampleType::float32: fill_levels<float>(values, grid, sample, rule, space, out); break;
    case SampleType::float64: fill_levels<double>(values, grid, sample, rule, space, out); break;
  }
  scratch.trim(KEPT_SCRATCH_BYTES);
  return true;
}

}  // namespace ringspot
