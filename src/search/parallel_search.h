// The search on the worker pool: a nested fork-join reduction over the x
// range and, inside each column, the y range, with the answer of the
// sequential search whatever the thread count and timing.
#pragma once

#include "search/disk_score.h"
#include "search/scored_center.h"
#include "search/search_window.h"

namespace ringspot {

class WorkerPool;

// Called on a thread outside the pool (the interpreter thread).
ScoredCenter search_best_center_parallel(const ImageView& view, const SearchWindow& window, std::uint32_t radius);

// The same on a given pool, with a scorer already built.
ScoredCenter search_best_center_parallel(WorkerPool& pool, const DiskScorer& scorer, const SearchWindow& window);

}  // namespace ringspot
