// Scoring the candidates whose disk holds the whole image by class: by their
// column and row alone.

#include "search/covering_disks.h"

#include <algorithm>
#include <vector>

#include "search/disk.h"

namespace ringspot {
namespace {

// The farthest an image coordinate 0 .. size - 1 lies from c; c >= 0.
std::uint64_t farthest(std::uint64_t size, std::uint64_t c) { return std::max(c, size - 1 > c ? size - 1 - c : 0); }

// The nearest: 0 inside the image.
std::uint64_t nearest(std::uint64_t size, std::uint64_t c) { return c < size ? 0 : c - (size - 1); }

RowSpan rows_within(const SearchWindow& window, std::int64_t lo, std::int64_t hi) {
  return RowSpan{std::max<std::int64_t>(lo, window.y_lo), std::min<std::int64_t>(hi, window.y_hi)};
}

}  // namespace

RowSpan covering_rows(std::uint64_t rows, std::uint64_t cols, std::uint32_t x, std::uint32_t radius,
                      const SearchWindow& window) {
  const std::uint64_t dx = farthest(cols, x);
  if (dx > radius) return {};
  // Rows y with max(y, rows - 1 - y) <= h: the disk's column at x spans them all.
  const auto h = static_cast<std::int64_t>(disk_half_width(radius, dx));
  return rows_within(window, static_cast<std::int64_t>(rows) - 1 - h, h);
}

RowSpan reaching_rows(std::uint64_t rows, std::uint64_t cols, std::uint32_t x, std::uint32_t radius,
                      const SearchWindow& window) {
  const std::uint64_t dx = nearest(cols, x);
  if (dx > radius) return {};
  const auto h = static_cast<std::int64_t>(disk_half_width(radius, dx));
  return rows_within(window, 0, static_cast<std::int64_t>(rows) - 1 + h);
}

bool window_has_covering_disks(const ImageView& view, const SearchWindow& window, std::uint32_t radius) {
  if (view.rows == 0 || view.cols == 0) return false;
  // The window's candidate nearest the image's middle on each axis has the
  // nearest farthest pixel.
  const auto middle = [](std::uint64_t size, std::uint32_t lo, std::uint32_t hi) {
    return std::clamp<std::uint64_t>((size - 1) / 2, lo, hi);
  };
  const std::uint64_t dx = farthest(view.cols, middle(view.cols, window.x_lo, window.x_hi));
  const std::uint64_t dy = farthest(view.rows, middle(view.rows, window.y_lo, window.y_hi));
  const std::uint64_t r = radius;
  return dx <= r && dy <= r && dy * dy <= r * r - dx * dx;
}

std::optional<ScoredCenter> best_covering_center(const ImageView& view, const SearchWindow& window,
                                                 std::uint32_t radius) {
  if (!window_has_covering_disks(view, window, radius)) return std::nullopt;
  const std::uint64_t rows = view.rows, cols = view.cols;
  const auto bright = [&](std::uint64_t row, std::uint64_t col) -> std::int64_t {
    return view.data[static_cast<std::int64_t>(row) * view.row_stride +
                     static_cast<std::int64_t>(col) * view.col_stride] == 255;
  };
  std::vector<std::int64_t> in_row(rows, 0), in_col(cols, 0);
  std::int64_t total = 0;
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (std::uint64_t col = 0; col < cols; ++col) {
      const std::int64_t b = bright(row, col);
      in_row[row] += b;
      in_col[col] += b;
      total += b;
    }
  }
  std::optional<ScoredCenter> best;
  const auto offer = [&](std::uint64_t x, std::uint64_t y, std::int64_t score) {
    const ScoredCenter here{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), score};
    best = best ? best_by_key(*best, here) : here;
  };
  const std::uint64_t r = radius;

  // Columns over the image: each of their covering rows in turn, and of the
  // covering rows below the image (all equal) the greatest.
  const std::uint64_t image_x_hi = std::min<std::uint64_t>(window.x_hi, cols - 1);
  for (std::uint64_t x = window.x_lo; x <= image_x_hi; ++x) {
    const RowSpan span = covering_rows(rows, cols, static_cast<std::uint32_t>(x), radius, window);
    if (span.empty()) continue;
    const std::int64_t last_image_row = std::min<std::int64_t>(span.hi, static_cast<std::int64_t>(rows) - 1);
    for (std::int64_t y = span.lo; y <= last_image_row; ++y) {
      const auto row = static_cast<std::uint64_t>(y);
      offer(x, row, DiskScoreParts{total, in_row[row], in_col[x], bright(row, x)}.score());
    }
    if (span.hi >= static_cast<std::int64_t>(rows)) {
      offer(x, static_cast<std::uint64_t>(span.hi), DiskScoreParts{total, 0, in_col[x], 0}.score());
    }
  }

  // Columns right of the image: there the disk's reach shrinks as x grows,
  // so each row's candidates end at the greatest x that still covers it.
  const std::uint64_t beside_x_lo = std::max<std::uint64_t>(window.x_lo, cols);
  if (beside_x_lo > window.x_hi) return best;
  const auto greatest_x = [&](std::uint64_t dy) -> std::optional<std::uint64_t> {
    if (dy > r) return std::nullopt;
    const std::uint64_t x = std::min<std::uint64_t>(window.x_hi, disk_half_width(r, dy));
    if (x < beside_x_lo) return std::nullopt;
    return x;
  };
  const std::uint64_t image_y_hi = std::min<std::uint64_t>(window.y_hi, rows - 1);
  for (std::uint64_t y = window.y_lo; y <= image_y_hi; ++y) {
    if (const auto x = greatest_x(farthest(rows, y))) offer(*x, y, DiskScoreParts{total, in_row[y], 0, 0}.score());
  }
  // Below the image and right of it everything scores the bright count: the
  // greatest x is on the first row below, then the greatest y it covers.
  const std::uint64_t below_y_lo = std::max<std::uint64_t>(window.y_lo, rows);
  if (below_y_lo <= window.y_hi) {
    if (const auto x = greatest_x(below_y_lo)) {
      const std::uint64_t y = std::min<std::uint64_t>(window.y_hi, disk_half_width(r, *x));
      offer(*x, y, DiskScoreParts{total, 0, 0, 0}.score());
    }
  }
  return best;
}

}  // namespace ringspot
