// The ring's row spans, the robust sample taken from them, and the plane's
// normal equations over the pixels kept.

#include "search/background_plane.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "runtime/scratch_memory.h"
#include "search/aperture_spans.h"
#include "search/byte_bits.h"
#include "search/medians.h"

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
// The ring's spans in row-major order, into `out`.
RingSpans find_ring_spans(const AnnulusRows& ring, RingSpan* out) {
  RingSpans found{out, 0, 0};
  for (std::int64_t row = ring.rows().lo; row <= ring.rows().hi; ++row) {
    ring.runs(row, [&](std::int64_t lo, std::int64_t hi) {
      out[found.size++] = {row, lo, hi, found.count};
      found.count += hi - lo + 1;
    });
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
  // The spans' running indices follow on from each other, so the next index
  // to take carries over from span to span.
  std::int64_t index = 0;
  for (std::size_t k = 0; k < ring.size; ++k) {
    const RingSpan& span = ring.spans[k];
    const std::int64_t end = span.first + (span.hi - span.lo + 1);
    for (; index < end; index += step) {
      out[taken++] = read_value<Value>(element_at(samples, span.row, span.lo + (index - span.first)));
    }
  }
  return taken;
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

// Integer values: the kept ones are those of an interval lo .. hi (the test
// holds less the further a value is from the median), found once with the
// test itself, so that each pixel is tested in its own type and every sum
// is an integer's, exact as the float64 sums of integers are.
template <class Value>
struct KeptValues {
  std::int64_t lo = 1, hi = 0;  // empty

  KeptValues(double median, double bound) {
    if constexpr (std::is_integral_v<Value>) {
      constexpr auto LARGEST = static_cast<std::int64_t>(std::numeric_limits<Value>::max());
      const auto kept = [&](std::int64_t v) { return std::fabs(static_cast<double>(v) - median) <= bound; };
      if (!(bound >= 0) || !(median >= -bound) || !(median <= static_cast<double>(LARGEST) + bound)) return;
      const auto clamp = [&](double v) {
        return static_cast<std::int64_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(LARGEST)));
      };
      std::int64_t first = clamp(median - bound), last = clamp(median + bound);
      while (first <= last && !kept(first)) ++first;
      while (last >= first && !kept(last)) --last;
      if (last < first) return;
      while (first > 0 && kept(first - 1)) --first;
      while (last < LARGEST && kept(last + 1)) ++last;
      lo = first;
      hi = last;
    }
  }
};

template <class Value>
RunSums add_run_of_integers(const unsigned char* element, std::int64_t step, std::int64_t length, std::int64_t readable,
                            const KeptValues<Value>& kept) {
  std::int64_t n = 0, st = 0, stt = 0, sv = 0, svt = 0;
  std::int64_t t = 0;
#if defined(__x86_64__)
  if constexpr (sizeof(Value) == 1) {
    if (step == 1 && kept.lo <= kept.hi) {
      // 16 pixels at a time: kept when v - lo (wrapping) <= hi - lo, unsigned.
      const __m128i lo = _mm_set1_epi8(static_cast<char>(kept.lo));
      const __m128i range = _mm_set1_epi8(static_cast<char>(kept.hi - kept.lo));
      const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
      const __m128i low_lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
      const __m128i high_lanes = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
      const __m128i zero = _mm_setzero_si128();
      // Sums of v * i (i the lane) in 32-bit lanes: at most 2 * 255 * 15 a
      // group, over at most LONGEST_RUN / 16 groups.
      __m128i weighted = zero;
      const auto add_group = [&](__m128i bytes, __m128i live) {
        const __m128i shifted = _mm_sub_epi8(bytes, lo);
        const __m128i keep = _mm_and_si128(_mm_cmpeq_epi8(_mm_min_epu8(shifted, range), shifted), live);
        const PickedBytes picked = picked_bytes(static_cast<unsigned>(_mm_movemask_epi8(keep)), t);
        n += picked.count;
        st += picked.sum;
        stt += picked.square_sum;
        const __m128i values = _mm_and_si128(bytes, keep);
        const __m128i sad = _mm_sad_epu8(values, zero);
        const std::int64_t group_sum = _mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4);
        sv += group_sum;
        svt += group_sum * t;
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(values, zero), low_lanes));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(values, zero), high_lanes));
      };
      const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
      for (; t + 16 <= length; t += 16) {
        add_group(_mm_loadu_si128(reinterpret_cast<const __m128i*>(element + t)), all);
      }
      if (t < length && t + 16 <= readable) {
        const __m128i live = _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(length - t)));
        add_group(_mm_loadu_si128(reinterpret_cast<const __m128i*>(element + t)), live);
        t = length;
      }
      alignas(16) std::int32_t lanes[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), weighted);
      svt += static_cast<std::int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
    }
  }
