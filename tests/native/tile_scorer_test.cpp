// The tile search on every runnable path against the literal disk score:
// random images in every memory layout, radii 0..64 and a few large ones,
// windows and tiles past every edge of the image and of the coordinates.

#include "search/tile_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference.h"
#include "search/bright_count.h"
#include "search/cpu_paths.h"

namespace ringspot {
namespace {

constexpr std::uint32_t TOP = std::numeric_limits<std::uint32_t>::max();

enum class Layout { c_order, fortran, flipped, stepped, same_rows, same_cols, constant };

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::c_order: return "c_order";
    case Layout::fortran: return "fortran";
    case Layout::flipped: return "flipped";
    case Layout::stepped: return "stepped";
    case Layout::same_rows: return "same_rows";
    case Layout::same_cols: return "same_cols";
    case Layout::constant: return "constant";
  }
  return "?";
}

// An image of random bytes, 255 with the given probability, held in one of
// the layouts a strided array can have. Broadcast layouts repeat one row,
// one column or one byte through zero strides.
struct TestImage {
  std::vector<std::uint8_t> bytes;
  ImageView view;

  TestImage(std::uint64_t rows, std::uint64_t cols, double density, Layout layout, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::bernoulli_distribution bright(density);
    std::uniform_int_distribution<int> dark(0, 254);
    auto draw = [&] { return bright(random) ? std::uint8_t{255} : static_cast<std::uint8_t>(dark(random)); };
    const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols);
    switch (layout) {
      case Layout::c_order:
      case Layout::fortran:
      case Layout::flipped: bytes.resize(rows * cols); break;
      case Layout::stepped: bytes.resize(rows * cols * 6); break;
      case Layout::same_rows: bytes.resize(cols); break;
      case Layout::same_cols: bytes.resize(rows); break;
      case Layout::constant: bytes.resize(1); break;
    }
    for (auto& b : bytes) b = draw();
    const std::uint8_t* base = bytes.data();
    switch (layout) {
      case Layout::c_order: view = {base, rows, cols, c, 1}; break;
      case Layout::fortran: view = {base, rows, cols, 1, r}; break;
      case Layout::flipped: view = {base + rows * cols - 1, rows, cols, -c, -1}; break;
      case Layout::stepped: view = {base + 1, rows, cols, 6 * c, 3}; break;
      case Layout::same_rows: view = {base, rows, cols, 0, 1}; break;
      case Layout::same_cols: view = {base, rows, cols, 1, 0}; break;
      case Layout::constant: view = {base, rows, cols, 0, 0}; break;
    }
  }
};

// The literal winner of a window: the greatest (score, x, y) of all its candidates.
ScoredCenter literal_best(const ImageView& view, const SearchWindow& w, std::uint32_t radius) {
  ScoredCenter best{w.x_lo, w.y_lo, disk_score_literal(view, w.x_lo, w.y_lo, radius)};
  for (std::uint64_t x = w.x_lo; x <= w.x_hi; ++x) {
    for (std::uint64_t y = w.y_lo; y <= w.y_hi; ++y) {
      const auto cx = static_cast<std::uint32_t>(x), cy = static_cast<std::uint32_t>(y);
      best = best_by_key(best, ScoredCenter{cx, cy, disk_score_literal(view, cx, cy, radius)});
    }
  }
  return best;
}

// The window cut into a few tiles of unequal sizes (one col or row wide
// where the window allows), as a driver might cut it.
std::vector<SearchWindow> split_tiles(const SearchWindow& w) {
  const std::uint64_t xm = w.x_lo + (static_cast<std::uint64_t>(w.x_hi) - w.x_lo) / 3;
  const std::uint64_t ym = w.y_lo + (static_cast<std::uint64_t>(w.y_hi) - w.y_lo) * 2 / 3;
  std::vector<SearchWindow> tiles;
  auto add = [&](std::uint64_t x0, std::uint64_t x1, std::uint64_t y0, std::uint64_t y1) {
    if (x0 <= x1 && y0 <= y1) {
      tiles.push_back({static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y0),
                       static_cast<std::uint32_t>(y1)});
    }
  };
  add(w.x_lo, xm, w.y_lo, ym);
  add(xm + 1, w.x_hi, w.y_lo, ym);
  add(w.x_lo, xm, ym + 1, w.y_hi);
  add(xm + 1, w.x_hi, ym + 1, w.y_hi);
  return tiles;
}

