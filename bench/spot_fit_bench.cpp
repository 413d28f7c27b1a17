// What one fit of a spot costs beside its search: fit_spot on a 1024 x 1280
// grey frame with one spot of radius 24 (the companion's typical frame), and
// its parts one by one on the same crop: the search, the measurement of the
// winner with the companion's rule for "auto" on grey levels (and, of it, the
// background ring's plane), and the rest (the crop counted at the level).
// Medians of many runs, in microseconds. With an argument, a long loop of
// the measurement alone instead, for a profiler (perf record).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "search/background_plane.h"

#include "bench_support.h"
#include "search/parallel_search.h"
#include "search/spot_fit.h"
#include "search/spot_measure.h"

namespace {

using namespace ringspot;

constexpr std::uint32_t ROWS = 1024, COLS = 1280, RADIUS = 24, SEARCH = 12;
constexpr std::int64_t GX = 600, GY = 500, MARGIN = 53;
constexpr double LEVEL = 128;  // the threshold: pixels >= it count

// An anti-aliased spot of 150 over 40 with noise of sigma 10, at (600.3, 500.7).
std::vector<std::uint8_t> typical_frame() {
  std::vector<std::uint8_t> frame(std::size_t{ROWS} * COLS);
  std::mt19937_64 random(0);
  std::normal_distribution<double> noise(0.0, 10.0);
  for (std::uint32_t row = 0; row < ROWS; ++row) {
    for (std::uint32_t col = 0; col < COLS; ++col) {
      const double spot = 150.0 * std::clamp(24.5 - std::hypot(col - 600.3, row - 500.7), 0.0, 1.0);
      frame[std::size_t{row} * COLS + col] =
          static_cast<std::uint8_t>(std::clamp(40.0 + noise(random) + spot, 0.0, 255.0));
    }
  }
  return frame;
}

// The companion's rule for a grey frame of this radius with its defaults
// (ringspot_tools' _one_call_plan for radius 24, threshold 128, "auto").
constexpr SpotRule COMPANION_RULE{.full_score = 1892,
                                  .min_fill = 0.4,
                                  .max_ring = 0.35,
                                  .ring_inner = 31.2,
                                  .ring_outer = 38.4,
                                  .background_outer = 52.8,
                                  .plane_clip = 3,
                                  .plane_sample = 512,
                                  .min_spread = 1,
                                  .centre = CentreKind::iterated,
                                  .aperture = 24.5,
                                  .tolerance = 0.05,
                                  .steps = 10,
                                  .flip_reach = 4,
                                  .logistic_slope = 1.702,
                                  .max_offset = 0.3,
                                  .plateau_start = 4,
                                  .union_weighted = true,
                                  .agreement = 1.5};

}  // namespace

int main(int argc, char**) {
  using ringspot::bench::median_us;
  const std::vector<std::uint8_t> frame = typical_frame();
  SpotFitRequest request;
  request.frame = SampleView{frame.data(), ROWS, COLS, COLS, 1, SampleType::uint8};
  request.gx = GX;
  request.gy = GY;
  request.radius = RADIUS;
  request.search_space = SEARCH;
  request.margin = MARGIN;
  request.level = LEVEL;
  request.rule = COMPANION_RULE;

  // The crop fit_spot takes, counted at the level.
  const std::int64_t top = GY - SEARCH - MARGIN, left = GX - SEARCH - MARGIN;
  const std::int64_t side = 2 * (SEARCH + MARGIN) + 1;
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(side * side));
  for (std::int64_t row = 0; row < side; ++row) {
    for (std::int64_t col = 0; col < side; ++col) {
      mask[static_cast<std::size_t>(row * side + col)] =
          frame[static_cast<std::size_t>((top + row) * COLS + left + col)] >= LEVEL ? 255 : 0;
    }
  }
  SpotCrop crop;
  crop.mask = ImageView{mask.data(), static_cast<std::uint64_t>(side), static_cast<std::uint64_t>(side), side, 1};
  crop.signal = SampleView{frame.data() + top * COLS + left,
                           static_cast<std::uint64_t>(side),
                           static_cast<std::uint64_t>(side),
                           COLS,
                           1,
                           SampleType::uint8};
  crop.level = LEVEL;
  const auto lo = static_cast<std::uint32_t>(MARGIN), hi = static_cast<std::uint32_t>(MARGIN + 2 * SEARCH);
  const SearchWindow window{lo, hi, lo, hi};
  const ScoredCenter best = search_on_calling_thread(crop.mask, window, RADIUS);

  const auto budget = std::chrono::milliseconds(400);
  volatile double sink = 0;
  const auto measure_winner = [&] {
    sink = measure_spot(crop, best.x, best.y, RADIUS, {lo, hi, lo, hi}, request.rule).measure.cx;
  };
  if (argc > 1) {
    // A long loop of the measurement alone, for a profiler.
    for (int k = 0; k < 400000; ++k) measure_winner();
    return 0;
  }
  const double whole = median_us([&] { sink = fit_spot(request).fit.measure.cx; }, 1000, budget, 200000);
  const double search =
      median_us([&] { sink = search_on_calling_thread(crop.mask, window, RADIUS).x; }, 1000, budget, 200000);
  const double measure = median_us(measure_winner, 1000, budget, 200000);
  const BackgroundRing ring{static_cast<double>(best.x), static_cast<double>(best.y), request.rule.ring_outer,
                            request.rule.background_outer};
  const PlaneRule plane_rule{request.rule.plane_clip, request.rule.plane_sample, request.rule.min_spread, false};
  const double plane =
      median_us([&] { sink = fit_background_plane(*crop.signal, ring, plane_rule)->noise; }, 1000, budget, 200000);
  std::printf("fit_spot, 1024 x 1280 grey frame, radius 24, search half-width 12 (medians)\n");
  std::printf("%-34s %8.2f us\n", "fit_spot", whole);
  std::printf("%-34s %8.2f us\n", "  search of the counted crop", search);
  std::printf("%-34s %8.2f us\n", "  measure_spot of its winner", measure);
  std::printf("%-34s %8.2f us\n", "    of it, the background's noise", plane);
  std::printf("%-34s %8.2f us\n", "  the rest (crop, count, copies)", whole - search - measure);
  std::printf("%-34s %8.2f x\n", "fit_spot / its search", whole / search);
  return 0;
}
