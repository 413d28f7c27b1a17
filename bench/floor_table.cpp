// One thread's search against the two-part floor, in minimum times: the
// search on a pool of one (fill plus tiles, as circle_fit runs it at
// RINGSPOT_NUM_THREADS=1, without the Python call), beside
//   read   the region the window's disks reach, read once: the fastest
//          counter of 255 bytes this CPU runs, row by row over it;
//   arith  the arithmetic no running-sum scorer avoids: per candidate of the
//          window (cut at 0, and where no disk reaches the image) one
//          entering and one leaving pixel per disk column plus the centre
//          column, 4r + 4 byte load-adds, at `lanes` candidates a vector and
//          2 vector loads a cycle at the clock the kernel reports;
// and the search over the larger of the two. Minimum times, since a floor is
// a best case and the machine is shared. Usage: floor_table [lanes]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "runtime/worker_pool.h"
#include "search/bright_count.h"
#include "search/parallel_search.h"

namespace {

using namespace ringspot;

using bench::Case;

// A long search, timed after the bench's cases.
const Case LONG[] = {{"long 4000x4000 r60 s1000", 4000, 4000, 60, 1000, 2000, 2000}};

double clock_hz() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("cpu MHz", 0) == 0) return std::atof(line.substr(line.find(':') + 1).c_str()) * 1e6;
  }
  return 2e9;
}

// The window's candidates cut at 0 and the image's last row and column (a
// centre past the image scores what its disk reaches, so the search keeps
// them; the read floor counts the image's part of the region only).
struct Reach {
  std::int64_t top, bottom, left, right;  // inclusive, inside the image
};

Reach region_of(const Case& c) {
  const auto r = static_cast<std::int64_t>(c.radius), s = static_cast<std::int64_t>(c.search_space);
  const auto clamp = [](std::int64_t v, std::int64_t hi) { return std::clamp<std::int64_t>(v, 0, hi); };
  return {clamp(std::int64_t{c.gy} - s - r, c.rows - 1), clamp(std::int64_t{c.gy} + s + r, c.rows - 1),
          clamp(std::int64_t{c.gx} - s - r, c.cols - 1), clamp(std::int64_t{c.gx} + s + r, c.cols - 1)};
}

// The window's candidates that any scorer has to score: cut at 0, and past
// the image only as far as a disk still reaches it (size - 1 + r).
std::int64_t candidates_of(const Case& c) {
  const auto r = static_cast<std::int64_t>(c.radius), s = static_cast<std::int64_t>(c.search_space);
  const std::int64_t cols =
      std::min<std::int64_t>(std::int64_t{c.gx} + s, c.cols - 1 + r) - std::max<std::int64_t>(0, c.gx - s) + 1;
  const std::int64_t rows =
      std::min<std::int64_t>(std::int64_t{c.gy} + s, c.rows - 1 + r) - std::max<std::int64_t>(0, c.gy - s) + 1;
  return std::max<std::int64_t>(cols, 0) * std::max<std::int64_t>(rows, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double lanes = argc > 1 ? std::atof(argv[1]) : 32;
  constexpr double LOADS_PER_CYCLE = 2;
  const double hz = clock_hz();
  WorkerPool pool(1);
  const BrightCountFunction count = selected_bright_counter();
  std::printf("one thread, minimum times; arith at %.0f lanes x %.0f loads a cycle at %.2f GHz\n", lanes,
              LOADS_PER_CYCLE, hz / 1e9);
  std::printf("%-34s %11s %10s %10s %10s %8s\n", "case", "search", "read", "arith", "floor", "ratio");
  volatile std::uint64_t sink = 0;
  for (const Case& c : bench::bench_cases_and(LONG)) {
    const std::vector<std::uint8_t> image = bench::make_image(c.rows, c.cols, c.radius);
    const ImageView view{image.data(), c.rows, c.cols, static_cast<std::int64_t>(c.cols), 1};
    const SearchWindow window = make_search_window(Point{c.gx, c.gy}, c.search_space);
    const std::size_t runs = c.search_space >= 1000 ? 15 : 301;
    const double search = bench::min_us(
        [&] { sink = sink + static_cast<std::uint64_t>(search_best_center_on(pool, 1, view, window, c.radius).score); },
        runs);
    const Reach reach = region_of(c);
    const auto width = static_cast<std::uint64_t>(reach.right - reach.left + 1);
    const double read = bench::min_us(
        [&] {
          std::uint64_t bright = 0;
          for (std::int64_t row = reach.top; row <= reach.bottom; ++row) {
            bright += count(image.data() + row * c.cols + reach.left, width);
          }
          sink = sink + bright;
        },
        runs);
    const double arith =
        static_cast<double>(candidates_of(c)) * (4.0 * c.radius + 4) / (lanes * LOADS_PER_CYCLE) / hz * 1e6;
    const double floor = std::max(read, arith);
    std::printf("%-34s %8.1f us %7.1f us %7.1f us %7.1f us %7.2fx\n", c.name, search, read, arith, floor,
                search / floor);
  }
  return 0;
}
