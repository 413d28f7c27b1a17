// The score map from per-column counts: the mask's reached rows and columns
// become a table of running counts down each column, so that any run of a
// column is the difference of two entries. A candidate's score is then, for
// each column offset i of its disk, one such difference (the disk's column
// there, the centre column twice), plus its centre row and centre pixel from
// a prefix count along its row. For one row of candidates each offset is one
// loop over x of two contiguous loads: 4r + 4 loads a candidate, in lanes as
// narrow as the largest score allows (counts wrap in the lane type; every
// difference and sum is exact because the true score fits it), a strip of
// candidates at a time with their scores in registers.
//
// The wheel is built for plain x86-64: the AVX2 expansion lives only in a
// function compiled for it and runs only where the CPU reports it.

#include "search/score_map.h"

// Vectors wider than 16 bytes pass only between always-inline helpers; none
// crosses a real call, so the note on their calling convention is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "runtime/scratch_memory.h"
#include "search/cpu_paths.h"
#include "search/disk.h"

#define RINGSPOT_INLINE [[gnu::always_inline]] inline

namespace ringspot {
namespace {

constexpr std::int64_t CACHE_LINE = 64;
constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? INT64_TOP : sum;
}

std::int64_t saturating_multiply(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? INT64_TOP : product;
}

// Everything that follows from the shapes, the radius and the origin, before
// any memory is touched. Coordinates are the mask's (x = column, y = row).
struct MapPlan {
  // Some candidate of the map lies within r of the mask in both coordinates;
  // every other candidate scores 0 and is not visited.
  bool any = false;
  std::int64_t x_lo = 0, x_hi = -1, y_lo = 0, y_hi = -1;  // those candidates
  // The mask's rows and columns their disks reach.
  std::int64_t first_row = 0, last_row = -1, first_col = 0, last_col = -1;
  // A zero row stride: every row is the same, so one is stored and a run of
  // a column is its length times that row's pixel.
  bool same_rows = false;
  // The column offsets of the disk at which some candidate meets a reached column.
  std::int64_t offset_lo = 0, offset_hi = -1;
  // Bytes of a lane: the narrowest that holds the largest score possible here.
  std::int64_t lane_bytes = 8;
  // Zero columns stored before and after the reached ones (see plan_padding).
  bool padded = false;
  std::int64_t pad_left = 0, pad_right = 0;