// Fills the region in a few bands, last band first, as parallel fills might.
void fill_in_bands(MaskRegion& region) {
  const std::int64_t n = region.row_count();
  const std::int64_t cut1 = n / 3, cut2 = 2 * n / 3;
  region.fill_rows(cut2, n);
  region.fill_rows(cut1, cut2);
  region.fill_rows(0, cut1);
}

// Every path, on the whole window and on its tiles folded, must find `expected`.
void expect_every_path(RegionScratch& scratch, const ImageView& view, const SearchWindow& window, std::uint32_t radius,
                       const ScoredCenter& expected, const std::string& what) {
  const RegionLayout layout(view, window, radius);
  MaskRegion region(layout, scratch);
  fill_in_bands(region);
  for (const TileSearchPath& path : runnable_tile_paths()) {
    SCOPED_TRACE(what + " path " + path.name);
    EXPECT_EQ(path.search(region, window), expected);
    const std::vector<SearchWindow> tiles = split_tiles(window);
    ScoredCenter folded = path.search(region, tiles.front());
    for (std::size_t k = 1; k < tiles.size(); ++k) folded = best_by_key(folded, path.search(region, tiles[k]));
    EXPECT_EQ(folded, expected);
  }
}

struct Placement {
  const char* name;
  // Window from the image size and radius.
  SearchWindow (*window)(std::uint32_t rows, std::uint32_t cols, std::uint32_t r);
};

// Inside: runs whose disks stay in the image, with clipped rows above and below.
// Corner: the window crosses the image's top-left corner at 0.
// Beyond: it crosses the bottom-right edge and goes past the disks' reach.
const Placement PLACEMENTS[] = {
    {"inside",
     [](std::uint32_t rows, std::uint32_t cols, std::uint32_t r) {
       const std::uint32_t cx = cols / 2, cy = rows / 2;
       (void)r;
       return SearchWindow{cx - 21, cx + 19, cy - 9, cy + 10};
     }},
    {"corner", [](std::uint32_t, std::uint32_t, std::uint32_t) { return SearchWindow{0, 18, 0, 13}; }},
    {"beyond", [](std::uint32_t rows, std::uint32_t cols,
                  std::uint32_t r) { return SearchWindow{cols - 6, cols + r + 2, rows + r - 4, rows + r + 1}; }},
};

const double DENSITIES[] = {0.0, 0.02, 0.5, 1.0};
const Layout LAYOUTS[] = {Layout::c_order,   Layout::fortran,   Layout::flipped, Layout::stepped,
                          Layout::same_rows, Layout::same_cols, Layout::constant};

// Images a little larger than the disk, so both unclipped and clipped runs occur.
std::uint32_t image_rows(std::uint32_t r) { return 2 * r + 24; }
std::uint32_t image_cols(std::uint32_t r) { return 2 * r + 77; }

// Every path on one random image, in every placement of the window,
// against the literal fold.
void expect_every_placement(RegionScratch& scratch, std::uint32_t r, Layout layout, double density,
                            std::uint32_t seed) {
  const TestImage image(image_rows(r), image_cols(r), density, layout, seed);
  for (const Placement& place : PLACEMENTS) {
    const SearchWindow window = place.window(image_rows(r), image_cols(r), r);
    expect_every_path(scratch, image.view, window, r, literal_best(image.view, window, r),
                      std::string("r ") + std::to_string(r) + " " + layout_name(layout) + " density " +
                          std::to_string(density) + " " + place.name);
  }
}

