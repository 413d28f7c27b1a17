// The counters behind selected_bright_counter: eight bytes at a time in a
// machine word everywhere; SSE2 (every x86-64) and AVX2 (chosen at run time
// on the CPUs that have it) on x86-64. The wheel is built for plain x86-64.

#include "search/bright_count.h"

#include <array>

#include "search/bright_count_inline.h"
#include "search/cpu_paths.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ringspot {
namespace {

using namespace bright_count_detail;

#if defined(__x86_64__)
// Wider blocks pay for their longer set-up only on long runs.
[[gnu::target("avx2")]] std::uint64_t count_avx2(const std::uint8_t* p, std::uint64_t n) {
  if (n < 256) return count_sse2(p, n);
  std::uint64_t total = 0;
  const __m256i all_ones = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    const std::uint64_t blocks = std::min<std::uint64_t>(n / 32, 255);
    __m256i lanes = zero;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v, all_ones));
      p += 32;
    }
    const __m256i sums = _mm256_sad_epu8(lanes, zero);
    total += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
    n -= blocks * 32;
  }
  return total + count_sse2(p, n);
}
#endif

// One row per counter, each with the path of cpu_paths.h it needs.
struct CounterRow {
  CpuPath path;
  BrightCounter counter;
};
const CounterRow COUNTER_ROWS[] = {
    {CpuPath::scalar, {"scalar", &count_bright_scalar}},
    {CpuPath::scalar, {"word", &count_words}},
#if defined(__x86_64__)
    {CpuPath::sse2, {"sse2", &count_sse2}},
    {CpuPath::avx2, {"avx2", &count_avx2}},
#endif
};

struct Runnable {
  std::array<BrightCounter, std::size(COUNTER_ROWS)> counters{};
  std::size_t size = 0;

  Runnable() {
    for (const CounterRow& row : COUNTER_ROWS) {
      if (cpu_runs(row.path)) counters[size++] = row.counter;
    }
  }
};

const Runnable& runnable() {
  static const Runnable found;
  return found;
}

}  // namespace

std::uint64_t count_bright_scalar(const std::uint8_t* bytes, std::uint64_t count) { return count_scalar(bytes, count); }

BrightCountFunction selected_bright_counter() {
  const Runnable& found = runnable();
  return found.counters[found.size - 1].count;
}

std::span<const BrightCounter> runnable_bright_counters() {
  const Runnable& found = runnable();
  return std::span<const BrightCounter>(found.counters.data(), found.size);
}

}  // namespace ringspot
