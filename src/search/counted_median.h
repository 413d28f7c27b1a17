// The median of integers of a small range, and the median of their distances
// from it, by counting instead of sorting: the same numbers as sorting gives
// (the middle value, or the mean of the two middle ones), in two passes.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace ringspot {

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
  std::array<std::uint32_t, 2 * COUNTED_VALUES - 1> by_distance{};
  for (std::size_t k = 0; k < n; ++k) {
    ++by_distance[static_cast<std::size_t>(2.0 * std::fabs(values[k] - result.median))];
  }
  result.deviation = median_of_counts(by_distance.data(), by_distance.size(), n, 0.0, 0.5);
  return result;
}

}  // namespace ringspot
