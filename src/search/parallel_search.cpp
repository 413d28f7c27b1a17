// The tile plan and the parallel loop over tiles. Every tile's winner is the
// maximum of the key (score, x, y) over its candidates, so the tiles combine
// in whatever order their threads finish.

#include "search/parallel_search.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>

#include "runtime/worker_pool.h"
#include "search/covering_disks.h"
#include "search/disk_score.h"
#include "search/mask_region.h"
#include "search/tile_scorer.h"

namespace ringspot {
namespace {

// What the work costs, measured on the tile search (AVX2) and on the column
// cursor, and what a hand-off to the pool costs: a worker that is still
// looking joins within a few microseconds, so below a few hand-offs of work
// the calling thread searches alone, and a tile holds enough work to
// amortise the taking of it. Many tiles per thread let the threads that run
// fast (a busy machine slows some) take the tiles of those that do not.
constexpr double MASK_NANOSECONDS_PER_CANDIDATE_ROW = 0.04;
constexpr double MASK_NANOSECONDS_PER_CANDIDATE = 0.1;
constexpr double FILL_NANOSECONDS_PER_BYTE = 0.08;
constexpr double CURSOR_NANOSECONDS_PER_CANDIDATE_ROW = 1.5;
constexpr double INLINE_BELOW_NANOSECONDS = 15'000;
// A tile takes at most about this long, also on one thread, so that the
// calling thread, which asks between its tiles whether to stop, asks often
// enough; at this size the runs a tile restarts cost nothing measurable.
constexpr double LONGEST_TILE_NANOSECONDS = 20'000'000;
constexpr double TILE_NANOSECONDS = 8'000;
constexpr std::uint64_t TILES_PER_THREAD = 4;
// Work below this per thread leaves threads idle more than it helps them:
// each joining thread costs a hand-off and slows those already running.
constexpr double THREAD_NANOSECONDS = 15'000;
// The fill streams rows with no margin to share: one band a thread, and
// less work a thread pays.
constexpr double FILL_THREAD_NANOSECONDS = 6'000;
// A tile copies its own region when that copy costs at most this share of
// the tile's search.
constexpr double OWN_COPY_SHARE = 2.0;
// Below this much scratch a band holds too few rows to be worth a copy: with
// no memory for even that, the search reads the image in place.
constexpr std::size_t SMALLEST_BAND_BYTES = std::size_t{1} << 20;

std::uint64_t span(std::uint32_t lo, std::uint32_t hi) { return static_cast<std::uint64_t>(hi) - lo + 1; }

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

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

}  // namespace

ReachableWindow reachable_part(const ImageView& view, const SearchWindow& window, std::uint32_t radius) {
  if (view.rows == 0 || view.cols == 0) return {};
  // Disks reach columns x - r .. x + r: the image's columns 0 .. cols - 1 are
  // reachable from x <= cols - 1 + r (every x >= 0 reaches back far enough).
  const std::uint64_t x_last = std::min<std::uint64_t>(window.x_hi, view.cols - 1 + radius);
  const std::uint64_t y_last = std::min<std::uint64_t>(window.y_hi, view.rows - 1 + radius);
  if (window.x_lo > x_last || window.y_lo > y_last) return {};
  return ReachableWindow{false, SearchWindow{window.x_lo, static_cast<std::uint32_t>(x_last), window.y_lo,
                                             static_cast<std::uint32_t>(y_last)}};
}

namespace {

TilePlan plan_tiles_per_thread(std::uint64_t width, std::uint64_t height, double work, std::uint64_t strip_multiple,
                               std::size_t thread_count, std::uint64_t tiles_per_thread,
                               double thread_nanoseconds = THREAD_NANOSECONDS) {
  TilePlan plan;
  plan.strip_width = width;
  plan.band_height = height;
  if (work < INLINE_BELOW_NANOSECONDS) return plan;

  const auto threads =
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(work / thread_nanoseconds), 1, std::max<std::size_t>(thread_count, 1));
  const auto longest = static_cast<std::uint64_t>(std::min(work / LONGEST_TILE_NANOSECONDS, 1e18));
  // One thread searches the window as one tile (more would only restart
  // runs), unless that tile would be too long to stop between tiles.
  if (threads <= 1 && longest == 0) return plan;
  const auto by_work = static_cast<std::uint64_t>(work / TILE_NANOSECONDS);
  const std::uint64_t wanted =
      std::max(std::clamp<std::uint64_t>(by_work, 1, tiles_per_thread * threads), longest + 1);
  // Whole strips first, each a multiple of the scan width; bands across them
  // only when there are too few strips.
  const std::uint64_t units = ceil_div(width, strip_multiple);
  plan.strips = std::min(wanted, units);
  plan.strip_width = ceil_div(units, plan.strips) * strip_multiple;
  plan.strips = ceil_div(width, plan.strip_width);
  if (plan.strips < wanted) {
    plan.bands = std::min(ceil_div(wanted, plan.strips), height);
    plan.band_height = ceil_div(height, plan.bands);
    plan.bands = ceil_div(height, plan.band_height);
  }
  plan.threads = static_cast<std::size_t>(std::min<std::uint64_t>(threads, plan.tiles()));
  return plan;
}

}  // namespace

