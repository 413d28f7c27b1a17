// Regions past the copy's memory cap: the whole region copied at once, the
// same search in bands under a lowered cap, and the image read in place (what
// a region past the cap cost before bands). Nanoseconds per candidate-row
// (candidates times the disk's rows): the bands must stay near the copy.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "runtime/worker_pool.h"
#include "search/mask_region.h"
#include "search/parallel_search.h"

namespace {

using namespace ringspot;

struct Case {
  const char* name;
  std::uint32_t size, radius, search_space;
};

// The image is `size` squared with every 97th row and 89th column's crossings
// bright; the window sits at the centre.
const Case CASES[] = {
    {"4000^2 r60 s1500", 4000, 60, 1500},
    {"6000^2 r300 s1200", 6000, 300, 1200},
    {"6000^2 r20 s2900", 6000, 20, 2900},
    // Past the default cap of 512 MiB: in place this took 787 s.
    {"20000^2 r300 s8000", 20000, 300, 8000},
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 8;
  WorkerPool pool(threads);
  std::printf(
      "ns per candidate-row on %zu threads. copy: the whole region at once; bands: the cap at the\n"
      "region's half and quarter, or the default cap where the region is past it; in place: the cursor\n",
      threads);
  std::printf("%-22s %12s %10s %10s %10s %10s %10s\n", "case", "region MiB", "copy", "bands 1/2", "bands 1/4",
              "in place", "worst/copy");
  volatile std::int64_t sink = 0;
  for (const Case& c : CASES) {
    std::vector<std::uint8_t> image(std::size_t{c.size} * c.size, 0);
    for (std::uint32_t y = 0; y < c.size; y += 97) {
      for (std::uint32_t x = 0; x < c.size; x += 89) image[std::size_t{y} * c.size + x] = 255;
    }
    const ImageView view{image.data(), c.size, c.size, static_cast<std::int64_t>(c.size), 1};
    const SearchWindow window = make_search_window(Point{c.size / 2, c.size / 2}, c.search_space);
    const RegionLayout layout(view, window, c.radius);
    const double side = 2.0 * c.search_space + 1;
    const double candidate_rows = side * side * (2.0 * c.radius + 1);
    const auto time = [&](SearchMethod method, std::size_t cap) {
      return bench::median_us(
                 [&] { sink = sink + search_best_center_on(pool, threads, view, window, c.radius, method, cap).score; },
                 3, std::chrono::milliseconds(0), 3) *
             1000.0 / candidate_rows;
    };
    const bool past_cap = layout.bytes() > MAX_REGION_BYTES;
    const double copy = time(SearchMethod::copy, layout.bytes() + 1);
    const double half = time(SearchMethod::copy, past_cap ? MAX_REGION_BYTES : layout.bytes() / 2);
    const double quarter = time(SearchMethod::copy, past_cap ? MAX_REGION_BYTES / 2 : layout.bytes() / 4);
    // The cursor is far too slow for the largest case: not run there.
    const double in_place = past_cap ? 0.0 : time(SearchMethod::in_place, MAX_REGION_BYTES);
    std::printf("%-22s %12.1f %10.4f %10.4f %10.4f %10.4f %10.2f\n", c.name, layout.bytes() / 1048576.0, copy, half,
                quarter, in_place, std::max(half, quarter) / copy);
  }
  return 0;
}
