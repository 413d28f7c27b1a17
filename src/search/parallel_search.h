// The search on the worker pool: the window cut to the candidates whose disks
// can reach the image, split into tiles of a size that pays for the hand-off,
// and the tiles' winners combined by the key (score, x, y).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/stop_check.h"
#include "search/image_view.h"
#include "search/scored_center.h"
#include "search/search_window.h"

namespace ringspot {

class WorkerPool;
struct LoopPoll;

// The candidates of `window` whose disk can reach the image: at most r beyond
// its last row or column. Empty for an empty image or a window wholly outside.
struct ReachableWindow {
  bool empty = true;
  SearchWindow window;
};
ReachableWindow reachable_part(const ImageView& view, const SearchWindow& window, std::uint32_t radius);

// How a search is split: strips along the scan's columns (each a multiple
// of the scan width), then bands along its rows, and how many threads it
// is worth. One tile, on one thread, when the work is too small to pay for a
// hand-off to the pool.
struct TilePlan {
  std::uint64_t strip_width = 1;
  std::uint64_t band_height = 1;
  std::uint64_t strips = 1;
  std::uint64_t bands = 1;
  std::size_t threads = 1;
  std::uint64_t tiles() const { return strips * bands; }
};
TilePlan plan_tiles(std::uint64_t width, std::uint64_t height, double work_nanoseconds, std::uint64_t strip_multiple,
                    std::size_t thread_count);

// The copy is the fast way; reading the image in place is kept for when no
// scratch at all can be had, and for the tests that compare the two.
// Automatic also scores by class the candidates whose disk holds the whole
// image, when a window holds many of them; `copy` scores every candidate on
// the copy (or in bands of it).
enum class SearchMethod { automatic, copy, in_place };

// The most scratch one copy of a region takes; a larger region is searched
// in bands that each fit. Tests and benchmarks lower it to reach the bands
// on small images.
inline constexpr std::size_t MAX_REGION_BYTES = std::size_t{1} << 29;

// The best candidate of the window by the key: candidates that cannot reach
// the image score 0 without being visited, so a window that lies wholly
// outside costs O(1) whatever its size. Runs on the calling thread alone when
// the work is too small to pay for the pool, else on up to `threads` threads
// of `pool`. Called on a thread outside the pool.
ScoredCenter search_best_center_on(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                   const SearchWindow& window, std::uint32_t radius,
                                   SearchMethod method = SearchMethod::automatic,
                                   std::size_t max_region_bytes = MAX_REGION_BYTES);

// The same, asking `poll` on the calling thread about every 50 ms whether to
// stop: empty when it did. Searches shorter than that never ask.
std::optional<ScoredCenter> search_best_center_polled(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                                      const SearchWindow& window, std::uint32_t radius,
                                                      const LoopPoll* poll,
                                                      SearchMethod method = SearchMethod::automatic,
                                                      std::size_t max_region_bytes = MAX_REGION_BYTES);

// The search on the process-wide pool with all its threads; asking for the
// pool creates it, also for a window searched on the calling thread alone.
// Empty when `stop` stopped it.
std::optional<ScoredCenter> search_best_center_parallel(const ImageView& view, const SearchWindow& window,
                                                        std::uint32_t radius, const StopCheck& stop = {});

}  // namespace ringspot
