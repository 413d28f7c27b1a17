// The local levels against their definition spelled out block by block (each
// block's mean summed over its own pixels, each extreme over its whole disk,
// the medians by a full sort), for every sample type and layout, and on small
// regions whose levels are worked out by hand: a constant region, a narrow
// bump beside a broad step, a NaN off the noise's rows.

#include "search/local_levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sample_reference.h"

namespace ringspot {
namespace {

// The rule of local_levels.h over finite values, every strip summed over the
// pixels of its blocks.
std::vector<double> levels_by_definition(const SampleView& view, std::int64_t radius, bool dark, double k) {
  const auto rows = static_cast<std::int64_t>(view.rows), cols = static_cast<std::int64_t>(view.cols);
  const double sign = dark ? -1.0 : 1.0;
  std::vector<double> v(static_cast<std::size_t>(rows * cols));
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) v[r * cols + c] = sign * value_at(view, r, c);
  }
  double noise = 1.0;
  if (cols >= 2 && rows * cols >= 4) {
    const std::int64_t step = std::max<std::int64_t>(1, rows / std::max<std::int64_t>(1, 4096 / (cols - 1)));
    std::vector<double> differences;
    for (std::int64_t r = 0; r < rows; r += step) {
      for (std::int64_t c = 0; c + 1 < cols; ++c) differences.push_back(v[r * cols + c + 1] - v[r * cols + c]);
    }
    const double middle = median_by_sorting(differences);
    for (double& d : differences) d = std::fabs(d - middle);
    noise = std::max(1.4826 * median_by_sorting(differences) / std::sqrt(2.0), 1.0);
  }
  const std::int64_t b = std::max<std::int64_t>({1, radius / 4, std::min<std::int64_t>(2, radius / 2)});
  const std::int64_t tall = (rows + b - 1) / b, wide = (cols + b - 1) / b;
  std::vector<double> means(static_cast<std::size_t>(tall * wide));
  for (std::int64_t i = 0; i < tall; ++i) {
    for (std::int64_t j = 0; j < wide; ++j) {
      double sum = 0, count = 0;
      for (std::int64_t r = i * b; r < std::min(rows, (i + 1) * b); ++r) {
        for (std::int64_t c = j * b; c < std::min(cols, (j + 1) * b); ++c) {
          sum += v[r * cols + c];
          count += 1;
        }
      }
      means[i * wide + j] = sum / count;
    }
  }
  // Over the blocks (i + di, j + dj) of the grid with di^2 + dj^2 <= reach^2.
  const double reach = 1.8 * static_cast<double>(radius) / static_cast<double>(b);
  const auto extreme = [&](const std::vector<double>& cells, bool least) {
    std::vector<double> out(cells.size());
    const auto n = static_cast<std::int64_t>(reach) + 1;
    for (std::int64_t i = 0; i < tall; ++i) {
      for (std::int64_t j = 0; j < wide; ++j) {
        double best = least ? INFINITY : -INFINITY;
        for (std::int64_t di = -n; di <= n; ++di) {
          for (std::int64_t dj = -n; dj <= n; ++dj) {
            if (static_cast<double>(di * di + dj * dj) > reach * reach) continue;
            if (i + di < 0 || i + di >= tall || j + dj < 0 || j + dj >= wide) continue;
            const double cell = cells[(i + di) * wide + j + dj];
            if (std::isnan(cell)) continue;
            best = least ? std::min(best, cell) : std::max(best, cell);
          }
        }
        out[i * wide + j] = best;
      }
    }
    return out;
  };
  const std::vector<double> background = extreme(extreme(means, true), false);
  std::vector<double> levels(v.size());
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c)
      levels[r * cols + c] = sign * (background[(r / b) * wide + c / b] + k * noise);
  }
  return levels;
}

std::vector<double> levels_of(const SampleView& view, std::uint32_t radius, bool dark, double k) {
  std::vector<double> levels(static_cast<std::size_t>(view.rows * view.cols), -12345.0);
  const LevelCells cells{levels.data(), static_cast<std::int64_t>(view.rows), static_cast<std::int64_t>(view.cols)};
  EXPECT_TRUE(fill_local_levels(view, {radius, dark, k}, cells)) << "no scratch memory for a small region";
  return levels;
}

