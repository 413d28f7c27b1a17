// The runners that carry out a search plan, one per strategy, sharing one
// loop over tiles (best_of_tiles). Every tile's winner is the maximum of the
// key (score, x, y) over its candidates, so the tiles combine in whatever
// order their threads finish.

#include "search/parallel_search.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "runtime/scratch_memory.h"
#include "runtime/worker_pool.h"
#include "search/covering_disks.h"
#include "search/disk_score.h"
#include "search/mask_region.h"
#include "search/tile_scorer.h"

namespace ringspot {
namespace {

// Below this much scratch a band holds too few rows to be worth a copy: with
// no memory for even that, the search reads the image in place.
constexpr std::size_t SMALLEST_BAND_BYTES = std::size_t{1} << 20;
// The boxes the candidates around covering disks are gathered into hold at
// most twice as many candidates as they need, plus this many.
constexpr std::uint64_t BOX_SLACK = 4096;
// Columns walked between two polls.
constexpr std::uint64_t COLUMNS_PER_POLL = 1 << 16;

// Tiles in the frame that the scan runs in: strips along `cols`, bands along
// `rows`; mapped back to image coordinates (swapped when transposed).
struct OrientedWindow {
  std::int64_t col_lo, col_hi, row_lo, row_hi;
  bool transposed;

  SearchWindow tile(const TilePlan& plan, std::uint64_t index) const {
    const std::uint64_t strip = index / plan.bands;
    const std::uint64_t band = index % plan.bands;
    const auto c_lo = static_cast<std::uint64_t>(col_lo) + strip * plan.strip_width;
    const auto r_lo = static_cast<std::uint64_t>(row_lo) + band * plan.band_height;
    const auto c_hi = std::min<std::uint64_t>(static_cast<std::uint64_t>(col_hi), c_lo + plan.strip_width - 1);
    const auto r_hi = std::min<std::uint64_t>(static_cast<std::uint64_t>(row_hi), r_lo + plan.band_height - 1);
    const auto u = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    return transposed ? SearchWindow{u(r_lo), u(r_hi), u(c_lo), u(c_hi)}
                      : SearchWindow{u(c_lo), u(c_hi), u(r_lo), u(r_hi)};
  }
};

// The region's candidates in its own frame.
OrientedWindow candidates_of(const RegionLayout& layout) {
  return OrientedWindow{layout.cand_col_lo, layout.cand_col_hi, layout.cand_row_lo, layout.cand_row_hi,
                        layout.transposed};
}

// A thread's scratch: grown when a region needs more, kept for its next call
// up to the kept bound, touched by no other thread but through the region.
RegionScratch& calling_thread_scratch() { return thread_scratch(); }

// Gives back, when a tile or a call ends, scratch beyond the kept bound.
struct TrimScratchOnExit {
  ~TrimScratchOnExit() { calling_thread_scratch().trim(KEPT_SCRATCH_BYTES); }
};

// The best of one loop of tiles, each scored by `score(tile)`; empty when
// the poll stopped the loop. Each tile's winner goes to a slot of its own and
// the caller combines them after the loop: threads that finish together
// would otherwise queue on one lock, each paying a sleep and a wake-up
// (microseconds apiece in a virtual machine) in turn.
template <class Score>
std::optional<ScoredCenter> best_of_tiles(WorkerPool& pool, const TilePlan& plan, const OrientedWindow& oriented,
                                          const ScoredCenter& corner, const LoopPoll* poll, Score score) {
  std::vector<ScoredCenter> found(plan.tiles(), corner);
  const bool finished = pool.parallel_for(
      plan.tiles(), plan.threads, [&](std::size_t index) { found[index] = score(oriented.tile(plan, index)); }, poll);
  if (!finished) return std::nullopt;
  ScoredCenter best = corner;
  for (const ScoredCenter& tile_best : found) best = best_by_key(best, tile_best);
  return best;
}

// The tile's candidates, x outer and y inner, each column with a cursor
// that moves down y.
ScoredCenter search_tile_in_place(const DiskScorer& scorer, const SearchWindow& tile) {
  ScoredCenter best{tile.x_lo, tile.y_lo, -1};
  std::uint32_t x = tile.x_lo;
  while (true) {
    std::uint32_t y = tile.y_lo;
    DiskScorer::ColumnCursor cursor(scorer, x, y);
    while (true) {
      best = best_by_key(best, ScoredCenter{x, y, cursor.score()});
      if (y == tile.y_hi) break;
      cursor.advance();
      ++y;
    }
    if (x == tile.x_hi) break;
    ++x;
  }
  return best;
}

// A tile that copies what its own disks reach, on the thread that searches it.
ScoredCenter search_own_copy(const ImageView& view, const SearchWindow& tile, std::uint32_t radius) {
  const TrimScratchOnExit trim;
  const RegionLayout own(view, tile, radius);
  MaskRegion region(own, calling_thread_scratch());
  region.fill();
  return search_tile(region, tile);
}

struct Runner {
  WorkerPool& pool;
  std::size_t threads;
  const ImageView& view;
  std::uint32_t radius;
  ScoredCenter corner;
  const LoopPoll* poll;

