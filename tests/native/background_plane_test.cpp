// The background plane against its definition spelled out over every pixel
// of the image (the ring gathered in row-major order, the medians by a full
// sort, the plane by Gaussian elimination), for every sample type and layout:
// rings inside and across the image's edges, a tilted plane with a bright
// blob, and each fallback.

#include "search/background_plane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sample_reference.h"
#include "search/disk_moments.h"

namespace ringspot {
namespace {

// a x = b by elimination with partial pivoting; nothing when the product of
// the pivots (the determinant, up to its sign) is 0 or not finite.
std::optional<std::array<double, 3>> solve_by_elimination(std::array<std::array<double, 4>, 3> a) {
  double determinant = 1;
  for (int k = 0; k < 3; ++k) {
    int pivot = k;
    for (int i = k + 1; i < 3; ++i) {
      if (std::fabs(a[i][k]) > std::fabs(a[pivot][k])) pivot = i;
    }
    std::swap(a[k], a[pivot]);
    determinant *= a[k][k];
    if (determinant == 0 || !std::isfinite(determinant)) return std::nullopt;
    for (int i = k + 1; i < 3; ++i) {
      const double factor = a[i][k] / a[k][k];
      for (int j = k; j < 4; ++j) a[i][j] -= factor * a[k][j];
    }
  }
  std::array<double, 3> x{};
  for (int k = 2; k >= 0; --k) {
    double sum = a[k][3];
    for (int j = k + 1; j < 3; ++j) sum -= a[k][j] * x[j];
    x[k] = sum / a[k][k];
  }
  return x;
}

BackgroundPlane plane_by_definition(const SampleView& view, const BackgroundRing& ring, const PlaneRule& rule) {
  std::vector<double> v, u, w;
  for (std::int64_t row = 0; row < static_cast<std::int64_t>(view.rows); ++row) {
    for (std::int64_t col = 0; col < static_cast<std::int64_t>(view.cols); ++col) {
      const double dx = static_cast<double>(col) - ring.x, dy = static_cast<double>(row) - ring.y;
      if (!in_aperture(dx, dy, ring.outer, ring.inner)) continue;
      v.push_back(value_at(view, row, col));
      u.push_back(dx);
      w.push_back(dy);
    }
  }
  BackgroundPlane fit;
  fit.count = static_cast<std::int64_t>(v.size());
  if (v.empty()) return fit;
  const std::size_t step = std::max<std::uint64_t>(1, v.size() / rule.sample);
  std::vector<double> sample;
  for (std::size_t k = 0; k < v.size(); k += step) sample.push_back(v[k]);
  const double median = median_by_sorting(sample);
  for (double& s : sample) s = std::fabs(s - median);
  const double spread = 1.4826 * median_by_sorting(sample);
  fit.noise = std::isnan(spread) ? spread : std::max(spread, rule.min_spread);
  fit.plane = {median, 0, 0};
  std::array<std::array<double, 4>, 3> normal{};
  int kept = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (!(std::fabs(v[k] - median) <= rule.clip * fit.noise)) continue;
    ++kept;
    const double basis[3] = {1.0, u[k], w[k]};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) normal[i][j] += basis[i] * basis[j];
      normal[i][3] += basis[i] * v[k];
    }
  }
  if (kept < 12) return fit;
  if (const auto solved = solve_by_elimination(normal)) fit.plane = {(*solved)[0], (*solved)[1], (*solved)[2]};
  return fit;
}

void expect_same_fit(const BackgroundPlane& got, const BackgroundPlane& want) {
  EXPECT_EQ(got.count, want.count);
  const double pairs[][2] = {{got.plane.level, want.plane.level},
                             {got.plane.slope_x, want.plane.slope_x},
                             {got.plane.slope_y, want.plane.slope_y},
                             {got.noise, want.noise}};
  for (const auto& [a, b] : pairs) {
    if (std::isnan(b)) {
      EXPECT_TRUE(std::isnan(a)) << a;
    } else {
      EXPECT_NEAR(a, b, 1e-9 * (1 + std::fabs(b)));
    }
  }
}

BackgroundPlane fit_or_fail(const SampleView& view, const BackgroundRing& ring, const PlaneRule& rule) {
  const std::optional<BackgroundPlane> fit = fit_background_plane(view, ring, rule);
  EXPECT_TRUE(fit.has_value()) << "no scratch memory for a small ring";
  return fit.value_or(BackgroundPlane{});
}

