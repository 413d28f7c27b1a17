// The fast disk score: one run count per disk row instead of four samples per
// offset pair. A row at offset j from the centre holds the columns
// x - w_j .. x + w_j, w_j = floor(sqrt(r^2 - j^2)); the parts of the score
// (disk.h) are those runs, the centre row's run and the centre column's pixels.

#include "search/disk_score.h"

#include "search/bright_count_inline.h"

#include <algorithm>
#include <limits>

namespace ringspot {
namespace {

// Count of 255 bytes at p, p + stride, ... (n of them). Short contiguous runs
// are counted here; longer ones go to the counter chosen for this CPU.
std::uint64_t count_bright(BrightCountFunction counter, const std::uint8_t* p, std::int64_t stride, std::uint64_t n) {
  if (stride == 1 || stride == -1) {
    const std::uint8_t* first = stride == 1 ? p : p - static_cast<std::int64_t>(n - 1);
    return n < 256 ? bright_count_detail::count_short(first, n) : counter(first, n);
  }
  if (stride == 0) return *p == 255 ? n : 0;
  std::uint64_t total = 0;
  for (std::uint64_t k = 0; k < n; ++k, p += stride) total += (*p == 255);
  return total;
}

bool is_unit(std::int64_t stride) { return stride == 1 || stride == -1; }

}  // namespace

DiskScorer::DiskScorer(const ImageView& view, std::uint32_t radius)
    : view_(view), radius_(radius), counter_(selected_bright_counter()) {
  // Runs go along the axis whose stride is contiguous, or zero; otherwise the
  // layout is kept as it is.
  const bool col_fast = is_unit(view.col_stride) || view.col_stride == 0;
  const bool row_fast = is_unit(view.row_stride) || view.row_stride == 0;
  if (!col_fast && row_fast) {
    transposed_ = true;
    view_ = ImageView{view.data, view.cols, view.rows, view.col_stride, view.row_stride};
  }
  const std::uint64_t filled = std::min<std::uint64_t>(radius, TABLE_SIZE - 1);
  for (std::uint64_t j = 0; j <= filled; ++j) {
    half_widths_[j] = disk_half_width(radius, j);
  }
}

std::uint64_t DiskScorer::half_width(std::uint64_t row_offset) const {
  if (row_offset < TABLE_SIZE) return half_widths_[row_offset];
  return disk_half_width(radius_, row_offset);
}

std::int64_t DiskScorer::score(std::uint32_t cx, std::uint32_t cy) const {
  if (view_.rows == 0 || view_.cols == 0) return 0;
  const auto x = static_cast<std::int64_t>(transposed_ ? cy : cx);
  const auto y = static_cast<std::int64_t>(transposed_ ? cx : cy);
  const auto r = static_cast<std::int64_t>(radius_);
  // Rows of the disk that lie in the image: y - r .. y + r, cut to 0 .. rows - 1.
  const std::int64_t first = std::max<std::int64_t>(0, y - r);
  const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(view_.rows) - 1, y + r);
  DiskScoreParts parts;
  for (std::int64_t row = first; row <= last; ++row) {
    const auto w = static_cast<std::int64_t>(half_width(static_cast<std::uint64_t>(row >= y ? row - y : y - row)));
    parts.disk += run_in_row(row, x - w, x + w);
    parts.centre_column += bright(x, row);
  }
  parts.centre_row = run_in_row(y, x - r, x + r);
  parts.centre = bright(x, y);
  return parts.score();
}

std::int64_t DiskScorer::bright(std::int64_t col, std::int64_t row) const {
  if (static_cast<std::uint64_t>(row) >= view_.rows || static_cast<std::uint64_t>(col) >= view_.cols) return 0;
  return view_.data[row * view_.row_stride + col * view_.col_stride] == 255;
}

std::int64_t DiskScorer::run_in_row(std::int64_t row, std::int64_t first_col, std::int64_t last_col) const {
  if (static_cast<std::uint64_t>(row) >= view_.rows) return 0;
  const std::int64_t lo = std::max<std::int64_t>(0, first_col);
  const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(view_.cols) - 1, last_col);
  if (lo > hi) return 0;
  const std::uint8_t* line = view_.data + row * view_.row_stride;
  return static_cast<std::int64_t>(
      count_bright(counter_, line + lo * view_.col_stride, view_.col_stride, static_cast<std::uint64_t>(hi - lo + 1)));
}

