// The score map on every runnable path against a pixel-counting oracle, and
// the disk moments against a loop over every pixel: random images in
// strided, flipped and broadcast layouts, candidates and apertures inside,
// across and wholly outside the image, small and huge radii.

#include "search/score_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sample_reference.h"
#include "search/disk_moments.h"
#include "search/near_scores.h"

namespace ringspot {
namespace {

// ----------------------------------------------------------------- oracles

// The score read from the pixels' side: each 255 pixel within r of the
// candidate counts once, twice on its column, twice again on its row.
std::int64_t score_by_counting(const ImageView& view, std::int64_t x, std::int64_t y, std::uint32_t radius) {
  const std::uint64_t r = radius;
  std::int64_t score = 0;
  for (std::uint64_t row = 0; row < view.rows; ++row) {
    for (std::uint64_t col = 0; col < view.cols; ++col) {
      if (view.data[static_cast<std::int64_t>(row) * view.row_stride +
                    static_cast<std::int64_t>(col) * view.col_stride] != 255) {
        continue;
      }
      const std::int64_t sx = static_cast<std::int64_t>(col) - x, sy = static_cast<std::int64_t>(row) - y;
      const std::uint64_t dx = sx < 0 ? 0 - static_cast<std::uint64_t>(sx) : static_cast<std::uint64_t>(sx);
      const std::uint64_t dy = sy < 0 ? 0 - static_cast<std::uint64_t>(sy) : static_cast<std::uint64_t>(sy);
      // With dx, dy <= r < 2^32 the products fit; the sum might not, so compare a difference.
      if (dx > r || dy > r || dx * dx > r * r - dy * dy) continue;
      score += (dx == 0 ? 2 : 1) * (dy == 0 ? 2 : 1);
    }
  }
  return score;
}

// floor(sqrt(n)) by bisection, for the oracle of identical rows.
std::uint64_t root_by_bisection(std::uint64_t n) {
  std::uint64_t lo = 0, hi = std::uint64_t{1} << 32;  // root < hi
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (mid * mid <= n) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The same score for a mask whose rows are all one row (too many rows to
// count one by one): each 255 pixel of the row stands for the run of its
// column inside the disk, rows y - h .. y + h cut to the mask, plus one more
// when the candidate's own row is among them; twice on the centre column.
std::int64_t score_of_same_rows(const std::uint8_t* row_pixels, std::uint64_t rows, std::uint64_t cols, std::int64_t x,
                                std::int64_t y, std::uint32_t radius) {
  const std::uint64_t r = radius;
  const auto last_row = static_cast<std::int64_t>(rows) - 1;
  std::int64_t score = 0;
  for (std::uint64_t col = 0; col < cols; ++col) {
    if (row_pixels[col] != 255) continue;
    const std::int64_t sx = static_cast<std::int64_t>(col) - x;
    const std::uint64_t dx = sx < 0 ? 0 - static_cast<std::uint64_t>(sx) : static_cast<std::uint64_t>(sx);
    if (dx > r) continue;
    const auto h = static_cast<std::int64_t>(root_by_bisection(r * r - dx * dx));
    const std::int64_t top = std::max<std::int64_t>(0, y - h), bottom = std::min(last_row, y + h);
    if (top > bottom) continue;
    const std::int64_t on_centre_row = y >= 0 && y <= last_row ? 1 : 0;
    score += (dx == 0 ? 2 : 1) * (bottom - top + 1 + on_centre_row);
  }
  return score;
}

// ------------------------------------------------------------------ images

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

constexpr Layout ALL_LAYOUTS[] = {Layout::c_order,   Layout::fortran,   Layout::flipped, Layout::stepped,
                                  Layout::same_rows, Layout::same_cols, Layout::constant};

// Random bytes, 255 with the given probability (254 among the others), in
// one of the layouts a strided array can have.
struct TestMask {
  std::vector<std::uint8_t> bytes;
  ImageView view;

  TestMask(std::uint64_t rows, std::uint64_t cols, double density, Layout layout, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::bernoulli_distribution bright(density);
    std::uniform_int_distribution<int> dark(0, 254);
    const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols);
    std::size_t size = rows * cols;
    if (layout == Layout::stepped) size *= 6;
    if (layout == Layout::same_rows) size = cols;
    if (layout == Layout::same_cols) size = rows;
    if (layout == Layout::constant) size = 1;
    bytes.resize(std::max<std::size_t>(size, 1));
    for (auto& b : bytes) b = bright(random) ? 255 : static_cast<std::uint8_t>(dark(random));
    const std::uint8_t* base = bytes.data();
    switch (layout) {
      case Layout::c_order: view = {base, rows, cols, c, 1}; break;
      case Layout::fortran: view = {base, rows, cols, 1, r}; break;
      case Layout::flipped: view = {base + bytes.size() - 1, rows, cols, -c, -1}; break;
      case Layout::stepped: view = {base + 1, rows, cols, 6 * c, 3}; break;
      case Layout::same_rows: view = {base, rows, cols, 0, 1}; break;
      case Layout::same_cols: view = {base, rows, cols, 1, 0}; break;
      case Layout::constant: view = {base, rows, cols, 0, 0}; break;
    }
  }
};

// A map with guard cells before and after it, which no fill may touch.
struct GuardedMap {
  static constexpr std::int64_t GUARD = 16;
  static constexpr std::int64_t SENTINEL = -7;
  std::vector<std::int64_t> storage;
  ScoreMapCells cells;

  GuardedMap(const GuardedMap&) = delete;  // the cells point into its own storage
  GuardedMap(std::int64_t rows, std::int64_t cols)
      : storage(static_cast<std::size_t>(rows * cols + 2 * GUARD), SENTINEL),
        cells{storage.data() + GUARD, rows, cols} {}

  std::int64_t at(std::int64_t i, std::int64_t j) const { return cells.cells[j * cells.cols + i]; }
  bool guards_intact() const {
    for (std::int64_t k = 0; k < GUARD; ++k) {
      if (storage[static_cast<std::size_t>(k)] != SENTINEL || storage[storage.size() - 1 - k] != SENTINEL) return false;
    }
    return true;
  }
};

template <class Oracle>
void expect_map_on_every_path(const ImageView& view, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                              std::int64_t rows, std::int64_t cols, const Oracle& oracle, const std::string& what) {
  std::vector<std::int64_t> expected(static_cast<std::size_t>(rows * cols));
  for (std::int64_t j = 0; j < rows; ++j) {
    for (std::int64_t i = 0; i < cols; ++i) expected[static_cast<std::size_t>(j * cols + i)] = oracle(x0 + i, y0 + j);
  }
  for (const ScoreMapPath& path : runnable_score_map_paths()) {
    SCOPED_TRACE(what + " path " + path.name);
    GuardedMap map(rows, cols);
    ASSERT_TRUE(path.fill(view, radius, x0, y0, map.cells));
    int wrong = 0;
    for (std::int64_t j = 0; j < rows && wrong < 5; ++j) {
      for (std::int64_t i = 0; i < cols && wrong < 5; ++i) {
        if (map.at(i, j) != expected[static_cast<std::size_t>(j * cols + i)]) {
          ++wrong;
          ADD_FAILURE() << "candidate (" << x0 + i << ", " << y0 + j << "): " << map.at(i, j) << ", expected "
                        << expected[static_cast<std::size_t>(j * cols + i)];
        }
      }
    }
    EXPECT_TRUE(map.guards_intact());
  }
}

// ---------------------------------------------------------------- score map

TEST(ScoreMap, EveryPathHasASelectedOne) {
  ASSERT_FALSE(runnable_score_map_paths().empty());
  const ImageView empty{};
  GuardedMap map(2, 3);
  ASSERT_TRUE(fill_score_map(empty, 1, 0, 0, map.cells));
  for (std::int64_t k = 0; k < 6; ++k) EXPECT_EQ(map.cells.cells[k], 0);
  EXPECT_TRUE(map.guards_intact());
}

struct Origin {
  const char* name;
  // The map's origin from the mask's shape and the radius.
  std::int64_t (*x0)(std::int64_t rows, std::int64_t cols, std::int64_t r);
  std::int64_t (*y0)(std::int64_t rows, std::int64_t cols, std::int64_t r);
  std::int64_t map_rows, map_cols;
};

const Origin ORIGINS[] = {
    // The whole frame and its border, as a caller looking at the landscape does.
    {"around the frame", [](std::int64_t, std::int64_t, std::int64_t) -> std::int64_t { return -3; },
     [](std::int64_t, std::int64_t, std::int64_t) -> std::int64_t { return -2; }, 0, 0},
    // Across the reach of the disks at the top left.
    {"past the top left", [](std::int64_t, std::int64_t, std::int64_t r) { return -r - 4; },
     [](std::int64_t, std::int64_t, std::int64_t r) { return -r - 2; }, 11, 13},
    // Across the reach at the bottom right.
    {"past the bottom right", [](std::int64_t, std::int64_t cols, std::int64_t r) { return cols + r - 6; },
     [](std::int64_t rows, std::int64_t, std::int64_t r) { return rows + r - 3; }, 9, 10},
    // Wholly outside, right of the image and far beyond.
    {"beyond the reach", [](std::int64_t, std::int64_t cols, std::int64_t r) { return cols + r + 1; },
     [](std::int64_t, std::int64_t, std::int64_t) -> std::int64_t { return 0; }, 4, 5},
    {"at the far corner", [](std::int64_t, std::int64_t, std::int64_t) { return -SCORE_MAP_ORIGIN_LIMIT; },
     [](std::int64_t, std::int64_t, std::int64_t) { return SCORE_MAP_ORIGIN_LIMIT - 2; }, 3, 3},
};

TEST(ScoreMap, MatchesTheCountOnRandomMasks) {
  struct Shape {
    std::uint64_t rows, cols;
  };
  const Shape shapes[] = {{1, 1}, {7, 5}, {23, 31}, {30, 48}, {3, 90}};
  const std::uint32_t radii[] = {0, 1, 2, 4, 12, 13, 40};
  std::uint32_t seed = 1;
  for (const Shape& shape : shapes) {
    for (Layout layout : ALL_LAYOUTS) {
      const TestMask mask(shape.rows, shape.cols, 0.45, layout, seed++);
      for (std::uint32_t radius : radii) {
        for (const Origin& origin : ORIGINS) {
          const auto rows = static_cast<std::int64_t>(shape.rows), cols = static_cast<std::int64_t>(shape.cols);
          // The frame case covers the mask and 3 (2) candidates around it.
          const std::int64_t map_rows = origin.map_rows > 0 ? origin.map_rows : rows + 4;
          const std::int64_t map_cols = origin.map_cols > 0 ? origin.map_cols : cols + 6;
          const std::string what = std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + " " +
                                   layout_name(layout) + " r=" + std::to_string(radius) + " " + origin.name;
          expect_map_on_every_path(
              mask.view, radius, origin.x0(rows, cols, radius), origin.y0(rows, cols, radius), map_rows, map_cols,
              [&](std::int64_t x, std::int64_t y) { return score_by_counting(mask.view, x, y, radius); }, what);
        }
      }
    }
  }
}

TEST(NearScores, AreTheCountWhereverTheyApply) {
  struct Shape {
    std::uint64_t rows, cols;
  };
  const Shape shapes[] = {{1, 1}, {7, 5}, {23, 31}, {64, 70}, {2, 140}};
  std::uint32_t seed = 100;
  for (const Shape& shape : shapes) {
    for (Layout layout : ALL_LAYOUTS) {
      const TestMask mask(shape.rows, shape.cols, 0.5, layout, seed++);
      // Adjacent columns only (any stride for a single column).
      const bool applies = mask.view.col_stride == 1 || shape.cols == 1;
      const auto rows = static_cast<std::int64_t>(shape.rows), cols = static_cast<std::int64_t>(shape.cols);
      for (std::uint32_t radius = 0; radius <= NEAR_SCORES_MOST_RADIUS; radius += radius < 4 ? 1 : 7) {
        const auto r = static_cast<std::int64_t>(radius);
        // Inside, across every edge, and beyond the disks' reach.
        const std::int64_t xs[] = {-r - 3, -1, cols / 2, cols - 2, cols + r - 1, cols + 70};
        const std::int64_t ys[] = {-r - 2, 0, rows / 2, rows - 1, rows + r - 2, -90};
        for (std::int64_t x0 : xs) {
          for (std::int64_t y0 : ys) {
            // The few around a winner, a plateau's boxes, the widest map whose
            // disks' row fits one word, and the tallest.
            const std::int64_t widest = 64 - 2 * r;
            for (const auto& [map_rows, map_cols] : {std::pair<std::int64_t, std::int64_t>{3, 3},
                                                     {1, 2},
                                                     {3, 1},
                                                     {9, std::min<std::int64_t>(9, widest)},
                                                     {5, widest},
                                                     {NEAR_SCORES_MOST_ROWS, 2}}) {
              SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + " " + layout_name(layout) +
                           " r=" + std::to_string(radius) + " at (" + std::to_string(x0) + ", " + std::to_string(y0) +
                           ") map " + std::to_string(map_rows) + "x" + std::to_string(map_cols));
              GuardedMap map(map_rows, map_cols);
              ASSERT_EQ(fill_near_scores(mask.view, radius, x0, y0, map.cells), applies);
              if (!applies) continue;
              for (std::int64_t j = 0; j < map_rows; ++j) {
                for (std::int64_t i = 0; i < map_cols; ++i) {
                  ASSERT_EQ(map.at(i, j), score_by_counting(mask.view, x0 + i, y0 + j, radius)) << i << ", " << j;
                }
              }
              EXPECT_TRUE(map.guards_intact());
            }
          }
        }
      }
    }
  }
}

TEST(NearScores, LeaveLargerMapsAndRadiiToTheScoreMap) {
  const TestMask mask(40, 40, 0.5, Layout::c_order, 3);
  // At radius 2 a row of 60 candidates' disks spans 64 columns; 61 do not fit.
  GuardedMap wide(3, 61), tall(NEAR_SCORES_MOST_ROWS + 1, 1), one(1, 1), widest(1, 60);
  EXPECT_FALSE(fill_near_scores(mask.view, 2, 10, 10, wide.cells));
  EXPECT_FALSE(fill_near_scores(mask.view, 2, 10, 10, tall.cells));
  EXPECT_FALSE(fill_near_scores(mask.view, NEAR_SCORES_MOST_RADIUS + 1, 10, 10, one.cells));
  EXPECT_TRUE(fill_near_scores(mask.view, 2, 10, 10, widest.cells));
  EXPECT_EQ(wide.storage, std::vector<std::int64_t>(wide.storage.size(), GuardedMap::SENTINEL));
}

TEST(ScoreMap, DenseMasksNeedWiderLanes) {
  // Every pixel bright: scores up to the disk's whole weight, past 2^16 at r = 200.
  for (Layout layout : {Layout::c_order, Layout::flipped, Layout::same_rows}) {
    TestMask mask(300, 310, 1.0, layout, 7);
    expect_map_on_every_path(
        mask.view, 200, 140, 130, 3, 40,
        [&](std::int64_t x, std::int64_t y) { return score_by_counting(mask.view, x, y, 200); },
        std::string("dense ") + layout_name(layout));
  }
}

TEST(ScoreMap, HugeRadiiOverSmallMasks) {
  const std::uint32_t radii[] = {100, 1000, 65535, 1u << 31, std::numeric_limits<std::uint32_t>::max()};
  for (Layout layout : {Layout::c_order, Layout::fortran, Layout::same_cols}) {
    const TestMask mask(9, 14, 0.5, layout, 11);
    for (std::uint32_t radius : radii) {
      const std::int64_t r = radius;
      struct Place {
        std::int64_t x0, y0;
      };
      // On the mask, and near the far edges of the reach on both sides.
      const Place places[] = {{-2, -3}, {-r - 1, 4}, {5, r + 6}, {-r + 3, -r + 2}};
      for (const Place& place : places) {
        expect_map_on_every_path(
            mask.view, radius, place.x0, place.y0, 6, 7,
            [&](std::int64_t x, std::int64_t y) { return score_by_counting(mask.view, x, y, radius); },
            std::string("huge r=") + std::to_string(radius) + " " + layout_name(layout) + " at " +
                std::to_string(place.x0) + "," + std::to_string(place.y0));
      }
    }
  }
}

TEST(ScoreMap, ManyIdenticalRowsNeedSixtyFourBitLanes) {
  // 2^20 rows of one row: scores past 2^32, the row stored once.
  const TestMask row(1, 8192, 0.6, Layout::c_order, 5);
  const std::uint64_t rows = std::uint64_t{1} << 20;
  const ImageView view{row.bytes.data(), rows, 8192, 0, 1};
  const std::uint32_t radius = 600000;
  for (const auto& [x0, y0] : {std::pair<std::int64_t, std::int64_t>{4000, 500000}, {-599990, -5}, {8190, 1600000}}) {
    expect_map_on_every_path(
        view, radius, x0, y0, 3, 4,
        [&](std::int64_t x, std::int64_t y) { return score_of_same_rows(row.bytes.data(), rows, 8192, x, y, radius); },
        "identical rows at " + std::to_string(x0) + "," + std::to_string(y0));
  }
}

TEST(ScoreMap, ThreadsFillMapsAtOnce) {
  // Each thread its own scratch, the mask shared read-only.
  const TestMask mask(37, 45, 0.4, Layout::c_order, 21);
  GuardedMap reference(30, 40);
  ASSERT_TRUE(fill_score_map(mask.view, 6, -2, 3, reference.cells));
  std::vector<std::unique_ptr<GuardedMap>> maps;
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    GuardedMap& map = *maps.emplace_back(std::make_unique<GuardedMap>(30, 40));
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) EXPECT_TRUE(fill_score_map(mask.view, 6, -2, 3, map.cells));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& map : maps) EXPECT_EQ(map->storage, reference.storage);
}