#endif
  for (; t < length; ++t) {
    Value value;
    std::memcpy(&value, element + t * step, sizeof value);
    const auto v = static_cast<std::int64_t>(value);
    const std::int64_t k = v >= kept.lo && v <= kept.hi ? 1 : 0;
    n += k;
    st += k * t;
    stt += k * t * t;
    sv += k * v;
    svt += k * v * t;
  }
  return {n, st, stt, static_cast<double>(sv), static_cast<double>(svt)};
}

#if defined(__x86_64__)
// sum_kept_pixels for uint8 values, the ring's box narrower than 2^15
// columns: every sum is taken (in the vector, for adjacent columns) over the
// whole ring, about the box's first column c0 (c' = c - c0 >= 0) so that the
// column's sums stay small, and only each row's count, sum of c' and sum of
// values leave it, for the sums that weigh w = r - y. Exact in integers up
// to the last step, which takes u = c' - (x - c0) out in float64.
PlaneSums sum_kept_bytes(const SampleView& samples, const RingSpans& ring, double x, double y,
                         const KeptValues<std::uint8_t>& kept_values, std::int64_t c0) {
  PlaneSums sums;
  if (kept_values.lo > kept_values.hi) return sums;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i lo = _mm_set1_epi8(static_cast<char>(kept_values.lo));
  const __m128i range = _mm_set1_epi8(static_cast<char>(kept_values.hi - kept_values.lo));
  const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i lane_square = _mm_setr_epi8(0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100, 121, static_cast<char>(144),
                                            static_cast<char>(169), static_cast<char>(196), static_cast<char>(225));
  const __m128i low_lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i high_lanes = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
  // Whole-ring sums of c'^2 and v c' (64-bit lanes); v i (i the lane) in
  // 32-bit lanes, at most 2 * 255 * 15 a group, moved out every 2^16 groups.
  __m128i squares = zero, value_cols = zero, value_lanes = zero;
  std::int64_t lane_groups = 0, value_lane_sum = 0, tail_squares = 0;
  const auto move_value_lanes = [&] {
    alignas(16) std::int32_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), value_lanes);
    value_lane_sum += static_cast<std::int64_t>(w[0]) + w[1] + w[2] + w[3];
    value_lanes = zero;
    lane_groups = 0;
  };
  const auto lanes = [](__m128i v) { return _mm_cvtsi128_si64(v) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)); };
  double n = 0, c = 0, v = 0;  // over the ring: count, sum of c', sum of values
  std::size_t k = 0;
  while (k < ring.size) {
    const std::int64_t row = ring.spans[k].row;
    __m128i row_count = zero, row_cols = zero, row_values = zero;
    std::int64_t tail_count = 0, tail_cols = 0, tail_values = 0;
    for (; k < ring.size && ring.spans[k].row == row; ++k) {
      const RingSpan& span = ring.spans[k];
      const std::uint8_t* line = element_at(samples, row, 0);
      const auto cols = static_cast<std::int64_t>(samples.cols);
      std::int64_t col = span.lo;
      const auto add_group = [&](__m128i bytes, __m128i live) {
        const __m128i shifted = _mm_sub_epi8(bytes, lo);
        const __m128i keep = _mm_and_si128(_mm_cmpeq_epi8(_mm_min_epu8(shifted, range), shifted), live);
        const __m128i kept = _mm_and_si128(bytes, keep);
        const __m128i count = _mm_sad_epu8(_mm_and_si128(keep, one), zero);
        const __m128i places = _mm_sad_epu8(_mm_and_si128(keep, lane), zero);
        const __m128i place_squares = _mm_sad_epu8(_mm_and_si128(keep, lane_square), zero);
        const __m128i values = _mm_sad_epu8(kept, zero);
        const std::int64_t g = col - c0;  // the group's first c', < 2^15
        const __m128i start = _mm_set1_epi64x(g);
        row_count = _mm_add_epi64(row_count, count);
        row_cols = _mm_add_epi64(row_cols, _mm_add_epi64(places, _mm_mul_epu32(count, start)));
        row_values = _mm_add_epi64(row_values, values);
        // (g + i)^2 = g^2 + 2 g i + i^2.
        squares = _mm_add_epi64(
            squares, _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(count, _mm_set1_epi64x(g * g)), place_squares),
                                   _mm_slli_epi64(_mm_mul_epu32(places, start), 1)));
        value_cols = _mm_add_epi64(value_cols, _mm_mul_epu32(values, start));
        value_lanes =
            _mm_add_epi32(value_lanes, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(kept, zero), low_lanes),
                                                     _mm_madd_epi16(_mm_unpackhi_epi8(kept, zero), high_lanes)));
        if (++lane_groups == (std::int64_t{1} << 16)) move_value_lanes();
      };
      const bool adjacent = samples.col_stride == 1;
      for (; adjacent && col + 16 <= span.hi + 1; col += 16) {
        add_group(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + col)), all);
      }
      if (adjacent && col <= span.hi && col + 16 <= cols) {
        const __m128i live = _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(span.hi + 1 - col)));
        add_group(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + col)), live);
        col = span.hi + 1;
      }
      for (; col <= span.hi; ++col) {
        const std::int64_t value = line[col * samples.col_stride];
        if (value < kept_values.lo || value > kept_values.hi) continue;
        const std::int64_t at = col - c0;
        ++tail_count;
        tail_cols += at;
        tail_values += value;
        value_lane_sum += value * at;
        tail_squares += at * at;
      }
    }
    const auto row_n = static_cast<double>(lanes(row_count) + tail_count);
    const auto row_c = static_cast<double>(lanes(row_cols) + tail_cols);
    const auto row_v = static_cast<double>(lanes(row_values) + tail_values);
    const double w = static_cast<double>(row) - y;
    n += row_n;
    c += row_c;
    v += row_v;
    sums.sw += w * row_n;
    sums.sww += w * w * row_n;
    sums.suw += w * (row_c - row_n * (x - static_cast<double>(c0)));
    sums.svw += w * row_v;
  }
  move_value_lanes();
  const double a = x - static_cast<double>(c0);  // u = c' - a
  const auto cc = static_cast<double>(lanes(squares) + tail_squares);
  const auto vc = static_cast<double>(lanes(value_cols) + value_lane_sum);
  sums.n = n;
  sums.su = c - n * a;
  sums.suu = cc - 2.0 * a * c + n * a * a;
  sums.sv = v;
  sums.svu = vc - a * v;
  return sums;
}
#endif

