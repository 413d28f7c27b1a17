// Single-thread cost of the score map of a whole 640x480 frame at a few
// radii, per path, of disk moments over a few apertures, and of the
// companion's background plane and grey-level centre at a few disk radii.
// Medians of many runs, in microseconds.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "search/background_plane.h"
#include "search/disk_moments.h"
#include "search/grey_centre.h"
#include "search/score_map.h"

namespace {

using namespace ringspot;

// The floor of 51 runs holds even past the 300 ms budget, and the cap ends fast cases early: a run
// of 10 us would fit about 30000 times in the budget but stops at 20001, while one of 10 ms gets
// its 51 runs in about half a second.
template <class Run>
double median_us(Run run) {
  return bench::median_us(run, 51, std::chrono::milliseconds(300), 20001);
}

}  // namespace

int main() {
  constexpr std::uint32_t ROWS = 480, COLS = 640;
  std::printf("score map of the whole %ux%u frame (x0 = y0 = 0, out %ux%u), microseconds\n", COLS, ROWS, COLS, ROWS);
  // Allocated once, outside the timers, and overwritten by each path at each radius, so no timing
  // includes an allocation.
  std::vector<std::int64_t> cells(std::size_t{ROWS} * COLS);
  const ScoreMapCells map{cells.data(), ROWS, COLS};
  for (std::uint32_t radius : {4u, 12u, 40u}) {
    const std::vector<std::uint8_t> image = bench::make_image(ROWS, COLS, radius);
    const ImageView view{image.data(), ROWS, COLS, COLS, 1};
    for (const ScoreMapPath& path : runnable_score_map_paths()) {
      const double us = median_us([&] { static_cast<void>(path.fill(view, radius, 0, 0, map)); });
      std::printf("  r %-3u %-5s %9.1f\n", radius, path.name, us);
    }
  }

  std::printf("disk moments of a float64 %ux%u frame, microseconds\n", COLS, ROWS);
  std::vector<double> values(std::size_t{ROWS} * COLS);
  // The product is taken in 64 bits and stays far from overflow, so the values are whole numbers
  // from 0 to 999, scattered but the same on every run: k = 1 gives 761, k = 2 gives 522.
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>((k * 2654435761u) % 1000);
  // Strides are in bytes, not samples: 640 doubles make a row of 5120 bytes.
  const SampleView samples{
      reinterpret_cast<const unsigned char*>(values.data()), ROWS, COLS, COLS * 8, 8, SampleType::float64};
  for (double radius : {4.0, 12.0, 40.0}) {
    // The volatile store keeps the compiler from dropping a call whose result is otherwise unused.
    volatile double sink = 0;
    const double us = median_us([&] { sink = measure_disk_moments(samples, {320.3, 240.6, radius, -1, 10}).s0; });
    std::printf("  r %-5.1f %9.3f\n", radius, us);
  }

  // Noise about 100 of spread about 5 (a sum of four uniform steps), as bytes and as doubles.
  std::vector<std::uint8_t> noise_bytes(values.size());
  std::vector<double> noise(values.size());
  std::uint64_t state = 1;
  for (std::size_t k = 0; k < values.size(); ++k) {
    double sum = 0;
    for (int j = 0; j < 4; ++j) {
      // Unsigned wraparound is the modulus of this generator. Its low bits repeat with short
      // periods, so only the top 24 are kept and scaled to [0, 1).
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      sum += static_cast<double>(state >> 40) * 0x1p-24;
    }
    // The sum lies in [0, 4), so the rounded value lies in 80 to 120 and the cast to a byte below
    // loses nothing. Both arrays thus hold equal values, and the two timings differ by sample type
    // alone.
    noise[k] = std::round(100 + 10 * (sum - 2));
    noise_bytes[k] = static_cast<std::uint8_t>(noise[k]);
  }
  const SampleView noise_u8{noise_bytes.data(), ROWS, COLS, COLS, 1, SampleType::uint8};
  const SampleView noise_f64{
      reinterpret_cast<const unsigned char*>(noise.data()), ROWS, COLS, COLS * 8, 8, SampleType::float64};
  std::printf("background plane of the companion's ring at disk radius r (clip 3, sample 512), microseconds\n");
  std::printf("  r     pixels     uint8   float64\n");
  for (double radius : {4.0, 12.0, 24.0, 40.0}) {
    // The fixed margins win for small disks and the ratios for larger ones: radius 4 gives a ring
    // from 6.7 to 9.2, radius 12 one from 19.2 to 26.4.
    const double inner = std::max(1.3 * radius + 1.5, 1.6 * radius), outer = std::max(inner + 2.5, 2.2 * radius);
    const BackgroundRing ring{320, 240, inner, outer};
    const PlaneRule rule{3.0, 512, 1.0};
    volatile double sink = 0;
    const double u8 = median_us([&] { sink = fit_background_plane(noise_u8, ring, rule)->plane.level; });
    const double f64 = median_us([&] { sink = fit_background_plane(noise_f64, ring, rule)->plane.level; });
    std::printf("  %-5.0f %6lld %9.3f %9.3f\n", radius,
                static_cast<long long>(fit_background_plane(noise_u8, ring, rule)->count), u8, f64);
  }

  std::printf("grey-level centre over r + 1 of a spot of radius r, from 1.5 pixels off, uint8, microseconds\n");
  for (double radius : {4.0, 12.0, 24.0, 40.0}) {
    // A fresh copy for each radius, since the loop below adds the spot in place and would
    // otherwise pile one spot on another.
    std::vector<std::uint8_t> spot(noise_bytes);
    for (std::uint32_t row = 0; row < ROWS; ++row) {
      for (std::uint32_t col = 0; col < COLS; ++col) {
        const double d = std::hypot(col - 320.4, row - 240.7);
        // A soft edge: the lift is near 120 deep inside, 60 at the radius itself and about 32 at
        // 0.8 pixels beyond it.
        const double lifted = spot[row * COLS + col] + 120.0 / (1.0 + std::exp((d - radius) / 0.8));
        spot[row * COLS + col] = static_cast<std::uint8_t>(std::min(lifted, 255.0));
      }
    }
    const SampleView view{spot.data(), ROWS, COLS, COLS, 1, SampleType::uint8};
    volatile double sink = 0;
    const double us =
        median_us([&] { sink = find_grey_centre(view, 319, 242, {100, 0, 0}, {radius + 1, 0.05, 10}).cx; });
    std::printf("  r %-5.0f %9.3f\n", radius, us);
  }
  return 0;
}