TilePlan plan_tiles(std::uint64_t width, std::uint64_t height, double work, std::uint64_t strip_multiple,
                    std::size_t thread_count) {
  return plan_tiles_per_thread(width, height, work, strip_multiple, thread_count, TILES_PER_THREAD);
}

namespace {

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
    return transposed ? SearchWindow{u(r_lo), u(r_hi), u(c_lo), u(c_hi)} : SearchWindow{u(c_lo), u(c_hi), u(r_lo), u(r_hi)};
  }
};

// A thread's scratch: grown when a region needs more, kept for its next call
// up to the kept bound, touched by no other thread but through the region.
RegionScratch& calling_thread_scratch() { return thread_scratch(); }

// Gives back, when a tile or a call ends, scratch beyond the kept bound.
struct TrimScratchOnExit {
  ~TrimScratchOnExit() { calling_thread_scratch().trim(KEPT_SCRATCH_BYTES); }
};

// The bytes a copy of the region of one tile takes, per stored row and col.
double tile_copy_bytes(const RegionLayout& layout, const TilePlan& plan) {
  const auto r2 = 2 * static_cast<std::int64_t>(layout.radius);
  const std::int64_t cols = std::min(static_cast<std::int64_t>(plan.strip_width) + r2, layout.last_col - layout.first_col + 1);
  const std::int64_t rows = std::min(static_cast<std::int64_t>(plan.band_height) + r2, layout.stored_rows);
  return static_cast<double>(cols + 2 * RegionLayout::PAD) * static_cast<double>(rows) * (layout.has_prefix ? 2.0 : 1.0);
}

// The best of one loop of tiles, each scored by `score(tile)`; empty when
// the poll stopped the loop.
template <class Score>
std::optional<ScoredCenter> best_of_tiles(WorkerPool& pool, const TilePlan& plan, const OrientedWindow& oriented,
                                          const ScoredCenter& corner, const LoopPoll* poll, Score score) {
  ScoredCenter best = corner;
  std::mutex best_lock;
  const bool finished = pool.parallel_for(
      plan.tiles(), plan.threads,
      [&](std::size_t index) {
        const ScoredCenter found = score(oriented.tile(plan, index));
        std::lock_guard<std::mutex> hold(best_lock);
        best = best_by_key(best, found);
      },
      poll);
  if (!finished) return std::nullopt;
  return best;
}