TEST(ScoreMap, EmptyMapsAndMasks) {
  const TestMask mask(5, 6, 0.5, Layout::c_order, 3);
  for (const auto& [rows, cols] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {0, 4}, {4, 0}}) {
    GuardedMap map(rows, cols);
    EXPECT_TRUE(fill_score_map(mask.view, 3, 0, 0, map.cells));
    EXPECT_TRUE(map.guards_intact());
  }
  for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 0}}) {
    const ImageView view{mask.bytes.data(), rows, cols, 6, 1};
    expect_map_on_every_path(
        view, 3, -1, -1, 3, 3, [](std::int64_t, std::int64_t) -> std::int64_t { return 0; }, "empty mask");
  }
}

// ------------------------------------------------------------ disk moments

void expect_same_moments(const DiskMoments& got, const DiskMoments& expected) {
  EXPECT_EQ(got.count, expected.count);
  const double sums[][2] = {{got.s0, expected.s0},   {got.sx, expected.sx},   {got.sy, expected.sy},
                            {got.sxx, expected.sxx}, {got.syy, expected.syy}, {got.s2, expected.s2}};
  for (const auto& [a, b] : sums) {
    if (a != b) {  // equal infinities pass
      EXPECT_NEAR(a, b, 1e-9 * (1 + std::fabs(b)));
    }
  }
}

