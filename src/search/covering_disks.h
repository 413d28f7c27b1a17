// Candidates whose disk holds the whole image. The parts of such a
// candidate's score (disk.h) are the image's whole bright count, the bright
// pixels of its own row and of its own column, and its own pixel: the disk's
// weights without the disk's shape. So they are scored by class,
// in time that follows the image's size, not the window's.
#pragma once

#include <cstdint>
#include <optional>

#include "search/image_view.h"
#include "search/scored_center.h"
#include "search/search_window.h"

namespace ringspot {

// An inclusive range of rows of one column of candidates; empty when lo > hi.
struct RowSpan {
  std::int64_t lo = 0;
  std::int64_t hi = -1;
  bool empty() const { return lo > hi; }
};

// The rows of candidate column x, within the window's rows, whose disk holds
// every pixel of a rows x cols image.
RowSpan covering_rows(std::uint64_t rows, std::uint64_t cols, std::uint32_t x, std::uint32_t radius,
                      const SearchWindow& window);

// The rows of candidate column x, within the window's rows, whose disk meets
// the image at all.
RowSpan reaching_rows(std::uint64_t rows, std::uint64_t cols, std::uint32_t x, std::uint32_t radius,
                      const SearchWindow& window);

// Whether some candidate of the window has a disk that holds the whole
// (non-empty) image: O(1).
bool window_has_covering_disks(const ImageView& view, const SearchWindow& window, std::uint32_t radius);

// The best by the key (score, x, y) of the window's candidates whose disk
// holds the whole image; empty when there are none. Reads every pixel once:
// O(rows * cols) plus O(rows) for the candidates beside the image.
std::optional<ScoredCenter> best_covering_center(const ImageView& view, const SearchWindow& window,
                                                 std::uint32_t radius);

}  // namespace ringspot
