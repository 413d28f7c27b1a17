// The exhaustive search over a window of candidate centres.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/stop_check.h"
#include "search/image_view.h"
#include "search/search_window.h"

namespace ringspot {

// The answer of circle_fit: the winning (x, y) of the window around the guess.
Point circle_fit_brute_force_parallel(const ImageView& view, Point initial_guess, std::uint32_t radius,
                                      std::uint32_t search_space);

// The same, asking `stop` on the calling thread about every 50 ms while the
// search runs long: empty when it stopped the search.
std::optional<Point> circle_fit_brute_force_parallel(const ImageView& view, Point initial_guess, std::uint32_t radius,
                                                     std::uint32_t search_space, const StopCheck& stop);

}  // namespace ringspot
