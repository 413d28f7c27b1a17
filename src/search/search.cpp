// The sequential search: the reference definition of the answer.

#include "search/search.h"

#include "search/parallel_search.h"

namespace ringspot {

ScoredCenter search_best_center(const DiskScorer& scorer, const SearchWindow& window) {
  ScoredCenter best = NO_CENTER;
  // Loops written so that a range ending at 2^32-1 stops after its last value.
  std::uint32_t x = window.x_lo;
  while (true) {
    std::uint32_t y = window.y_lo;
    DiskScorer::ColumnCursor cursor(scorer, x, y);
    while (true) {
      best = better_of(best, ScoredCenter{x, y, cursor.score()});
      if (y == window.y_hi) break;
      cursor.advance();
      ++y;
    }
    if (x == window.x_hi) break;
    ++x;
  }
  return best;
}

ScoredCenter search_best_center(const ImageView& view, const SearchWindow& window, std::uint32_t radius) {
  return search_best_center(DiskScorer(view, radius), window);
}

Point circle_fit_brute_force_parallel(const ImageView& view, Point initial_guess, std::uint32_t radius,
                                      std::uint32_t search_space) {
  const SearchWindow window = make_search_window(initial_guess, search_space);
  const ScoredCenter best = search_best_center_parallel(view, window, radius);
  return Point{best.x, best.y};
}

}  // namespace ringspot