std::int64_t DiskScorer::run_in_column(std::int64_t col, std::int64_t first_row, std::int64_t last_row) const {
  if (static_cast<std::uint64_t>(col) >= view_.cols) return 0;
  const std::int64_t lo = std::max<std::int64_t>(0, first_row);
  const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(view_.rows) - 1, last_row);
  if (lo > hi) return 0;
  const std::uint8_t* column = view_.data + col * view_.col_stride;
  return static_cast<std::int64_t>(count_bright(counter_, column + lo * view_.row_stride, view_.row_stride,
                                                static_cast<std::uint64_t>(hi - lo + 1)));
}

DiskScorer::ColumnCursor::ColumnCursor(const DiskScorer& scorer, std::uint32_t x, std::uint32_t y)
    : scorer_(scorer), x_(scorer.transposed_ ? y : x), y_(scorer.transposed_ ? x : y) {
  const ImageView& view = scorer.view_;
  if (view.rows == 0 || view.cols == 0) return;
  const auto r = static_cast<std::int64_t>(scorer.radius_);
  // Rows of the disk that lie in the image: y - r .. y + r, cut to 0 .. rows - 1.
  const std::int64_t first = std::max<std::int64_t>(0, y_ - r);
  const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(view.rows) - 1, y_ + r);
  for (std::int64_t row = first; row <= last; ++row) {
    const auto w =
        static_cast<std::int64_t>(scorer.half_width(static_cast<std::uint64_t>(row >= y_ ? row - y_ : y_ - row)));
    parts_.disk += scorer.run_in_row(row, x_ - w, x_ + w);
  }
  parts_.centre_column = scorer.run_in_column(x_, y_ - r, y_ + r);
  parts_.centre_row = scorer.run_in_row(y_, x_ - r, x_ + r);
  parts_.centre = scorer.bright(x_, y_);
}

std::int64_t DiskScorer::ColumnCursor::score() const { return parts_.score(); }

void DiskScorer::ColumnCursor::advance() {
  // The caller's y is the oriented x when the scorer works on the transpose.
  if (scorer_.transposed_) {
    advance_along_columns();
  } else {
    advance_along_rows();
  }
}

// Centre from (x, y) to (x, y + 1): each column of the disk at offset i,
// rows y - h .. y + h, gains row y + 1 + h and loses row y - h.
void DiskScorer::ColumnCursor::advance_along_rows() {
  const ImageView& view = scorer_.view_;
  if (view.rows == 0 || view.cols == 0) {
    ++y_;
    return;
  }
  const auto r = static_cast<std::int64_t>(scorer_.radius_);
  const std::int64_t first = std::max<std::int64_t>(x_ - r, 0);
  const std::int64_t last = std::min<std::int64_t>(x_ + r, static_cast<std::int64_t>(view.cols) - 1);
  for (std::int64_t col = first; col <= last; ++col) {
    const auto h =
        static_cast<std::int64_t>(scorer_.half_width(static_cast<std::uint64_t>(col >= x_ ? col - x_ : x_ - col)));
    parts_.disk += scorer_.bright(col, y_ + 1 + h) - scorer_.bright(col, y_ - h);
  }
  parts_.centre_column += scorer_.bright(x_, y_ + 1 + r) - scorer_.bright(x_, y_ - r);
  ++y_;
  parts_.centre_row = scorer_.run_in_row(y_, x_ - r, x_ + r);
  parts_.centre = scorer_.bright(x_, y_);
}

// Centre from (x, y) to (x + 1, y) of the oriented view: each row of the
// disk at offset j, columns x - w .. x + w, gains column x + 1 + w and loses x - w.
void DiskScorer::ColumnCursor::advance_along_columns() {
  const ImageView& view = scorer_.view_;
  if (view.rows == 0 || view.cols == 0) {
    ++x_;
    return;
  }
  const auto r = static_cast<std::int64_t>(scorer_.radius_);
  const std::int64_t first = std::max<std::int64_t>(y_ - r, 0);
  const std::int64_t last = std::min<std::int64_t>(y_ + r, static_cast<std::int64_t>(view.rows) - 1);
  for (std::int64_t row = first; row <= last; ++row) {
    const auto w =
        static_cast<std::int64_t>(scorer_.half_width(static_cast<std::uint64_t>(row >= y_ ? row - y_ : y_ - row)));
    parts_.disk += scorer_.bright(x_ + 1 + w, row) - scorer_.bright(x_ - w, row);
  }
  parts_.centre_row += scorer_.bright(x_ + 1 + r, y_) - scorer_.bright(x_ - r, y_);
  ++x_;
  parts_.centre_column = scorer_.run_in_column(x_, y_ - r, y_ + r);
  parts_.centre = scorer_.bright(x_, y_);
}

std::int64_t disk_score(const ImageView& view, std::uint32_t x, std::uint32_t y, std::uint32_t radius) {
  return DiskScorer(view, radius).score(x, y);
}

}  // namespace ringspot
