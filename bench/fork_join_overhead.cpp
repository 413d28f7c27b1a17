// Cost of one fork-join on the worker pool, beside the cost of the search
// pieces it splits: the locked deques are fine while a fork costs far less
// than a piece. Built by tests/native as `fork_join_overhead`; run it alone.

#include <chrono>
#include <cstdio>
#include <vector>

#include "runtime/worker_pool.h"
#include "search/disk_score.h"

namespace {

std::uint64_t forked_count(ringspot::WorkerPool& pool, std::uint64_t lo, std::uint64_t hi) {
  if (hi - lo <= 1) return hi - lo;
  const std::uint64_t mid = lo + (hi - lo) / 2;
  auto [a, b] = pool.fork_join([&](bool) { return forked_count(pool, lo, mid); },
                               [&](bool) { return forked_count(pool, mid, hi); });
  return a + b;
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::uint64_t leaves = 1 << 20;  // leaves - 1 forks
  std::printf("%-34s%14s\n", "what", "ns each");
  for (std::size_t threads : {1, 4, 15}) {
    ringspot::WorkerPool pool(threads);
    forked_count(pool, 0, 1024);  // warm up
    double best = 1e9;
    for (int k = 0; k < 5; ++k) best = std::min(best, seconds([&] { forked_count(pool, 0, leaves); }));
    std::printf("fork-join, %2zu threads (per fork)%14.1f\n", threads, best * 1e9 / (leaves - 1) * threads);
  }
  std::vector<std::uint8_t> pixels(1024 * 1280, 0);
  for (std::size_t i = 0; i < pixels.size(); i += 7) pixels[i] = 255;
  const ringspot::ImageView view{pixels.data(), 1024, 1280, 1280, 1};
  for (std::uint32_t radius : {5u, 24u, 90u}) {
    const ringspot::DiskScorer scorer(view, radius);
    volatile std::int32_t sink = 0;
    const int count = 2000;
    const double full = seconds([&] {
      for (int k = 0; k < count; ++k) sink = scorer.score(600, 400 + static_cast<std::uint32_t>(k % 100));
    });
    ringspot::DiskScorer::ColumnCursor cursor(scorer, 600, 400);
    const double step = seconds([&] {
      for (int k = 0; k < count; ++k) {
        cursor.advance();
        sink = cursor.score();
      }
    });
    std::printf("score afresh, radius %2u%25.1f\nscore by one cursor step, radius %2u%12.1f\n", radius,
                full * 1e9 / count, radius, step * 1e9 / count);
  }
  return 0;
}