// The search on a 0/1 copy of the reachable region. Either each tile copies
// the part its own disks reach, on the thread that searches it (no thread
// reads what another wrote, so no cache line moves between cores; the price
// is the margin of r around each tile, copied by every tile it borders), or
// one copy of the whole is filled in parallel bands and then searched in
// parallel tiles, when those margins would cost more than they save.
std::optional<ScoredCenter> search_on_copy(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                           const RegionLayout& layout, const ScoredCenter& corner, const LoopPoll* poll) {
  const OrientedWindow oriented{layout.cand_col_lo, layout.cand_col_hi, layout.cand_row_lo, layout.cand_row_hi,
                                layout.transposed};
  const auto width = static_cast<std::uint64_t>(layout.cand_col_hi - layout.cand_col_lo + 1);
  const auto height = static_cast<std::uint64_t>(layout.cand_row_hi - layout.cand_row_lo + 1);
  const std::uint64_t disk_rows = std::min<std::uint64_t>(2 * std::uint64_t{layout.radius} + 1, layout.view.rows);
  const double work = static_cast<double>(width) * static_cast<double>(height) *
                      (static_cast<double>(disk_rows) * MASK_NANOSECONDS_PER_CANDIDATE_ROW + MASK_NANOSECONDS_PER_CANDIDATE);

  for (std::uint64_t per_thread = TILES_PER_THREAD; per_thread >= 1; per_thread /= 2) {
    const TilePlan plan = plan_tiles_per_thread(width, height, work, RegionLayout::LANES, threads, per_thread);
    if (plan.threads <= 1) break;
    const double tile_work = work / static_cast<double>(plan.tiles());
    if (tile_copy_bytes(layout, plan) * FILL_NANOSECONDS_PER_BYTE > OWN_COPY_SHARE * tile_work) continue;
    return best_of_tiles(pool, plan, oriented, corner, poll, [&](const SearchWindow& tile) {
      const TrimScratchOnExit trim;
      const RegionLayout own(view, tile, layout.radius);
      MaskRegion region(own, calling_thread_scratch());
      region.fill();
      return search_tile(region, tile);
    });
  }

  // A search on the calling thread alone reads what it filled itself: a fill
  // in parallel bands would leave most of the copy in other cores' caches.
  MaskRegion region(layout, calling_thread_scratch());
  const TilePlan plan = plan_tiles(width, height, work, RegionLayout::LANES, threads);
  if (plan.threads <= 1) {
    region.fill();
  } else {
    const std::int64_t rows = region.row_count();
    const double fill_work = static_cast<double>(layout.bytes()) * FILL_NANOSECONDS_PER_BYTE;
    const TilePlan fill_plan =
        plan_tiles_per_thread(1, static_cast<std::uint64_t>(rows), fill_work, 1, threads, 1, FILL_THREAD_NANOSECONDS);
    pool.parallel_for(fill_plan.tiles(), fill_plan.threads, [&](std::size_t band) {
      const std::int64_t begin = static_cast<std::int64_t>(band * fill_plan.band_height);
      region.fill_rows(begin, std::min<std::int64_t>(rows, begin + static_cast<std::int64_t>(fill_plan.band_height)));
    });
  }
  return best_of_tiles(pool, plan, oriented, corner, poll,
                       [&](const SearchWindow& tile) { return search_tile(region, tile); });
}

// A region past the cap: searched in blocks of candidates, each copied with
// the margin its disks reach by the thread that searches it, the blocks'
// winners combined by the key. The threads' copies together stay within
// `cap`: bands along the copy's rows as tall as a thread's share allows,
// strips across them too when a band of one row of candidates would not fit
// at the full width. Empty when the poll stopped it; `no_fit` when not even
// a one-row band of 32 candidates fits the whole cap.
std::optional<ScoredCenter> search_in_bands(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                            const RegionLayout& whole, const ScoredCenter& corner,
                                            const LoopPoll* poll, std::size_t cap, bool& no_fit) {
  no_fit = false;
  const OrientedWindow oriented{whole.cand_col_lo, whole.cand_col_hi, whole.cand_row_lo, whole.cand_row_hi,
                                whole.transposed};
  const auto width = static_cast<std::uint64_t>(whole.cand_col_hi - whole.cand_col_lo + 1);
  const auto height = static_cast<std::uint64_t>(whole.cand_row_hi - whole.cand_row_lo + 1);
  const auto margin = 2 * static_cast<std::uint64_t>(whole.radius);
  const double per_row_and_col = whole.has_prefix ? 2.0 : 1.0;
  const auto copied_width = static_cast<std::uint64_t>(whole.last_col - whole.first_col + 1);
  // The blocks that fit `budget` bytes each; false when none does.
  const auto cut = [&](double budget, TilePlan& blocks) {
    blocks = TilePlan{};
    blocks.strip_width = width;
    while (true) {
      // Bytes of one stored row at this strip width, padding and alignment included.
      const double copied_cols = static_cast<double>(std::min<std::uint64_t>(blocks.strip_width + margin, copied_width));
      const double row_bytes = (copied_cols + 2.0 * RegionLayout::PAD + 2.0 * 64) * per_row_and_col;
      const double rows = budget / row_bytes - static_cast<double>(margin) - 1.0;
      if (rows >= 1.0) {
        blocks.band_height = std::min<std::uint64_t>(height, static_cast<std::uint64_t>(rows));
        break;
      }
      if (blocks.strip_width <= static_cast<std::uint64_t>(RegionLayout::LANES)) return false;
      blocks.strip_width = ceil_div(ceil_div(blocks.strip_width, 2), RegionLayout::LANES) * RegionLayout::LANES;
    }
    blocks.strips = ceil_div(width, blocks.strip_width);
    blocks.bands = ceil_div(height, blocks.band_height);
    return true;
  };
  // The cap is shared by the threads that copy at once. A worker's share is
  // at most what a thread keeps between calls, so no worker holds more after
  // the call (the caller gives back its own). Fewer threads, with larger
  // blocks, where a share would give bands shorter than their margins: the
  // copy would then cost more than the threads save.
  TilePlan blocks;
  bool found = false;
  for (std::size_t sharing = std::max<std::size_t>(threads, 1); !found && sharing >= 1; sharing /= 2) {
    const double share = sharing == 1 ? static_cast<double>(cap)
                                      : std::min(static_cast<double>(cap) / static_cast<double>(sharing),
                                                 static_cast<double>(KEPT_SCRATCH_BYTES));
    if (!cut(share, blocks)) continue;
    if (sharing > 1 && blocks.band_height < std::min<std::uint64_t>(margin, height) && blocks.bands > 1) continue;
    blocks.threads = static_cast<std::size_t>(std::min<std::uint64_t>(sharing, blocks.tiles()));
    found = true;
  }
  if (!found) {
    no_fit = true;
    return std::nullopt;
  }
  if (blocks.threads <= 1) {
    // One block at a time, each searched by every thread on one shared copy.
    ScoredCenter best = corner;
    for (std::uint64_t index = 0; index < blocks.tiles(); ++index) {
      const SearchWindow block = oriented.tile(blocks, index);
      const RegionLayout layout(view, block, whole.radius);
      if (layout.empty) continue;
      const std::optional<ScoredCenter> found = search_on_copy(pool, threads, view, layout, corner, poll);
      if (!found) return std::nullopt;
      best = best_by_key(best, *found);
    }
    return best;
  }
  return best_of_tiles(pool, blocks, oriented, corner, poll, [&](const SearchWindow& block) {
    const RegionLayout layout(view, block, whole.radius);
    MaskRegion region(layout, calling_thread_scratch());
    region.fill();
    return search_tile(region, block);
  });
}