  std::int64_t rows() const { return last_row - first_row + 1; }
  std::int64_t cols() const { return last_col - first_col + 1; }
  std::int64_t stored_cols() const { return pad_left + cols() + pad_right; }
  std::int64_t candidates_per_row() const { return x_hi - x_lo + 1; }
};

MapPlan plan_map(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                 const ScoreMapCells& map) {
  MapPlan plan;
  const auto mask_rows = static_cast<std::int64_t>(mask.rows);
  const auto mask_cols = static_cast<std::int64_t>(mask.cols);
  if (mask_rows == 0 || mask_cols == 0 || map.rows == 0 || map.cols == 0) return plan;
  const std::int64_t r = radius;
  plan.x_lo = std::max(x0, -r);
  plan.x_hi = std::min(x0 + map.cols - 1, saturating_add(mask_cols - 1, r));
  plan.y_lo = std::max(y0, -r);
  plan.y_hi = std::min(y0 + map.rows - 1, saturating_add(mask_rows - 1, r));
  if (plan.x_lo > plan.x_hi || plan.y_lo > plan.y_hi) return plan;
  plan.any = true;

  plan.first_col = std::max<std::int64_t>(0, plan.x_lo - r);
  plan.last_col = std::min(mask_cols - 1, plan.x_hi + r);
  plan.first_row = std::max<std::int64_t>(0, plan.y_lo - r);
  plan.last_row = std::min(mask_rows - 1, plan.y_hi + r);
  plan.same_rows = mask.row_stride == 0;
  plan.offset_lo = std::max(-r, plan.first_col - plan.x_hi);
  plan.offset_hi = std::min(r, plan.last_col - plan.x_lo);

  // No score exceeds the full disk's, nor every reached pixel once plus a
  // full centre row and column and the centre again.
  const std::int64_t reached = saturating_multiply(plan.rows(), plan.cols());
  const std::int64_t by_mask = saturating_add(saturating_add(reached, plan.rows()), saturating_add(plan.cols(), 1));
  const std::int64_t bound = std::min(disk_score_bound(radius), by_mask);
  plan.lane_bytes = bound <= 0xFFFF ? 2 : bound <= 0xFFFFFFFF ? 4 : 8;
  return plan;
}

// With zero columns stored on both sides of the reached ones, wide enough
// that every column offset can be read for every candidate of a row and for
// the lanes of a last strip past them, a row of candidates is one loop over
// whole strips. Chosen only while the padding is at most the reached width
// and one strip, so the table stays sized by the mask: a disk much wider
// than the mask reads each offset's own candidates instead.
void plan_padding(MapPlan& plan, std::int64_t strip) {
  if (plan.same_rows) return;
  const std::int64_t strips = (plan.candidates_per_row() + strip - 1) / strip;
  const std::int64_t left = std::max<std::int64_t>(0, plan.first_col - (plan.x_lo + plan.offset_lo));
  const std::int64_t right = std::max<std::int64_t>(0, plan.x_lo + strips * strip - 1 + plan.offset_hi - plan.last_col);
  if (left + right > plan.cols() + strip) return;
  plan.padded = true;
  plan.pad_left = left;
  plan.pad_right = right;
}

// A pitch that is an odd number of cache lines spreads the table's rows over
// every cache set; a power-of-two pitch would pile them onto a few.
std::int64_t spread_pitch(std::int64_t elements, std::int64_t element_bytes) {
  std::int64_t lines = (std::max<std::int64_t>(elements, 1) * element_bytes + CACHE_LINE - 1) / CACHE_LINE;
  if (lines % 2 == 0) ++lines;
  return lines * CACHE_LINE / element_bytes;
}

// The scratch of one map, carved from the calling thread's scratch memory.
template <class T>
struct MapTables {
  // Not same_rows: rows + 1 rows of `pitch`, entry (k, pad_left + m) = the
  // 255 pixels of reached column m among the first k reached rows, modulo
  // the lane type; the padding columns are 0. same_rows: one row, 1 for each
  // 255 pixel of the row.
  T* counts = nullptr;
  std::int64_t pitch = 0;
  T* scores = nullptr;                  // one row of candidates, rounded up to whole strips
  T* row_prefix = nullptr;              // cols + 1 entries: 255 pixels of a row before each reached column
  std::int64_t* half_widths = nullptr;  // per column offset, from offset_lo
  // Per column offset read for the row (the centre column twice), where in
  // `counts` its run for the first candidate ends and starts.
  std::int64_t* run_ends = nullptr;
  std::int64_t* run_starts = nullptr;
};

std::size_t round_to_line(std::size_t bytes) { return (bytes + CACHE_LINE - 1) / CACHE_LINE * CACHE_LINE; }

// The tables' layout in one block, or nothing when its size does not fit a size_t.
template <class T>
bool carve_tables(const MapPlan& plan, std::int64_t strip, ScratchMemory& scratch, MapTables<T>& tables) {
  const std::int64_t pitch = spread_pitch(plan.stored_cols(), sizeof(T));
  const std::int64_t count_rows = plan.same_rows ? 1 : plan.rows() + 1;
  std::size_t counts_bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(count_rows), static_cast<std::size_t>(pitch) * sizeof(T),
                             &counts_bytes)) {
    return false;
  }
  const auto offsets = static_cast<std::size_t>(plan.offset_hi - plan.offset_lo + 1);
  const auto strips = static_cast<std::size_t>((plan.candidates_per_row() + strip - 1) / strip);
  const std::size_t sizes[] = {
      round_to_line(counts_bytes),
      round_to_line(strips * static_cast<std::size_t>(strip) * sizeof(T)),
      round_to_line(static_cast<std::size_t>(plan.cols() + 1) * sizeof(T)),
      round_to_line(offsets * sizeof(std::int64_t)),
      round_to_line((offsets + 1) * sizeof(std::int64_t)),
      round_to_line((offsets + 1) * sizeof(std::int64_t)),
  };
  std::size_t total = 0;
  for (std::size_t size : sizes) {
    if (__builtin_add_overflow(total, size, &total)) return false;
  }
  std::uint8_t* memory = scratch.reserve(total);
  tables.pitch = pitch;
  tables.counts = reinterpret_cast<T*>(memory);
  memory += sizes[0];
  tables.scores = reinterpret_cast<T*>(memory);
  memory += sizes[1];
  tables.row_prefix = reinterpret_cast<T*>(memory);
  memory += sizes[2];
  tables.half_widths = reinterpret_cast<std::int64_t*>(memory);
  memory += sizes[3];
  tables.run_ends = reinterpret_cast<std::int64_t*>(memory);
  memory += sizes[4];
  tables.run_starts = reinterpret_cast<std::int64_t*>(memory);
  return true;
}

