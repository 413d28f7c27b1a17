// The tile search: cutting a tile into runs of lanes, the scalar path, the
// SSE2, AVX2 and AVX-512BW expansions of the vector kernel, and the run-time
// choice between them. The wheel is built for plain x86-64; wider code lives
// only in functions compiled for it and runs only when the CPU reports it.

#include "search/tile_scorer.h"

// The kernel's vectors wider than 16 bytes pass only between always-inline
// helpers; none crosses a real call, so the note on their calling convention
// (reported where the instantiations end) is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <array>

#include "search/cpu_paths.h"
#include "search/tile_kernel_inline.h"

namespace ringspot {
namespace {

using tile_kernel::LaneWidth;
using tile_kernel::Run;

tile_kernel::Region kernel_region(const MaskRegion& region) {
  const RegionLayout& layout = region.layout();
  return tile_kernel::Region{region.mask(),
                             region.prefix(),
                             region.half_widths(),
                             layout.half_width_count,
                             region.step_offsets(),
                             layout.pitch,
                             layout.prefix_pitch,
                             layout.first_row - layout.margin_above,
                             layout.first_col,
                             layout.last_col,
                             static_cast<std::int64_t>(layout.view.rows),
                             static_cast<std::int64_t>(layout.view.cols),
                             layout.radius};
}

// Score lanes wide enough for the largest score of the region's disk.
LaneWidth lane_width(const MaskRegion& region) {
  const std::int64_t bound = region.score_bound();
  if (bound <= 32767) return LaneWidth::bits16;
  if (bound <= 2147483647) return LaneWidth::bits32;
  return LaneWidth::bits64;
}

// The tile in the region's frame, cut to the candidates the region covers.
struct OrientedTile {
  std::int64_t col_lo, col_hi, row_lo, row_hi;
  bool any = false;
};

ScoredCenter to_image(const RegionLayout& layout, std::int64_t col, std::int64_t row, std::int64_t score) {
  const auto along = static_cast<std::uint32_t>(col);
  const auto across = static_cast<std::uint32_t>(row);
  return layout.transposed ? ScoredCenter{across, along, score} : ScoredCenter{along, across, score};
}

// Starts the fold: a tile with candidates beyond the region's reach holds
// its corner (x_hi, y_hi) among them, the greatest of their equal zeros.
OrientedTile orient(const RegionLayout& layout, const SearchWindow& tile, ScoredCenter& best, bool& have) {
  OrientedTile t{layout.transposed ? tile.y_lo : tile.x_lo, layout.transposed ? tile.y_hi : tile.x_hi,
                 layout.transposed ? tile.x_lo : tile.y_lo, layout.transposed ? tile.x_hi : tile.y_hi};
  have = false;
  if (layout.empty || t.col_hi > layout.cand_col_hi || t.row_hi > layout.cand_row_hi) {
    best = ScoredCenter{tile.x_hi, tile.y_hi, 0};
    have = true;
  }
  if (layout.empty) return t;
  t.col_lo = std::max(t.col_lo, layout.cand_col_lo);
  t.col_hi = std::min(t.col_hi, layout.cand_col_hi);
  t.row_lo = std::max(t.row_lo, layout.cand_row_lo);
  t.row_hi = std::min(t.row_hi, layout.cand_row_hi);
  t.any = t.col_lo <= t.col_hi && t.row_lo <= t.row_hi;
  return t;
}

// ---- scalar path ----------------------------------------------------------

struct ScalarRegion {
  const tile_kernel::Region& copy;

  std::int64_t bright(std::int64_t col, std::int64_t row) const {
    if (row < 0 || row >= copy.rows || col < 0 || col >= copy.cols) return 0;
    return *tile_kernel::mask_at(copy, row, col);
  }

