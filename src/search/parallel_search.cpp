// The tile plan and the parallel loop over tiles. Every tile's winner is the
// maximum of the key (score, x, y) over its candidates, so the tiles combine
// in whatever order their threads finish.

#include "search/parallel_search.h"

#include <algorithm>
#include <mutex>

#include "runtime/worker_pool.h"
#include "search/disk_score.h"

namespace ringspot {
namespace {

// What a candidate costs, in nanoseconds per disk row that lies in the image,
// and what a hand-off to the pool costs: below a few hand-offs of work the
// calling thread searches alone, and a tile holds enough work to amortise the
// taking of it.
constexpr double NANOSECONDS_PER_CANDIDATE_ROW = 1.5;
constexpr double INLINE_BELOW_NANOSECONDS = 40'000;
constexpr double TILE_NANOSECONDS = 60'000;
constexpr std::uint64_t TILES_PER_THREAD = 4;

std::uint64_t span(std::uint32_t lo, std::uint32_t hi) { return static_cast<std::uint64_t>(hi) - lo + 1; }

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The tile's candidates, x outer and y inner, each column with a cursor
// that moves down y.
ScoredCenter search_tile(const DiskScorer& scorer, const SearchWindow& tile) {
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

SearchWindow tile_at(const SearchWindow& reachable, const TilePlan& plan, std::uint64_t index) {
  const std::uint64_t strip = index / plan.bands;
  const std::uint64_t band = index % plan.bands;
  const std::uint64_t x_lo = reachable.x_lo + strip * plan.strip_width;
  const std::uint64_t y_lo = reachable.y_lo + band * plan.band_height;
  const std::uint64_t x_hi = std::min<std::uint64_t>(reachable.x_hi, x_lo + plan.strip_width - 1);
  const std::uint64_t y_hi = std::min<std::uint64_t>(reachable.y_hi, y_lo + plan.band_height - 1);
  return SearchWindow{static_cast<std::uint32_t>(x_lo), static_cast<std::uint32_t>(x_hi),
                      static_cast<std::uint32_t>(y_lo), static_cast<std::uint32_t>(y_hi)};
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

TilePlan plan_tiles(const SearchWindow& reachable, std::uint64_t disk_rows, std::size_t thread_count) {
  const std::uint64_t width = span(reachable.x_lo, reachable.x_hi);
  const std::uint64_t height = span(reachable.y_lo, reachable.y_hi);
  const double work = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(disk_rows) *
                      NANOSECONDS_PER_CANDIDATE_ROW;
  TilePlan plan;
  plan.strip_width = width;
  plan.band_height = height;
  if (thread_count <= 1 || work < INLINE_BELOW_NANOSECONDS) return plan;

  const auto by_work = static_cast<std::uint64_t>(work / TILE_NANOSECONDS);
  const std::uint64_t wanted = std::clamp<std::uint64_t>(by_work, 1, TILES_PER_THREAD * thread_count);
  // Whole columns first: a cursor's start is paid once per column of a tile.
  plan.strips = std::min(wanted, width);
  plan.strip_width = ceil_div(width, plan.strips);
  plan.strips = ceil_div(width, plan.strip_width);
  if (plan.strips < wanted) {
    plan.bands = std::min(ceil_div(wanted, plan.strips), height);
    plan.band_height = ceil_div(height, plan.bands);
    plan.bands = ceil_div(height, plan.band_height);
  }
  plan.threads = static_cast<std::size_t>(std::min<std::uint64_t>(thread_count, plan.tiles()));
  return plan;
}

ScoredCenter search_best_center_on(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                   const SearchWindow& window, std::uint32_t radius) {
  // Every candidate that cannot reach the image scores 0, and the greatest of
  // them by the key is never beyond (x_hi, y_hi): that corner stands for them.
  const ScoredCenter corner{window.x_hi, window.y_hi, 0};
  const ReachableWindow reachable = reachable_part(view, window, radius);
  if (reachable.empty) return corner;

  const DiskScorer scorer(view, radius);
  const std::uint64_t disk_rows = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(radius) + 1, view.rows);
  const TilePlan plan = plan_tiles(reachable.window, disk_rows, threads);

  ScoredCenter best = corner;
  std::mutex best_lock;
  pool.parallel_for(plan.tiles(), plan.threads, [&](std::size_t index) {
    const ScoredCenter found = search_tile(scorer, tile_at(reachable.window, plan, index));
    std::lock_guard<std::mutex> hold(best_lock);
    best = best_by_key(best, found);
  });
  // The corner wins every tie at score 0: no reachable candidate lies beyond it.
  return best.score > 0 ? best : corner;
}

ScoredCenter search_best_center_parallel(const ImageView& view, const SearchWindow& window, std::uint32_t radius) {
  WorkerPool& pool = WorkerPool::instance();
  return search_best_center_on(pool, pool.thread_count(), view, window, radius);
}

}  // namespace ringspot
