// The disk's integer square root, half-widths and score bound.

#include "search/disk.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ringspot {

std::uint64_t integer_sqrt(std::uint64_t n) {
  // The root of a 64-bit value is below 2^32, so s * s never overflows; the
  // double's estimate is off by at most a few units, mended in both directions.
  constexpr std::uint64_t root_max = 0xFFFFFFFFu;
  auto s = std::min(root_max, static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n))));
  while (s * s > n) --s;
  while (s < root_max && (s + 1) * (s + 1) <= n) ++s;
  return s;
}

std::uint32_t disk_half_width(std::uint64_t radius, std::uint64_t offset) {
  return static_cast<std::uint32_t>(integer_sqrt(radius * radius - offset * offset));
}

void disk_half_widths(std::uint32_t radius, std::int32_t* out, std::int64_t count) {
  // h_i = floor(sqrt(r^2 - i^2)) falls as i grows: from h_(i-1), step down
  // while h^2 > r^2 - i^2 (i <= r < 2^32, so every term fits 64 bits).
  const std::uint64_t r2 = std::uint64_t{radius} * radius;
  std::uint64_t h = radius;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint64_t rest = r2 - static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(i);
    while (h * h > rest) --h;
    out[i] = static_cast<std::int32_t>(h);
  }
}

std::int64_t disk_score_bound(std::uint32_t radius) {
  constexpr std::uint32_t EXACT_UP_TO = 30000;
  if (radius > EXACT_UP_TO) return std::numeric_limits<std::int64_t>::max();
  const std::int64_t diameter = 2 * static_cast<std::int64_t>(radius) + 1;
  // The centre row and column (each one diameter long), the centre, and each
  // row of the disk at offset j, 2 h_j + 1 pixels.
  std::int64_t bound = 2 * diameter + 1;
  for (std::int64_t j = -static_cast<std::int64_t>(radius); j <= static_cast<std::int64_t>(radius); ++j) {
    bound += 2 * std::int64_t{disk_half_width(radius, static_cast<std::uint64_t>(j < 0 ? -j : j))} + 1;
  }
  return bound;
}

}  // namespace ringspot