TEST(TileSearch, EveryRadiusUpTo64MatchesTheLiteralScore) {
  RegionScratch scratch;
  for (std::uint32_t r = 0; r <= 64; ++r) {
    const Layout layout = LAYOUTS[r % std::size(LAYOUTS)];
    const double density = DENSITIES[r % std::size(DENSITIES)];
    expect_every_placement(scratch, r, layout, density, 1000 + r);
  }
}

// Windows wide (and, for the transposed layouts, tall) enough for whole runs
// of 64 candidates and a tail after them, inside the image and over its edges
// (past the rows' padding there from r = 33: the copy's zero cols).
TEST(TileSearch, WideWindowsMatchTheLiteralScore) {
  RegionScratch scratch;
  for (const std::uint32_t r : {0u, 3u, 12u, 13u, 33u, 47u}) {
    for (const std::uint32_t side : {63u, 64u, 65u, 129u}) {
      const std::uint32_t rows = 2 * r + side + 9, cols = 2 * r + side + 11;
      for (const Layout layout : {Layout::c_order, Layout::fortran, Layout::flipped, Layout::stepped}) {
        const TestImage image(rows, cols, 0.3, layout, 31 * r + side);
        const SearchWindow windows[] = {
            {r + 2, r + side + 1, r + 3, r + side + 2},                 // every disk inside
            {0, side - 1, 0, side - 1},                                 // over the top-left edges
            {cols - side / 2, cols + side / 2, rows - 5, rows + side},  // over the bottom-right ones
        };
        for (const SearchWindow& window : windows) {
          expect_every_path(scratch, image.view, window, r, literal_best(image.view, window, r),
                            "r " + std::to_string(r) + " side " + std::to_string(side) + " " + layout_name(layout) +
                                " window at " + std::to_string(window.x_lo) + "," + std::to_string(window.y_lo));
        }
      }
    }
  }
}

TEST(TileSearch, EveryLayoutAndDensityMatchesTheLiteralScore) {
  RegionScratch scratch;
  for (const std::uint32_t r : {0u, 5u, 13u, 40u}) {
    for (const Layout layout : LAYOUTS) {
      for (const double density : DENSITIES) {
        expect_every_placement(scratch, r, layout, density, 7 * r + static_cast<std::uint32_t>(layout));
      }
    }
  }
}

// Radii where the byte sums split into several chunks, the score lanes
// widen to 32 bits, and the disk outgrows the image.
TEST(TileSearch, LargeRadiiMatchTheLiteralScore) {
  RegionScratch scratch;
  struct Case {
    std::uint32_t r, rows, cols;
    SearchWindow window;
  };
  const Case cases[] = {
      {90, 200, 230, {95, 134, 98, 104}},     // unclipped runs, 16-bit lanes
      {130, 280, 300, {140, 150, 138, 141}},  // byte sums in chunks, 32-bit lanes
      {200, 120, 90, {0, 40, 100, 103}},      // disk larger than the image
      {300, 70, 50, {20, 38, 310, 312}},      // centres far below the image
  };
  for (const Case& c : cases) {
    for (const Layout layout : {Layout::c_order, Layout::fortran}) {
      const TestImage image(c.rows, c.cols, 0.5, layout, c.r);
      expect_every_path(scratch, image.view, c.window, c.r, literal_best(image.view, c.window, c.r),
                        std::string("r ") + std::to_string(c.r) + " " + layout_name(layout));
    }
  }
}