// Whole vectors of T, BYTES wide, loaded and stored through memcpy (the
// loops' addresses have any alignment); the tails are plain loops.
template <class T, int BYTES>
struct Lanes {
  typedef T Vector __attribute__((vector_size(BYTES)));
  static constexpr int COUNT = BYTES / sizeof(T);
  typedef std::uint8_t Bytes __attribute__((vector_size(COUNT)));
  // The lanes one vector of int64 holds, narrow and widened.
  static constexpr int WIDE_COUNT = BYTES / 8;
  typedef T Narrow __attribute__((vector_size(WIDE_COUNT * sizeof(T))));
  typedef std::int64_t Wide __attribute__((vector_size(BYTES)));

  RINGSPOT_INLINE static Vector load(const T* p) {
    Vector v;
    std::memcpy(&v, p, BYTES);
    return v;
  }
  RINGSPOT_INLINE static void store(T* p, Vector v) { std::memcpy(p, &v, BYTES); }

  // Lane j gets lane j - SHIFT, the first SHIFT lanes 0.
  template <int SHIFT, std::size_t... J>
  RINGSPOT_INLINE static Vector shift_up(Vector v, std::index_sequence<J...>) {
    const Vector zero{};
    return __builtin_shufflevector(zero, v, (static_cast<int>(J) < SHIFT ? 0 : COUNT + static_cast<int>(J) - SHIFT)...);
  }
  // Lane j gets the sum of lanes 0 .. j.
  template <int SHIFT = 1>
  RINGSPOT_INLINE static Vector inclusive_sums(Vector v) {
    if constexpr (SHIFT >= COUNT) {
      return v;
    } else {
      return inclusive_sums<SHIFT * 2>(v + shift_up<SHIFT>(v, std::make_index_sequence<COUNT>{}));
    }
  }
  template <std::size_t... J>
  RINGSPOT_INLINE static Vector last_everywhere(Vector v, std::index_sequence<J...>) {
    return __builtin_shufflevector(v, v, (static_cast<int>(J) * 0 + COUNT - 1)...);
  }
};

// scores[k] += later[k] - earlier[k], k < n.
template <class T, int BYTES>
RINGSPOT_INLINE void add_difference(T* __restrict scores, const T* later, const T* earlier, std::int64_t n) {
  using L = Lanes<T, BYTES>;
  std::int64_t k = 0;
  for (; k + L::COUNT <= n; k += L::COUNT) {
    L::store(scores + k, L::load(scores + k) + (L::load(later + k) - L::load(earlier + k)));
  }
  for (; k < n; ++k) scores[k] = static_cast<T>(scores[k] + later[k] - earlier[k]);
}

// scores[k] += factor * values[k], k < n.
template <class T, int BYTES>
RINGSPOT_INLINE void add_multiple(T* __restrict scores, const T* values, T factor, std::int64_t n) {
  using L = Lanes<T, BYTES>;
  std::int64_t k = 0;
  for (; k + L::COUNT <= n; k += L::COUNT) {
    L::store(scores + k, L::load(scores + k) + L::load(values + k) * factor);
  }
  for (; k < n; ++k) scores[k] = static_cast<T>(scores[k] + values[k] * factor);
}

