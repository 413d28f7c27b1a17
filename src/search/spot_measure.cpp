// The measurement of a winning disk: the scores around it, then the ring,
// the background and the centre, each read over only the pixels it needs.

#include "search/spot_measure.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "search/aperture_spans.h"
#include "search/background_plane.h"
#include "search/byte_bits.h"
#include "search/grey_centre.h"
#include "search/score_map.h"

namespace ringspot {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The mask's counted pixels within an aperture about (cx, cy) (disk_moments'
// aperture: inner^2 < d^2 <= radius^2, no inner bound when it is negative):
// as disk_moments at an offset that counts a 255 pixel 1 and others 0 gives
// them, the counts exact and the offsets' sums taken per run of a row.
struct MaskMoments {
  std::int64_t pixels = 0;  // the aperture's
  std::int64_t bright = 0;  // of them, those of value 255
  double sx = 0, sy = 0;    // sum of dx, dy over the bright ones
  double sxx = 0, syy = 0;  // sum of dx^2, dy^2 over all of them
};

// Of the columns first .. first + n - 1 of a row: how many are 255 and the
// sum of their t = col - first.
struct RunCount {
  std::int64_t bright = 0;
  std::int64_t sum_t = 0;
};

// `readable` pixels from `first` lie in its row (n of them in the run): a
// last group of 16 that stays in the row is read whole, its bytes past the
// run left out.
RunCount count_run(const std::uint8_t* first, std::int64_t step, std::int64_t n, std::int64_t readable) {
  RunCount run;
  std::int64_t t = 0;
#if defined(__x86_64__)
  if (step == 1) {
    // 16 bytes at a time: which are 255, as bits, then their number and the
    // sum of their positions.
    const __m128i full = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; t + 16 <= n; t += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + t));
      const PickedBytes picked = picked_bytes(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, full))), t);
      run.bright += picked.count;
      run.sum_t += picked.sum;
    }
    if (t < n && t + 16 <= readable) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + t));
      const unsigned live = (1u << (n - t)) - 1;
      const PickedBytes picked =
          picked_bytes(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, full))) & live, t);
      run.bright += picked.count;
      run.sum_t += picked.sum;
      return run;
    }
  }
#endif
  for (; t < n; ++t) {
    const std::int64_t is = first[t * step] == 255 ? 1 : 0;
    run.bright += is;
    run.sum_t += is * t;
  }
  return run;
}

// Over rows `row_range`, with the aperture's columns of a row from
// outer_of(row, dy2) and its hole's from hole_of(row, dy2).
template <class OuterOf, class HoleOf>
MaskMoments mask_moments_over(const ImageView& mask, double cx, double cy, const IndexRange& row_range,
                              const OuterOf& outer_of, const HoleOf& hole_of) {
  MaskMoments m;
  const auto cols = static_cast<std::int64_t>(mask.cols);
  for (std::int64_t row = row_range.lo; row <= row_range.hi; ++row) {
    const double dy = static_cast<double>(row) - cy;
    const double dy2 = dy * dy;
    const IndexRange outer = outer_of(row, dy2);
    const IndexRange hole = hole_of(row, dy2);
    std::int64_t row_pixels = 0, row_bright = 0;
    const auto add_run = [&](std::int64_t lo, std::int64_t hi) {
      if (hi < lo) return;
      const std::int64_t n = hi - lo + 1;
      const RunCount run =
          count_run(mask.data + row * mask.row_stride + lo * mask.col_stride, mask.col_stride, n, cols - lo);
      // dx = t + a over the run, a = lo - cx.
      const double a = static_cast<double>(lo) - cx;
      const auto fn = static_cast<double>(n);
      const double sum_t = fn * (fn - 1) / 2, sum_tt = (fn - 1) * fn * (2 * fn - 1) / 6;
      m.sxx += sum_tt + 2 * a * sum_t + fn * a * a;
      m.sx += static_cast<double>(run.sum_t) + static_cast<double>(run.bright) * a;
      row_pixels += n;
      row_bright += run.bright;
    };
    if (hole.empty()) {
      add_run(outer.lo, outer.hi);
    } else {
      // Both are intervals about the same column: the hole lies within the
      // outer columns, or covers them.
      add_run(outer.lo, std::min(outer.hi, hole.lo - 1));
      add_run(std::max(outer.lo, hole.hi + 1), outer.hi);
    }
    m.pixels += row_pixels;
    m.bright += row_bright;
    m.sy += dy * static_cast<double>(row_bright);
    m.syy += dy2 * static_cast<double>(row_pixels);
  }
  return m;
}