// Values 0 .. 250 (0 .. 60000 for uint16, -20 .. 300 for floats), some repeated in the integer types.
double random_value(SampleType type, std::int64_t col, std::int64_t row, std::uint32_t seed) {
  const double unit = noise_at(col, row, seed);
  switch (type) {
    case SampleType::uint8: return std::floor(unit * 250);
    case SampleType::uint16: return std::floor(unit * 60000);
    default: return -20 + 320 * unit;
  }
}

struct RingCase {
  BackgroundRing ring;
  PlaneRule rule;
};

constexpr RingCase RINGS[] = {
    {{24.6, 19.2, 6.4, 14.1}, {3.0, 512, 1.0}},   // inside the image
    {{2.3, 3.8, 5.0, 12.5}, {3.0, 64, 1.0}},      // across the top and left edges, every 2nd pixel sampled
    {{47.5, 37.0, 3.0, 9.0}, {2.5, 7, 0.5}},      // across the bottom and right edges, a sparse sample
    {{24, 19, 0, 30}, {3, 512, 1}},               // across all four edges
    {{-5.5, 20.0, 4.0, 10.0}, {1.5, 512, 1.0}},   // mostly outside
    {{25.0, 20.0, -1.0, 3.5}, {3.0, 5, 0.1}},     // a negative inner bound excludes nothing
    {{24, 19, 6.0, 6.1}, {3.0, 512, 1.0}},        // 8 pixels
    {{20.2, 18.9, 4.0, 11.0}, {0.0, 512, 0.0}},   // clip 0: the median's ties alone
    {{24.5, 19.5, 6.0, 15.0}, {-1.0, 100, 0.0}},  // clip < 0: nothing kept
    {{-30.0, 20.0, 4.0, 10.0}, {3.0, 512, 1.0}},  // wholly outside
    {{20.0, 20.0, 5.0, 4.0}, {3.0, 512, 1.0}},    // inner past outer
    {{20.0, 20.0, 3.0, -1.0}, {3.0, 512, 1.0}},   // a negative outer bound holds nothing
    {{24.5, 19.5, 2.0, 25.0}, {3.0, std::numeric_limits<std::uint64_t>::max(), 1.0}},  // every pixel sampled
};

TEST(BackgroundPlane, MatchesTheDefinition) {
  for (SampleType type : ALL_SAMPLE_TYPES) {
    for (SampleLayout layout : ALL_SAMPLE_LAYOUTS) {
      const NumericImage image(40, 50, type, layout, [&](std::int64_t col, std::int64_t row) {
        return random_value(type, col, row, static_cast<std::uint32_t>(layout) + 7);
      });
      for (const RingCase& c : RINGS) {
        SCOPED_TRACE(std::string(sample_type_name(type)) + " " + sample_layout_name(layout) + " ring " +
                     std::to_string(c.ring.x) + "," + std::to_string(c.ring.y) + " " + std::to_string(c.ring.inner) +
                     ".." + std::to_string(c.ring.outer));
        expect_same_fit(fit_or_fail(image.view, c.ring, c.rule), plane_by_definition(image.view, c.ring, c.rule));
      }
    }
  }
}

TEST(BackgroundPlane, EmptyRingsAndImages) {
  const NumericImage image(6, 7, SampleType::float64, SampleLayout::c_order,
                           [](std::int64_t, std::int64_t) { return 1.0; });
  const SampleView no_rows{image.view.data, 0, 7, 56, 8, SampleType::float64};
  for (const auto& [view, ring] : {std::pair{no_rows, BackgroundRing{2, 2, 1, 4}},
                                   {image.view, {2, 2, 1, -1}},
                                   {image.view, {2, 2, 3, 3}},
                                   {image.view, {40, 2, 1, 4}}}) {
    const BackgroundPlane fit = fit_or_fail(view, ring, {});
    EXPECT_EQ(fit.count, 0);
    EXPECT_EQ(fit.plane.level, 0.0);
    EXPECT_TRUE(std::isnan(fit.noise));
  }
}

