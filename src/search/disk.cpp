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

namespace {

// Calls take(i, h_i) for i = 0 .. count - 1 (count <= radius + 1), h_i =
// floor(sqrt(r^2 - i^2)): h falls as i grows, so each steps down from the one
// before while h^2 > r^2 - i^2 (i <= r < 2^32, so every term fits 64 bits).
template <class Take>
void step_half_widths(std::uint32_t radius, std::int64_t count, const Take& take) {
  const std::uint64_t r2 = std::uint64_t{radius} * radius;
  std::uint64_t h = radius;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint64_t rest = r2 - static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(i);
    while (h * h > rest) --h;
    take(i, h);
  }
}

}  // namespace

void disk_half_widths(std::uint32_t radius, std::int32_t* out, std::int64_t count) {
  step_half_widths(radius, count, [&](std::int64_t i, std::uint64_t h) { out[i] = static_cast<std::int32_t>(h); });
}

std::int64_t disk_score_bound(std::uint32_t radius) {
  constexpr std::uint32_t EXACT_UP_TO = 30000;
  if (radius > EXACT_UP_TO) return std::numeric_limits<std::int64_t>::max();
  const std::int64_t diameter = 2 * static_cast<std::int64_t>(radius) + 1;
  // The centre row and column (each one diameter long), the centre, and each
  // row of the disk at offset j, 2 h_j + 1 pixels (rows j and -j alike).
  std::int64_t bound = 2 * diameter + 1;
  step_half_widths(radius, std::int64_t{radius} + 1, [&](std::int64_t i, std::uint64_t h) {
    bound += (i == 0 ? 1 : 2) * (2 * static_cast<std::int64_t>(h) + 1);
  });
  return bound;
}

}  // namespace ringspot
