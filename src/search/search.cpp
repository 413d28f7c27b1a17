// The answer of circle_fit: the window around the guess, searched on the pool.

#include "search/search.h"

#include "search/parallel_search.h"

namespace ringspot {

// Both overloads turn the guess into a window, hand it to the pool search and drop the winner's
// score.
Point circle_fit_brute_force_parallel(const ImageView& view, Point initial_guess, std::uint32_t radius,
                                      std::uint32_t search_space) {
  // Clamped, not shifted: guess x = 3 with search_space 5 gives columns 0 to 8.
  const SearchWindow window = make_search_window(initial_guess, search_space);
  // Only a stop leaves the result empty, and none is passed here, hence the unchecked dereference.
  const ScoredCenter best = *search_best_center_parallel(view, window, radius);
  return Point{best.x, best.y};
}

std::optional<Point> circle_fit_brute_force_parallel(const ImageView& view, Point initial_guess, std::uint32_t radius,
                                                     std::uint32_t search_space, const StopCheck& stop) {
  const SearchWindow window = make_search_window(initial_guess, search_space);
  const std::optional<ScoredCenter> best = search_best_center_parallel(view, window, radius, stop);
  // Empty means stopped, never "nothing found": a window wholly outside the image still yields a
  // candidate, with score 0.
  if (!best) return std::nullopt;
  return Point{best->x, best->y};
}

}  // namespace ringspot