TEST(BackgroundPlane, RecoversATiltedPlaneWithABlobLeftOut) {
  const double x = 30.4, y = 25.7;
  const auto plane = [&](std::int64_t col, std::int64_t row) {
    return 50.0 + 0.3 * (static_cast<double>(col) - x) - 0.2 * (static_cast<double>(row) - y);
  };
  const auto in_blob = [](std::int64_t col, std::int64_t row) {
    return (col - 40) * (col - 40) + (row - 30) * (row - 30) <= 6;
  };
  for (SampleLayout layout : ALL_SAMPLE_LAYOUTS) {
    SCOPED_TRACE(sample_layout_name(layout));
    const NumericImage image(60, 70, SampleType::float64, layout, [&](std::int64_t col, std::int64_t row) {
      return plane(col, row) + (in_blob(col, row) ? 1000.0 : 0.0);
    });
    const BackgroundRing ring{x, y, 8.0, 16.0};
    const BackgroundPlane fit = fit_or_fail(image.view, ring, {3.0, 512, 1.0});
    expect_same_fit(fit, plane_by_definition(image.view, ring, {3.0, 512, 1.0}));
    EXPECT_NEAR(fit.plane.level, 50.0, 1e-9);
    EXPECT_NEAR(fit.plane.slope_x, 0.3, 1e-12);
    EXPECT_NEAR(fit.plane.slope_y, -0.2, 1e-12);
    // Every pixel kept: the blob lifts the plane.
    EXPECT_GT(fit_or_fail(image.view, ring, {1e9, 512, 1.0}).plane.level, 55.0);
    // The noise alone: the same noise and count, the median for a level, no slope.
    const BackgroundPlane noise_only = fit_or_fail(image.view, ring, {3.0, 512, 1.0, false});
    EXPECT_EQ(noise_only.count, fit.count);
    EXPECT_EQ(noise_only.noise, fit.noise);
    EXPECT_EQ(noise_only.plane.slope_x, 0.0);
    EXPECT_EQ(noise_only.plane.slope_y, 0.0);
    EXPECT_NE(noise_only.plane.level, fit.plane.level);
  }
}

TEST(BackgroundPlane, TheNoiseIsAtLeastTheLeastSpread) {
  // A flat frame at 100 with a fifth of its pixels at 102: no spread about the
  // median, so the least spread decides which pixels the plane keeps.
  const NumericImage image(40, 50, SampleType::uint8, SampleLayout::c_order, [](std::int64_t col, std::int64_t row) {
    return noise_at(col, row, 4) < 0.2 ? 102.0 : 100.0;
  });
  const BackgroundRing ring{24.5, 19.5, 5.0, 15.0};
  for (double least : {0.0, 1.0}) {
    SCOPED_TRACE(least);
    const BackgroundPlane fit = fit_or_fail(image.view, ring, {3.0, 512, least});
    expect_same_fit(fit, plane_by_definition(image.view, ring, {3.0, 512, least}));
    EXPECT_EQ(fit.noise, least);
    // Kept: the pixels at 100 alone, or all of them.
    EXPECT_EQ(fit.plane.level > 100.2, least == 1.0) << fit.plane.level;
  }
}

TEST(BackgroundPlane, RowsLongerThanARunAreSummedExactly) {
  // Two rows of 3 * 2^20 columns: each half of the ring spans more than a
  // million columns. The tilted plane is exact in float32.
  constexpr std::int64_t COLS = 3 << 20;
  const double x = 1.5 * (1 << 20), y = 0.5;
  const NumericImage image(
      2, COLS, SampleType::float32, SampleLayout::c_order, [&](std::int64_t col, std::int64_t row) {
        return 2048.0 + (static_cast<double>(col) - x) * 0x1p-10 + 2.0 * (static_cast<double>(row) - y);
      });
  const BackgroundPlane fit = fit_or_fail(image.view, {x, y, 100.0, 1.4e6}, {3.0, 512, 1.0});
  EXPECT_EQ(fit.count, 2 * 2 * (1400000 - 100));
  EXPECT_NEAR(fit.plane.level, 2048.0, 1e-6);
  EXPECT_NEAR(fit.plane.slope_x, 0x1p-10, 1e-12);
  EXPECT_NEAR(fit.plane.slope_y, 2.0, 1e-9);
}

TEST(BackgroundPlane, ARingOfMillionsOfBytesIsTheDefinition) {
  // About 2.2 million uint8 pixels in adjacent columns, over 2^16 groups of
  // 16, on either side of the box's width that the whole-ring vector sums take.
  for (const auto& [size, outer] : {std::pair<std::int64_t, double>{1700, 840.0}, {1200, 599.7}}) {
    const NumericImage image(size, size, SampleType::uint8, SampleLayout::c_order,
                             [&](std::int64_t col, std::int64_t row) {
                               return std::floor(noise_at(col, row, 5) * 40) + 0.05 * static_cast<double>(col % 97);
                             });
    const BackgroundRing ring{size / 2 + 0.3, size / 2 - 0.6, 30.0, outer};
    expect_same_fit(fit_or_fail(image.view, ring, {3.0, 512, 1.0}),
                    plane_by_definition(image.view, ring, {3.0, 512, 1.0}));
  }
}