// The search that reads the image in place, one column cursor per tile column.
std::optional<ScoredCenter> search_in_place(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                            const SearchWindow& reachable, std::uint32_t radius,
                                            const ScoredCenter& corner, const LoopPoll* poll) {
  const DiskScorer scorer(view, radius);
  const std::uint64_t width = span(reachable.x_lo, reachable.x_hi);
  const std::uint64_t height = span(reachable.y_lo, reachable.y_hi);
  const std::uint64_t disk_rows = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(radius) + 1, view.rows);
  const double work = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(disk_rows) *
                      CURSOR_NANOSECONDS_PER_CANDIDATE_ROW;
  const TilePlan plan = plan_tiles(width, height, work, 1, threads);
  const OrientedWindow oriented{reachable.x_lo, reachable.x_hi, reachable.y_lo, reachable.y_hi, false};
  return best_of_tiles(pool, plan, oriented, corner, poll,
                       [&](const SearchWindow& tile) { return search_tile_in_place(scorer, tile); });
}

}  // namespace

namespace {

// Windows with fewer candidates than this are scored one by one even when
// their disks hold the whole image: the copy is as fast there.
constexpr double CLASS_SCORING_FROM_CANDIDATES = double(1 << 20);
// The boxes the remaining candidates are gathered into hold at most twice
// as many candidates as they need, plus this many.
constexpr std::uint64_t BOX_SLACK = 4096;
// Columns walked between two polls.
constexpr std::uint64_t COLUMNS_PER_POLL = 1 << 16;

// A box of candidates, grown column by column over a span of rows each;
// searched as one window when growing it further would waste too much.
struct CandidateBox {
  bool open = false;
  std::uint64_t x_lo = 0, x_hi = 0;
  std::int64_t y_lo = 0, y_hi = -1;
  std::uint64_t needed = 0;

  // Whether column x with `span` fits this box; sets the box when it does.
  bool take(std::uint64_t x, const RowSpan& span) {
    const std::uint64_t count = span.empty() ? 0 : static_cast<std::uint64_t>(span.hi - span.lo + 1);
    if (!open) {
      if (span.empty()) return true;
      *this = CandidateBox{true, x, x, span.lo, span.hi, count};
      return true;
    }
    const std::int64_t lo = span.empty() ? y_lo : std::min(y_lo, span.lo);
    const std::int64_t hi = span.empty() ? y_hi : std::max(y_hi, span.hi);
    const double area = static_cast<double>(x - x_lo + 1) * static_cast<double>(hi - lo + 1);
    if (area > 2.0 * static_cast<double>(needed + count) + static_cast<double>(BOX_SLACK)) return false;
    x_hi = x;
    y_lo = lo;
    y_hi = hi;
    needed += count;
    return true;
  }

