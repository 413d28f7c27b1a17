// The rows of a disk about a sub-pixel centre and, per row, its columns, found
// with the same float64 test the pixels are held to: what disk_moments and the
// background plane's ring visit, and nothing else of the image.
//
// A file including this must be compiled with -ffp-contract=off: the test is
// d^2 = dx*dx + dy*dy rounded as written, and a fused multiply-add would round
// once less and move pixels across the disk's edge.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace ringspot {

// Indices lo .. hi, empty when hi < lo.
struct IndexRange {
  std::int64_t lo = 0;
  std::int64_t hi = -1;

  bool empty() const { return hi < lo; }
  std::int64_t size() const { return empty() ? 0 : hi - lo + 1; }
};

namespace aperture_detail {

// An index 0 .. count - 1 near an estimate, which may be anything (NaN and
// infinities included): floor(estimate), cut to the range.
inline std::int64_t clamp_index(double estimate, std::int64_t count) {
  constexpr double LARGEST = 0x1p62;  // exact, and above every index
  if (!(estimate >= 0.0)) return 0;
  if (!(estimate <= LARGEST)) return count - 1;
  return std::min(static_cast<std::int64_t>(estimate), count - 1);
}

// The index of 0 .. count - 1 nearest `centre` (the range's edge when it lies
// outside): |fl(t - centre)| grows on both sides of it.
inline std::int64_t nearest_index(double centre, std::int64_t count) {
  const std::int64_t below = clamp_index(centre, count);
  const std::int64_t above = std::min(below + 1, count - 1);
  return std::fabs(static_cast<double>(below) - centre) <= std::fabs(static_cast<double>(above) - centre) ? below
                                                                                                          : above;
}

// The indices t of 0 .. count - 1 that are `inside`, where inside(t) depends
// only on |fl(t - centre)| and holds less the greater that is: one interval
// about `nearest` (nearest_index), since fl(t - centre) grows with t. The
// caller has found `nearest` inside. `reach` estimates the interval's
// half-length; the estimate is only a start, the edges are where `inside`
// says, so a rounding in it can neither lose nor add an index.
template <class Inside>
[[gnu::always_inline]] inline IndexRange inside_range(double centre, double reach, std::int64_t nearest,
                                                      std::int64_t count, const Inside& inside) {
  IndexRange range{std::min(clamp_index(centre - reach, count), nearest),
                   std::max(clamp_index(centre + reach, count), nearest)};
  if (inside(range.lo)) {
    while (range.lo > 0 && inside(range.lo - 1)) --range.lo;
  } else {
    while (!inside(range.lo)) ++range.lo;
  }
  if (inside(range.hi)) {
    while (range.hi < count - 1 && inside(range.hi + 1)) ++range.hi;
  } else {
    while (!inside(range.hi)) --range.hi;
  }
  return range;
}

inline double square_from(double centre, std::int64_t index) {
  const double d = static_cast<double>(index) - centre;
  return d * d;
}

}  // namespace aperture_detail

// The pixels (col, row) of a rows x cols image (both > 0) with
// (col - cx)^2 + (row - cy)^2 <= radius^2 for a radius >= 0, every number
// finite: the rows that hold any, and each row's columns.
class DiskSpans {
 public:
  DiskSpans(double cx, double cy, std::int64_t rows, std::int64_t cols)
      : cx_(cx),
        cy_(cy),
        rows_(rows),
        cols_(cols),
        nearest_col_(aperture_detail::nearest_index(cx, cols)),
        least_dx2_(aperture_detail::square_from(cx, nearest_col_)) {}

  // No pixel of a row is nearer the centre than its column nearest cx.
  IndexRange rows_within(double radius) const {
    const double radius2 = radius * radius;
    const auto inside = [&](std::int64_t row) {
      return least_dx2_ + aperture_detail::square_from(cy_, row) <= radius2;
    };
    const std::int64_t nearest_row = aperture_detail::nearest_index(cy_, rows_);
    if (!inside(nearest_row)) return {};
    return aperture_detail::inside_range(cy_, radius, nearest_row, rows_, inside);
  }

  // The columns of the row whose dy^2 = (row - cy)^2 is `dy2`, empty when
  // the row holds none.
  [[gnu::always_inline]] IndexRange columns_within(double dy2, double radius) const {
    const double radius2 = radius * radius;
    const auto inside = [&](std::int64_t col) { return aperture_detail::square_from(cx_, col) + dy2 <= radius2; };
    if (!inside(nearest_col_)) return {};
    return aperture_detail::inside_range(cx_, std::sqrt(std::max(radius2 - dy2, 0.0)), nearest_col_, cols_, inside);
  }

 private:
  double cx_, cy_;
  std::int64_t rows_, cols_;
  std::int64_t nearest_col_;
  double least_dx2_;
};