// Random values of one type in a C-order block, viewed in one of a few layouts.
struct TestSamples {
  std::vector<unsigned char> bytes;
  SampleView view;

  TestSamples(std::uint64_t rows, std::uint64_t cols, SampleType type, Layout layout, std::uint32_t seed) {
    const std::size_t size = element_bytes(type);
    bytes.resize(rows * cols * size + 1);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> real(-20.0, 300.0);
    // Stored one byte in: no element is aligned.
    unsigned char* base = bytes.data() + 1;
    for (std::size_t k = 0; k < rows * cols; ++k) {
      const double v = real(random);
      switch (type) {
        case SampleType::uint8: base[k] = static_cast<unsigned char>(std::fabs(v) * 0.8); break;
        case SampleType::uint16: {
          const auto u = static_cast<std::uint16_t>(std::fabs(v) * 200);
          std::memcpy(base + 2 * k, &u, 2);
          break;
        }
        case SampleType::float32: {
          const auto f = static_cast<float>(v);
          std::memcpy(base + 4 * k, &f, 4);
          break;
        }
        case SampleType::float64: std::memcpy(base + 8 * k, &v, 8); break;
      }
    }
    const auto e = static_cast<std::int64_t>(size), c = static_cast<std::int64_t>(cols);
    switch (layout) {
      case Layout::fortran: view = {base, cols, rows, e, e * c, type}; break;  // the transpose of the block
      case Layout::flipped: view = {base + (rows * cols - 1) * size, rows, cols, -e * c, -e, type}; break;
      case Layout::same_rows: view = {base, rows, cols, 0, e, type}; break;
      default: view = {base, rows, cols, e * c, e, type}; break;
    }
  }
};

