// The local levels against their definition spelled out pixel by pixel (each
// strip summed over its own pixels, the medians by a full sort), for every
// sample type and layout, and on small regions whose levels are worked out by
// hand: a constant region, a step edge, a block grid with empty strips.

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
  const std::int64_t b = std::max<std::int64_t>(1, radius / 4);
  const std::int64_t tall = (rows + b - 1) / b, wide = (cols + b - 1) / b;
  const std::int64_t inner = (radius + 1) / b;
  const auto outer = static_cast<std::int64_t>(std::ceil(static_cast<double>(2 * radius + 2) / static_cast<double>(b)));
  const auto backgrounds = [&](const std::vector<double>& weight) {
    std::vector<double> out(static_cast<std::size_t>(tall * wide));
    for (std::int64_t i = 0; i < tall; ++i) {
      for (std::int64_t j = 0; j < wide; ++j) {
        const std::int64_t strips[4][4] = {{-outer, outer, -outer, -inner - 1},
                                           {-outer, outer, inner + 1, outer},
                                           {-outer, -inner - 1, -inner, inner},
                                           {inner + 1, outer, -inner, inner}};
        std::vector<double> means;
        for (const auto& s : strips) {
          double sum = 0, count = 0;
          // The pixels of the blocks i + s[0] .. i + s[1], j + s[2] .. j + s[3].
          const std::int64_t top = std::max<std::int64_t>(0, (i + s[0]) * b);
          const std::int64_t bottom = std::min(rows, (i + s[1] + 1) * b);
          const std::int64_t left = std::max<std::int64_t>(0, (j + s[2]) * b);
          const std::int64_t right = std::min(cols, (j + s[3] + 1) * b);
          for (std::int64_t r = top; r < bottom; ++r) {
            for (std::int64_t c = left; c < right; ++c) {
              sum += v[r * cols + c] * weight[r * cols + c];
              count += weight[r * cols + c];
            }
          }
          if (count > 0) means.push_back(sum / count);
        }
        std::sort(means.begin(), means.end());
        const std::size_t n = means.size();
        out[i * wide + j] = n == 0 ? NOT_A_NUMBER : (means[(n - 1) / 2] + means[n / 2]) / 2;
      }
    }
    return out;
  };
  std::vector<double> first = backgrounds(std::vector<double>(v.size(), 1.0));
  const double median = median_by_sorting(v);
  for (double& c : first) c = std::isnan(c) ? median : c;
  std::vector<double> kept(v.size());
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) {
      kept[r * cols + c] = v[r * cols + c] - first[(r / b) * wide + c / b] < k * noise ? 1.0 : 0.0;
    }
  }
  const std::vector<double> second = backgrounds(kept);
  std::vector<double> levels(v.size());
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) {
      const std::int64_t cell = (r / b) * wide + c / b;
      levels[r * cols + c] = sign * ((std::isnan(second[cell]) ? first[cell] : second[cell]) + k * noise);
    }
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
      for (std::uint32_t radius : {0u, 1u, 3u, 5u, 8u, 13u, 24u}) {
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
  // One pixel has no strips: its level is the median's.
  const NumericImage pixel(1, 1, SampleType::uint16, SampleLayout::c_order,
                           [](std::int64_t, std::int64_t) { return 300.0; });
  EXPECT_EQ(levels_of(pixel.view, 3, false, 4.0), std::vector<double>{304.0});
}

TEST(LocalLevels, AStepEdgeLiftsTheBrightSideNearItHalfway) {
  // One row, 10 then 50 from column 10; radius 1: blocks of 1, strips 3 and 4
  // columns to each side. 18 of 19 differences are 0, so the noise is 1. The
  // first pass gives columns 7 .. 12 the mean 30 of a 10 and a 50 strip, and
  // column 13 40, so the bright columns 10 .. 13 are not kept; without them
  // the right strip of columns 7 .. 9 is empty (10 remains) and columns
  // 10 .. 13 see one strip of 10 and one of 50.
  const NumericImage image(1, 20, SampleType::uint8, SampleLayout::flipped,
                           [](std::int64_t col, std::int64_t) { return col < 10 ? 10.0 : 50.0; });
  std::vector<double> want(20, 14.0);
  std::fill(want.begin() + 10, want.begin() + 14, 34.0);
  std::fill(want.begin() + 14, want.end(), 54.0);
  EXPECT_EQ(levels_of(image.view, 1, false, 4.0), want);
}

TEST(LocalLevels, BlocksWithoutAStripTakeTheMedian) {
  // 3 x 11 pixels, v = 10 col + row, radius 8: blocks of 2 (a grid of 2 x 6,
  // the last row and column of blocks one pixel thick), strips 5 to 9 blocks
  // away. Only the left column of blocks has a strip (the right one, column
  // 10: mean 101) and the right column (the left one, columns 0 and 1: mean
  // 6); the others take the median of the 33 values, 51. The noise is 1 (every
  // difference 10). Second pass: column 10 is not kept, so block column 0
  // keeps 101.
  const NumericImage image(3, 11, SampleType::float64, SampleLayout::fortran, [](std::int64_t col, std::int64_t row) {
    return 10.0 * static_cast<double>(col) + static_cast<double>(row);
  });
  std::vector<double> want;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 11; ++col) want.push_back(col < 2 ? 105.0 : col < 10 ? 55.0 : 10.0);
  }
  EXPECT_EQ(levels_of(image.view, 8, false, 4.0), want);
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
