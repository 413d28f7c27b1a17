// The sums over an aperture's pixels, row by row, over the rows and columns
// the disk's spans give (aperture_spans.h).

#include "search/disk_moments.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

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

#if defined(__x86_64__)
// The sums of v t and v^2 over the kept bytes of every run of an aperture,
// kept in the vector across runs: their lanes go to int64 every FLUSH
// groups and at the end. Per group at most 2 * 255 * 15 in a lane of the
// lane-weighted sum and 2 * 2 * 255^2 in one of the squares, so 4096 groups
// stay far below 2^31.
class KeptProducts {
 public:
  static constexpr std::int64_t FLUSH = 4096;

  // A group's kept bytes (0 elsewhere), its sums by 8-byte half (psadbw)
  // and the t of its first byte.
  void add(__m128i kept, __m128i sums, std::int64_t t) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(kept, zero), hi = _mm_unpackhi_epi8(kept, zero);
    weighted_ =
        _mm_add_epi32(weighted_, _mm_add_epi32(_mm_madd_epi16(lo, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)),
                                               _mm_madd_epi16(hi, _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15))));
    squares_ = _mm_add_epi32(squares_, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    // Each half's sum (< 2^12) times t (< 2^32, a run being shorter).
    starts_ = _mm_add_epi64(starts_, _mm_mul_epu32(sums, _mm_set1_epi64x(t)));
    if (++groups_ == FLUSH) flush();
  }

  void add_scalar(std::int64_t v, std::int64_t t) {
    svt_ += v * t;
    svv_ += v * v;
  }

  std::int64_t svt() {
    flush();
    return svt_;
  }
  std::int64_t svv() {
    flush();
    return svv_;
  }

 private:
  void flush() {
    alignas(16) std::int32_t w[4], q[4];
    alignas(16) std::int64_t s[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), weighted_);
    _mm_store_si128(reinterpret_cast<__m128i*>(q), squares_);
    _mm_store_si128(reinterpret_cast<__m128i*>(s), starts_);
    svt_ += static_cast<std::int64_t>(w[0]) + w[1] + w[2] + w[3] + s[0] + s[1];
    svv_ += static_cast<std::int64_t>(q[0]) + q[1] + q[2] + q[3];
    weighted_ = squares_ = starts_ = _mm_setzero_si128();
    groups_ = 0;
  }

  __m128i weighted_ = _mm_setzero_si128(), squares_ = _mm_setzero_si128(), starts_ = _mm_setzero_si128();
  std::int64_t groups_ = 0, svt_ = 0, svv_ = 0;
};

// Of the bytes of one run (columns t = 0 .. n - 1 from `first`, `step` bytes
// apart), those of at least `cut` (all when cut is 0, none when it is 256):
// their number and the sums of t and of their values v, exact; their v t and
// v^2 into `products`. With adjacent bytes, 16 at a time: `readable` bytes
// from `first` lie in its row, and a last group of 16 that stays in it is
// read whole, its bytes past the run left out.
struct KeptRun {
  std::int64_t n = 0, st = 0, sv = 0;
};