TEST(DiskMoments, MatchTheLoopOverEveryPixel) {
  const SampleType types[] = {SampleType::uint8, SampleType::uint16, SampleType::float32, SampleType::float64};
  const Aperture apertures[] = {
      {10.0, 8.0, 5.0, -1.0, 0.0},
      {10.25, 7.5, 4.5, -1.0, 12.5},
      {3.7, 11.2, 7.3, 2.0, -4.0},
      {0.0, 0.0, 3.0, 0.0, 0.0},
      {-2.5, 6.0, 4.0, -1.0, 1.0},
      {25.5, 18.5, 12.5, 6.0, 50.0},
      {12.0, 9.0, 0.0, -1.0, 0.0},
      {12.3, 9.6, 0.5, -1.0, 0.0},
      {5.0, 5.0, 100.0, 3.0, 0.0},
      {-40.0, 5.0, 10.0, -1.0, 0.0},
      {8.0, 8.0, -1.0, -1.0, 0.0},
      {8.0, 8.0, 6.0, 6.0, 0.0},
      {-1e15, 7.0, 1e15 + 4, -1.0, 0},
      {1e300, 3.0, 1e300, -1.0, 0.0},
      {7.5, -0.5, 9.0, 8.9, 0.0},
      // Offsets that keep every value, some, or none of a uint8 image.
      {13.4, 9.6, 9.0, -1.0, -3.0},
      {13.4, 9.6, 9.0, -1.0, 100.0},
      {13.4, 9.6, 9.0, -1.0, 254.5},
      {13.4, 9.6, 9.0, -1.0, 255.0},
      {13.4, 9.6, 9.0, -1.0, 400.0},
  };
  std::uint32_t seed = 100;
  for (SampleType type : types) {
    for (Layout layout : {Layout::c_order, Layout::fortran, Layout::flipped, Layout::same_rows}) {
      const TestSamples samples(19, 27, type, layout, seed++);
      for (const Aperture& a : apertures) {
        SCOPED_TRACE(std::string(layout_name(layout)) + " type " + std::to_string(element_bytes(type)) + " centre " +
                     std::to_string(a.cx) + "," + std::to_string(a.cy) + " r " + std::to_string(a.radius) + " inner " +
                     std::to_string(a.inner));
        expect_same_moments(measure_disk_moments(samples.view, a), moments_of_every_pixel(samples.view, a));
      }
    }
  }
}