MaskMoments mask_moments(const ImageView& mask, double cx, double cy, double radius, double inner) {
  const auto rows = static_cast<std::int64_t>(mask.rows), cols = static_cast<std::int64_t>(mask.cols);
  if (radius < 0 || rows == 0 || cols == 0) return {};
  if (on_pixel_centre(cx, cy)) {
    const std::span<const std::int64_t> outer = pixel_centred_half_widths(radius);
    const std::span<const std::int64_t> hole =
        inner < 0 ? std::span<const std::int64_t>{} : pixel_centred_half_widths(inner);
    if (!outer.empty() && (inner < 0 || !hole.empty())) {
      const auto x = static_cast<std::int64_t>(cx), y = static_cast<std::int64_t>(cy);
      const TabledDiskSpans disk(outer, x, y, rows, cols), hole_disk(hole, x, y, rows, cols);
      return mask_moments_over(
          mask, cx, cy, disk.rows_within(), [&](std::int64_t row, double) { return disk.columns_of(row); },
          [&](std::int64_t row, double) { return inner < 0 ? IndexRange{} : hole_disk.columns_of(row); });
    }
  }
  const DiskSpans disk(cx, cy, rows, cols);
  return mask_moments_over(
      mask, cx, cy, disk.rows_within(radius),
      [&](std::int64_t, double dy2) { return disk.columns_within(dy2, radius); },
      [&](std::int64_t, double dy2) { return inner < 0 ? IndexRange{} : disk.columns_within(dy2, inner); });
}

template <class Value>
double value_at(const SampleView& view, std::int64_t row, std::int64_t col) {
  Value value;
  std::memcpy(&value, view.data + row * view.row_stride + col * view.col_stride, sizeof value);
  return static_cast<double>(value);
}

// Calls body.template operator()<Value>() for the view's element type.
template <class Body>
void with_value_type(const SampleView& view, Body&& body) {
  switch (view.type) {
    case SampleType::uint8: body.template operator()<std::uint8_t>(); return;
    case SampleType::uint16: body.template operator()<std::uint16_t>(); return;
    case SampleType::float32: body.template operator()<float>(); return;
    case SampleType::float64: body.template operator()<double>(); return;
  }
}

// The pixels of rows top .. bottom - 1 and columns left .. right - 1 whose
// centre lies within `reach` of (ax, ay): the aperture a binary centre's
// error is taken over.
struct ErrorBox {
  std::int64_t top, bottom, left, right;
  double ax, ay, reach;

  bool inside(std::int64_t row, std::int64_t col) const {
    const double dx = static_cast<double>(col) - ax, dy = static_cast<double>(row) - ay;
    return dx * dx + dy * dy <= reach * reach;
  }
};

struct CentreError {
  double x = NOT_A_NUMBER, y = NOT_A_NUMBER;
};

CentreError error_of(double sum_x, double sum_y, double count) {
  if (!(count > 0)) return {};
  return {std::sqrt(sum_x) / count, std::sqrt(sum_y) / count};
}

// The values v of an integer type with fabs(v - level) < reach, an interval
// of them (the test holds less the further v is from the level): lo .. hi,
// empty when hi < lo. Found with that test itself, from an estimate.
template <class Value>
IndexRange near_values(double level, double reach) {
  constexpr auto LARGEST = static_cast<std::int64_t>(std::numeric_limits<Value>::max());
  const auto near = [&](std::int64_t v) { return std::fabs(static_cast<double>(v) - level) < reach; };
  if (!(reach > 0) || !(level > -reach) || !(level < static_cast<double>(LARGEST) + reach)) return {};
  const auto clamp = [&](double v) {
    return static_cast<std::int64_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(LARGEST)));
  };
  std::int64_t lo = clamp(level - reach), hi = clamp(level + reach);
  while (lo <= hi && !near(lo)) ++lo;
  while (hi >= lo && !near(hi)) --hi;
  if (hi < lo) return {};
  while (lo > 0 && near(lo - 1)) --lo;
  while (hi < LARGEST && near(hi + 1)) ++hi;
  return {lo, hi};
}