KeptRun keep_run(const std::uint8_t* first, std::int64_t step, std::int64_t n, std::int64_t readable, int cut,
                 KeptProducts& products) {
  KeptRun run;
  if (cut > 255) return run;
  // The bytes from t on, one at a time.
  const auto add_bytes_from = [&](std::int64_t t) {
    for (; t < n; ++t) {
      const std::int64_t v = first[t * step];
      if (v < cut) continue;
      ++run.n;
      run.st += t;
      run.sv += v;
      products.add_scalar(v, t);
    }
    return run;
  };
  // Any other layout: the same integers, one byte at a time.
  if (step != 1) return add_bytes_from(0);
  const __m128i zero = _mm_setzero_si128();
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i below = _mm_set1_epi8(static_cast<char>(cut > 0 ? cut - 1 : 0));
  const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i one = _mm_set1_epi8(1);
  __m128i count = zero, places = zero, values = zero;
  std::int64_t t = 0;
  const auto add_group = [&](__m128i bytes, __m128i live) {
    // Kept where v > cut - 1, unsigned; with cut 0, every byte.
    const __m128i over = cut > 0 ? _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(bytes, below), below), all) : all;
    const __m128i keep = _mm_and_si128(over, live);
    const __m128i kept = _mm_and_si128(bytes, keep);
    const __m128i kept_count = _mm_sad_epu8(_mm_and_si128(keep, one), zero);
    count = _mm_add_epi64(count, kept_count);
    // The group's start t counts once per kept byte, its lanes by their sum.
    places = _mm_add_epi64(places, _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(keep, lane), zero),
                                                 _mm_mul_epu32(kept_count, _mm_set1_epi64x(t))));
    const __m128i sums = _mm_sad_epu8(kept, zero);
    values = _mm_add_epi64(values, sums);
    products.add(kept, sums, t);
  };
  for (; t + 16 <= n; t += 16) add_group(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + t)), all);
  if (t < n && t + 16 <= readable) {
    const __m128i live = _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(n - t)));
    add_group(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + t)), live);
    t = n;
  }
  const auto lanes = [](__m128i v) { return _mm_cvtsi128_si64(v) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)); };
  run.n = lanes(count);
  run.st = lanes(places);
  run.sv = lanes(values);
  return add_bytes_from(t);
}

// measure() for uint8 values and no inner bound: each run's kept values
// summed exactly in integers (16 at a time in adjacent columns), then
// v = value - offset taken out of the sums once (sum of v = sv - n offset,
// and so on).
DiskMoments measure_bytes(const SampleView& samples, const Aperture& aperture) {
  DiskMoments moments;
  const auto rows = static_cast<std::int64_t>(samples.rows);
  const auto cols = static_cast<std::int64_t>(samples.cols);
  if (aperture.radius < 0 || rows == 0 || cols == 0) return moments;
  const double offset = aperture.offset;
  // The least kept value: the least integer above the offset.
  const int cut = offset < 0 ? 0 : offset >= 255 ? 256 : static_cast<int>(std::floor(offset)) + 1;
  const DiskSpans disk(aperture.cx, aperture.cy, rows, cols);
  const IndexRange row_range = disk.rows_within(aperture.radius);
  KeptProducts products;
  for (std::int64_t row = row_range.lo; row <= row_range.hi; ++row) {
    const double dy = static_cast<double>(row) - aperture.cy;
    const double dy2 = dy * dy;
    const IndexRange span = disk.columns_within(dy2, aperture.radius);
    const std::int64_t n = span.hi - span.lo + 1;
    const KeptRun run = keep_run(samples.data + row * samples.row_stride + span.lo * samples.col_stride,
                                 samples.col_stride, n, cols - span.lo, cut, products);
    // dx = t + a over the run.
    const double a = static_cast<double>(span.lo) - aperture.cx;
    const auto fn = static_cast<double>(n), kn = static_cast<double>(run.n);
    const auto st = static_cast<double>(run.st), sv = static_cast<double>(run.sv);
    const double s0 = sv - kn * offset;
    const double sum_t = fn * (fn - 1) / 2, sum_tt = (fn - 1) * fn * (2 * fn - 1) / 6;
    moments.count += n;
    moments.s0 += s0;
    moments.sx += a * sv - offset * st - offset * a * kn;
    moments.sy += dy * s0;
    moments.sxx += sum_tt + 2 * a * sum_t + fn * a * a;
    moments.syy += dy2 * fn;
    moments.s2 += kn * offset * offset - 2 * offset * sv;
  }
  moments.sx += static_cast<double>(products.svt());
  moments.s2 += static_cast<double>(products.svv());
  return moments;
}
#endif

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
#if defined(__x86_64__)
  if constexpr (std::is_same_v<Value, std::uint8_t>) {
    // Every layout, so that a frame's moments are the same numbers however
    // it is laid out; runs shorter than 2^31, as the vector sums' t needs.
    if (aperture.inner < 0 && samples.cols < (std::uint64_t{1} << 31)) {
      return measure_bytes(samples, aperture);
    }
  }
#endif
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