// scores[k] += values[k] (or -= when `subtract`), k < n.
template <class T, int BYTES>
RINGSPOT_INLINE void add_values(T* __restrict scores, const T* values, bool subtract, std::int64_t n) {
  using L = Lanes<T, BYTES>;
  std::int64_t k = 0;
  if (subtract) {
    for (; k + L::COUNT <= n; k += L::COUNT) L::store(scores + k, L::load(scores + k) - L::load(values + k));
    for (; k < n; ++k) scores[k] = static_cast<T>(scores[k] - values[k]);
  } else {
    for (; k + L::COUNT <= n; k += L::COUNT) L::store(scores + k, L::load(scores + k) + L::load(values + k));
    for (; k < n; ++k) scores[k] = static_cast<T>(scores[k] + values[k]);
  }
}

// scores[k] += value, k < n.
template <class T, int BYTES>
RINGSPOT_INLINE void add_constant(T* __restrict scores, T value, std::int64_t n) {
  using L = Lanes<T, BYTES>;
  std::int64_t k = 0;
  for (; k + L::COUNT <= n; k += L::COUNT) L::store(scores + k, L::load(scores + k) + value);
  for (; k < n; ++k) scores[k] = static_cast<T>(scores[k] + value);
}

// next[m] = previous[m] + (pixel m == 255): one row of the counts table.
template <class T, int BYTES>
RINGSPOT_INLINE void count_row(T* __restrict next, const T* previous, const std::uint8_t* pixels, std::int64_t step,
                               std::int64_t n) {
  using L = Lanes<T, BYTES>;
  std::int64_t m = 0;
  if (step == 1) {
    for (; m + L::COUNT <= n; m += L::COUNT) {
      typename L::Bytes bytes;
      std::memcpy(&bytes, pixels + m, sizeof bytes);
      // A comparison gives -1 in each lane where it holds.
      L::store(next + m, L::load(previous + m) - __builtin_convertvector(bytes == 255, typename L::Vector));
    }
  }
  for (; m < n; ++m) next[m] = static_cast<T>(previous[m] + (pixels[m * step] == 255));
}

// prefix[m] = sum of later[0 .. m-1] - earlier[0 .. m-1] (earlier may be
// null: 0), m = 0 .. n: a scan inside each vector, the running total carried in.
template <class T, int BYTES>
RINGSPOT_INLINE void prefix_of_difference(T* __restrict prefix, const T* later, const T* earlier, std::int64_t n) {
  using L = Lanes<T, BYTES>;
  prefix[0] = T{0};
  typename L::Vector carry{};
  std::int64_t m = 0;
  for (; m + L::COUNT <= n; m += L::COUNT) {
    typename L::Vector v = L::load(later + m);
    if (earlier != nullptr) v -= L::load(earlier + m);
    v = L::inclusive_sums(v) + carry;
    L::store(prefix + m + 1, v);
    carry = L::last_everywhere(v, std::make_index_sequence<L::COUNT>{});
  }
  T total = prefix[m];
  for (; m < n; ++m) {
    total = static_cast<T>(total + later[m] - (earlier != nullptr ? earlier[m] : T{0}));
    prefix[m + 1] = total;
  }
}

// cells[k] = scores[k], widened, k < n.
template <class T, int BYTES>
RINGSPOT_INLINE void widen_into(std::int64_t* __restrict cells, const T* scores, std::int64_t n) {
  using L = Lanes<T, BYTES>;
  std::int64_t k = 0;
  for (; k + L::WIDE_COUNT <= n; k += L::WIDE_COUNT) {
    typename L::Narrow narrow;
    std::memcpy(&narrow, scores + k, sizeof narrow);
    const typename L::Wide wide = __builtin_convertvector(narrow, typename L::Wide);
    std::memcpy(cells + k, &wide, sizeof wide);
  }
  for (; k < n; ++k) cells[k] = static_cast<std::int64_t>(scores[k]);
}

