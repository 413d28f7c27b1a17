// The short-run counters, inline for the scorer's hot path (a call through the
// dispatch pointer costs more than counting a disk row of a few dozen bytes).
// Internal to the search: only bright_count.cpp and disk_score.cpp include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace ringspot::bright_count_detail {

inline std::uint64_t count_scalar(const std::uint8_t* p, std::uint64_t n) {
  std::uint64_t total = 0;
  for (std::uint64_t k = 0; k < n; ++k) total += (p[k] == 255);
  return total;
}

inline std::uint64_t count_words(const std::uint8_t* p, std::uint64_t n) {
  std::uint64_t total = 0;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // A byte is 255 exactly when its complement is 0.
    const std::uint64_t inverted = ~word;
    const std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t nonzero = ((inverted & low7) + low7) | inverted;
    total += 8 - static_cast<std::uint64_t>(__builtin_popcountll(nonzero & ~low7));
    p += 8;
    n -= 8;
  }
  return total + count_scalar(p, n);
}

#if defined(__x86_64__)
inline std::uint64_t count_sse2(const std::uint8_t* p, std::uint64_t n) {
  std::uint64_t total = 0;
  const __m128i all_ones = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i zero = _mm_setzero_si128();
  while (n >= 16) {
    // Byte lanes count up to 255 matches before they are summed out.
    const std::uint64_t blocks = std::min<std::uint64_t>(n / 16, 255);
    __m128i lanes = zero;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, all_ones));
      p += 16;
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    total += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    n -= blocks * 16;
  }
  return total + count_words(p, n);
}

#endif

// The best inline counter of this build: SSE2 on x86-64, machine words elsewhere.
inline std::uint64_t count_short(const std::uint8_t* p, std::uint64_t n) {
  if (n < 16) return count_scalar(p, n);
#if defined(__x86_64__)
  return count_sse2(p, n);
#else
  return count_words(p, n);
#endif
}

}  // namespace ringspot::bright_count_detail
