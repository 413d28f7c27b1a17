// The costs the search's plan is made from (PLAN_COSTS in search_plan.h),
// measured here on the machine at hand, beside the plan's own:
//   fill    a copy of the case's region filled by the calling thread, again
//           and again from an image in its cache, in ns a byte of the copy;
//   pair    the same copy filled by two threads at once, each its own (as
//           two tiles with their own copies are), the slower of the two;
//   search  the copy's search on one thread, against what the plan's costs
//           per candidate and disk row say it takes.
// Minimum times of 201 runs. Usage: plan_costs

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "runtime/scratch_memory.h"
#include "runtime/worker_pool.h"
#include "search/mask_region.h"
#include "search/search_plan.h"
#include "search/tile_scorer.h"

namespace {

using namespace ringspot;

using bench::Case;

// The bench's cases and two windows of large disks.
const Case LARGE_DISKS[] = {
    {"r90s60 1080x1920", 1080, 1920, 90, 60, 980, 530},
    {"r400s60 2048x2048", 2048, 2048, 400, 60, 1024, 1024},
};
constexpr std::size_t RUNS = 201;

}  // namespace

int main() {
  WorkerPool pair_pool(2);
  volatile std::int64_t sink = 0;
  std::printf("plan's costs: fill %.3f ns a byte, search %.3f ns a candidate and disk row + %.3f ns a candidate\n",
              PLAN_COSTS.fill_per_byte, PLAN_COSTS.search_per_candidate_row, PLAN_COSTS.search_per_candidate);
  std::printf("%-34s %9s %10s %10s %10s %12s %12s %7s\n", "case", "copy KiB", "fill ns/B", "pair ns/B", "plan ns/B",
              "search us", "plan's us", "ratio");
  for (const Case& c : bench::bench_cases_and(LARGE_DISKS)) {
    const std::vector<std::uint8_t> image = bench::make_image(c.rows, c.cols, c.radius);
    const ImageView view{image.data(), c.rows, c.cols, static_cast<std::int64_t>(c.cols), 1};
    // The candidates whose disks reach the image, as the plan counts them.
    const SearchWindow window =
        reachable_part(view, make_search_window(Point{c.gx, c.gy}, c.search_space), c.radius).window;
    const RegionLayout layout(view, window, c.radius);
    const auto bytes = static_cast<double>(layout.bytes());

    const double fill = 1000 * bench::min_us(
                                   [&] {
                                     MaskRegion region(layout, thread_scratch());
                                     region.fill();
                                     sink = sink + region.mask()[0];
                                   },
                                   RUNS);
    // Two copies at once, one on each thread of the pair: the slower fill.
    std::atomic<std::int64_t> slower{0};
    double pair_fill = 1e300;
    for (std::size_t k = 0; k < RUNS; ++k) {
      slower.store(0);
      pair_pool.parallel_for(2, 2, [&](std::size_t) {
        const auto start = bench::Clock::now();
        MaskRegion region(layout, thread_scratch());
        region.fill();
        sink = sink + region.mask()[0];
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(bench::Clock::now() - start).count();
        std::int64_t seen = slower.load();
        while (took > seen && !slower.compare_exchange_weak(seen, took)) {
        }
      });
      pair_fill = std::min(pair_fill, static_cast<double>(slower.load()));
    }

    MaskRegion region(layout, thread_scratch());
    region.fill();
    const double search = 1000 * bench::min_us([&] { sink = sink + search_tile(region, window).score; }, RUNS);
    const double candidates =
        (static_cast<double>(window.x_hi) - window.x_lo + 1) * (static_cast<double>(window.y_hi) - window.y_lo + 1);
    const double disk_rows = std::min<double>(2.0 * c.radius + 1, c.rows);
    const double planned =
        candidates * (disk_rows * PLAN_COSTS.search_per_candidate_row + PLAN_COSTS.search_per_candidate);
    std::printf("%-34s %9.0f %10.3f %10.3f %10.3f %12.2f %12.2f %6.2fx\n", c.name, bytes / 1024, fill / bytes,
                pair_fill / bytes, PLAN_COSTS.fill_per_byte, search / 1000, planned / 1000, planned / search);
  }
  return 0;
}
