// The block grids, their prefix sums and the strips' backgrounds read from
// them, the pixel noise, and the two passes that give every pixel its level.

#include "search/local_levels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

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

// The block grid: b x b blocks over the region, and the strips' reach in blocks.
struct Grid {
  std::int64_t block, tall, wide;
  std::int64_t inner, outer;

  std::int64_t cells() const { return tall * wide; }
  std::int64_t prefix_cells() const { return (tall + 1) * (wide + 1); }
};

Grid make_grid(std::int64_t rows, std::int64_t cols, std::uint32_t radius) {
  const std::int64_t r = radius;
  const std::int64_t block = std::max<std::int64_t>(1, r / LOCAL_BLOCKS);
  return {block, (rows + block - 1) / block, (cols + block - 1) / block, (r + 1) / block,
          (LOCAL_BOX * r + 2 + block - 1) / block};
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

// Block sums of the values into sums (row-major, grid.cells()), each block's
// pixels added row by row from 0.0.
template <class Value>
void sum_blocks(const Values& values, const Grid& grid, double* sums) {
  std::fill(sums, sums + grid.cells(), 0.0);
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

// The second pass's block sums: of v * kept and of kept, kept being 1.0 when
// v - background of its block < bound and 0.0 otherwise.
template <class Value>
void sum_kept_blocks(const Values& values, const Grid& grid, const double* background, double bound, double* sums,
                     double* counts) {
  std::fill(sums, sums + grid.cells(), 0.0);
  std::fill(counts, counts + grid.cells(), 0.0);
  for (std::int64_t r = 0; r < values.rows; ++r) {
    const unsigned char* row = values.row(r);
    const std::int64_t first_cell = (r / grid.block) * grid.wide;
    for (std::int64_t bj = 0; bj < grid.wide; ++bj) {
      const std::int64_t end = std::min(values.cols, (bj + 1) * grid.block);
      const double level = background[first_cell + bj];
      double sum = sums[first_cell + bj], count = counts[first_cell + bj];
      for (std::int64_t c = bj * grid.block; c < end; ++c) {
        const double v = read_value<Value>(values, row, c);
        const double kept = v - level < bound ? 1.0 : 0.0;
        sum += v * kept;
        count += kept;
      }
      sums[first_cell + bj] = sum;
      counts[first_cell + bj] = count;
    }
  }
}

// prefix[t * (wide + 1) + u] = the sum of grid cells above row t and left of
// column u: first down each column, then along each row, as numpy's cumsum
// over axis 0 and then axis 1 adds them.
void prefix_sums(const double* cells, const Grid& grid, double* prefix) {
  const std::int64_t stride = grid.wide + 1;
  std::fill(prefix, prefix + stride, 0.0);
  for (std::int64_t t = 1; t <= grid.tall; ++t) {
    double* row = prefix + t * stride;
    const double* above = row - stride;
    const double* cell_row = cells + (t - 1) * grid.wide;
    row[0] = 0.0;
    for (std::int64_t u = 1; u <= grid.wide; ++u) row[u] = above[u] + cell_row[u - 1];
  }
  for (std::int64_t t = 1; t <= grid.tall; ++t) {
    double* row = prefix + t * stride;
    for (std::int64_t u = 1; u <= grid.wide; ++u) row[u] = row[u - 1] + row[u];
  }
}

// Prefix indices [lo, hi) of the blocks at offsets first .. last (inclusive)
// from `at`, cut to 0 .. size.
struct PrefixSpan {
  std::int64_t lo, hi;
};

PrefixSpan span_of(std::int64_t at, std::int64_t first, std::int64_t last, std::int64_t size) {
  return {std::clamp<std::int64_t>(at + first, 0, size), std::clamp<std::int64_t>(at + last + 1, 0, size)};
}

double strip_sum(const double* prefix, std::int64_t stride, PrefixSpan rows, PrefixSpan cols) {
  return prefix[rows.hi * stride + cols.hi] - prefix[rows.lo * stride + cols.hi] - prefix[rows.hi * stride + cols.lo] +
         prefix[rows.lo * stride + cols.lo];
}

// Each block's strips' background (local_levels.h) into `background`.
void strip_backgrounds(const double* sum_prefix, const double* weight_prefix, const Grid& grid, double* background) {
  const std::int64_t stride = grid.wide + 1;
  for (std::int64_t i = 0; i < grid.tall; ++i) {
    const PrefixSpan all_rows = span_of(i, -grid.outer, grid.outer, grid.tall);
    const PrefixSpan rows_above = span_of(i, -grid.outer, -grid.inner - 1, grid.tall);
    const PrefixSpan rows_below = span_of(i, grid.inner + 1, grid.outer, grid.tall);
    for (std::int64_t j = 0; j < grid.wide; ++j) {
      const PrefixSpan cols_left = span_of(j, -grid.outer, -grid.inner - 1, grid.wide);
      const PrefixSpan cols_right = span_of(j, grid.inner + 1, grid.outer, grid.wide);
      const PrefixSpan near_cols = span_of(j, -grid.inner, grid.inner, grid.wide);
      const PrefixSpan strips[4][2] = {
          {all_rows, cols_left}, {all_rows, cols_right}, {rows_above, near_cols}, {rows_below, near_cols}};
      double means[4];
      int present = 0;
      for (const auto& [rows, cols] : strips) {
        const double area = strip_sum(weight_prefix, stride, rows, cols);
        if (!(area > 0)) continue;
        const double mean = strip_sum(sum_prefix, stride, rows, cols) / area;
        if (std::isnan(mean)) continue;
        // Insertion into the ascending means.
        int k = present++;
        for (; k > 0 && means[k - 1] > mean; --k) means[k] = means[k - 1];
        means[k] = mean;
      }
      double middle = NOT_A_NUMBER;
      if (present > 0) {
        const double low = means[(present - 1) / 2];
        const double high = present > 1 ? means[present / 2] : low;
        middle = (low + high) / 2;
      }
      background[i * grid.wide + j] = middle;
    }
  }
}

// The median of every value, for blocks that no strip gives a background.
// Nothing when its copy of the values cannot be had.
template <class Value>
[[gnu::cold]] std::optional<double> median_of_every_value(const Values& values) {
  std::vector<double> all;
  try {
    all.resize(static_cast<std::size_t>(values.rows * values.cols));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  std::size_t k = 0;
  for (std::int64_t r = 0; r < values.rows; ++r) {
    const unsigned char* row = values.row(r);
    for (std::int64_t c = 0; c < values.cols; ++c) all[k++] = read_value<Value>(values, row, c);
  }
  return median_of(all.data(), all.size());
}

// The scratch memory of one call, carved from one reservation.
struct Workspace {
  double* sums;           // grid.cells()
  double* weights;        // grid.cells()
  double* first;          // grid.cells(): the first pass's backgrounds
  double* sum_prefix;     // grid.prefix_cells()
  double* weight_prefix;  // grid.prefix_cells()
  double* differences;    // the noise sample's count
};

template <class Value>
bool fill_levels(const Values& values, const Grid& grid, const NoiseSample& sample, const LocalLevelRule& rule,
                 const Workspace& space, const LevelCells& out) {
  const double noise = pixel_noise<Value>(values, sample, space.differences);
  const double bound = rule.k * noise;

  sum_blocks<Value>(values, grid, space.sums);
  count_blocks(values.rows, values.cols, grid, space.weights);
  prefix_sums(space.sums, grid, space.sum_prefix);
  prefix_sums(space.weights, grid, space.weight_prefix);
  strip_backgrounds(space.sum_prefix, space.weight_prefix, grid, space.first);
  if (std::any_of(space.first, space.first + grid.cells(), [](double v) { return std::isnan(v); })) {
    const std::optional<double> median = median_of_every_value<Value>(values);
    if (!median) return false;
    std::replace_if(space.first, space.first + grid.cells(), [](double v) { return std::isnan(v); }, *median);
  }

  sum_kept_blocks<Value>(values, grid, space.first, bound, space.sums, space.weights);
  prefix_sums(space.sums, grid, space.sum_prefix);
  prefix_sums(space.weights, grid, space.weight_prefix);
  double* second = space.sums;  // its sums are in the prefix now
  strip_backgrounds(space.sum_prefix, space.weight_prefix, grid, second);

  // The values are not read past this point.
  for (std::int64_t k = 0; k < grid.cells(); ++k) {
    const double background = std::isnan(second[k]) ? space.first[k] : second[k];
    second[k] = values.sign * (background + bound);
  }
  for (std::int64_t r = 0; r < out.rows; ++r) {
    const double* level_row = second + (r / grid.block) * grid.wide;
    double* row = out.levels + r * out.cols;
    if (grid.block == 1) {
      std::copy(level_row, level_row + out.cols, row);
      continue;
    }
    for (std::int64_t bj = 0; bj < grid.wide; ++bj) {
      const std::int64_t end = std::min(out.cols, (bj + 1) * grid.block);
      std::fill(row + bj * grid.block, row + end, level_row[bj]);
    }
  }
  return true;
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

  // The cells exist as doubles, so neither count overflows; the prefix grid
  // is at most rows + cols + 1 cells larger.
  const auto cells = static_cast<std::size_t>(grid.cells());
  const auto prefix_cells = static_cast<std::size_t>(grid.prefix_cells());
  const auto differences = static_cast<std::size_t>(sample.count);
  ScratchMemory& scratch = thread_scratch();
  double* memory = nullptr;
  try {
    constexpr std::size_t MOST = std::numeric_limits<std::size_t>::max() / sizeof(double);
    if (prefix_cells > MOST / 16 || differences > MOST / 4) throw std::bad_alloc();
    memory = reinterpret_cast<double*>(scratch.reserve((3 * cells + 2 * prefix_cells + differences) * sizeof(double)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const Workspace space{memory,
                        memory + cells,
                        memory + 2 * cells,
                        memory + 3 * cells,
                        memory + 3 * cells + prefix_cells,
                        memory + 3 * cells + 2 * prefix_cells};
  bool filled = false;
  switch (samples.type) {
    case SampleType::uint8: filled = fill_levels<std::uint8_t>(values, grid, sample, rule, space, out); break;
    case SampleType::uint16: filled = fill_levels<std::uint16_t>(values, grid, sample, rule, space, out); break;
    case SampleType::float32: filled = fill_levels<float>(values, grid, sample, rule, space, out); break;
    case SampleType::float64: filled = fill_levels<double>(values, grid, sample, rule, space, out); break;
  }
  scratch.trim(KEPT_SCRATCH_BYTES);
  return filled;
}

}  // namespace ringspot