// Each pixel of the aperture counted with the chance p that noise of sigma
// `noise` puts it across the level: var(cx) = sum p (1 - p) (col - cx)^2 / n^2.
// Only pixels within flip_reach sigmas of the level are weighed; with one
// level for all and integer values, those are an interval of values, tested
// before anything is worked out.
CentreError grey_flip_error(const SpotCrop& crop, const ErrorBox& box, double cx, double cy, double count, double noise,
                            const SpotRule& rule) {
  double sum_x = 0, sum_y = 0;
  const SampleView& signal = *crop.signal;
  const double reach = rule.flip_reach * noise;
  const auto add = [&](double value, double level, std::int64_t row, std::int64_t col) {
    const double distance = std::fabs(value - level);
    if (!(distance < reach)) return;
    const double p = 1.0 / (1.0 + std::exp(rule.logistic_slope * (distance / noise)));
    const double spread = p * (1.0 - p);
    const double dx = static_cast<double>(col) - cx, dy = static_cast<double>(row) - cy;
    sum_x += spread * dx * dx;
    sum_y += spread * dy * dy;
  };
  const auto rows = static_cast<std::int64_t>(signal.rows), cols = static_cast<std::int64_t>(signal.cols);
  const DiskSpans disk(box.ax, box.ay, rows, cols);
  with_value_type(signal, [&]<class Value>() {
    IndexRange values{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    if constexpr (std::is_integral_v<Value>) {
      if (!crop.levels) values = near_values<Value>(crop.level, reach);
    }
    if (values.empty()) return;
    for (std::int64_t row = box.top; row < box.bottom; ++row) {
      const double dy = static_cast<double>(row) - box.ay;
      const IndexRange span = disk.columns_within(dy * dy, box.reach);
      const std::int64_t left = std::max(span.lo, box.left), right = std::min(span.hi + 1, box.right);
      for (std::int64_t col = left; col < right; ++col) {
        const double value = value_at<Value>(signal, row, col);
        if constexpr (std::is_integral_v<Value>) {
          const auto v = static_cast<std::int64_t>(value);
          if (v < values.lo || v > values.hi) continue;
        }
        add(value, crop.levels ? value_at<double>(*crop.levels, row, col) : crop.level, row, col);
      }
    }
  });
  return error_of(sum_x, sum_y, count);
}

// Without grey levels: a pixel of the aperture next to one of the other state
// (its four neighbours within the box; past the box's border a pixel is its
// own neighbour) is a coin flip, the rest certain.
CentreError border_flip_error(const ImageView& mask, const ErrorBox& box, double cx, double cy, double count) {
  const auto bright = [&](std::int64_t row, std::int64_t col) {
    return mask.data[row * mask.row_stride + col * mask.col_stride] == 255;
  };
  double sum_x = 0, sum_y = 0;
  for (std::int64_t row = box.top; row < box.bottom; ++row) {
    for (std::int64_t col = box.left; col < box.right; ++col) {
      if (!box.inside(row, col)) continue;
      const bool here = bright(row, col);
      const bool edge =
          (row > box.top && bright(row - 1, col) != here) || (row + 1 < box.bottom && bright(row + 1, col) != here) ||
          (col > box.left && bright(row, col - 1) != here) || (col + 1 < box.right && bright(row, col + 1) != here);
      if (!edge) continue;
      const double dx = static_cast<double>(col) - cx, dy = static_cast<double>(row) - cy;
      sum_x += 0.25 * dx * dx;
      sum_y += 0.25 * dy * dy;
    }
  }
  return error_of(sum_x, sum_y, count);
}

CentreError binary_error(const SpotCrop& crop, const ErrorBox& box, double cx, double cy, double count, double noise,
                         const SpotRule& rule) {
  if (crop.signal && !std::isnan(noise)) return grey_flip_error(crop, box, cx, cy, count, noise, rule);
  return border_flip_error(crop.mask, box, cx, cy, count);
}

struct Centre {
  double cx = NOT_A_NUMBER, cy = NOT_A_NUMBER;
  CentreError error;
};

Centre binary_centre(const SpotCrop& crop, std::int64_t x, std::int64_t y, std::uint32_t radius, double noise,
                     const SpotRule& rule) {
  const double r = static_cast<double>(radius);
  const MaskMoments m = mask_moments(crop.mask, static_cast<double>(x), static_cast<double>(y), r, -1.0);
  const auto count = static_cast<double>(m.bright);
  const double cx = static_cast<double>(x) + m.sx / count, cy = static_cast<double>(y) + m.sy / count;
  const auto rows = static_cast<std::int64_t>(crop.mask.rows), cols = static_cast<std::int64_t>(crop.mask.cols);
  const auto reach = static_cast<std::int64_t>(radius);
  const ErrorBox box{std::max<std::int64_t>(0, y - reach),
                     std::min(rows, y + reach + 1),
                     std::max<std::int64_t>(0, x - reach),
                     std::min(cols, x + reach + 1),
                     static_cast<double>(x),
                     static_cast<double>(y),
                     r};
  return {cx, cy, binary_error(crop, box, cx, cy, count, noise, rule)};
}

Centre iterated_centre(const SpotCrop& crop, std::int64_t x, std::int64_t y, double noise, const SpotRule& rule) {
  const double reach = rule.aperture;
  const auto moments_at = [&](double cx, double cy) {
    const MaskMoments m = mask_moments(crop.mask, cx, cy, reach, -1.0);
    return TiltFreeMoments{static_cast<double>(m.bright), m.sx, m.sy, m.sxx, m.syy};
  };
  const GreyCentre found =
      iterate_centre(static_cast<double>(x), static_cast<double>(y), {reach, rule.tolerance, rule.steps}, moments_at,
                     [](double, double) { return 0.0; });
  if (std::isnan(found.total)) return {};
  const auto rows = static_cast<std::int64_t>(crop.mask.rows), cols = static_cast<std::int64_t>(crop.mask.cols);
  // The centre lies in the crop or near it (moved from a candidate by less
  // than the aperture), so these casts are of small numbers.
  const ErrorBox box{std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(found.cy - reach))),
                     std::min(rows, static_cast<std::int64_t>(std::floor(found.cy + reach)) + 1),
                     std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(found.cx - reach))),
                     std::min(cols, static_cast<std::int64_t>(std::floor(found.cx + reach)) + 1),
                     found.cx,
                     found.cy,
                     reach};
  return {found.cx, found.cy, binary_error(crop, box, found.cx, found.cy, found.total, noise, rule)};
}