  std::optional<ScoredCenter> run(const SearchPlan& plan) const {
    switch (plan.strategy) {
      case SearchStrategy::outside: return corner;
      case SearchStrategy::by_class: return around_covering_disks(plan);
      case SearchStrategy::calling_thread:
      case SearchStrategy::shared_copy: return on_shared_copy(plan);
      case SearchStrategy::own_copies: return on_own_copies(plan);
      case SearchStrategy::bands: return in_bands(plan);
      case SearchStrategy::in_place: return in_place(plan);
    }
    return std::nullopt;
  }

  // No thread reads what another wrote, so no cache line moves between
  // cores; the price is the margin of r around each tile, copied by every
  // tile it borders.
  std::optional<ScoredCenter> on_own_copies(const SearchPlan& plan) const {
    return best_of_tiles(pool, plan.tiles, candidates_of(plan.layout), corner, poll,
                         [&](const SearchWindow& tile) { return search_own_copy(view, tile, radius); });
  }

  // One copy of the whole, filled by the caller alone or in parallel bands
  // of rows, then searched in tiles.
  std::optional<ScoredCenter> on_shared_copy(const SearchPlan& plan) const {
    MaskRegion region(plan.layout, calling_thread_scratch());
    if (plan.strategy == SearchStrategy::calling_thread) {
      region.fill();
    } else {
      const TilePlan& fill = plan.fill;
      const std::int64_t rows = region.row_count();
      pool.parallel_for(fill.tiles(), fill.threads, [&](std::size_t band) {
        const auto begin = static_cast<std::int64_t>(band * fill.band_height);
        region.fill_rows(begin, std::min<std::int64_t>(rows, begin + static_cast<std::int64_t>(fill.band_height)));
      });
    }
    return best_of_tiles(pool, plan.tiles, candidates_of(plan.layout), corner, poll,
                         [&](const SearchWindow& tile) { return search_tile(region, tile); });
  }

  // Blocks side by side on the threads, each copied by the thread that
  // searches it; or, when one thread's share is the whole cap (and on the
  // calling thread alone past the cache budget), one block after another in
  // the caller's scratch, each planned and searched by every thread.
  std::optional<ScoredCenter> in_bands(const SearchPlan& plan) const {
    const OrientedWindow blocks = candidates_of(plan.layout);
    if (plan.tiles.threads > 1) {
      return best_of_tiles(pool, plan.tiles, blocks, corner, poll,
                           [&](const SearchWindow& block) { return search_own_copy(view, block, radius); });
    }
    ScoredCenter best = corner;
    for (std::uint64_t index = 0; index < plan.tiles.tiles(); ++index) {
      const SearchWindow block = blocks.tile(plan.tiles, index);
      const SearchPlan inner =
          plan_search(view, block, radius, threads, SearchMethod::copy, plan.layout.bytes(), plan.cache_region_bytes);
      const std::optional<ScoredCenter> found = run(inner);
      if (!found) return std::nullopt;
      best = best_by_key(best, *found);
    }
    return best;
  }

  std::optional<ScoredCenter> in_place(const SearchPlan& plan) const {
    const DiskScorer scorer(view, radius);
    const SearchWindow& w = plan.reachable.window;
    const OrientedWindow oriented{w.x_lo, w.x_hi, w.y_lo, w.y_hi, false};
    return best_of_tiles(pool, plan.tiles, oriented, corner, poll,
                         [&](const SearchWindow& tile) { return search_tile_in_place(scorer, tile); });
  }

  // The candidates whose disk holds the whole image by class; the others,
  // those that reach the image without holding it, one by one: column by
  // column, the rows below and above the covering ones, gathered into boxes
  // searched as windows of their own.
  std::optional<ScoredCenter> around_covering_disks(const SearchPlan& plan) const;
};

// A box of candidates, grown column by column over a span of rows each;
// searched as one window when growing it further would waste too much.
struct CandidateBox {
  bool open = false;
  std::uint64_t x_lo = 0, x_hi = 0;
  std::int64_t y_lo = 0, y_hi = -1;
  std::uint64_t needed = 0;

  // Whether column x with `rows` fits this box; grows the box when it does.
  bool take(std::uint64_t x, const RowSpan& rows) {
    const std::uint64_t count = rows.empty() ? 0 : static_cast<std::uint64_t>(rows.hi - rows.lo + 1);
    if (!open) {
      if (!rows.empty()) *this = CandidateBox{true, x, x, rows.lo, rows.hi, count};
      return true;
    }
    const std::int64_t lo = rows.empty() ? y_lo : std::min(y_lo, rows.lo);
    const std::int64_t hi = rows.empty() ? y_hi : std::max(y_hi, rows.hi);
    const double area = static_cast<double>(x - x_lo + 1) * static_cast<double>(hi - lo + 1);
    if (area > 2.0 * static_cast<double>(needed + count) + static_cast<double>(BOX_SLACK)) return false;
    x_hi = x;
    y_lo = lo;
    y_hi = hi;
    needed += count;
    return true;
  }

