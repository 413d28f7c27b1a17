// Cost of handing a parallel loop to the worker pool, beside the cost of
// scoring: the grain of the search must hold several hand-offs of work.
// Built with RINGSPOT_BUILD_NATIVE_TESTS=ON as bench/parallel_for_overhead.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "runtime/worker_pool.h"

namespace {

template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> times;
  for (int k = 0; k < runs; ++k) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[runs / 2];
}

}  // namespace

int main() {
  std::printf("%-44s%12s\n", "what", "us each");
  for (std::size_t threads : {1, 2, 4, 8, 15}) {
    ringspot::WorkerPool pool(threads);
    std::atomic<int> sink{0};
    for (std::size_t tasks : {threads, 4 * threads}) {
      const double t = median_seconds(2000, [&] { pool.parallel_for(tasks, threads, [&](std::size_t) { sink++; }); });
      std::printf("empty loop, %2zu threads, %3zu tasks%21.2f\n", threads, tasks, t * 1e6);
    }
    // Back to back, as a caller that tracks a spot frame after frame.
    const double spaced = median_seconds(200, [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
      while (std::chrono::steady_clock::now() < until) {
      }
      pool.parallel_for(threads, threads, [&](std::size_t) { sink++; });
    });
    std::printf("loop after 500 us idle, %2zu threads%18.2f\n", threads, spaced * 1e6 - 500);
  }
  return 0;
}