// Vectors of scores kept in registers across all column offsets of a strip.
constexpr int STRIP_VECTORS = 4;

template <class T, int BYTES, bool SAME_ROWS>
struct MapFiller {
  using L = Lanes<T, BYTES>;
  static constexpr std::int64_t STRIP = STRIP_VECTORS * L::COUNT;

  const ImageView& mask;
  const MapPlan& plan;
  const MapTables<T>& tables;
  std::int64_t radius;

  // Where the count of reached column m (0 .. cols - 1) of table row k is.
  RINGSPOT_INLINE std::int64_t entry(std::int64_t k, std::int64_t m) const {
    return k * tables.pitch + plan.pad_left + m;
  }

  RINGSPOT_INLINE void build_tables() const {
    const std::int64_t cols = plan.cols();
    const std::uint8_t* first = mask.data + plan.first_row * mask.row_stride + plan.first_col * mask.col_stride;
    if constexpr (SAME_ROWS) {
      std::fill_n(tables.row_prefix, cols, T{0});
      count_row<T, BYTES>(tables.counts, tables.row_prefix, first, mask.col_stride, cols);
      prefix_of_difference<T, BYTES>(tables.row_prefix, tables.counts, nullptr, cols);
    } else {
      for (std::int64_t k = 0; k <= plan.rows(); ++k) {
        T* row = tables.counts + k * tables.pitch;
        std::fill_n(row, plan.pad_left, T{0});
        std::fill_n(row + plan.pad_left + cols, plan.pad_right, T{0});
        if (k == 0) {
          std::fill_n(row + plan.pad_left, cols, T{0});
        } else {
          count_row<T, BYTES>(row + plan.pad_left, row + plan.pad_left - tables.pitch,
                              first + (k - 1) * mask.row_stride, mask.col_stride, cols);
        }
      }
    }
    for (std::int64_t i = plan.offset_lo; i <= plan.offset_hi; ++i) {
      tables.half_widths[i - plan.offset_lo] =
          disk_half_width(static_cast<std::uint64_t>(radius), static_cast<std::uint64_t>(i < 0 ? -i : i));
    }
  }

  // scores[k] += row_prefix[clamp(base + k, 0, cols)] (or -=): the prefix is
  // 0 before the reached columns and its total after them.
  RINGSPOT_INLINE void add_clamped_prefix(std::int64_t base, bool subtract) const {
    const std::int64_t n = plan.candidates_per_row();
    const std::int64_t cols = plan.cols();
    const std::int64_t inside_lo = std::clamp<std::int64_t>(-base, 0, n);
    const std::int64_t inside_hi = std::clamp<std::int64_t>(cols - base + 1, inside_lo, n);
    add_values<T, BYTES>(tables.scores + inside_lo, tables.row_prefix + (base + inside_lo), subtract,
                         inside_hi - inside_lo);
    const T total = tables.row_prefix[cols];
    add_constant<T, BYTES>(tables.scores + inside_hi, subtract ? static_cast<T>(-total) : total, n - inside_hi);
  }

  // The disk's column at each offset i spans rows y - h .. y + h: reached
  // rows [top, bottom) of the table. `visit(i, top, bottom)` for each that
  // holds a row, the centre column (i = 0) twice.
  template <class Visit>
  RINGSPOT_INLINE void for_each_column_run(std::int64_t y, const Visit& visit) const {
    const std::int64_t rows = plan.rows();
    for (std::int64_t i = plan.offset_lo; i <= plan.offset_hi; ++i) {
      const std::int64_t h = tables.half_widths[i - plan.offset_lo];
      const std::int64_t top = std::clamp<std::int64_t>(y - h - plan.first_row, 0, rows);
      const std::int64_t bottom = std::clamp<std::int64_t>(y + h + 1 - plan.first_row, 0, rows);
      if (top == bottom) continue;
      visit(i, top, bottom);
      if (i == 0) visit(i, top, bottom);
    }
  }