void expect_same_levels(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t p = 0; p < got.size(); ++p) {
    if (std::isnan(want[p])) {
      EXPECT_TRUE(std::isnan(got[p])) << "pixel " << p << ": " << got[p];
    } else {
      EXPECT_NEAR(got[p], want[p], 1e-9 * (1 + std::fabs(want[p]))) << "pixel " << p;
    }
  }
}

// Noise of 0 .. 60 (-20 .. 40 in the floats) with a spot 150 brighter of
// radius 6 at (20, 15), a bright neighbour's edge along the right and light
// rising to the bottom.
double spotted_value(SampleType type, std::int64_t col, std::int64_t row, std::uint32_t seed) {
  const double unit = noise_at(col, row, seed);
  double value = type == SampleType::uint8 || type == SampleType::uint16 ? std::floor(unit * 60) : -20 + 60 * unit;
  if ((col - 20) * (col - 20) + (row - 15) * (row - 15) <= 36) value += 150;
  if (col >= 45) value += 30;
  return value + std::floor(static_cast<double>(row) / 4);
}

TEST(LocalLevels, MatchTheDefinition) {
  for (SampleType type : ALL_SAMPLE_TYPES) {
    for (SampleLayout layout : ALL_SAMPLE_LAYOUTS) {
      const NumericImage image(37, 53, type, layout, [&](std::int64_t col, std::int64_t row) {
        return spotted_value(type, col, row, static_cast<std::uint32_t>(layout) + 3);
      });
      for (std::uint32_t radius : {0u, 1u, 3u, 5u, 7u, 8u, 13u, 24u}) {
        for (bool dark : {false, true}) {
          SCOPED_TRACE(std::string(sample_type_name(type)) + " " + sample_layout_name(layout) + " radius " +
                       std::to_string(radius) + (dark ? " dark" : " bright"));
          expect_same_levels(levels_of(image.view, radius, dark, 4.0),
                             levels_by_definition(image.view, radius, dark, 4.0));
        }
      }
    }
  }
}

TEST(LocalLevels, ThinAndTinyRegionsMatchTheDefinition) {
  for (const auto& [rows, cols] : {std::pair<std::int64_t, std::int64_t>{1, 1},
                                   {1, 2},
                                   {2, 1},
                                   {1, 3},
                                   {2, 2},
                                   {1, 40},
                                   {40, 1},
                                   {3, 5000},
                                   {9000, 2}}) {
    const NumericImage image(
        rows, cols, SampleType::float32, SampleLayout::stepped,
        [](std::int64_t col, std::int64_t row) { return spotted_value(SampleType::float32, col, row, 9); });
    for (std::uint32_t radius : {0u, 2u, 9u}) {
      SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " radius " + std::to_string(radius));
      expect_same_levels(levels_of(image.view, radius, false, 2.5),
                         levels_by_definition(image.view, radius, false, 2.5));
    }
  }
}

TEST(LocalLevels, AConstantRegionSitsKSpreadsOfOneGreyLevelPastItself) {
  // No difference of neighbours: the noise is its least, 1.
  const NumericImage image(10, 12, SampleType::uint8, SampleLayout::c_order,
                           [](std::int64_t, std::int64_t) { return 7.0; });
  for (std::uint32_t radius : {0u, 2u, 9u, 4000000000u}) {
    SCOPED_TRACE(radius);
    EXPECT_EQ(levels_of(image.view, radius, false, 4.0), std::vector<double>(120, 11.0));
    EXPECT_EQ(levels_of(image.view, radius, true, 4.0), std::vector<double>(120, 3.0));
    EXPECT_EQ(levels_of(image.view, radius, false, 0.5), std::vector<double>(120, 7.5));
  }
  // One pixel is its own background.
  const NumericImage pixel(1, 1, SampleType::uint16, SampleLayout::c_order,
                           [](std::int64_t, std::int64_t) { return 300.0; });
  EXPECT_EQ(levels_of(pixel.view, 3, false, 4.0), std::vector<double>{304.0});
}

