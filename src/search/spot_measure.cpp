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
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "search/aperture_spans.h"
#include "search/background_plane.h"
#include "search/byte_bits.h"
#include "search/disk.h"
#include "search/grey_centre.h"
#include "search/near_scores.h"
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

MaskMoments mask_moments(const ImageView& mask, double cx, double cy, double radius, double inner) {
  MaskMoments m;
  const auto rows = static_cast<std::int64_t>(mask.rows), cols = static_cast<std::int64_t>(mask.cols);
  if (radius < 0 || rows == 0 || cols == 0) return m;
  const AnnulusRows aperture(cx, cy, radius, inner, rows, cols);
  for (std::int64_t row = aperture.rows().lo; row <= aperture.rows().hi; ++row) {
    std::int64_t row_pixels = 0, row_bright = 0;
    aperture.runs(row, [&](std::int64_t lo, std::int64_t hi) {
      const std::int64_t n = hi - lo + 1;
      const RunCount run =
          count_run(mask.data + row * mask.row_stride + lo * mask.col_stride, mask.col_stride, n, cols - lo);
      // dx = t + a over the run, a = lo - cx.
      const double a = static_cast<double>(lo) - cx;
      m.sx += static_cast<double>(run.sum_t) + static_cast<double>(run.bright) * a;
      row_pixels += n;
      row_bright += run.bright;
    });
    const double dy = static_cast<double>(row) - cy;
    m.pixels += row_pixels;
    m.bright += row_bright;
    m.sy += dy * static_cast<double>(row_bright);
  }
  return m;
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
// Or, with `cells`, the pixels of the box those mark (row-major over the box).
struct ErrorBox {
  std::int64_t top, bottom, left, right;
  double ax, ay, reach;
  const std::uint8_t* cells = nullptr;

  bool inside(std::int64_t row, std::int64_t col) const {
    if (cells != nullptr) return cells[(row - top) * (right - left) + (col - left)] != 0;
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
  const auto spread_at = [&](double distance) {
    const double p = 1.0 / (1.0 + std::exp(rule.logistic_slope * (distance / noise)));
    return p * (1.0 - p);
  };
  const auto add_spread = [&](double spread, std::int64_t row, std::int64_t col) {
    const double dx = static_cast<double>(col) - cx, dy = static_cast<double>(row) - cy;
    sum_x += spread * dx * dx;
    sum_y += spread * dy * dy;
  };
  const auto add = [&](double value, double level, std::int64_t row, std::int64_t col) {
    const double distance = std::fabs(value - level);
    if (!(distance < reach)) return;
    add_spread(spread_at(distance), row, col);
  };
  // With one level and integer values, a pixel's spread is that of its value:
  // each of the near values' is worked out once, when a pixel first has it.
  constexpr std::int64_t MOST_TABLED = 256;
  std::array<double, MOST_TABLED> tabled;
  const auto rows = static_cast<std::int64_t>(signal.rows), cols = static_cast<std::int64_t>(signal.cols);
  const DiskSpans disk(box.ax, box.ay, rows, cols);
  with_value_type(signal, [&]<class Value>() {
    IndexRange values{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    if constexpr (std::is_integral_v<Value>) {
      if (!crop.levels) values = near_values<Value>(crop.level, reach);
    }
    if (values.empty()) return;
    bool table = false;
    if constexpr (std::is_integral_v<Value>) table = !crop.levels && values.size() <= MOST_TABLED;
    if (table) std::fill_n(tabled.begin(), values.size(), -1.0);
    const auto add_value = [&](double value, std::int64_t row, std::int64_t col) {
      if (!table) {
        add(value, crop.level, row, col);
        return;
      }
      // Within the near values, so within reach of the level.
      double& spread = tabled[static_cast<std::size_t>(static_cast<std::int64_t>(value) - values.lo)];
      if (spread < 0) spread = spread_at(std::fabs(value - crop.level));
      add_spread(spread, row, col);
    };
    for (std::int64_t row = box.top; row < box.bottom; ++row) {
      std::int64_t left = box.left, right = box.right;
      if (box.cells == nullptr) {
        const double dy = static_cast<double>(row) - box.ay;
        const IndexRange span = disk.columns_within(dy * dy, box.reach);
        left = std::max(span.lo, box.left);
        right = std::min(span.hi + 1, box.right);
      }
      std::int64_t col = left;
#if defined(__x86_64__)
      if constexpr (std::is_same_v<Value, std::uint8_t>) {
        if (!crop.levels && box.cells == nullptr && signal.col_stride == 1) {
          // 16 bytes at a time: only those within the near values are weighed.
          const __m128i lo = _mm_set1_epi8(static_cast<char>(values.lo));
          const __m128i range = _mm_set1_epi8(static_cast<char>(values.hi - values.lo));
          const unsigned char* line = signal.data + row * signal.row_stride;
          for (; col + 16 <= right; col += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + col));
            const __m128i shifted = _mm_sub_epi8(bytes, lo);
            auto near = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(shifted, range), shifted)));
            while (near != 0) {
              const std::int64_t at = col + __builtin_ctz(near);
              near &= near - 1;
              add_value(static_cast<double>(line[at]), row, at);
            }
          }
        }
      }
#endif
      for (; col < right; ++col) {
        if (box.cells != nullptr && !box.inside(row, col)) continue;
        const double value = value_at<Value>(signal, row, col);
        if constexpr (std::is_integral_v<Value>) {
          const auto v = static_cast<std::int64_t>(value);
          if (v < values.lo || v > values.hi) continue;
        }
        if (crop.levels) {
          add(value, value_at<double>(*crop.levels, row, col), row, col);
        } else {
          add_value(value, row, col);
        }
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
    // No plane: the tilt is nothing to take out, and the second moments the
    // iteration hands back are not asked for.
    const MaskMoments m = mask_moments(crop.mask, cx, cy, reach, -1.0);
    return TiltFreeMoments{static_cast<double>(m.bright), m.sx, m.sy, 0.0, 0.0};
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

// The candidates tied with (x, y) at `best` and joined to it through tied
// neighbours (8-connected), within the window: the box they were scored in
// and their marks over it (row-major, 1 for a plateau candidate). The box
// reaches `start` candidates around the winner at first, then twice as far
// while the plateau touches a border of the box that is not the window's.
// False when the scores' memory cannot be had; throws std::bad_alloc for
// the marks'.
struct Plateau {
  CandidateBox box;
  std::int64_t cols = 0;
  std::vector<std::uint8_t> marks;
  std::int64_t count = 0;
};

bool find_plateau(const ImageView& mask, std::uint32_t radius, std::int64_t x, std::int64_t y, std::int64_t best,
                  const CandidateBox& window, std::int64_t start, Plateau& out) {
  for (std::int64_t reach = std::max<std::int64_t>(start, 1);; reach *= 2) {
    const CandidateBox box{std::max(window.x_lo, x - reach), std::min(window.x_hi, x + reach),
                           std::max(window.y_lo, y - reach), std::min(window.y_hi, y + reach)};
    const std::int64_t cols = box.x_hi - box.x_lo + 1, rows = box.y_hi - box.y_lo + 1;
    std::vector<std::int64_t> scores(static_cast<std::size_t>(rows * cols));
    const ScoreMapCells map{scores.data(), rows, cols};
    if (!fill_near_scores(mask, radius, box.x_lo, box.y_lo, map) &&
        !fill_score_map(mask, radius, box.x_lo, box.y_lo, map)) {
      return false;
    }
    std::vector<std::uint8_t> marks(scores.size(), 0);
    std::vector<std::int64_t> frontier{(y - box.y_lo) * cols + (x - box.x_lo)};
    marks[static_cast<std::size_t>(frontier[0])] = 1;
    std::int64_t count = 1, row_lo = y - box.y_lo, row_hi = row_lo, col_lo = x - box.x_lo, col_hi = col_lo;
    while (!frontier.empty()) {
      const std::int64_t cell = frontier.back();
      frontier.pop_back();
      const std::int64_t row = cell / cols, col = cell % cols;
      for (std::int64_t r = std::max<std::int64_t>(row - 1, 0); r <= std::min(row + 1, rows - 1); ++r) {
        for (std::int64_t c = std::max<std::int64_t>(col - 1, 0); c <= std::min(col + 1, cols - 1); ++c) {
          const auto k = static_cast<std::size_t>(r * cols + c);
          if (marks[k] != 0 || scores[k] != best) continue;
          marks[k] = 1;
          ++count;
          frontier.push_back(r * cols + c);
          row_lo = std::min(row_lo, r);
          row_hi = std::max(row_hi, r);
          col_lo = std::min(col_lo, c);
          col_hi = std::max(col_hi, c);
        }
      }
    }
    const bool touches = (box.x_lo > window.x_lo && col_lo == 0) || (box.x_hi < window.x_hi && col_hi == cols - 1) ||
                         (box.y_lo > window.y_lo && row_lo == 0) || (box.y_hi < window.y_hi && row_hi == rows - 1);
    if (!touches) {
      out = Plateau{box, cols, std::move(marks), count};
      return true;
    }
  }
}

// The pixels within `radius` of any plateau candidate, over the plateau's
// scoring box grown by the radius and cut to the image: their box and marks.
// A pixel is in when its own disk holds a plateau candidate, which is when
// the pixel lies in that candidate's disk (the disk is symmetric). A few
// candidates draw their disks' rows; more take the score map of the
// candidates' marks, read at the box's pixels, whose cost does not grow with
// their count. False when the map's memory cannot be had; throws
// std::bad_alloc for the marks'.
struct Union {
  CandidateBox box;
  std::vector<std::uint8_t> inside;
};

bool union_of_disks(const Plateau& plateau, std::uint32_t radius, std::int64_t rows, std::int64_t cols, Union& out) {
  const auto r = static_cast<std::int64_t>(radius);
  const CandidateBox& p = plateau.box;
  const CandidateBox box{std::max<std::int64_t>(0, p.x_lo - r), std::min(cols - 1, p.x_hi + r),
                         std::max<std::int64_t>(0, p.y_lo - r), std::min(rows - 1, p.y_hi + r)};
  const std::int64_t width = box.x_hi - box.x_lo + 1, height = box.y_hi - box.y_lo + 1;
  out.box = box;
  if (plateau.count * (2 * r + 1) <= width * height) {
    out.inside.assign(static_cast<std::size_t>(width * height), 0);
    std::vector<std::int32_t> half(static_cast<std::size_t>(r + 1));
    disk_half_widths(radius, half.data(), r + 1);
    const std::int64_t plateau_rows = p.y_hi - p.y_lo + 1;
    for (std::int64_t i = 0; i < plateau_rows; ++i) {
      for (std::int64_t j = 0; j < plateau.cols; ++j) {
        if (plateau.marks[static_cast<std::size_t>(i * plateau.cols + j)] == 0) continue;
        const std::int64_t cx = p.x_lo + j, cy = p.y_lo + i;
        for (std::int64_t row = std::max(box.y_lo, cy - r); row <= std::min(box.y_hi, cy + r); ++row) {
          const std::int64_t h = half[static_cast<std::size_t>(row > cy ? row - cy : cy - row)];
          const std::int64_t lo = std::max(box.x_lo, cx - h), hi = std::min(box.x_hi, cx + h);
          if (lo > hi) continue;
          std::uint8_t* line = out.inside.data() + (row - box.y_lo) * width;
          std::fill(line + (lo - box.x_lo), line + (hi - box.x_lo) + 1, std::uint8_t{1});
        }
      }
    }
    return true;
  }
  std::vector<std::uint8_t> marks(plateau.marks.size());
  for (std::size_t k = 0; k < marks.size(); ++k) marks[k] = plateau.marks[k] != 0 ? 255 : 0;
  const ImageView mark_view{marks.data(), static_cast<std::uint64_t>(p.y_hi - p.y_lo + 1),
                            static_cast<std::uint64_t>(plateau.cols), plateau.cols, 1};
  std::vector<std::int64_t> held(static_cast<std::size_t>(width * height));
  if (!fill_score_map(mark_view, radius, box.x_lo - p.x_lo, box.y_lo - p.y_lo, {held.data(), height, width})) {
    return false;
  }
  out.inside.resize(held.size());
  for (std::size_t k = 0; k < held.size(); ++k) out.inside[k] = held[k] > 0 ? 1 : 0;
  return true;
}

// The centre of what the union holds: the grey levels above the background
// plane about `origin` (the binary centre when none lies above it), or the
// counted pixels, with their errors as the disk's centres take them.
Centre centre_over(const SpotCrop& crop, const Union& u, bool weighted, double ox, double oy,
                   const BackgroundPlane& background, const SpotRule& rule) {
  const CandidateBox& box = u.box;
  const std::int64_t width = box.x_hi - box.x_lo + 1;
  const auto inside = [&](std::int64_t row, std::int64_t col) {
    return u.inside[static_cast<std::size_t>((row - box.y_lo) * width + (col - box.x_lo))] != 0;
  };
  const double noise = background.noise;
  if (weighted && crop.signal) {
    double total = 0, sum_x = 0, sum_y = 0;
    with_value_type(*crop.signal, [&]<class Value>() {
      for (std::int64_t row = box.y_lo; row <= box.y_hi; ++row) {
        for (std::int64_t col = box.x_lo; col <= box.x_hi; ++col) {
          if (!inside(row, col)) continue;
          const double above = value_at<Value>(*crop.signal, row, col) -
                               background.plane.at(static_cast<double>(col) - ox, static_cast<double>(row) - oy);
          const double weight = std::max(above, 0.0);
          total += weight;
          sum_x += weight * static_cast<double>(col);
          sum_y += weight * static_cast<double>(row);
        }
      }
    });
    if (!(total <= 0)) {
      const double cx = sum_x / total, cy = sum_y / total;
      double sum_xx = 0, sum_yy = 0;
      for (std::int64_t row = box.y_lo; row <= box.y_hi; ++row) {
        for (std::int64_t col = box.x_lo; col <= box.x_hi; ++col) {
          if (!inside(row, col)) continue;
          const double dx = static_cast<double>(col) - cx, dy = static_cast<double>(row) - cy;
          sum_xx += dx * dx;
          sum_yy += dy * dy;
        }
      }
      return {cx, cy, {noise * std::sqrt(sum_xx) / total, noise * std::sqrt(sum_yy) / total}};
    }
  }
  const ImageView& mask = crop.mask;
  std::int64_t count = 0, sum_col = 0, sum_row = 0;
  for (std::int64_t row = box.y_lo; row <= box.y_hi; ++row) {
    for (std::int64_t col = box.x_lo; col <= box.x_hi; ++col) {
      if (!inside(row, col) || mask.data[row * mask.row_stride + col * mask.col_stride] != 255) continue;
      ++count;
      sum_col += col;
      sum_row += row;
    }
  }
  const auto n = static_cast<double>(count);
  const double cx = static_cast<double>(sum_col) / n, cy = static_cast<double>(sum_row) / n;
  const ErrorBox error_box{box.y_lo, box.y_hi + 1, box.x_lo, box.x_hi + 1, 0.0, 0.0, 0.0, u.inside.data()};
  return {cx, cy, binary_error(crop, error_box, cx, cy, n, noise, rule)};
}

}  // namespace

DiskCentre disk_score_centre(const std::int64_t* cells, const CandidateBox& near, std::int64_t x, std::int64_t y) {
  const std::int64_t cols = near.x_hi - near.x_lo + 1;
  const auto at = [&](std::int64_t cx, std::int64_t cy) { return cells[(cy - near.y_lo) * cols + (cx - near.x_lo)]; };
  const auto peak = [](std::int64_t before, std::int64_t here, std::int64_t after) {
    const std::int64_t spread = 2 * here - before - after;
    if (!(here > before && here > after)) return 0.0;
    const double q = static_cast<double>(after - before) / static_cast<double>(spread);
    return q / (1.0 + std::fabs(q));
  };
  const std::int64_t here = at(x, y);
  const double dx = near.x_lo < x && x < near.x_hi ? peak(at(x - 1, y), here, at(x + 1, y)) : 0.0;
  const double dy = near.y_lo < y && y < near.y_hi ? peak(at(x, y - 1), here, at(x, y + 1)) : 0.0;
  return {static_cast<double>(x) + dx, static_cast<double>(y) + dy};
}

SpotResult measure_spot(const SpotCrop& crop, std::int64_t x, std::int64_t y, std::uint32_t radius,
                        const CandidateBox& window, const SpotRule& rule) {
  SpotResult result;
  SpotMeasure& out = result.measure;

  const CandidateBox near{std::max(window.x_lo, x - 1), std::min(window.x_hi, x + 1), std::max(window.y_lo, y - 1),
                          std::min(window.y_hi, y + 1)};
  std::array<std::int64_t, 9> cells{};
  const ScoreMapCells map{cells.data(), near.y_hi - near.y_lo + 1, near.x_hi - near.x_lo + 1};
  if (!fill_near_scores(crop.mask, radius, near.x_lo, near.y_lo, map) &&
      !fill_score_map(crop.mask, radius, near.x_lo, near.y_lo, map)) {
    return {SpotOutcome::no_memory, {}};
  }
  out.score = cells[static_cast<std::size_t>((y - near.y_lo) * map.cols + (x - near.x_lo))];
  out.fill = static_cast<double>(out.score) / rule.full_score;
  out.at_edge = x == window.x_lo || x == window.x_hi || y == window.y_lo || y == window.y_hi;
  if (out.score == 0) return result;
  const bool tied = std::count(cells.begin(), cells.begin() + map.rows * map.cols, out.score) > 1;

  const double fx = static_cast<double>(x), fy = static_cast<double>(y);
  const MaskMoments ring = mask_moments(crop.mask, fx, fy, rule.ring_outer, rule.ring_inner);
  out.ring = ring.pixels != 0 ? static_cast<double>(ring.bright) / static_cast<double>(ring.pixels) : 0.0;
  out.found = out.fill >= rule.min_fill && (std::isnan(rule.max_ring) || out.ring <= rule.max_ring);

  // When neighbours tie with the winner, the centre is taken over the union
  // of the disks of the whole tied plateau: the blob's, not the greatest-x
  // placement's.
  std::optional<Union> tied_union;
  Plateau plateau;
  try {
    if (tied) {
      if (!find_plateau(crop.mask, radius, x, y, out.score, window, rule.plateau_start, plateau)) {
        return {SpotOutcome::no_memory, {}};
      }
      if (plateau.count > 1) {
        tied_union.emplace();
        if (!union_of_disks(plateau, radius, static_cast<std::int64_t>(crop.mask.rows),
                            static_cast<std::int64_t>(crop.mask.cols), *tied_union)) {
          return {SpotOutcome::no_memory, {}};
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return {SpotOutcome::no_memory, {}};
  }
  out.saturated = tied_union.has_value() && static_cast<double>(out.score) == rule.full_score;

  // The background beyond the quality ring, around the winner or, for a
  // plateau, around the plateau's middle and beyond the union's reach.
  BackgroundPlane background;
  double ox = fx, oy = fy;
  if (crop.signal) {
    BackgroundRing where{fx, fy, rule.ring_outer, rule.background_outer};
    bool plane_needed = rule.centre == CentreKind::weighted;
    if (tied_union) {
      const CandidateBox& p = plateau.box;
      std::int64_t sum_col = 0, sum_row = 0;
      for (std::size_t k = 0; k < plateau.marks.size(); ++k) {
        if (plateau.marks[k] == 0) continue;
        sum_col += static_cast<std::int64_t>(k) % plateau.cols;
        sum_row += static_cast<std::int64_t>(k) / plateau.cols;
      }
      const auto n = static_cast<double>(plateau.count);
      // The middle rounded half to even, as Python's round() does.
      ox = std::nearbyint(static_cast<double>(sum_col) / n + static_cast<double>(p.x_lo));
      oy = std::nearbyint(static_cast<double>(sum_row) / n + static_cast<double>(p.y_lo));
      double farthest = 0;
      for (std::size_t k = 0; k < plateau.marks.size(); ++k) {
        if (plateau.marks[k] == 0) continue;
        const double col = static_cast<double>(static_cast<std::int64_t>(k) % plateau.cols + p.x_lo);
        const double row = static_cast<double>(static_cast<std::int64_t>(k) / plateau.cols + p.y_lo);
        farthest = std::max(farthest, std::hypot(col - ox, row - oy));
      }
      const double reach = static_cast<double>(radius) + farthest;
      const double inner = reach + rule.ring_outer - static_cast<double>(radius);
      where = {ox, oy, inner, inner + rule.background_outer - rule.ring_outer};
      plane_needed = rule.union_weighted;
    }
    const std::optional<BackgroundPlane> plane =
        fit_background_plane(*crop.signal, where, {rule.plane_clip, rule.plane_sample, rule.min_spread, plane_needed});
    if (!plane) return {SpotOutcome::no_memory, {}};
    if (plane->count != 0) background = *plane;
  }

  Centre centre;
  if (tied_union) {
    centre = centre_over(crop, *tied_union, rule.union_weighted, ox, oy, background, rule);
  } else {
    switch (rule.centre) {
      case CentreKind::iterated: centre = iterated_centre(crop, x, y, background.noise, rule); break;
      case CentreKind::weighted:
        centre = crop.signal ? weighted_centre(crop, x, y, background, rule)
                             : binary_centre(crop, x, y, radius, background.noise, rule);
        break;
      case CentreKind::binary: centre = binary_centre(crop, x, y, radius, background.noise, rule); break;
    }
  }
  // Counted pixels whose centre strays from the disk that fits the spot have
  // lost part of it (a spot on the edge of broader light, whose background
  // took that part for its own): the disk's own centre is the better one.
  // Not where the frame's edge cuts the disk or a neighbour's, nor on the
  // window's border: there the counted pixels are all that is known of the
  // spot, which may lie beyond.
  const auto reach = static_cast<std::int64_t>(radius) + 1;
  const bool disks_inside = x - reach >= 0 && y - reach >= 0 && x + reach < static_cast<std::int64_t>(crop.mask.cols) &&
                            y + reach < static_cast<std::int64_t>(crop.mask.rows);
  if (!std::isnan(rule.agreement) && !tied_union && disks_inside && !out.at_edge && !std::isnan(centre.cx)) {
    const DiskCentre disk = disk_score_centre(cells.data(), near, x, y);
    if (!(std::hypot(centre.cx - disk.cx, centre.cy - disk.cy) <= rule.agreement)) {
      centre = {disk.cx, disk.cy, {DISK_CENTRE_ERROR, DISK_CENTRE_ERROR}};
    }
  }
  out.cx = centre.cx;
  out.cy = centre.cy;
  out.cx_err = centre.error.x;
  out.cy_err = centre.error.y;
  // A spot's centre lies near the disk that holds it; the disk that holds the
  // most of a bright band or edge has its counted pixels off to one side.
  if (out.found && !std::isnan(out.cx) &&
      !(std::hypot(out.cx - ox, out.cy - oy) <= rule.max_offset * std::max(static_cast<double>(radius), 1.0))) {
    out.found = false;
  }
  return result;
}

}  // namespace ringspot
