// Scaling of the parallel search with the thread count: the whole search
// (fill plus tiles) on a pool of T threads, beside the fill alone on the same
// pool, and the speedup of a loop on the same pool that only computes (the
// ceiling the machine allows T threads at that moment). Medians in
// microseconds. The huge case's copy (72 MiB) is past the shared cache.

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

// The compute-only loop: tiles of about 16 us of one dependent chain of
// multiply-adds in a register each (no memory traffic but one store a tile),
// as many tiles as the threads take evenly at every count the table uses.
constexpr std::size_t CEILING_TILES = 240;
constexpr std::uint64_t CEILING_STEPS = 16384;

double compute_only_us(WorkerPool& pool, std::size_t threads, std::size_t runs) {
  struct alignas(64) Slot {
    std::uint64_t value = 0;
  };
  std::vector<Slot> out(CEILING_TILES);
  return bench::median_us(
      [&] {
        pool.parallel_for(CEILING_TILES, threads, [&](std::size_t tile) {
          std::uint64_t x = tile + 1;
          for (std::uint64_t k = 0; k < CEILING_STEPS; ++k) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            // Keeps the chain a chain: nothing folds or vectorises it.
            asm volatile("" : "+r"(x));
          }
          out[tile].value = x;
        });
      },
      runs, std::chrono::milliseconds(200), 5001);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts{1, 2, 4, 8, 12, 16};
  if (argc > 1) {
    counts.clear();
    for (int k = 1; k < argc; ++k) counts.push_back(static_cast<std::size_t>(std::atoi(argv[k])));
  }
  const std::size_t most = *std::max_element(counts.begin(), counts.end());
  WorkerPool pool(most);
  const double tile_us = compute_only_us(pool, 1, 31) / CEILING_TILES;
  std::printf(
      "median us per search on a pool of %zu; fill = the fill loop alone; ceiling = the speedup of a\n"
      "compute-only loop of %zu tiles of %.1f us on the same pool, measured beside each search\n",
      most, CEILING_TILES, tile_us);
  std::printf("%-30s %4s %10s %10s %8s %8s\n", "case", "T", "search", "fill", "speedup", "ceiling");
  volatile std::int64_t sink = 0;
  for (const Case& c : CASES) {
    const std::vector<std::uint8_t> image = bench::make_image(c.rows, c.cols, c.radius);
    const ImageView view{image.data(), c.rows, c.cols, static_cast<std::int64_t>(c.cols), 1};
    const SearchWindow window = make_search_window(Point{c.cols / 2, c.rows / 2}, c.search_space);
    const int runs = c.search_space >= 1000 ? 7 : 31;
    double single = 0;
    double single_compute = 0;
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
      const double compute_us = compute_only_us(pool, t, static_cast<std::size_t>(runs));
      if (t == counts.front()) single_compute = compute_us;
      std::printf("%-30s %4zu %10.1f %10.1f %8.2f %8.2f\n", c.name, t, us, fill_us, single / us,
                  single_compute / compute_us);
    }
  }
  return 0;
}
