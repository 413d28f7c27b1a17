// The crop's axes, its count at the level, the search and the measurement.

#include "search/spot_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "search/parallel_search.h"
#include "search/search_window.h"

namespace ringspot {
namespace {

constexpr std::int64_t LAST_COORDINATE = std::numeric_limits<std::uint32_t>::max();

// One axis: the window's candidates low .. high and the frame's [start, stop)
// that the crop takes.
struct Axis {
  std::int64_t low, high, start, stop;
  bool reached;    // some disk of the window reaches the frame on this axis
  bool moved_cut;  // cut at 2^32 - 1 with the crop starting past 0
};

Axis axis_of(std::int64_t guess, std::int64_t search_space, std::int64_t radius, std::int64_t margin,
             std::int64_t size) {
  Axis a{};
  a.low = std::max<std::int64_t>(0, guess - search_space);
  a.high = std::min(LAST_COORDINATE, guess + search_space);
  a.start = std::min(size, std::max<std::int64_t>(0, a.low - margin));
  a.stop = std::max(a.start, std::min(size, a.high + margin + 1));
  a.reached = a.low - radius < size && a.high + radius >= 0 && size > 0;
  a.moved_cut = guess + search_space > LAST_COORDINATE && a.start > 0;
  return a;
}

// The mask of the crop: 255 where a pixel is >= the level (<= it for dark
// spots). For integers that is >= ceil(level) (<= floor(level)), so the
// comparison stays in the values' own type.
template <class Value>
void count_crop(const SampleView& crop, double level, bool dark, std::uint8_t* mask) {
  constexpr double LARGEST = static_cast<double>(std::numeric_limits<Value>::max());
  const auto cols = static_cast<std::int64_t>(crop.cols);
  const auto rows = static_cast<std::int64_t>(crop.rows);
  const bool none = dark ? level < 0 : level > LARGEST;
  const bool all = dark ? level >= LARGEST : level <= 0;
  if (none || all) {
    std::memset(mask, all ? 255 : 0, static_cast<std::size_t>(rows * cols));
    return;
  }
  const auto cut = static_cast<Value>(dark ? std::floor(level) : std::ceil(level));
  const auto count_row = [&](const unsigned char* line, std::int64_t step, std::uint8_t* out) {
    for (std::int64_t col = 0; col < cols; ++col) {
      Value value;
      std::memcpy(&value, line + col * step, sizeof value);
      out[col] = (dark ? value <= cut : value >= cut) ? 255 : 0;
    }
  };
  for (std::int64_t row = 0; row < rows; ++row) {
    const unsigned char* line = crop.data + row * crop.row_stride;
    if (crop.col_stride == static_cast<std::int64_t>(sizeof(Value))) {
      count_row(line, sizeof(Value), mask + row * cols);
    } else {
      count_row(line, crop.col_stride, mask + row * cols);
    }
  }
}

// The crop's values turned so that a dark spot is bright: the type's largest
// value less each, in the same type, row-major into `out`.
template <class Value>
void invert_crop(const SampleView& crop, unsigned char* out) {
  constexpr Value LARGEST = std::numeric_limits<Value>::max();
  const auto cols = static_cast<std::int64_t>(crop.cols);
  for (std::int64_t row = 0; row < static_cast<std::int64_t>(crop.rows); ++row) {
    const unsigned char* line = crop.data + row * crop.row_stride;
    for (std::int64_t col = 0; col < cols; ++col) {
      Value value;
      std::memcpy(&value, line + col * crop.col_stride, sizeof value);
      const auto turned = static_cast<Value>(LARGEST - value);
      std::memcpy(out + (row * cols + col) * static_cast<std::int64_t>(sizeof(Value)), &turned, sizeof turned);
    }
  }
}

// The mask's buffer, kept by the thread for its next fit up to this size.
constexpr std::size_t KEPT_MASK_BYTES = std::size_t{1} << 20;

std::vector<std::uint8_t>& thread_mask() {
  thread_local std::vector<std::uint8_t> mask;
  return mask;
}

}  // namespace

SpotFitResult fit_spot(const SpotFitRequest& request) {
  SpotFitResult result;
  SpotFit& fit = result.fit;
  const SampleView& frame = request.frame;
  const Axis xs =
      axis_of(request.gx, request.search_space, request.radius, request.margin, static_cast<std::int64_t>(frame.cols));
  const Axis ys =
      axis_of(request.gy, request.search_space, request.radius, request.margin, static_cast<std::int64_t>(frame.rows));
  if (!(xs.reached && ys.reached)) {
    // Every candidate scores 0: the window's last one answers.
    fit.x = xs.high;
    fit.y = ys.high;
    fit.reached = false;
    fit.measure.at_edge = true;
    return result;
  }
  if (xs.moved_cut || ys.moved_cut) return {SpotFitOutcome::elsewhere, {}};

  SampleView crop = frame;
  crop.data = frame.data + ys.start * frame.row_stride + xs.start * frame.col_stride;
  crop.rows = static_cast<std::uint64_t>(ys.stop - ys.start);
  crop.cols = static_cast<std::uint64_t>(xs.stop - xs.start);
  SpotCrop spot;
  std::vector<std::uint8_t>& buffer = thread_mask();
  try {
    const bool uint16 = crop.type == SampleType::uint16;
    const auto pixels = static_cast<std::size_t>(crop.rows * crop.cols);
    const std::size_t value_bytes = uint16 ? 2 : 1;
    if (request.grey || request.dark) {
      // The mask, then (for a dark spot's grey levels) the turned values.
      buffer.resize(pixels + (request.grey && request.dark ? pixels * value_bytes : 0));
      // Without grey levels a dark spot's pixels are those of 0.
      const double level = request.grey ? request.level : 0.0;
      if (uint16) {
        count_crop<std::uint16_t>(crop, level, request.dark, buffer.data());
      } else {
        count_crop<std::uint8_t>(crop, level, request.dark, buffer.data());
      }
      spot.mask = ImageView{buffer.data(), crop.rows, crop.cols, static_cast<std::int64_t>(crop.cols), 1};
    } else {
      spot.mask = ImageView{crop.data, crop.rows, crop.cols, crop.row_stride, crop.col_stride};
    }
    if (request.grey && !request.dark) {
      spot.signal = crop;
      spot.level = request.level;
    } else if (request.grey) {
      unsigned char* turned = buffer.data() + pixels;
      if (uint16) {
        invert_crop<std::uint16_t>(crop, turned);
      } else {
        invert_crop<std::uint8_t>(crop, turned);
      }
      const auto width = static_cast<std::int64_t>(crop.cols);
      spot.signal = SampleView{turned,
                               crop.rows,
                               crop.cols,
                               width * static_cast<std::int64_t>(value_bytes),
                               static_cast<std::int64_t>(value_bytes),
                               crop.type};
      // The level among the turned values, as the general path takes it.
      spot.level = (uint16 ? 65535.0 : 255.0) - request.level;
    }
    const SearchWindow window{
        static_cast<std::uint32_t>(xs.low - xs.start), static_cast<std::uint32_t>(xs.high - xs.start),
        static_cast<std::uint32_t>(ys.low - ys.start), static_cast<std::uint32_t>(ys.high - ys.start)};
    const ScoredCenter best = search_on_calling_thread(spot.mask, window, request.radius);
    const SpotResult measured = measure_spot(spot, best.x, best.y, request.radius,
                                             {window.x_lo, window.x_hi, window.y_lo, window.y_hi}, request.rule);
    if (buffer.capacity() > KEPT_MASK_BYTES) std::vector<std::uint8_t>().swap(buffer);
    if (measured.outcome == SpotOutcome::no_memory) return {SpotFitOutcome::no_memory, {}};
    fit.x = best.x + xs.start;
    fit.y = best.y + ys.start;
    fit.measure = measured.measure;
    fit.measure.cx += static_cast<double>(xs.start);
    fit.measure.cy += static_cast<double>(ys.start);
  } catch (const std::bad_alloc&) {
    std::vector<std::uint8_t>().swap(buffer);
    return {SpotFitOutcome::no_memory, {}};
  }
  return result;
}

}  // namespace ringspot
