// The ring's row spans, the robust sample taken from them, and the plane's
// normal equations over the pixels kept.

#include "search/background_plane.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "runtime/scratch_memory.h"
#include "search/aperture_spans.h"

namespace ringspot {
namespace {

// Columns lo .. hi (never empty) of one row of the ring; `first` is the
// ring's running index of the pixel at lo in row-major order.
struct RingSpan {
  std::int64_t row;
  std::int64_t lo, hi;
  std::int64_t first;
};

struct RingSpans {
  const RingSpan* spans = nullptr;
  std::size_t size = 0;
  std::int64_t count = 0;  // the ring's pixels
};

// Each row is the outer disk's columns less the inner disk's, at most two
// spans. `out` has room for two per row of the outer disk.
RingSpans find_ring_spans(const DiskSpans& disk, const IndexRange& rows, const BackgroundRing& ring, RingSpan* out) {
  RingSpans found{out, 0, 0};
  const auto add = [&](std::int64_t row, std::int64_t lo, std::int64_t hi) {
    if (hi < lo) return;
    out[found.size++] = {row, lo, hi, found.count};
    found.count += hi - lo + 1;
  };
  for (std::int64_t row = rows.lo; row <= rows.hi; ++row) {
    const double dy = static_cast<double>(row) - ring.y;
    const double dy2 = dy * dy;
    const IndexRange outer = disk.columns_within(dy2, ring.outer);
    const IndexRange inner = ring.inner < 0 ? IndexRange{} : disk.columns_within(dy2, ring.inner);
    if (inner.empty()) {
      add(row, outer.lo, outer.hi);
    } else {
      // Both are intervals about the same column, so the hole lies within
      // the outer columns whenever inner <= outer, and covers them otherwise.
      add(row, outer.lo, std::min(outer.hi, inner.lo - 1));
      add(row, std::max(outer.lo, inner.hi + 1), outer.hi);
    }
  }
  return found;
}

template <class Value>
double read_value(const unsigned char* element) {
  Value value;
  std::memcpy(&value, element, sizeof value);
  return static_cast<double>(value);
}

const unsigned char* element_at(const SampleView& samples, std::int64_t row, std::int64_t col) {
  return samples.data + row * samples.row_stride + col * samples.col_stride;
}

// The ring's pixels of index 0, step, 2 step, ... into `out`; their number.
template <class Value>
std::size_t take_sample(const SampleView& samples, const RingSpans& ring, std::int64_t step, double* out) {
  std::size_t taken = 0;
  for (std::size_t k = 0; k < ring.size; ++k) {
    const RingSpan& span = ring.spans[k];
    const std::int64_t end = span.first + (span.hi - span.lo + 1);
    for (std::int64_t index = (span.first + step - 1) / step * step; index < end; index += step) {
      out[taken++] = read_value<Value>(element_at(samples, span.row, span.lo + (index - span.first)));
    }
  }
  return taken;
}

// The median of values[0 .. n) (n > 0), which it reorders: the middle value,
// or the mean of the two middle ones; NaN when any value is NaN.
double median_of(double* values, std::size_t n) {
  if (std::any_of(values, values + n, [](double v) { return std::isnan(v); })) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double* middle = values + n / 2;
  std::nth_element(values, middle, values + n);
  if (n % 2 == 1) return *middle;
  // nth_element leaves the smaller half before the middle.
  return (*std::max_element(values, middle) + *middle) / 2.0;
}

// Sums of the kept pixels for the normal equations, with u = c - x, w = r - y.
struct PlaneSums {
  double n = 0, su = 0, sw = 0, suu = 0, suw = 0, sww = 0;
  double sv = 0, svu = 0, svw = 0;
};

// The sums over a run of a row's kept pixels that depend on the column, with
// the column as t = col - first, the run's first: the counts exact in
// integers, the values' in float64.
struct RunSums {
  std::int64_t n = 0, st = 0, stt = 0;
  double sv = 0, svt = 0;

