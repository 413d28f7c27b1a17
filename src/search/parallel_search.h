// The search on the worker pool: planned (search_plan.h), then carried out
// by one runner per strategy, the tiles' winners combined by the key
// (score, x, y) in whatever order their threads finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/stop_check.h"
#include "search/image_view.h"
#include "search/scored_center.h"
#include "search/search_plan.h"
#include "search/search_window.h"

namespace ringspot {

class WorkerPool;
struct LoopPoll;

// The best candidate of the window by the key: candidates that cannot reach
// the image score 0 without being visited, so a window that lies wholly
// outside costs O(1) whatever its size. Runs on the calling thread alone when
// the work is too small to pay for the pool, else on up to `threads` threads
// of `pool`. Called on a thread outside the pool.
ScoredCenter search_best_center_on(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                   const SearchWindow& window, std::uint32_t radius,
                                   SearchMethod method = SearchMethod::automatic,
                                   std::size_t max_region_bytes = MAX_REGION_BYTES,
                                   std::size_t cache_region_bytes = CACHE_REGION_BYTES);

// The same, asking `poll` on the calling thread about every 50 ms whether to
// stop: empty when it did. Searches shorter than that never ask.
std::optional<ScoredCenter> search_best_center_polled(WorkerPool& pool, std::size_t threads, const ImageView& view,
                                                      const SearchWindow& window, std::uint32_t radius,
                                                      const LoopPoll* poll,
                                                      SearchMethod method = SearchMethod::automatic,
                                                      std::size_t max_region_bytes = MAX_REGION_BYTES,
                                                      std::size_t cache_region_bytes = CACHE_REGION_BYTES);

// The same on the calling thread alone, with no pool: one copy of what the
// window's disks reach, searched at once. For windows too small to pay for a
// hand-off; throws std::bad_alloc when the copy cannot be had.
ScoredCenter search_on_calling_thread(const ImageView& view, const SearchWindow& window, std::uint32_t radius);

// The search on the process-wide pool with all its threads; asking for the
// pool creates it, also for a window searched on the calling thread alone.
// Empty when `stop` stopped it.
std::optional<ScoredCenter> search_best_center_parallel(const ImageView& view, const SearchWindow& window,
                                                        std::uint32_t radius, const StopCheck& stop = {});

}  // namespace ringspot
