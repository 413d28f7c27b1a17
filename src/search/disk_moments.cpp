// The sums over an aperture's pixels, row by row, over the rows and columns
// the disk's spans give (aperture_spans.h).

#include "search/disk_moments.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "search/aperture_spans.h"

namespace ringspot {
namespace {

template <class Value>
double read_value(const unsigned char* element) {
  Value value;
  std::memcpy(&value, element, sizeof value);
  return static_cast<double>(value);
}

// The sums of one row that depend on the column; the row's dy enters once
// per row (sy = dy * s0, syy = dy^2 * count).
struct RowSums {
  std::int64_t count = 0;
  double s0 = 0, sx = 0, sxx = 0, s2 = 0;

  void add(const RowSums& other) {
    count += other.count;
    s0 += other.s0;
    sx += other.sx;
    sxx += other.sxx;
    s2 += other.s2;
  }
};

struct RowOfAperture {
  const unsigned char* first;  // the element of column lo
  std::int64_t step;
  std::int64_t lo, hi;
  double dy2;
};

// One pixel into the sums.
template <class Value, bool HAS_INNER>
[[gnu::always_inline]] inline void add_pixel(RowSums& into, const unsigned char* element, std::int64_t col,
                                             const Aperture& aperture, double dy2, double inner2) {
  const double dx = static_cast<double>(col) - aperture.cx;
  const double dx2 = dx * dx;
  if (HAS_INNER && !(dx2 + dy2 > inner2)) return;
  const double shifted = read_value<Value>(element) - aperture.offset;
  const double v = shifted < 0.0 ? 0.0 : shifted;  // a NaN stays NaN
  ++into.count;
  into.s0 += v;
  into.sx += v * dx;
  into.sxx += dx2;
  into.s2 += v * v;
}

// Columns lo .. hi of one row, alternately into two sets of sums so that
// their additions overlap.
template <class Value, bool HAS_INNER>
RowSums add_row(const RowOfAperture& row, const Aperture& aperture, double inner2) {
  RowSums even, odd;
  const unsigned char* element = row.first;
  std::int64_t col = row.lo;
  for (; col < row.hi; col += 2, element += 2 * row.step) {
    add_pixel<Value, HAS_INNER>(even, element, col, aperture, row.dy2, inner2);
    add_pixel<Value, HAS_INNER>(odd, element + row.step, col + 1, aperture, row.dy2, inner2);
  }
  if (col == row.hi) add_pixel<Value, HAS_INNER>(even, element, col, aperture, row.dy2, inner2);
  even.add(odd);
  return even;
}

template <class Value, bool HAS_INNER>
DiskMoments measure(const SampleView& samples, const Aperture& aperture) {
  DiskMoments moments;
  const auto rows = static_cast<std::int64_t>(samples.rows);
  const auto cols = static_cast<std::int64_t>(samples.cols);
  if (aperture.radius < 0 || rows == 0 || cols == 0) return moments;
  const double inner2 = aperture.inner * aperture.inner;
  const DiskSpans disk(aperture.cx, aperture.cy, rows, cols);
  const IndexRange row_range = disk.rows_within(aperture.radius);
  for (std::int64_t row = row_range.lo; row <= row_range.hi; ++row) {
    const double dy = static_cast<double>(row) - aperture.cy;
    const double dy2 = dy * dy;
    // Never empty: rows_within holds only rows with a column inside.
    const IndexRange col_range = disk.columns_within(dy2, aperture.radius);
    const RowOfAperture span{samples.data + row * samples.row_stride + col_range.lo * samples.col_stride,
                             samples.col_stride, col_range.lo, col_range.hi, dy2};
    const RowSums sums = add_row<Value, HAS_INNER>(span, aperture, inner2);
    moments.count += sums.count;
    moments.s0 += sums.s0;
    moments.sx += sums.sx;
    moments.sy += dy * sums.s0;
    moments.sxx += sums.sxx;
    moments.syy += dy2 * static_cast<double>(sums.count);
    moments.s2 += sums.s2;
  }
  return moments;
}

template <class Value>
DiskMoments measure_values(const SampleView& samples, const Aperture& aperture) {
  return aperture.inner < 0 ? measure<Value, false>(samples, aperture) : measure<Value, true>(samples, aperture);
}

}  // namespace

DiskMoments measure_disk_moments(const SampleView& samples, const Aperture& aperture) {
  switch (samples.type) {
    case SampleType::uint8: return measure_values<std::uint8_t>(samples, aperture);
    case SampleType::uint16: return measure_values<std::uint16_t>(samples, aperture);
    case SampleType::float32: return measure_values<float>(samples, aperture);
    case SampleType::float64: return measure_values<double>(samples, aperture);
  }
  return {};
}

}  // namespace ringspot