// Coordinates at the top of the 32-bit range: on a small image nothing is
// reached, on a broadcast image 2^32 + 100 pixels wide everything is.
TEST(TileSearch, WindowsAtTheTopOfTheCoordinateRange) {
  RegionScratch scratch;
  const TestImage small(30, 40, 1.0, Layout::c_order, 3);
  const SearchWindow far{TOP - 6, TOP, TOP - 3, TOP};
  for (const std::uint32_t r : {0u, 4u, 30u}) {
    expect_every_path(scratch, small.view, far, r, literal_best(small.view, far, r), "far, r " + std::to_string(r));
  }
  const std::uint8_t bright = 255;
  const std::uint64_t huge = (std::uint64_t{1} << 32) + 100;
  struct Case {
    ImageView view;
    SearchWindow window;
  };
  const Case cases[] = {
      {{&bright, 9, huge, 0, 0}, {TOP - 40, TOP, 0, 11}},
      {{&bright, huge, 9, 0, 0}, {0, 12, TOP - 33, TOP}},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t r : {0u, 3u, 20u}) {
      expect_every_path(scratch, c.view, c.window, r, literal_best(c.view, c.window, r),
                        "wide, rows " + std::to_string(c.view.rows) + " r " + std::to_string(r));
    }
  }
}

// A disk far larger than the image: the half-width table covers the offsets
// at which the disk meets the image, so its size is the image's whatever the
// radius, and every path still gives the definition's answer.
TEST(TileSearch, HugeRadiiOnASmallImageNeedTablesOfTheImageSize) {
  RegionScratch scratch;
  const TestImage image(64, 80, 0.3, Layout::c_order, 17);
  const SearchWindow window{20, 40, 20, 40};
  const RegionLayout small_disk(image.view, window, 100);
  for (std::uint32_t x = window.x_lo; x <= window.x_hi; x += 5) {
    EXPECT_EQ(disk_score_by_pixels(image.view, x, 30, 13), disk_score_literal(image.view, x, 30, 13));
  }
  for (const std::uint32_t r : {1000u, 1u << 20, 1u << 31, TOP}) {
    const RegionLayout layout(image.view, window, r);
    EXPECT_EQ(layout.half_width_count, small_disk.half_width_count) << "r " << r;
    EXPECT_LE(layout.bytes(), small_disk.bytes()) << "r " << r;
    ScoredCenter expected{window.x_lo, window.y_lo, -1};
    for (std::uint32_t x = window.x_lo; x <= window.x_hi; ++x) {
      for (std::uint32_t y = window.y_lo; y <= window.y_hi; ++y) {
        expected = best_by_key(expected, ScoredCenter{x, y, disk_score_by_pixels(image.view, x, y, r)});
      }
    }
    expect_every_path(scratch, image.view, window, r, expected, "r " + std::to_string(r));
  }
}

// Equal scores everywhere: the greatest x, then y, of the tile must win,
// including where the tile's corner lies beyond the disks' reach.
TEST(TileSearch, TiesGoToTheGreatestXThenY) {
  RegionScratch scratch;
  for (const double density : {0.0, 1.0}) {
    const TestImage image(50, 60, density, Layout::c_order, 11);
    for (const SearchWindow window :
         {SearchWindow{10, 45, 5, 40}, SearchWindow{50, 80, 40, 70}, SearchWindow{0, 3, 0, 70}}) {
      for (const std::uint32_t r : {0u, 2u, 9u}) {
        expect_every_path(scratch, image.view, window, r, literal_best(image.view, window, r),
                          "density " + std::to_string(density) + " r " + std::to_string(r));
      }
    }
  }
}

// A broadcast 255 image too large for the literal definition: the paths
// agree with each other, with scores past 2^31 in 64-bit lanes.
TEST(TileSearch, HugeBroadcastImagePathsAgree) {
  RegionScratch scratch;
  TestImage image(1, 1, 1.0, Layout::constant, 1);
  image.view.rows = 60000;
  image.view.cols = 60000;
  const std::uint32_t r = 30000;
  const SearchWindow window{29998, 30001, 29997, 30002};
  const RegionLayout layout(image.view, window, r);
  EXPECT_LT(layout.bytes(), std::size_t{1} << 20);
  MaskRegion region(layout, scratch);
  region.fill();
  const auto paths = runnable_tile_paths();
  const ScoredCenter reference = paths.front().search(region, window);
  EXPECT_GT(reference.score, std::int64_t{1} << 31);
  for (const TileSearchPath& path : paths.subspan(1)) {
    SCOPED_TRACE(path.name);
    EXPECT_EQ(path.search(region, window), reference);
  }
}