  // Padded: every run is read for every candidate, a strip of them at a time
  // with its scores in registers; the lanes past the last candidate read the
  // padding and are never written out.
  RINGSPOT_INLINE void add_disk_columns_in_strips(std::int64_t y) const {
    std::int64_t runs = 0;
    for_each_column_run(y, [&](std::int64_t i, std::int64_t top, std::int64_t bottom) {
      const std::int64_t column = plan.x_lo + i - plan.first_col;
      tables.run_ends[runs] = entry(bottom, column);
      tables.run_starts[runs] = entry(top, column);
      ++runs;
    });
    const std::int64_t n = plan.candidates_per_row();
    for (std::int64_t k = 0; k < n; k += STRIP) {
      typename L::Vector sums[STRIP_VECTORS] = {};
      for (std::int64_t run = 0; run < runs; ++run) {
        const T* end = tables.counts + tables.run_ends[run] + k;
        const T* start = tables.counts + tables.run_starts[run] + k;
#pragma GCC unroll 8
        for (int v = 0; v < STRIP_VECTORS; ++v) {
          sums[v] += L::load(end + v * L::COUNT) - L::load(start + v * L::COUNT);
        }
      }
#pragma GCC unroll 8
      for (int v = 0; v < STRIP_VECTORS; ++v) L::store(tables.scores + k + v * L::COUNT, sums[v]);
    }
  }

  // Unpadded: each run for the candidates whose column x + i is reached.
  RINGSPOT_INLINE void add_disk_columns_by_offset(std::int64_t y) const {
    const std::int64_t n = plan.candidates_per_row();
    std::fill_n(tables.scores, n, T{0});
    for_each_column_run(y, [&](std::int64_t i, std::int64_t top, std::int64_t bottom) {
      const std::int64_t k_lo = std::max<std::int64_t>(0, plan.first_col - i - plan.x_lo);
      const std::int64_t k_hi = std::min(n, plan.last_col - i - plan.x_lo + 1);
      if (k_lo >= k_hi) return;
      const std::int64_t column = plan.x_lo + k_lo + i - plan.first_col;
      if constexpr (SAME_ROWS) {
        add_multiple<T, BYTES>(tables.scores + k_lo, tables.counts + column, static_cast<T>(bottom - top), k_hi - k_lo);
      } else {
        add_difference<T, BYTES>(tables.scores + k_lo, tables.counts + entry(bottom, column),
                                 tables.counts + entry(top, column), k_hi - k_lo);
      }
    });
  }

  // The scores of the candidates x_lo .. x_hi of row y.
  RINGSPOT_INLINE void score_row(std::int64_t y) const {
    if (plan.padded) {
      add_disk_columns_in_strips(y);
    } else {
      add_disk_columns_by_offset(y);
    }
    if (y < plan.first_row || y > plan.last_row) return;
    // The centre row (x - r .. x + r) and the centre pixel, from the row's prefix.
    if constexpr (!SAME_ROWS) {
      const std::int64_t k = y - plan.first_row;
      prefix_of_difference<T, BYTES>(tables.row_prefix, tables.counts + entry(k + 1, 0), tables.counts + entry(k, 0),
                                     plan.cols());
    }
    const std::int64_t n = plan.candidates_per_row();
    add_clamped_prefix(plan.x_lo + radius + 1 - plan.first_col, false);
    add_clamped_prefix(plan.x_lo - radius - plan.first_col, true);
    const std::int64_t k_lo = std::max<std::int64_t>(0, plan.first_col - plan.x_lo);
    const std::int64_t k_hi = std::min(n, plan.last_col - plan.x_lo + 1);
    if (k_lo < k_hi) {
      const T* prefix = tables.row_prefix + (plan.x_lo + k_lo - plan.first_col);
      add_difference<T, BYTES>(tables.scores + k_lo, prefix + 1, prefix, k_hi - k_lo);
    }
  }