  SearchWindow window() const {
    return SearchWindow{static_cast<std::uint32_t>(x_lo), static_cast<std::uint32_t>(x_hi), static_cast<std::uint32_t>(y_lo),
                        static_cast<std::uint32_t>(y_hi)};
  }
};

}  // namespace

std::optional<ScoredCenter> search_best_center_polled(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                                      const SearchWindow& window, std::uint32_t radius,
                                                      const LoopPoll* poll, SearchMethod method,
                                                      std::size_t max_region_bytes) {
  // Every candidate that cannot reach the image scores 0, and the greatest of
  // them by the key is never beyond (x_hi, y_hi): that corner stands for them.
  const ScoredCenter corner{window.x_hi, window.y_hi, 0};
  const ReachableWindow reachable = reachable_part(view, window, radius);
  if (reachable.empty) return corner;

  const double candidates = static_cast<double>(span(reachable.window.x_lo, reachable.window.x_hi)) *
                            static_cast<double>(span(reachable.window.y_lo, reachable.window.y_hi));
  if (method == SearchMethod::automatic && candidates >= CLASS_SCORING_FROM_CANDIDATES &&
      window_has_covering_disks(view, reachable.window, radius)) {
    // The candidates whose disk holds the whole image by class; the others,
    // those that reach the image without holding it, one by one: column by
    // column, the rows below and above the covering ones, gathered into boxes.
    const SearchWindow& w = reachable.window;
    ScoredCenter best = corner;
    if (const auto covering = best_covering_center(view, w, radius)) best = best_by_key(best, *covering);
    CandidateBox boxes[2];
    const auto search_box = [&](CandidateBox& box) -> bool {
      if (box.open) {
        const auto found = search_best_center_polled(pool, threads, view, box.window(), radius, poll,
                                                     SearchMethod::copy, max_region_bytes);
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
      const RowSpan parts[2] = {
          cover.empty() ? RowSpan{} : RowSpan{reach.lo, std::min(reach.hi, cover.lo - 1)},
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
    return best.score > 0 ? best : corner;
  }

  std::optional<ScoredCenter> best;
  const TrimScratchOnExit trim;
  const RegionLayout layout(view, window, radius);
  bool copied = false;
  if (method != SearchMethod::in_place && !layout.empty) {
    // The whole region at once when it fits the cap, else in bands; with no
    // memory for the copy, in bands of less and less scratch.
    std::size_t cap = max_region_bytes;
    while (!copied) {
      try {
        if (layout.bytes() <= cap) {
          best = search_on_copy(pool, threads, view, layout, corner, poll);
          copied = true;
        } else {
          bool no_fit = false;
          best = search_in_bands(pool, threads, view, layout, corner, poll, cap, no_fit);
          copied = !no_fit;
          if (no_fit) break;
        }
      } catch (const std::bad_alloc&) {
        calling_thread_scratch().trim(0);
        cap = std::min(cap, layout.bytes()) / 4;
        if (cap < SMALLEST_BAND_BYTES) break;
      }
    }
  }
  // Without any scratch the search reads the image in place.
  if (!copied) best = search_in_place(pool, threads, view, reachable.window, radius, corner, poll);
  if (!best) return std::nullopt;
  // The corner wins every tie at score 0: no reachable candidate lies beyond it.
  return best->score > 0 ? *best : corner;
}

ScoredCenter search_best_center_on(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                   const SearchWindow& window, std::uint32_t radius, SearchMethod method,
                                   std::size_t max_region_bytes) {
  return *search_best_center_polled(pool, threads, view, window, radius, nullptr, method, max_region_bytes);
}

std::optional<ScoredCenter> search_best_center_parallel(const ImageView& view, const SearchWindow& window,
                                                        std::uint32_t radius, const StopCheck& stop) {
  WorkerPool& pool = WorkerPool::instance();
  LoopPoll poll;
  poll.stop_requested = stop.stop_requested;
  poll.context = stop.context;
  return search_best_center_polled(pool, pool.thread_count(), view, window, radius,
                                   stop.stop_requested != nullptr ? &poll : nullptr);
}

}  // namespace ringspot