// A disk about a pixel's centre, by its rows' half-widths: width[d] is the
// largest k >= 0 with k*k + d*d <= radius*radius in float64 (DiskSpans' test),
// for the rows d = 0 .. size - 1 from the centre that hold any. Kept per
// thread for the last few radii asked, since a track asks the same ones
// frame after frame; empty for a radius past LARGEST_TABLED_RADIUS, a
// negative one, or when the table cannot be had (DiskSpans does it then).
inline constexpr double LARGEST_TABLED_RADIUS = 4096;
std::span<const std::int64_t> pixel_centred_half_widths(double radius);

// The same disk's pixels in a rows x cols image, about (cx, cy) on a pixel's
// centre (|cx|, |cy| < 2^52), from its table.
class TabledDiskSpans {
 public:
  TabledDiskSpans(std::span<const std::int64_t> widths, std::int64_t cx, std::int64_t cy, std::int64_t rows,
                  std::int64_t cols)
      : widths_(widths), cx_(cx), cy_(cy), rows_(rows), cols_(cols) {}

  IndexRange rows_within() const {
    const auto reach = static_cast<std::int64_t>(widths_.size()) - 1;
    if (reach < 0) return {};
    const IndexRange range{std::max<std::int64_t>(cy_ - reach, 0), std::min(cy_ + reach, rows_ - 1)};
    // Rows of the range whose columns all lie outside the image are kept:
    // columns_of gives them no columns.
    return range;
  }

  // The columns of `row` (empty when it holds none in the image).
  IndexRange columns_of(std::int64_t row) const {
    const std::int64_t d = row < cy_ ? cy_ - row : row - cy_;
    if (d >= static_cast<std::int64_t>(widths_.size())) return {};
    const std::int64_t k = widths_[static_cast<std::size_t>(d)];
    return {std::max<std::int64_t>(cx_ - k, 0), std::min(cx_ + k, cols_ - 1)};
  }

 private:
  std::span<const std::int64_t> widths_;
  std::int64_t cx_, cy_, rows_, cols_;
};

// Whether (cx, cy) is a pixel's centre that TabledDiskSpans takes.
inline bool on_pixel_centre(double cx, double cy) {
  constexpr double LIMIT = 0x1p52;
  return std::fabs(cx) < LIMIT && std::fabs(cy) < LIMIT && cx == std::floor(cx) && cy == std::floor(cy);
}

// The pixels of a rows x cols image (both > 0) with inner^2 < d^2 <= outer^2
// about (cx, cy), outer >= 0 (a whole disk when inner < 0), row by row: each
// row's at most two runs of columns, the outer disk's less the inner one's.
// About a pixel's centre from the kept half-width tables, else by DiskSpans:
// the same pixels either way.
class AnnulusRows {
 public:
  AnnulusRows(double cx, double cy, double outer, double inner, std::int64_t rows, std::int64_t cols)
      : cy_(cy), outer_(outer), inner_(inner) {
    if (on_pixel_centre(cx, cy)) {
      const std::span<const std::int64_t> outer_widths = pixel_centred_half_widths(outer);
      const std::span<const std::int64_t> inner_widths =
          inner < 0 ? std::span<const std::int64_t>{} : pixel_centred_half_widths(inner);
      if (!outer_widths.empty() && (inner < 0 || !inner_widths.empty())) {
        const auto x = static_cast<std::int64_t>(cx), y = static_cast<std::int64_t>(cy);
        tabled_outer_.emplace(outer_widths, x, y, rows, cols);
        tabled_inner_.emplace(inner_widths, x, y, rows, cols);
        rows_ = tabled_outer_->rows_within();
        return;
      }
    }
    disk_.emplace(cx, cy, rows, cols);
    rows_ = disk_->rows_within(outer);
  }

  // Every row that may hold a run (some may hold none).
  const IndexRange& rows() const { return rows_; }

  // Calls emit(lo, hi) for each non-empty run of columns of `row`.
  template <class Emit>
  void runs(std::int64_t row, const Emit& emit) const {
    IndexRange outer, hole;
    if (tabled_outer_) {
      outer = tabled_outer_->columns_of(row);
      if (inner_ >= 0) hole = tabled_inner_->columns_of(row);
    } else {
      const double dy = static_cast<double>(row) - cy_;
      const double dy2 = dy * dy;
      outer = disk_->columns_within(dy2, outer_);
      if (inner_ >= 0) hole = disk_->columns_within(dy2, inner_);
    }
    const auto emit_run = [&](std::int64_t lo, std::int64_t hi) {
      if (lo <= hi) emit(lo, hi);
    };
    if (hole.empty()) {
      emit_run(outer.lo, outer.hi);
      return;
    }
    // Both are intervals about the same column, so the hole lies within the
    // outer columns whenever inner <= outer, and covers them otherwise.
    emit_run(outer.lo, std::min(outer.hi, hole.lo - 1));
    emit_run(std::max(outer.lo, hole.hi + 1), outer.hi);
  }

 private:
  double cy_, outer_, inner_;
  IndexRange rows_;
  std::optional<TabledDiskSpans> tabled_outer_, tabled_inner_;
  std::optional<DiskSpans> disk_;
};

}  // namespace ringspot
