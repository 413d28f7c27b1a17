// Each reached row of the mask becomes one 64-bit word, bit k for column
// x0 - radius + k (columns outside the mask dark). A candidate's disk holds
// on that row the columns cx - w .. cx + w, w the row's half-width, so the
// row adds the bit count of a run of the word (twice on the centre's row),
// plus the centre column's bit (twice at the centre): the four counts of the
// weighted disk (disk.h), a few instructions a row and candidate.

#include "search/near_scores.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "search/disk.h"

namespace ringspot {
namespace {

// Bit k of the answer: whether column c0 + k of the row is 255 (0 past the
// mask's columns).
std::uint64_t row_bits(const std::uint8_t* line, std::int64_t cols, std::int64_t c0) {
  const std::int64_t lo = std::max<std::int64_t>(c0, 0), hi = std::min<std::int64_t>(c0 + 64, cols);
  if (lo >= hi) return 0;
  alignas(16) std::uint8_t bytes[64];
  const std::uint8_t* from = line + c0;
  if (lo != c0 || hi != c0 + 64) {
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes + (lo - c0), line + lo, static_cast<std::size_t>(hi - lo));
    from = bytes;
  }
  std::uint64_t bits = 0;
#if defined(__x86_64__)
  const __m128i full = _mm_set1_epi8(static_cast<char>(0xFF));
  for (int k = 0; k < 4; ++k) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * k));
    bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, full))))
            << (16 * k);
  }
#else
  for (int k = 0; k < 64; ++k) bits |= static_cast<std::uint64_t>(from[k] == 255) << k;
#endif
  return bits;
}

#if defined(__x86_64__)
#define RINGSPOT_BIT_COUNT [[gnu::target("popcnt")]]
#else
#define RINGSPOT_BIT_COUNT
#endif

RINGSPOT_BIT_COUNT void fill_from_bits(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                                       const ScoreMapCells& map) {
  const auto r = static_cast<std::int64_t>(radius);
  std::array<std::int32_t, NEAR_SCORES_MOST_RADIUS + 1> widths{};
  disk_half_widths(radius, widths.data(), r + 1);
  std::fill_n(map.cells, map.rows * map.cols, std::int64_t{0});
  const auto rows = static_cast<std::int64_t>(mask.rows), cols = static_cast<std::int64_t>(mask.cols);
  const std::int64_t c0 = x0 - r;
  const std::int64_t top = std::max<std::int64_t>(y0 - r, 0), bottom = std::min(y0 + map.rows - 1 + r, rows - 1);
  for (std::int64_t row = top; row <= bottom; ++row) {
    const std::uint64_t bits = row_bits(mask.data + row * mask.row_stride, cols, c0);
    if (bits == 0) continue;
    for (std::int64_t j = 0; j < map.rows; ++j) {
      const std::int64_t d = row < y0 + j ? y0 + j - row : row - (y0 + j);
      if (d > r) continue;
      const std::int64_t w = widths[static_cast<std::size_t>(d)];
      const std::uint64_t run = (std::uint64_t{2} << (2 * w)) - 1;  // 2w + 1 <= 61 bits
      const bool centre_row = d == 0;
      for (std::int64_t i = 0; i < map.cols; ++i) {
        // The disk's columns x0 + i - w .. x0 + i + w are bits i + r - w ..
        // i + r + w; its centre column bit i + r.
        const auto held = static_cast<std::int64_t>(__builtin_popcountll((bits >> (i + r - w)) & run));
        const auto column = static_cast<std::int64_t>((bits >> (i + r)) & 1);
        map.cells[j * map.cols + i] += held + column + (centre_row ? held + column : 0);
      }
    }
  }
}

bool counts_bits() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
#else
  return true;
#endif
}

}  // namespace

bool fill_near_scores(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                      const ScoreMapCells& map) {
  if (radius > NEAR_SCORES_MOST_RADIUS || map.rows > NEAR_SCORES_MOST_ROWS ||
      map.cols > NEAR_SCORES_WORD - 2 * static_cast<std::int64_t>(radius) || (mask.col_stride != 1 && mask.cols > 1) ||
      !counts_bits()) {
    return false;
  }
  if (map.rows <= 0 || map.cols <= 0) return true;
  // A map whose disks miss the mask scores 0 (the window's coordinates lie
  // within 2^32 of the mask, so none of these sums overflows).
  const auto r = static_cast<std::int64_t>(radius);
  if (mask.rows == 0 || mask.cols == 0 || x0 - r > static_cast<std::int64_t>(mask.cols) - 1 ||
      x0 + map.cols - 1 + r < 0 || y0 - r > static_cast<std::int64_t>(mask.rows) - 1 || y0 + map.rows - 1 + r < 0) {
    std::fill_n(map.cells, map.rows * map.cols, std::int64_t{0});
    return true;
  }
  fill_from_bits(mask, radius, x0, y0, map);
  return true;
}

}  // namespace ringspot
