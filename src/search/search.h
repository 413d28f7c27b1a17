// The exhaustive search over a window of candidate centres.
#pragma once

#include <cstdint>

#include "search/image_view.h"
#include "search/disk_score.h"
#include "search/scored_center.h"
#include "search/search_window.h"

namespace ringspot {

// Candidate order: x from x_lo up to x_hi outside, y from y_lo up to y_hi
// inside, each including its last value (also 2^32-1). Every candidate is
// scored; the result is the last candidate with the highest score.
ScoredCenter search_best_center(const ImageView& view, const SearchWindow& window, std::uint32_t radius);

// The same fold with a scorer already built for the image and radius.
ScoredCenter search_best_center(const DiskScorer& scorer, const SearchWindow& window);

// The answer of circle_fit: the winning (x, y) of the window around the guess.
Point circle_fit_brute_force_parallel(const ImageView& view, Point initial_guess, std::uint32_t radius,
                                      std::uint32_t search_space);

}  // namespace ringspot