  void add(const RunSums& other) {
    n += other.n;
    st += other.st;
    stt += other.stt;
    sv += other.sv;
    svt += other.svt;
  }
};

// A run is at most this long, so that t * t and the sums of t are exact.
constexpr std::int64_t LONGEST_RUN = std::int64_t{1} << 20;

// One pixel into the sums. A pixel left out adds zeros (its value replaced,
// so that a NaN or infinite one adds nothing).
template <class Value>
[[gnu::always_inline]] inline void add_if_kept(RunSums& into, const unsigned char* element, std::int64_t t,
                                               double median, double bound) {
  const double value = read_value<Value>(element);
  const bool kept = std::fabs(value - median) <= bound;
  const std::int64_t k = kept ? 1 : 0;
  into.n += k;
  into.st += k * t;
  into.stt += k * t * t;
  const double v = kept ? value : 0.0;
  into.sv += v;
  into.svt += v * static_cast<double>(t);
}

// Columns first .. first + length - 1 (length <= LONGEST_RUN), alternately
// into two sets of sums so that their additions overlap.
template <class Value>
RunSums add_run(const unsigned char* element, std::int64_t step, std::int64_t length, double median, double bound) {
  RunSums even, odd;
  std::int64_t t = 0;
  for (; t + 1 < length; t += 2, element += 2 * step) {
    add_if_kept<Value>(even, element, t, median, bound);
    add_if_kept<Value>(odd, element + step, t + 1, median, bound);
  }
  if (t < length) add_if_kept<Value>(even, element, t, median, bound);
  even.add(odd);
  return even;
}

// The sums of u = c - x follow from those of t with u = t - a, a = x - first;
// the row's w = r - y enters once per run.
template <class Value>
PlaneSums sum_kept_pixels(const SampleView& samples, const RingSpans& ring, double x, double y, double median,
                          double bound) {
  PlaneSums sums;
  for (std::size_t k = 0; k < ring.size; ++k) {
    const RingSpan& span = ring.spans[k];
    const double w = static_cast<double>(span.row) - y;
    for (std::int64_t first = span.lo; first <= span.hi; first += LONGEST_RUN) {
      const std::int64_t length = std::min(span.hi - first + 1, LONGEST_RUN);
      const RunSums run =
          add_run<Value>(element_at(samples, span.row, first), samples.col_stride, length, median, bound);
      const double a = x - static_cast<double>(first);
      const auto n = static_cast<double>(run.n), st = static_cast<double>(run.st);
      const double su = st - n * a;
      sums.n += n;
      sums.su += su;
      sums.sw += w * n;
      sums.suu += static_cast<double>(run.stt) - 2.0 * a * st + n * a * a;
      sums.suw += w * su;
      sums.sww += w * w * n;
      sums.sv += run.sv;
      sums.svu += run.svt - a * run.sv;
      sums.svw += w * run.sv;
    }
  }
  return sums;
}

// The solution of the symmetric normal equations by their adjugate, or
// nothing when their determinant is 0 or not finite.
std::optional<Plane> solve_plane(const PlaneSums& s) {
  const double c00 = s.suu * s.sww - s.suw * s.suw;
  const double c01 = s.sw * s.suw - s.su * s.sww;
  const double c02 = s.su * s.suw - s.suu * s.sw;
  const double c11 = s.n * s.sww - s.sw * s.sw;
  const double c12 = s.su * s.sw - s.n * s.suw;
  const double c22 = s.n * s.suu - s.su * s.su;
  const double determinant = s.n * c00 + s.su * c01 + s.sw * c02;
  if (determinant == 0 || !std::isfinite(determinant)) return std::nullopt;
  return Plane{(c00 * s.sv + c01 * s.svu + c02 * s.svw) / determinant,
               (c01 * s.sv + c11 * s.svu + c12 * s.svw) / determinant,
               (c02 * s.sv + c12 * s.svu + c22 * s.svw) / determinant};
}

template <class Value>
BackgroundPlane fit_on_spans(const SampleView& samples, const RingSpans& ring, const BackgroundRing& where,
                             const PlaneRule& rule, double* sample) {
  BackgroundPlane fit;
  fit.count = ring.count;
  const auto step =
      static_cast<std::int64_t>(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ring.count) / rule.sample));
  const std::size_t taken = take_sample<Value>(samples, ring, step, sample);
  const double median = median_of(sample, taken);
  for (std::size_t k = 0; k < taken; ++k) sample[k] = std::fabs(sample[k] - median);
  const double spread = 1.4826 * median_of(sample, taken);
  // max(spread, min_spread) as Python's max takes it: a NaN first stays.
  fit.noise = rule.min_spread > spread ? rule.min_spread : spread;
  fit.plane = {median, 0, 0};
  const PlaneSums sums = sum_kept_pixels<Value>(samples, ring, where.x, where.y, median, rule.clip * fit.noise);
  if (sums.n < static_cast<double>(PLANE_PIXELS)) return fit;
  if (const std::optional<Plane> plane = solve_plane(sums)) fit.plane = *plane;
  return fit;
}

}  // namespace

