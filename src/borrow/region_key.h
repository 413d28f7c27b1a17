// The registry key of an array's memory and the conflict rule between two
// keys. Plain arithmetic, no Python: the native tests use it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>

namespace ringspot {

// start and end bound every byte the array can reach; data is its data
// pointer; stride_gcd the gcd of its byte strides. Addresses are signed 64-bit.
struct RegionKey {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t data = 0;
  std::int64_t stride_gcd = 0;

  friend constexpr bool operator==(const RegionKey&, const RegionKey&) = default;
};

struct RegionKeyHash {
  std::size_t operator()(const RegionKey& key) const noexcept {
    std::size_t h = std::hash<std::int64_t>{}(key.start);
    for (std::int64_t part : {key.end, key.data, key.stride_gcd}) {
      h ^= std::hash<std::int64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

// The non-negative gcd of |a| and |b|; gcd(0, n) = |n|.
constexpr std::int64_t gcd_of_magnitudes(std::int64_t a, std::int64_t b) {
  std::uint64_t x = a < 0 ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
  std::uint64_t y = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
  while (y != 0) {
    const std::uint64_t r = x % y;
    x = y;
    y = r;
  }
  return static_cast<std::int64_t>(x);
}

// Extents are summed in 128 bits: an array may describe far more bytes than a
// 64-bit address counts (a stride trick over a single byte can reach 2^126),
// and every partial sum stays within +-2^100, so nothing here overflows. The
// bounds are then clamped to the signed 64-bit range, which keeps them a
// superset of every address the array can reach that a key can name.
__extension__ typedef __int128 WideOffset;

constexpr WideOffset WIDE_OFFSET_LIMIT = static_cast<WideOffset>(1) << 100;

constexpr WideOffset clamp_wide(WideOffset value, WideOffset low, WideOffset high) {
  return value < low ? low : value > high ? high : value;
}

constexpr std::int64_t clamp_to_int64(WideOffset value) {
  using Limits = std::numeric_limits<std::int64_t>;
  return static_cast<std::int64_t>(clamp_wide(value, Limits::min(), Limits::max()));
}

inline RegionKey make_region_key(std::int64_t data, std::span<const std::int64_t> shape,
                                 std::span<const std::int64_t> strides, std::int64_t element_size) {
  RegionKey key{data, data, data, 1};
  if (shape.empty()) return key;
  bool empty = false;
  WideOffset low = 0, high = 0;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] == 0) empty = true;
    const WideOffset offset = (static_cast<WideOffset>(shape[axis]) - 1) * strides[axis];
    if (offset < 0) {
      low = clamp_wide(low + offset, -WIDE_OFFSET_LIMIT, 0);
    } else {
      high = clamp_wide(high + offset, 0, WIDE_OFFSET_LIMIT);
    }
  }
  if (!empty) {
    key.start = clamp_to_int64(data + low);
    key.end = clamp_to_int64(data + high + element_size);
  }
  if (strides.size() == 1) {
    key.stride_gcd = strides[0];
  } else {
    std::int64_t g = strides[0];
    for (std::size_t axis = 1; axis < strides.size(); ++axis) g = gcd_of_magnitudes(g, strides[axis]);
    key.stride_gcd = g;
  }
  return key;
}

// Two different keys conflict when their ranges overlap and their data
// pointers differ by a multiple of the common stride divisor. Two keys whose
// divisors are both 0 have none to test with; they are taken to conflict.
constexpr bool regions_conflict(const RegionKey& a, const RegionKey& b) {
  if (b.start >= a.end || a.start >= b.end) return false;
  const std::int64_t g = gcd_of_magnitudes(a.stride_gcd, b.stride_gcd);
  if (g == 0) return true;
  const std::uint64_t diff = a.data >= b.data ? static_cast<std::uint64_t>(a.data) - static_cast<std::uint64_t>(b.data)
                                              : static_cast<std::uint64_t>(b.data) - static_cast<std::uint64_t>(a.data);
  return diff % static_cast<std::uint64_t>(g) == 0;
}

}  // namespace ringspot
