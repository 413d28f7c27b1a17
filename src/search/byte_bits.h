// Tables over the 256 masks of a group of 8 bytes (bit k for byte k), for
// sums over the bytes a vector comparison picked: how many, and the sums of
// their positions and of their squares.
#pragma once

#include <array>
#include <cstdint>

namespace ringspot {

struct ByteBits {
  std::array<std::uint8_t, 256> count{};
  std::array<std::uint8_t, 256> position_sum{};         // at most 0 + 1 + ... + 7 = 28
  std::array<std::uint8_t, 256> position_square_sum{};  // at most 140
};

inline constexpr ByteBits BYTE_BITS = [] {
  ByteBits bits;
  for (unsigned mask = 0; mask < 256; ++mask) {
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned set = (mask >> k) & 1;
      bits.count[mask] = static_cast<std::uint8_t>(bits.count[mask] + set);
      bits.position_sum[mask] = static_cast<std::uint8_t>(bits.position_sum[mask] + set * k);
      bits.position_square_sum[mask] = static_cast<std::uint8_t>(bits.position_square_sum[mask] + set * k * k);
    }
  }
  return bits;
}();

// Of the 16 bytes of a 16-bit mask (bit k for byte k) at positions t0 .. t0 + 15:
// how many are set, and the sums of their positions and their squares.
struct PickedBytes {
  std::int64_t count = 0, sum = 0, square_sum = 0;
};

inline PickedBytes picked_bytes(unsigned mask16, std::int64_t t0) {
  const unsigned low = mask16 & 0xFF, high = (mask16 >> 8) & 0xFF;
  const std::int64_t n_low = BYTE_BITS.count[low], n_high = BYTE_BITS.count[high];
  // Positions in the high group are 8 + j.
  const std::int64_t i_sum = BYTE_BITS.position_sum[low] + 8 * n_high + BYTE_BITS.position_sum[high];
  const std::int64_t i_square_sum = BYTE_BITS.position_square_sum[low] + 64 * n_high +
                                    16 * BYTE_BITS.position_sum[high] + BYTE_BITS.position_square_sum[high];
  const std::int64_t n = n_low + n_high;
  // Sums of t = t0 + i.
  return {n, n * t0 + i_sum, n * t0 * t0 + 2 * t0 * i_sum + i_square_sum};
}

}  // namespace ringspot