// The copy covers what the window's disks reach, not the image.
TEST(RegionLayout, CopiesOnlyWhatTheDisksReach) {
  TestImage image(1, 1, 0.5, Layout::c_order, 1);
  image.view = {image.bytes.data(), 4000, 5000, 0, 0};
  struct Case {
    SearchWindow window;
    std::uint32_t r;
  };
  for (const Case& c : {Case{{100, 110, 200, 210}, 5}, Case{{0, 3, 0, 3}, 50}, Case{{4990, 6000, 3990, 5000}, 8}}) {
    const RegionLayout layout(image.view, c.window, c.r);
    ASSERT_FALSE(layout.empty);
    EXPECT_GE(layout.first_col, std::int64_t{c.window.x_lo} - c.r);
    EXPECT_LE(layout.last_col, std::int64_t{c.window.x_hi} + c.r + RegionLayout::LANES);
    EXPECT_GE(layout.first_row, std::int64_t{c.window.y_lo} - c.r);
    EXPECT_LE(layout.last_row, std::int64_t{c.window.y_hi} + c.r);
    EXPECT_LT(layout.bytes(), std::size_t{1} << 20);
  }
  const RegionLayout unreachable(image.view, SearchWindow{6000, 6010, 0, 10}, 8);
  EXPECT_TRUE(unreachable.empty);
  EXPECT_EQ(unreachable.mask_bytes(), 0u);
}

TEST(RegionLayout, CopiesAlongTheContiguousAxis) {
  struct Case {
    Layout layout;
    bool transposed;
  };
  for (const Case c : {Case{Layout::c_order, false}, Case{Layout::fortran, true}, Case{Layout::flipped, false},
                       Case{Layout::same_rows, false}, Case{Layout::same_cols, true}}) {
    const TestImage image(20, 30, 0.5, c.layout, 2);
    const RegionLayout layout(image.view, SearchWindow{5, 9, 5, 9}, 3);
    EXPECT_EQ(layout.transposed, c.transposed) << layout_name(c.layout);
    // Broadcast rows are stored once.
    EXPECT_EQ(layout.stored_rows == 1, c.layout == Layout::same_rows || c.layout == Layout::same_cols)
        << layout_name(c.layout);
  }
}

// Each row fill against the plain definition: lengths around the vectors'
// widths, and counts past 255, which wrap.
TEST(RowFill, EveryPathConvertsAndCountsRows) {
  std::mt19937 random(5);
  const auto paths = runnable_row_fills();
  ASSERT_FALSE(paths.empty());
  for (const std::int64_t n : {0,  1,   7,   8,   9,   15,  16,  17,  31,  32,  33,  63,  64,
                               65, 100, 127, 128, 129, 255, 256, 257, 319, 320, 321, 385, 700}) {
    for (const int bright_in_8 : {0, 3, 8}) {
      std::vector<std::uint8_t> in(static_cast<std::size_t>(n));
      for (std::uint8_t& v : in) {
        v = static_cast<int>(random() % 8) < bright_in_8 ? 255 : static_cast<std::uint8_t>(random() % 255);
      }
      std::vector<std::uint8_t> body(in.size()), counts(in.size() + 1);
      for (const RowFillPath& path : paths) {
        SCOPED_TRACE(std::string(path.name) + " n " + std::to_string(n));
        std::fill(body.begin(), body.end(), 7);
        std::fill(counts.begin(), counts.end(), 7);
        path.fill(body.data(), counts.data(), in.data(), n);
        std::uint8_t total = 0;
        EXPECT_EQ(counts[0], 0);
        for (std::int64_t k = 0; k < n; ++k) {
          const auto i = static_cast<std::size_t>(k);
          ASSERT_EQ(body[i], in[i] == 255 ? 1 : 0) << k;
          total = static_cast<std::uint8_t>(total + body[i]);
          ASSERT_EQ(counts[i + 1], total) << k;
        }
      }
    }
  }
#if defined(__x86_64__)
  EXPECT_STREQ(paths.back().name, cpu_runs(CpuPath::avx512bw) ? "avx512bw" : cpu_runs(CpuPath::avx2) ? "avx2" : "sse2");
#endif
}

