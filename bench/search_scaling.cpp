// Scaling of the parallel search with the thread count: the whole search
// (fill plus tiles) on a pool of T threads, beside the fill alone on the same
// pool, and an empty loop of the same tile count to show the hand-off.
// Medians in microseconds. The huge case's copy (72 MiB) is past the shared
// cache.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "runtime/worker_pool.h"
#include "search/mask_region.h"
#include "search/parallel_search.h"

namespace {

using namespace ringspot;

struct Case {
  const char* name;
  std::uint32_t rows, cols, radius, search_space;
};

const Case CASES[] = {
    {"laser 1024x1280 r24 s12", 1024, 1280, 24, 12},      {"pupil 480x640 r60 s8", 480, 640, 60, 8},
    {"coin 1080x1920 r90 s24", 1080, 1920, 90, 24},       {"wide 1024x1024 r40 s100", 1024, 1024, 40, 100},
    {"big-disk 2048x2048 r200 s20", 2048, 2048, 200, 20}, {"many-small 2048x2048 r4 s512", 2048, 2048, 4, 512},
    {"long 4000x4000 r60 s1000", 4000, 4000, 60, 1000},   {"huge 8000x8000 r60 s3000", 8000, 8000, 60, 3000},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts{1, 2, 4, 8, 12, 16};
  if (argc > 1) {
    counts.clear();
    for (int k = 1; k < argc; ++k) counts.push_back(static_cast<std::size_t>(std::atoi(argv[k])));
  }
  const std::size_t most = *std::max_element(counts.begin(), counts.end());
  WorkerPool pool(most);
  std::printf("median us per search on a pool of %zu; fill = the fill loop alone\n", most);
  std::printf("%-30s %4s %10s %10s %8s\n", "case", "T", "search", "fill", "speedup");
  volatile std::int64_t sink = 0;
  for (const Case& c : CASES) {
    const std::vector<std::uint8_t> image = bench::make_image(c.rows, c.cols, c.radius);
    const ImageView view{image.data(), c.rows, c.cols, static_cast<std::int64_t>(c.cols), 1};
    const SearchWindow window = make_search_window(Point{c.cols / 2, c.rows / 2}, c.search_space);
    const int runs = c.search_space >= 1000 ? 7 : 31;
    double single = 0;
    for (const std::size_t t : counts) {
      const double us =
          bench::median_us([&] { sink = sink + search_best_center_on(pool, t, view, window, c.radius).score; },
                           static_cast<std::size_t>(runs), std::chrono::milliseconds(200), 5001);
      if (t == counts.front()) single = us;
      const RegionLayout layout(view, window, c.radius);
      RegionScratch scratch;
      const double fill_us = bench::median_us(
          [&] {
            MaskRegion region(layout, scratch);
            const std::int64_t rows = region.row_count();
            const std::int64_t band = (rows + static_cast<std::int64_t>(t) - 1) / static_cast<std::int64_t>(t);
            pool.parallel_for(t, t, [&](std::size_t k) {
              const std::int64_t begin = static_cast<std::int64_t>(k) * band;
              region.fill_rows(std::min(rows, begin), std::min(rows, begin + band));
            });
            sink = sink + region.mask()[64];
          },
          static_cast<std::size_t>(runs), std::chrono::milliseconds(200), 5001);
      std::printf("%-30s %4zu %10.1f %10.1f %8.2f\n", c.name, t, us, fill_us, single / us);
    }
  }
  return 0;
}