  RINGSPOT_INLINE void fill(std::int64_t x0, std::int64_t y0, const ScoreMapCells& map) const {
    build_tables();
    const std::int64_t n = plan.candidates_per_row();
    const std::int64_t before = plan.x_lo - x0;
    for (std::int64_t j = 0; j < map.rows; ++j) {
      std::int64_t* cells = map.cells + j * map.cols;
      const std::int64_t y = y0 + j;
      if (y < plan.y_lo || y > plan.y_hi) {
        std::fill_n(cells, map.cols, std::int64_t{0});
        continue;
      }
      score_row(y);
      std::fill_n(cells, before, std::int64_t{0});
      widen_into<T, BYTES>(cells + before, tables.scores, n);
      std::fill_n(cells + before + n, map.cols - before - n, std::int64_t{0});
    }
  }
};

template <class T, int BYTES>
RINGSPOT_INLINE bool fill_in_lanes(const ImageView& mask, MapPlan plan, std::uint32_t radius, std::int64_t x0,
                                   std::int64_t y0, const ScoreMapCells& map) {
  constexpr std::int64_t STRIP = STRIP_VECTORS * Lanes<T, BYTES>::COUNT;
  plan_padding(plan, STRIP);
  ScratchMemory& scratch = thread_scratch();
  MapTables<T> tables;
  try {
    if (!carve_tables(plan, STRIP, scratch, tables)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (plan.same_rows) {
    MapFiller<T, BYTES, true>{mask, plan, tables, radius}.fill(x0, y0, map);
  } else {
    MapFiller<T, BYTES, false>{mask, plan, tables, radius}.fill(x0, y0, map);
  }
  // One large map does not leave its copy held by the thread.
  scratch.trim(KEPT_SCRATCH_BYTES);
  return true;
}

template <int BYTES>
RINGSPOT_INLINE bool fill_on_path(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                                  const ScoreMapCells& map) {
  const MapPlan plan = plan_map(mask, radius, x0, y0, map);
  if (!plan.any) {
    std::fill_n(map.cells, map.rows * map.cols, std::int64_t{0});
    return true;
  }
  switch (plan.lane_bytes) {
    case 2: return fill_in_lanes<std::uint16_t, BYTES>(mask, plan, radius, x0, y0, map);
    case 4: return fill_in_lanes<std::uint32_t, BYTES>(mask, plan, radius, x0, y0, map);
    default: return fill_in_lanes<std::uint64_t, BYTES>(mask, plan, radius, x0, y0, map);
  }
}

#if defined(__x86_64__)
bool fill_sse2(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
               const ScoreMapCells& map) {
  return fill_on_path<16>(mask, radius, x0, y0, map);
}

[[gnu::target("avx2")]] bool fill_avx2(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                                       const ScoreMapCells& map) {
  return fill_on_path<32>(mask, radius, x0, y0, map);
}
#else
bool fill_portable(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                   const ScoreMapCells& map) {
  return fill_on_path<16>(mask, radius, x0, y0, map);
}
#endif

// One row per path of cpu_paths.h that the score map has code for.
struct PathRow {
  CpuPath path;
  ScoreMapPath fill;
};
const PathRow PATH_ROWS[] = {
#if defined(__x86_64__)
    {CpuPath::sse2, {"sse2", &fill_sse2}},
    {CpuPath::avx2, {"avx2", &fill_avx2}},
#else
    {CpuPath::scalar, {"portable", &fill_portable}},
#endif
};

struct Runnable {
  std::array<ScoreMapPath, std::size(PATH_ROWS)> paths{};
  std::size_t size = 0;

  Runnable() {
    for (const PathRow& row : PATH_ROWS) {
      if (cpu_runs(row.path)) paths[size++] = row.fill;
    }
  }
};

const Runnable& runnable() {
  static const Runnable found;
  return found;
}

}  // namespace

std::span<const ScoreMapPath> runnable_score_map_paths() {
  const Runnable& found = runnable();
  return std::span<const ScoreMapPath>(found.paths.data(), found.size);
}

bool fill_score_map(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                    const ScoreMapCells& map) {
  static const ScoreMapFunction selected = runnable().paths[runnable().size - 1].fill;
  return selected(mask, radius, x0, y0, map);
}

}  // namespace ringspot
