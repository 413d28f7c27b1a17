// What the C++ benchmarks share: the synthetic frame and the median timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ringspot::bench {

using Clock = std::chrono::steady_clock;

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