TEST(BackgroundPlane, ByteFramesGiveTheSameNumbersInEveryLayout) {
  // Their sums are integers until the last step: the plane, and the disk
  // moments the grey-level centre takes, are the same doubles however the
  // frame is laid out.
  const auto value = [](std::int64_t col, std::int64_t row) {
    return std::floor(noise_at(col, row, 3) * 60) + static_cast<double>((col + 2 * row) % 50);
  };
  const NumericImage reference(60, 70, SampleType::uint8, SampleLayout::c_order, value);
  const BackgroundRing ring{33.4, 28.7, 9.0, 24.5};
  const PlaneRule rule{3.0, 512, 1.0};
  const BackgroundPlane want = fit_or_fail(reference.view, ring, rule);
  const Aperture aperture{34.6, 29.2, 13.5, -1.0, 41.3};
  const DiskMoments moments = measure_disk_moments(reference.view, aperture);
  for (SampleLayout layout : ALL_SAMPLE_LAYOUTS) {
    SCOPED_TRACE(sample_layout_name(layout));
    const NumericImage image(60, 70, SampleType::uint8, layout, value);
    const BackgroundPlane got = fit_or_fail(image.view, ring, rule);
    EXPECT_EQ(got.plane.level, want.plane.level);
    EXPECT_EQ(got.plane.slope_x, want.plane.slope_x);
    EXPECT_EQ(got.plane.slope_y, want.plane.slope_y);
    EXPECT_EQ(got.noise, want.noise);
    const DiskMoments m = measure_disk_moments(image.view, aperture);
    EXPECT_EQ(m.count, moments.count);
    for (const auto& [a, b] : {std::pair{m.s0, moments.s0},
                               {m.sx, moments.sx},
                               {m.sy, moments.sy},
                               {m.sxx, moments.sxx},
                               {m.syy, moments.syy},
                               {m.s2, moments.s2}}) {
      EXPECT_EQ(a, b);
    }
  }
}

TEST(BackgroundPlane, PixelsOnOneLineFallBackToTheMedian) {
  for (const auto& [rows, cols, x, y] : {std::array<std::int64_t, 4>{60, 1, 0, 30}, {1, 60, 30, 0}}) {
    const NumericImage image(
        rows, cols, SampleType::float64, SampleLayout::c_order,
        [](std::int64_t col, std::int64_t row) { return random_value(SampleType::float64, col, row, 3); });
    const BackgroundRing ring{static_cast<double>(x), static_cast<double>(y), 2.0, 20.0};
    const BackgroundPlane fit = fit_or_fail(image.view, ring, {3.0, 512, 1.0});
    expect_same_fit(fit, plane_by_definition(image.view, ring, {3.0, 512, 1.0}));
    EXPECT_EQ(fit.count, 36);
    EXPECT_EQ(fit.plane.slope_x, 0.0);
    EXPECT_EQ(fit.plane.slope_y, 0.0);
  }
}

TEST(BackgroundPlane, SumsPastTheLargestDoubleFallBackToTheMedian) {
  // Every pixel at d^2 = inf from a centre at -1e160, within an outer bound of 1e160.
  const NumericImage image(5, 5, SampleType::float64, SampleLayout::c_order,
                           [](std::int64_t col, std::int64_t row) { return static_cast<double>(5 * row + col); });
  const BackgroundPlane fit = fit_or_fail(image.view, {-1e160, 2.0, -1.0, 1e160}, {3.0, 512, 1e9});
  EXPECT_EQ(fit.count, 25);
  EXPECT_EQ(fit.plane.level, 12.0);
  EXPECT_EQ(fit.plane.slope_x, 0.0);
  EXPECT_EQ(fit.plane.slope_y, 0.0);
}

TEST(BackgroundPlane, ANanInTheSampleMakesTheMedianNan) {
  const NumericImage image(40, 50, SampleType::float64, SampleLayout::c_order, [](std::int64_t col, std::int64_t row) {
    return col == 14 && row == 19 ? NOT_A_NUMBER : random_value(SampleType::float64, col, row, 5);
  });
  const BackgroundRing ring{24.5, 19.5, 6.0, 12.0};
  for (std::uint64_t sample : {std::uint64_t{1} << 40, std::uint64_t{5}}) {  // with and without the NaN pixel
    SCOPED_TRACE(sample);
    expect_same_fit(fit_or_fail(image.view, ring, {3.0, sample, 1.0}),
                    plane_by_definition(image.view, ring, {3.0, sample, 1.0}));
  }
  EXPECT_TRUE(std::isnan(fit_or_fail(image.view, ring, {3.0, 1 << 20, 1.0}).plane.level));
}

}  // namespace
}  // namespace ringspot