TEST(LocalLevels, ANarrowBumpLeavesTheBackgroundAndABroadStepStaysInIt) {
  // One row of 10, 50 at columns 3 and 4 and from column 10 on; radius 1:
  // blocks of 1, a disk of reach 1.8, so 3 columns in one row. 16 of 19
  // differences are 0, so the noise is 1. The two columns of 50 hold no 3
  // columns and leave the background; the step's bright side holds them and
  // stays.
  const NumericImage image(1, 20, SampleType::uint8, SampleLayout::flipped, [](std::int64_t col, std::int64_t) {
    return col == 3 || col == 4 || col >= 10 ? 50.0 : 10.0;
  });
  std::vector<double> want(20, 14.0);
  std::fill(want.begin() + 10, want.end(), 54.0);
  EXPECT_EQ(levels_of(image.view, 1, false, 4.0), want);
  // Dark spots are the bright ones of -v, whose bright side is the 10s, in runs
  // of 3 and 5 columns that hold the disk: the background is v itself.
  std::vector<double> dark(20, 6.0);
  std::fill(dark.begin() + 3, dark.begin() + 5, 46.0);
  std::fill(dark.begin() + 10, dark.end(), 46.0);
  EXPECT_EQ(levels_of(image.view, 1, true, 4.0), dark);
}

TEST(LocalLevels, ANanOffTheNoiseRowsIsPassedOver) {
  // 4 x 2049 fives: the noise is taken on rows 0 and 2 (2 rows of 2048
  // differences hold the sample), so a NaN in row 1 leaves it 1. Radius 1:
  // the NaN's block is passed over and every level is 9; radius 0: its disk is
  // itself alone, all NaN, so its erosion and opening are +inf.
  const NumericImage image(4, 2049, SampleType::float64, SampleLayout::c_order, [](std::int64_t col, std::int64_t row) {
    return col == 7 && row == 1 ? NOT_A_NUMBER : 5.0;
  });
  EXPECT_EQ(levels_of(image.view, 1, false, 4.0), std::vector<double>(4 * 2049, 9.0));
  std::vector<double> want(4 * 2049, 9.0);
  want[2049 + 7] = INFINITY;
  EXPECT_EQ(levels_of(image.view, 0, false, 4.0), want);
  want[2049 + 7] = -INFINITY;
  std::replace(want.begin(), want.end(), 9.0, 1.0);
  EXPECT_EQ(levels_of(image.view, 0, true, 4.0), want);
}

TEST(LocalLevels, ANanInTheNoiseSampleMakesEveryLevelNan) {
  const NumericImage image(6, 6, SampleType::float64, SampleLayout::c_order, [](std::int64_t col, std::int64_t row) {
    return col == 3 && row == 2 ? NOT_A_NUMBER : 5.0;
  });
  for (double level : levels_of(image.view, 1, false, 4.0)) EXPECT_TRUE(std::isnan(level)) << level;
}

TEST(LocalLevels, OutMayBeTheSamplesThemselves) {
  constexpr std::int64_t ROWS = 23, COLS = 31;
  std::vector<double> values(ROWS * COLS);
  for (std::int64_t row = 0; row < ROWS; ++row) {
    for (std::int64_t col = 0; col < COLS; ++col) {
      values[row * COLS + col] = spotted_value(SampleType::float64, col, row, 5);
    }
  }
  const SampleView view{
      reinterpret_cast<const unsigned char*>(values.data()), ROWS, COLS, COLS * 8, 8, SampleType::float64};
  const std::vector<double> want = levels_of(view, 6, true, 3.0);
  ASSERT_TRUE(fill_local_levels(view, {6, true, 3.0}, {values.data(), ROWS, COLS}));
  EXPECT_EQ(values, want);
}

TEST(LocalLevels, AnEmptyRegionWritesNothing) {
  const NumericImage image(0, 4, SampleType::uint8, SampleLayout::c_order,
                           [](std::int64_t, std::int64_t) { return 0.0; });
  EXPECT_TRUE(fill_local_levels(image.view, {3, false, 4.0}, {nullptr, 0, 4}));
}

}  // namespace
}  // namespace ringspot