TEST(RegionScratch, GrowsAndKeepsItsMemory) {
  RegionScratch scratch;
  std::uint8_t* first = scratch.reserve(1000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
  EXPECT_EQ(scratch.reserve(500), first);
  EXPECT_GE(scratch.capacity(), 1000u);
  std::uint8_t* grown = scratch.reserve(100000);
  EXPECT_GE(scratch.capacity(), 100000u);
  EXPECT_EQ(scratch.reserve(10), grown);
}

TEST(RegionScratch, GivesBackWhatIsBeyondTheKeptBound) {
  RegionScratch scratch;
  scratch.reserve(1000);
  scratch.trim(KEPT_SCRATCH_BYTES);
  EXPECT_GE(scratch.capacity(), 1000u);
  // Growth by half again stops at the kept bound; a larger need is met
  // exactly and given back by the trim.
  scratch.reserve(KEPT_SCRATCH_BYTES - 4096);
  scratch.reserve(KEPT_SCRATCH_BYTES - 64);
  EXPECT_LE(scratch.capacity(), KEPT_SCRATCH_BYTES);
  scratch.reserve(KEPT_SCRATCH_BYTES + 1);
  EXPECT_GT(scratch.capacity(), KEPT_SCRATCH_BYTES);
  scratch.trim(KEPT_SCRATCH_BYTES);
  EXPECT_EQ(scratch.capacity(), 0u);
  ASSERT_NE(scratch.reserve(64), nullptr);
}

#if defined(__x86_64__)
// On x86-64 the vector paths are there, and the widest the CPU reports (by
// the kernel's own flags, read apart from the run-time check) is the one chosen.
TEST(TileSearchPaths, OnX86TheWidestVectorPathIsChosen) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool avx2 = false, avx512bw = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) {
      line += ' ';
      avx2 = line.find(" avx2 ") != std::string::npos;
      avx512bw = avx2 && line.find(" avx512f ") != std::string::npos && line.find(" avx512bw ") != std::string::npos;
      break;
    }
  }
  EXPECT_TRUE(cpu_runs(CpuPath::sse2));
  EXPECT_EQ(cpu_runs(CpuPath::avx2), avx2);
  EXPECT_EQ(cpu_runs(CpuPath::avx512bw), avx512bw);
  EXPECT_STREQ(selected_tile_path().name, avx512bw ? "avx512bw" : avx2 ? "avx2" : "sse2");
  // The bright count has no AVX-512 code: its widest is AVX2's.
  EXPECT_STREQ(runnable_bright_counters().back().name, avx2 ? "avx2" : "sse2");
  EXPECT_EQ(selected_bright_counter(), runnable_bright_counters().back().count);
  for (const CpuPathInfo& info : runnable_cpu_paths()) {
    if (info.path != CpuPath::avx512bw) {
      EXPECT_LE(info.lanes, RegionLayout::PAD) << info.name;
    }
  }
}
#endif

TEST(TileSearchPaths, ScalarFirstSelectedLast) {
  const auto paths = runnable_tile_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_STREQ(paths.front().name, "scalar");
  EXPECT_EQ(selected_tile_path().search, paths.back().search);
}

}  // namespace
}  // namespace ringspot