TEST(DiskMoments, RowsOfManyThousandBytesStayExact) {
  // Runs of 70000 adjacent bytes: the vector sums are moved to int64 as they go.
  const TestSamples samples(2, 70001, SampleType::uint8, Layout::c_order, 9);
  for (const Aperture& a : {Aperture{35000.3, 0.6, 35000.0, -1.0, 7.5}, Aperture{35000.0, 1.0, 40000.0, -1.0, -1.0}}) {
    expect_same_moments(measure_disk_moments(samples.view, a), moments_of_every_pixel(samples.view, a));
  }
}

TEST(DiskMoments, PixelsAtTheRadiusAreInsideAndAtTheInnerBoundOutside) {
  const TestSamples samples(11, 11, SampleType::float64, Layout::c_order, 9);
  // Distance exactly 5 along the axes and for (3, 4) offsets: 5^2 = 3^2 + 4^2.
  const DiskMoments outer = measure_disk_moments(samples.view, {5.0, 5.0, 5.0, -1.0, 0.0});
  const DiskMoments inner = measure_disk_moments(samples.view, {5.0, 5.0, 5.0, 4.999999, 0.0});
  const DiskMoments ring = measure_disk_moments(samples.view, {5.0, 5.0, 5.0, 5.0, 0.0});
  EXPECT_EQ(outer.count, 81);  // the lattice points of the disk of radius 5
  EXPECT_EQ(inner.count, 12);  // those at distance exactly 5
  EXPECT_EQ(ring.count, 0);
}

TEST(DiskMoments, EmptyImagesAndApertures) {
  const TestSamples samples(6, 6, SampleType::uint8, Layout::c_order, 4);
  const SampleView no_rows{samples.view.data, 0, 6, 6, 1, SampleType::uint8};
  EXPECT_EQ(measure_disk_moments(no_rows, {2, 2, 3, -1, 0}).count, 0);
  EXPECT_EQ(measure_disk_moments(samples.view, {2, 2, -0.5, -1, 0}).count, 0);
  EXPECT_EQ(measure_disk_moments(samples.view, {2, 2, 1, 1, 0}).count, 0);
}

}  // namespace
}  // namespace ringspot