Centre weighted_centre(const SpotCrop& crop, std::int64_t x, std::int64_t y, const BackgroundPlane& background,
                       const SpotRule& rule) {
  const GreyCentre found = find_grey_centre(*crop.signal, static_cast<double>(x), static_cast<double>(y),
                                            background.plane, {rule.aperture, rule.tolerance, rule.steps});
  if (std::isnan(found.total)) return {};
  const double noise = background.noise;
  return {found.cx,
          found.cy,
          {noise * std::sqrt(found.sum_xx) / found.total, noise * std::sqrt(found.sum_yy) / found.total}};
}

}  // namespace

SpotResult measure_spot(const SpotCrop& crop, std::int64_t x, std::int64_t y, std::uint32_t radius,
                        const CandidateBox& window, const SpotRule& rule) {
  SpotResult result;
  SpotMeasure& out = result.measure;

  const CandidateBox near{std::max(window.x_lo, x - 1), std::min(window.x_hi, x + 1), std::max(window.y_lo, y - 1),
                          std::min(window.y_hi, y + 1)};
  std::array<std::int64_t, 9> cells{};
  const ScoreMapCells map{cells.data(), near.y_hi - near.y_lo + 1, near.x_hi - near.x_lo + 1};
  if (!fill_score_map(crop.mask, radius, near.x_lo, near.y_lo, map)) return {SpotOutcome::no_memory, {}};
  out.score = cells[static_cast<std::size_t>((y - near.y_lo) * map.cols + (x - near.x_lo))];
  out.fill = static_cast<double>(out.score) / rule.full_score;
  out.at_edge = x == window.x_lo || x == window.x_hi || y == window.y_lo || y == window.y_hi;
  if (out.score == 0) return result;
  if (std::count(cells.begin(), cells.begin() + map.rows * map.cols, out.score) > 1) {
    return {SpotOutcome::tied, out};
  }

  const double fx = static_cast<double>(x), fy = static_cast<double>(y);
  const MaskMoments ring = mask_moments(crop.mask, fx, fy, rule.ring_outer, rule.ring_inner);
  out.ring = ring.pixels != 0 ? static_cast<double>(ring.bright) / static_cast<double>(ring.pixels) : 0.0;
  out.found = out.fill >= rule.min_fill && (std::isnan(rule.max_ring) || out.ring <= rule.max_ring);

  BackgroundPlane background;
  if (crop.signal) {
    const std::optional<BackgroundPlane> plane = fit_background_plane(
        *crop.signal, {fx, fy, rule.ring_outer, rule.background_outer},
        {rule.plane_clip, rule.plane_sample, rule.min_spread, rule.centre == CentreKind::weighted});
    if (!plane) return {SpotOutcome::no_memory, {}};
    if (plane->count != 0) background = *plane;
  }

  Centre centre;
  switch (rule.centre) {
    case CentreKind::iterated: centre = iterated_centre(crop, x, y, background.noise, rule); break;
    case CentreKind::weighted:
      centre = crop.signal ? weighted_centre(crop, x, y, background, rule)
                           : binary_centre(crop, x, y, radius, background.noise, rule);
      break;
    case CentreKind::binary: centre = binary_centre(crop, x, y, radius, background.noise, rule); break;
  }
  out.cx = centre.cx;
  out.cy = centre.cy;
  out.cx_err = centre.error.x;
  out.cy_err = centre.error.y;
  // A spot's centre lies near the disk that holds it; the disk that holds the
  // most of a bright band or edge has its counted pixels off to one side.
  if (out.found && !std::isnan(out.cx) &&
      !(std::hypot(out.cx - fx, out.cy - fy) <= rule.max_offset * std::max(static_cast<double>(radius), 1.0))) {
    out.found = false;
  }
  return result;
}

}  // namespace ringspot