  // 0/1 bytes of one row over cols a .. b (inclusive), cut to the image.
  std::int64_t run(std::int64_t row, std::int64_t a, std::int64_t b) const {
    if (row < 0 || row >= copy.rows) return 0;
    a = std::max<std::int64_t>(a, 0);
    b = std::min(b, copy.cols - 1);
    std::int64_t total = 0;
    if (copy.prefix != nullptr) {
      const std::uint8_t* line = tile_kernel::prefix_at(copy, row, 0);
      for (std::int64_t s = a; s <= b;) {
        const std::int64_t e = std::min(b + 1, s + tile_kernel::PREFIX_SPAN);
        total += static_cast<std::uint8_t>(line[e] - line[s]);
        s = e;
      }
      return total;
    }
    for (std::int64_t c = a; c <= b; ++c) total += bright(c, row);
    return total;
  }
};

ScoredCenter search_scalar(const MaskRegion& region, const SearchWindow& tile) {
  const RegionLayout& layout = region.layout();
  ScoredCenter best;
  bool have = false;
  const OrientedTile t = orient(layout, tile, best, have);
  if (!t.any) return best;
  const tile_kernel::Region copy = kernel_region(region);
  const ScalarRegion scalar{copy};
  const std::int64_t r = copy.radius;
  for (std::int64_t x = t.col_lo; x <= t.col_hi; ++x) {
    // The disk and centre column parts at the first row, then updated row by row.
    DiskScoreParts parts;
    const std::int64_t y0 = t.row_lo;
    for (std::int64_t j = std::max(-r, -y0); j <= std::min(r, copy.rows - 1 - y0); ++j) {
      const std::int64_t half = tile_kernel::half_width(copy, j);
      parts.disk += scalar.run(y0 + j, x - half, x + half);
      parts.centre_column += scalar.bright(x, y0 + j);
    }
    const std::int64_t i_lo = std::max(-r, -x);
    const std::int64_t i_hi = std::min(r, copy.cols - 1 - x);
    for (std::int64_t y = y0;; ++y) {
      parts.centre_row = scalar.run(y, x - r, x + r);
      parts.centre = scalar.bright(x, y);
      const ScoredCenter here = to_image(layout, x, y, parts.score());
      best = have ? best_by_key(best, here) : here;
      have = true;
      if (y == t.row_hi) break;
      for (std::int64_t i = i_lo; i <= i_hi; ++i) {
        const std::int64_t half = tile_kernel::half_width(copy, i);
        parts.disk += scalar.bright(x + i, y + 1 + half) - scalar.bright(x + i, y - half);
      }
      parts.centre_column += scalar.bright(x, y + 1 + r) - scalar.bright(x, y - r);
    }
  }
  return best;
}

// ---- vector paths ---------------------------------------------------------

using ScanFunction = void (*)(const tile_kernel::Region& copy, LaneWidth width, bool prefix, const Run& run,
                              std::int64_t* score, std::int64_t* row);

// Cuts the tile into runs of `Lanes` cols; a run whose disks stay inside the
// image except near the top or bottom is split so its middle runs unclipped.
// With a `tail` scan of `TailLanes`, only whole runs of candidates whose
// disks' columns lie in the padded copy take `Lanes`; the rest of the tile
// (its last columns, the runs at the image's edges) goes in runs of the
// tail's width, which the copy's padding covers.
template <int Lanes, int TailLanes = Lanes>
ScoredCenter search_vector(const MaskRegion& region, const SearchWindow& tile, ScanFunction scan,
                           ScanFunction tail = nullptr) {
  static_assert(TailLanes <= Lanes && TailLanes <= RegionLayout::PAD);
  const RegionLayout& layout = region.layout();
  ScoredCenter best;
  bool have = false;
  const OrientedTile t = orient(layout, tile, best, have);
  if (!t.any) return best;
  const tile_kernel::Region copy = kernel_region(region);
  const LaneWidth width = lane_width(region);
  const std::int64_t r = copy.radius;
  std::array<std::int64_t, Lanes> score;
  std::array<std::int64_t, Lanes> row;
  auto scan_run = [&](ScanFunction run_scan, std::int64_t lanes_of_run, std::int64_t x, std::int64_t y0,
                      std::int64_t y1, bool clipped) {
    if (y0 > y1) return;
    run_scan(copy, width, layout.has_prefix, Run{x, y0, y1, clipped}, score.data(), row.data());
    const std::int64_t lanes = std::min<std::int64_t>(lanes_of_run, t.col_hi - x + 1);
    for (std::int64_t k = 0; k < lanes; ++k) {
      const ScoredCenter here = to_image(layout, x + k, row[k], score[k]);
      best = have ? best_by_key(best, here) : here;
      have = true;
    }
  };
  const auto inside_cols = [&](std::int64_t x, std::int64_t lanes) {
    return copy.steps != nullptr && x - r >= copy.first_col - tile_kernel::PAD &&
           x + r + lanes - 1 <= copy.last_col + tile_kernel::PAD;
  };
  for (std::int64_t x = t.col_lo; x <= t.col_hi;) {
    // The kernel clamps its reads to the padded row for the runs at the
    // image's edges, which only runs as wide as the padding allow.
    // A wide run also takes a rest of more than one narrow run's candidates,
    // its lanes past the tile reading the padding: one pass instead of two.
    const bool wide_inside = tail != nullptr && t.col_hi - x + 1 > TailLanes && inside_cols(x, Lanes);
    const bool whole = tail == nullptr || wide_inside;
    const ScanFunction run_scan = whole ? scan : tail;
    const std::int64_t lanes_of_run = whole ? Lanes : TailLanes;
    const bool cols_inside = wide_inside || inside_cols(x, lanes_of_run);
    // Rows whose disks lie in the copy: all of them when it has margins
    // (the first row stored is then at most the first candidate's less r).
    const std::int64_t copy_lo = layout.stored_rows == 1 ? 0 : copy.first_row;
    const std::int64_t copy_hi = layout.stored_rows == 1 ? copy.rows - 1 : copy.first_row + layout.stored_rows - 1;
    const std::int64_t inside_lo = std::max(t.row_lo, copy_lo + r);
    const std::int64_t inside_hi = std::min(t.row_hi, copy_hi - r);
    if (cols_inside && inside_lo <= inside_hi) {
      scan_run(run_scan, lanes_of_run, x, t.row_lo, inside_lo - 1, true);
      scan_run(run_scan, lanes_of_run, x, inside_lo, inside_hi, false);
      scan_run(run_scan, lanes_of_run, x, inside_hi + 1, t.row_hi, true);
    } else {
      scan_run(run_scan, lanes_of_run, x, t.row_lo, t.row_hi, true);
    }
    x += lanes_of_run;
  }
  return best;
}

#if defined(__x86_64__)
void scan_sse2(const tile_kernel::Region& copy, LaneWidth width, bool prefix, const Run& run, std::int64_t* score,
               std::int64_t* row) {
  tile_kernel::scan_any<16>(copy, width, prefix, run, score, row);
}

[[gnu::target("avx2")]] void scan_avx2(const tile_kernel::Region& copy, LaneWidth width, bool prefix, const Run& run,
                                       std::int64_t* score, std::int64_t* row) {
  tile_kernel::scan_any<32>(copy, width, prefix, run, score, row);
}

ScoredCenter search_sse2(const MaskRegion& region, const SearchWindow& tile) {
  return search_vector<16>(region, tile, &scan_sse2);
}

ScoredCenter search_avx2(const MaskRegion& region, const SearchWindow& tile) {
  return search_vector<32>(region, tile, &scan_avx2);
}

[[gnu::target("avx512bw")]] void scan_avx512bw(const tile_kernel::Region& copy, LaneWidth width, bool prefix,
                                               const Run& run, std::int64_t* score, std::int64_t* row) {
  tile_kernel::scan_any<64>(copy, width, prefix, run, score, row);
}

// Whole runs of 64 candidates on 64 byte lanes, the rest on 32: narrow tiles
// search as on AVX2, and the copy keeps the AVX2 path's padding.
ScoredCenter search_avx512bw(const MaskRegion& region, const SearchWindow& tile) {
  return search_vector<64, 32>(region, tile, &scan_avx512bw, &scan_avx2);
}
#endif

// One row per path of cpu_paths.h that the tile search has code for.
struct PathRow {
  CpuPath path;
  TileSearchPath search;
};
const PathRow PATH_ROWS[] = {
    {CpuPath::scalar, {"scalar", &search_scalar}},
#if defined(__x86_64__)
    {CpuPath::sse2, {"sse2", &search_sse2}},
    {CpuPath::avx2, {"avx2", &search_avx2}},
    {CpuPath::avx512bw, {"avx512bw", &search_avx512bw}},
#endif
};

struct Runnable {
  std::array<TileSearchPath, std::size(PATH_ROWS)> paths{};
  std::size_t size = 0;

  Runnable() {
    for (const PathRow& row : PATH_ROWS) {
      if (cpu_runs(row.path)) paths[size++] = row.search;
    }
  }
};

const Runnable& runnable() {
  static const Runnable found;
  return found;
}

}  // namespace

const TileSearchPath& selected_tile_path() {
  const Runnable& found = runnable();
  return found.paths[found.size - 1];
}

std::span<const TileSearchPath> runnable_tile_paths() {
  const Runnable& found = runnable();
  return std::span<const TileSearchPath>(found.paths.data(), found.size);
}

ScoredCenter search_tile(const MaskRegion& region, const SearchWindow& tile) {
  static const TileSearchFunction selected = selected_tile_path().search;
  return selected(region, tile);
}

}  // namespace ringspot
