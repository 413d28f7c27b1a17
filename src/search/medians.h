// Medians as the Python side takes them (numpy.median: the middle value, or
// the mean of the two middle ones; NaN when any value is): by sorting, and
// for integers of a small range by counting, which gives the same numbers.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace ringspot {

// The median of values[0 .. n) (n > 0), which it reorders.
inline double median_of(double* values, std::size_t n) {
  if (std::any_of(values, values + n, [](double v) { return std::isnan(v); })) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double* middle = values + n / 2;
  std::nth_element(values, middle, values + n);
  if (n % 2 == 1) return *middle;
  // nth_element leaves the smaller half before the middle.
  return (*std::max_element(values, middle) + *middle) / 2.0;
}

// The widest range of values counted: that of bytes, and of their differences.
inline constexpr std::size_t COUNTED_VALUES = 511;

// The median of n > 0 values given as counts of bins, bin b holding the value
// first + b * step.
inline double median_of_counts(const std::uint32_t* counts, std::size_t bins, std::size_t n, double first,
                               double step) {
  const auto value_of_rank = [&](std::size_t rank) {
    std::size_t below = 0;
    for (std::size_t b = 0; b < bins; ++b) {
      below += counts[b];
      if (below > rank) return first + static_cast<double>(b) * step;
    }
    return std::numeric_limits<double>::quiet_NaN();  // never: the counts add up to n
  };
  const double upper = value_of_rank(n / 2);
  if (n % 2 == 1) return upper;
  return (value_of_rank(n / 2 - 1) + upper) / 2.0;
}

struct MedianAndDeviation {
  double median = 0;
  double deviation = 0;  // the median of |v - median|
};

// values[0 .. n) (n > 0), every one an integer from `least` to least +
// COUNTED_VALUES - 1. Their median is an integer or a half, so each distance
// from it is a multiple of a half below COUNTED_VALUES.
inline MedianAndDeviation counted_median_and_deviation(const double* values, std::size_t n, double least) {
  std::array<std::uint32_t, COUNTED_VALUES> by_value{};
  for (std::size_t k = 0; k < n; ++k) ++by_value[static_cast<std::size_t>(values[k] - least)];
  MedianAndDeviation result;
  result.median = median_of_counts(by_value.data(), by_value.size(), n, least, 1.0);
  // The distances' counts from the values' own: 2 |v - median| = j holds the
  // values median +- j / 2 that are integers, walked outwards from the median
  // until the middle ranks are passed.
  const double twice = 2.0 * (result.median - least);  // an integer
  const auto centre = static_cast<std::int64_t>(twice);
  const auto count_at = [&](std::int64_t twice_value) -> std::size_t {
    if (twice_value % 2 != 0 || twice_value < 0 || twice_value >= 2 * static_cast<std::int64_t>(COUNTED_VALUES)) {
      return 0;
    }
    return by_value[static_cast<std::size_t>(twice_value / 2)];
  };
  const std::size_t upper_rank = n / 2, lower_rank = n % 2 == 1 ? upper_rank : upper_rank - 1;
  std::size_t below = 0;
  double lower = 0;
  for (std::int64_t j = 0;; ++j) {
    const std::size_t here = j == 0 ? count_at(centre) : count_at(centre - j) + count_at(centre + j);
    const std::size_t before = below;
    below += here;
    if (before <= lower_rank && below > lower_rank) lower = 0.5 * static_cast<double>(j);
    if (below > upper_rank) {
      const double upper = 0.5 * static_cast<double>(j);
      result.deviation = n % 2 == 1 ? upper : (lower + upper) / 2.0;
      return result;
    }
  }
}

// The median of values[0 .. n) (n > 0) and the median of their distances
// from it, which reorders and overwrites them: by counting for values of a
// byte frame (`Value` uint8; every one an integer from `least` to least +
// COUNTED_VALUES - 1), else by sorting.
template <class Value>
MedianAndDeviation median_and_deviation(double* values, std::size_t n, double least) {
  if constexpr (std::is_same_v<Value, std::uint8_t>) {
    return counted_median_and_deviation(values, n, least);
  } else {
    MedianAndDeviation result;
    result.median = median_of(values, n);
    for (std::size_t k = 0; k < n; ++k) values[k] = std::fabs(values[k] - result.median);
    result.deviation = median_of(values, n);
    return result;
  }
}

}  // namespace ringspot