// The sums of u = c - x follow from those of t with u = t - a, a = x - first;
// the row's w = r - y enters once per run.
template <class Value>
PlaneSums sum_kept_pixels(const SampleView& samples, const RingSpans& ring, double x, double y, double median,
                          double bound) {
  PlaneSums sums;
  [[maybe_unused]] const KeptValues<Value> kept_values(median, bound);
#if defined(__x86_64__)
  if constexpr (std::is_same_v<Value, std::uint8_t>) {
    // Every layout, so that a frame's plane is the same numbers however it
    // is laid out (16 bytes at a time in adjacent columns).
    if (ring.size > 0) {
      std::int64_t c0 = ring.spans[0].lo, c1 = ring.spans[0].hi;
      for (std::size_t k = 1; k < ring.size; ++k) {
        c0 = std::min(c0, ring.spans[k].lo);
        c1 = std::max(c1, ring.spans[k].hi);
      }
      if (c1 - c0 < (std::int64_t{1} << 15)) return sum_kept_bytes(samples, ring, x, y, kept_values, c0);
    }
  }
#endif
  for (std::size_t k = 0; k < ring.size; ++k) {
    const RingSpan& span = ring.spans[k];
    const double w = static_cast<double>(span.row) - y;
    for (std::int64_t first = span.lo; first <= span.hi; first += LONGEST_RUN) {
      const std::int64_t length = std::min(span.hi - first + 1, LONGEST_RUN);
      RunSums run;
      if constexpr (std::is_integral_v<Value>) {
        run = add_run_of_integers<Value>(element_at(samples, span.row, first), samples.col_stride, length,
                                         static_cast<std::int64_t>(samples.cols) - first, kept_values);
      } else {
        run = add_run<Value>(element_at(samples, span.row, first), samples.col_stride, length, median, bound);
      }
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
  const auto [median, deviation] = median_and_deviation<Value>(sample, taken, 0.0);
  const double spread = 1.4826 * deviation;
  // max(spread, min_spread) as Python's max takes it: a NaN first stays.
  fit.noise = rule.min_spread > spread ? rule.min_spread : spread;
  fit.plane = {median, 0, 0};
  if (!rule.plane) return fit;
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
  const AnnulusRows ring_pixels(ring.x, ring.y, ring.outer, ring.inner, rows, cols);
  const IndexRange& ring_rows = ring_pixels.rows();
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
  const RingSpans spans = find_ring_spans(ring_pixels, reinterpret_cast<RingSpan*>(memory));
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
