// Single-thread cost of the tile search: region fill plus one search over the
// whole window, per path, beside the floor of one counting pass over the
// same pixels. Medians of many runs, in microseconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "search/bright_count.h"
#include "search/tile_scorer.h"

namespace {

using namespace ringspot;

// At least 51 runs and about 0.3 s of them.
template <class Run>
double median_us(Run run) {
  return bench::median_us(run, 51, std::chrono::milliseconds(300), 20001);
}

struct Case {
  const char* name;
  std::uint32_t rows, cols, radius, search_space;
  // The window's centre; (0, 0) for the image's centre.
  std::uint32_t guess_x = 0, guess_y = 0;
};

const Case CASES[] = {
    {"track 1024x1280 r24 s12", 1024, 1280, 24, 12},         {"coin 1080x1920 r90 s24", 1080, 1920, 90, 24},
    {"wide 1024x1024 r40 s100", 1024, 1024, 40, 100},        {"big-disk 2048x2048 r200 s20", 2048, 2048, 200, 20},
    {"many-small 2048x2048 r4 s512", 2048, 2048, 4, 512},    {"tiny 64x64 r3 s2", 64, 64, 3, 2},
    {"wide at edge (60,990)", 1024, 1024, 40, 100, 60, 990},
};

// Scans for the first line that begins with "model name" and returns what follows its colon and
// the one space after it. Where the file cannot be opened or has no such line, the loop ends and
// the result is "unknown".
std::string cpu_model() {
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace

int main() {
  std::printf("cpu: %s\n", cpu_model().c_str());
  std::printf("single thread, median us per call (fill + search of the whole window)\n");
  std::printf("%-30s", "case");
  // The header skips the scalar path by the same test as the loop over the cases; the two must
  // agree or the columns shift.
  for (const TileSearchPath& path : runnable_tile_paths()) {
    if (std::string(path.name) != "scalar") std::printf(" %10s", path.name);
  }
  std::printf(" %10s %10s %10s\n", "fill", "floor", "best");
  // Shared by all the cases and paths, so the regions built in the timed bodies reuse one scratch
  // object.
  RegionScratch scratch;
  volatile std::int64_t sink = 0;
  for (const Case& c : CASES) {
    const std::vector<std::uint8_t> image = bench::make_image(c.rows, c.cols, c.radius);
    const ImageView view{image.data(), c.rows, c.cols, static_cast<std::int64_t>(c.cols), 1};
    // Only a guess of exactly (0, 0) selects the centre; a point with a single zero coordinate is
    // used as given. Points take x first, hence cols before rows.
    const Point guess = c.guess_x == 0 && c.guess_y == 0 ? Point{c.cols / 2, c.rows / 2} : Point{c.guess_x, c.guess_y};
    const SearchWindow window = make_search_window(guess, c.search_space);
    // Each path overwrites this, so the centre and score printed at the end of the row come from
    // the last path timed.
    ScoredCenter best{};
    std::printf("%-30s", c.name);
    for (const TileSearchPath& path : runnable_tile_paths()) {
      if (std::string(path.name) == "scalar") continue;
      // Layout, region and fill are rebuilt in each run, so a path's figure includes them;
      // subtracting the fill column leaves roughly the search itself.
      const double us = median_us([&] {
        const RegionLayout layout(view, window, c.radius);
        MaskRegion region(layout, scratch);
        region.fill();
        best = path.search(region, window);
        sink = sink + best.score;
      });
      std::printf(" %10.2f", us);
    }
    const double fill_us = median_us([&] {
      const RegionLayout layout(view, window, c.radius);
      MaskRegion region(layout, scratch);
      region.fill();
      sink = sink + region.mask()[64];
    });
    // The floor: one pass counting the 255s of the pixels the region copies.
    const RegionLayout layout(view, window, c.radius);
    // Chosen outside the timed body, so the floor holds only the counting.
    const BrightCountFunction count = selected_bright_counter();
    const double floor_us = median_us([&] {
      std::uint64_t total = 0;
      // The layout's last row and column are inclusive, hence the `<=` here and the + 1 in the
      // length: columns 10 to 14 are 5 pixels.
      for (std::int64_t row = layout.first_row; row <= layout.last_row; ++row) {
        total += count(image.data() + row * c.cols + layout.first_col,
                       static_cast<std::uint64_t>(layout.last_col - layout.first_col + 1));
      }
      sink = sink + static_cast<std::int64_t>(total);
    });
    std::printf(" %10.2f %10.2f   (%u,%u) %lld\n", fill_us, floor_us, best.x, best.y,
                static_cast<long long>(best.score));
  }
  return 0;
}
