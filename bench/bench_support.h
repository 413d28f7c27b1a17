// What the C++ benchmarks share: the synthetic frame and the median timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace ringspot::bench {

using Clock = std::chrono::steady_clock;

// A frame of rows x cols and the window of search_space about (gx, gy).
struct Case {
  const char* name;
  std::uint32_t rows, cols, radius, search_space, gx, gy;
};

// bench_circle_fit.py's cases but the tiny frame and the pupil, each window
// where it puts it.
inline constexpr Case BENCH_CASES[] = {
    {"laser 1024x1280 r24 s12", 1024, 1280, 24, 12, 640, 512},
    {"coin 1080x1920 r90 s24", 1080, 1920, 90, 24, 980, 530},
    {"wide, at edge 1024x1024 r40 s100", 1024, 1024, 40, 100, 60, 990},
    {"big-disk 2048x2048 r200 s20", 2048, 2048, 200, 20, 1030, 1010},
    {"many-small 2048x2048 r4 s512", 2048, 2048, 4, 512, 1024, 1024},
};

// Those cases, then `more`.
template <std::size_t N>
std::vector<Case> bench_cases_and(const Case (&more)[N]) {
  std::vector<Case> all(std::begin(BENCH_CASES), std::end(BENCH_CASES));
  all.insert(all.end(), std::begin(more), std::end(more));
  return all;
}

// Median wall time of `run` in microseconds: at least `min_runs` runs, more
// while the time budget lasts, at most `max_runs`.
template <class Run>
double median_us(Run run, std::size_t min_runs, std::chrono::milliseconds budget, std::size_t max_runs) {
  std::vector<double> times;
  const auto start = Clock::now();
  while (times.size() < min_runs || (Clock::now() - start < budget && times.size() < max_runs)) {
    const auto t0 = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

// Least wall time of `runs` runs of `run`, in microseconds: a best case, on
// a shared machine.
template <class Run>
double min_us(Run run, std::size_t runs) {
  double best = 1e300;
  for (std::size_t k = 0; k < runs; ++k) {
    const auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return best;
}

// A bright disk of `radius` near the centre with sparse bright noise, in C order.
inline std::vector<std::uint8_t> make_image(std::uint32_t rows, std::uint32_t cols, std::uint32_t radius) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(rows) * cols);
  std::mt19937 random(1);
  std::bernoulli_distribution noise(0.02);
  const double cy = rows / 2.0 + 0.3, cx = cols / 2.0 - 0.4;
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < cols; ++x) {
      const double dy = y - cy, dx = x - cx;
      const bool inside = dx * dx + dy * dy <= double(radius) * radius;
      image[std::size_t{y} * cols + x] = inside || noise(random) ? 255 : 40;
    }
  }
  return image;
}

}  // namespace ringspot::bench