std::optional<BackgroundPlane> fit_background_plane(const SampleView& samples, const BackgroundRing& ring,
                                                    const PlaneRule& rule) {
  const auto rows = static_cast<std::int64_t>(samples.rows);
  const auto cols = static_cast<std::int64_t>(samples.cols);
  if (ring.outer < 0 || rows == 0 || cols == 0) return BackgroundPlane{};
  const DiskSpans disk(ring.x, ring.y, rows, cols);
  const IndexRange ring_rows = disk.rows_within(ring.outer);
  if (ring_rows.empty()) return BackgroundPlane{};

  // Two spans a row, then the sample: at most one value per pixel of the
  // box and, k being count / sample rounded down, fewer than 2 sample + 1.
  constexpr std::uint64_t MOST = static_cast<std::size_t>(-1);
  const auto box_rows = static_cast<std::uint64_t>(ring_rows.size());
  const std::uint64_t box_pixels = box_rows > MOST / samples.cols ? MOST : box_rows * samples.cols;
  const std::uint64_t sample_values =
      rule.sample >= box_pixels ? box_pixels : std::min(box_pixels, 2 * rule.sample + 1);
  ScratchMemory& scratch = thread_scratch();
  unsigned char* memory = nullptr;
  std::size_t spans_bytes = 0;
  try {
    if (box_rows > MOST / (2 * sizeof(RingSpan))) throw std::bad_alloc();
    spans_bytes = static_cast<std::size_t>(2 * box_rows * sizeof(RingSpan));
    if (sample_values > (MOST - spans_bytes) / sizeof(double)) throw std::bad_alloc();
    memory = scratch.reserve(spans_bytes + static_cast<std::size_t>(sample_values) * sizeof(double));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const RingSpans spans = find_ring_spans(disk, ring_rows, ring, reinterpret_cast<RingSpan*>(memory));
  double* sample = reinterpret_cast<double*>(memory + spans_bytes);
  BackgroundPlane fit;
  if (spans.count > 0) {
    switch (samples.type) {
      case SampleType::uint8: fit = fit_on_spans<std::uint8_t>(samples, spans, ring, rule, sample); break;
      case SampleType::uint16: fit = fit_on_spans<std::uint16_t>(samples, spans, ring, rule, sample); break;
      case SampleType::float32: fit = fit_on_spans<float>(samples, spans, ring, rule, sample); break;
      case SampleType::float64: fit = fit_on_spans<double>(samples, spans, ring, rule, sample); break;
    }
  }
  scratch.trim(KEPT_SCRATCH_BYTES);
  return fit;
}

}  // namespace ringspot