  SearchWindow window() const {
    return SearchWindow{static_cast<std::uint32_t>(x_lo), static_cast<std::uint32_t>(x_hi),
                        static_cast<std::uint32_t>(y_lo), static_cast<std::uint32_t>(y_hi)};
  }
};

std::optional<ScoredCenter> Runner::around_covering_disks(const SearchPlan& plan) const {
  const SearchWindow& w = plan.reachable.window;
  ScoredCenter best = corner;
  if (const auto covering = best_covering_center(view, w, radius)) best = best_by_key(best, *covering);
  CandidateBox boxes[2];
  const auto search_box = [&](CandidateBox& box) -> bool {
    if (box.open) {
      const auto found = search_best_center_polled(pool, threads, view, box.window(), radius, poll, SearchMethod::copy,
                                                   plan.max_region_bytes, plan.cache_region_bytes);
      if (!found) return false;
      best = best_by_key(best, *found);
    }
    box = CandidateBox{};
    return true;
  };
  // A one-pixel image is held by every disk that reaches it: nothing else remains.
  const bool only_covering = view.rows == 1 && view.cols == 1;
  for (std::uint64_t x = w.x_lo; !only_covering && x <= w.x_hi; ++x) {
    if ((x - w.x_lo) % COLUMNS_PER_POLL == COLUMNS_PER_POLL - 1 && poll != nullptr && poll->stop_now()) {
      return std::nullopt;
    }
    const auto column = static_cast<std::uint32_t>(x);
    const RowSpan reach = reaching_rows(view.rows, view.cols, column, radius, w);
    const RowSpan cover = covering_rows(view.rows, view.cols, column, radius, w);
    const RowSpan parts[2] = {cover.empty() ? RowSpan{} : RowSpan{reach.lo, std::min(reach.hi, cover.lo - 1)},
                              cover.empty() ? reach : RowSpan{std::max(reach.lo, cover.hi + 1), reach.hi}};
    for (int k = 0; k < 2; ++k) {
      if (boxes[k].take(x, parts[k])) continue;
      if (!search_box(boxes[k])) return std::nullopt;
      boxes[k].take(x, parts[k]);
    }
  }
  for (CandidateBox& box : boxes) {
    if (!search_box(box)) return std::nullopt;
  }
  return best;
}

}  // namespace

std::optional<ScoredCenter> search_best_center_polled(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                                      const SearchWindow& window, std::uint32_t radius,
                                                      const LoopPoll* poll, SearchMethod method,
                                                      std::size_t max_region_bytes, std::size_t cache_region_bytes) {
  // Every candidate that cannot reach the image scores 0, and the greatest of
  // them by the key is never beyond (x_hi, y_hi): that corner stands for them.
  const ScoredCenter corner{window.x_hi, window.y_hi, 0};
  const Runner runner{pool, threads, view, radius, corner, poll};
  const TrimScratchOnExit trim;
  std::size_t cap = max_region_bytes;
  std::optional<ScoredCenter> best;
  while (true) {
    const SearchPlan plan = plan_search(view, window, radius, threads, method, cap, cache_region_bytes);
    try {
      best = runner.run(plan);
      break;
    } catch (const std::bad_alloc&) {
      // No memory for the copy: in bands of less and less scratch, and
      // without any scratch, the image read in place.
      const bool copying = plan.strategy != SearchStrategy::in_place && plan.strategy != SearchStrategy::by_class;
      if (!copying) throw;
      calling_thread_scratch().trim(0);
      cap = std::min(cap, plan.layout.bytes()) / 4;
      if (cap < SMALLEST_BAND_BYTES) method = SearchMethod::in_place;
    }
  }
  if (!best) return std::nullopt;
  // The corner wins every tie at score 0: no reachable candidate lies beyond it.
  return best->score > 0 ? *best : corner;
}

ScoredCenter search_best_center_on(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                   const SearchWindow& window, std::uint32_t radius, SearchMethod method,
                                   std::size_t max_region_bytes, std::size_t cache_region_bytes) {
  return *search_best_center_polled(pool, threads, view, window, radius, nullptr, method, max_region_bytes,
                                    cache_region_bytes);
}

ScoredCenter search_on_calling_thread(const ImageView& view, const SearchWindow& window, std::uint32_t radius) {
  const ScoredCenter corner{window.x_hi, window.y_hi, 0};
  const ReachableWindow reachable = reachable_part(view, window, radius);
  if (reachable.empty) return corner;
  const ScoredCenter best = search_own_copy(view, reachable.window, radius);
  // The corner wins every tie at score 0, as in the pool's search.
  return best.score > 0 ? best : corner;
}

std::optional<ScoredCenter> search_best_center_parallel(const ImageView& view, const SearchWindow& window,
                                                        std::uint32_t radius, const StopCheck& stop) {
  WorkerPool& pool = WorkerPool::instance();
  LoopPoll poll;
  poll.stop_requested = stop.stop_requested;
  poll.context = stop.context;
  return search_best_center_polled(pool, pool.threads_now(), view, window, radius,
                                   stop.stop_requested != nullptr ? &poll : nullptr);
}

}  // namespace ringspot
