// The iterated grey-level centre against its loop spelled out over the
// moments' definition (every pixel of the image), for every sample type and
// layout: spots on a tilted background, apertures cut by the image's edges,
// a binary mask, and the NaN results.

#include "search/grey_centre.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "sample_reference.h"

namespace ringspot {
namespace {

// Recomputes the centre the slow way, so the tests can hold find_grey_centre against it. The
// plane's level belongs to the starting point (x, y), and each move takes the centroid of the
// aperture about the current centre as the next one. The result is the centroid of the last
// aperture, one shift past its centre, while sum_xx and sum_yy stay measured about that centre.
GreyCentre centre_by_definition(const SampleView& view, double x, double y, const Plane& plane,
                                const CentreRule& rule) {
  struct Moments {
    double total, mx, my, sxx, syy;
  };
  const auto moments = [&](double cx, double cy) {
    // The level is carried along the slope to the current centre: with level 20, slope_x 0.3 and a
    // centre moved from x = 20 to 21, the offset is 20.3.
    const double offset = plane.level + plane.slope_x * (cx - x) + plane.slope_y * (cy - y);
    const DiskMoments m = moments_of_every_pixel(view, {cx, cy, rule.radius, -1.0, offset});
    // A tilt adds slope_x * dx to a pixel, hence slope_x * dx * dx to the first moment; sxx sums
    // dx * dx without the pixel values, so the product takes that pull off.
    return Moments{m.s0, m.sx - plane.slope_x * m.sxx, m.sy - plane.slope_y * m.syy, m.sxx, m.syy};
  };
  const GreyCentre none{NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER};
  double cx = x, cy = y;
  Moments m = moments(cx, cy);
  for (std::int64_t step = 0; step < rule.steps; ++step) {
    // A NaN total fails this comparison and goes on, so the NaN reaches the centre through the
    // division.
    if (m.total <= 0) return none;
    const double nx = cx + m.mx / m.total, ny = cy + m.my / m.total;
    const double moved = std::hypot(nx - cx, ny - cy);
    cx = nx;
    cy = ny;
    // Measured before the tolerance test, so that m belongs to the current centre when the loop
    // breaks. The test is strict: a tolerance of 0 never stops it, even after a move of 0.
    m = moments(cx, cy);
    if (moved < rule.tolerance) break;
  }
  if (m.total <= 0) return none;
  return {cx + m.mx / m.total, cy + m.my / m.total, m.total, m.sxx, m.syy};
}

void expect_same_centre(const GreyCentre& got, const GreyCentre& want) {
  const double pairs[][2] = {{got.cx, want.cx},
                             {got.cy, want.cy},
                             {got.total, want.total},
                             {got.sum_xx, want.sum_xx},
                             {got.sum_yy, want.sum_yy}};
  // A NaN matches only a NaN; otherwise the margin grows with the value, about 2e-8 for a
  // coordinate of 20.
  for (const auto& [a, b] : pairs) {
    if (std::isnan(b)) {
      EXPECT_TRUE(std::isnan(a)) << a;
    } else {
      EXPECT_NEAR(a, b, 1e-9 * (1 + std::fabs(b)));
    }
  }
}

// A spot of height 150 at (21.3, 17.8) on a background of level 20 tilted by
// (0.3, -0.2), with noise of +-3.
double spot_value(std::int64_t col, std::int64_t row) {
  const double dx = static_cast<double>(col) - 21.3, dy = static_cast<double>(row) - 17.8;
  const double value = 20 + 0.3 * (static_cast<double>(col) - 20) - 0.2 * (static_cast<double>(row) - 18) +
                       150 * std::exp(-(dx * dx + dy * dy) / 12.5) + 6 * (noise_at(col, row, 2) - 0.5);
  return std::round(std::max(value, 0.0) * 4) / 4;  // exact in every type but uint8, which keeps its floor
}

// The plane's level is its value at (x, y); the rule lists radius, tolerance and steps in that
// order.
struct CentreCase {
  double x, y;
  Plane plane;
  CentreRule rule;
};

constexpr CentreCase CASES[] = {
    {20, 18, {20, 0, 0}, {6.0, 0.05, 10}},
    {20.0, 18.0, {20, 0.3, -0.2}, {7.5, 0.01, 20}},           // the tilt taken out
    {23.6, 15.1, {25, 0.3, -0.2}, {5.0, 0.05, 0}},            // no move: the first aperture's centroid
    {22.0, 19.0, {20, 0, 0}, {4.0, 0.0, MOST_CENTRE_STEPS}},  // tolerance 0: every move asked for
    {1.5, 2.5, {10, 0.1, 0.1}, {6.0, 0.05, 10}},              // cut by the image's corner
    {20.0, 18.0, {20, 0.3, -0.2}, {6.0, 1e9, 5}},             // one move
    {20.0, 18.0, {20, 0, 0}, {-1.0, 0.05, 10}},               // an empty aperture: NaN
};

TEST(GreyCentre, MatchesTheDefinition) {
  for (SampleType type : ALL_SAMPLE_TYPES) {
    for (SampleLayout layout : ALL_SAMPLE_LAYOUTS) {
      const NumericImage image(40, 50, type, layout, spot_value);
      for (const CentreCase& c : CASES) {
        SCOPED_TRACE(std::string(sample_type_name(type)) + " " + sample_layout_name(layout) + " from " +
                     std::to_string(c.x) + "," + std::to_string(c.y) + " r " + std::to_string(c.rule.radius) +
                     " steps " + std::to_string(c.rule.steps));
        // Both sides read the same stored image, so rounding to the sample type cannot set them
        // apart.
        expect_same_centre(find_grey_centre(image.view, c.x, c.y, c.plane, c.rule),
                           centre_by_definition(image.view, c.x, c.y, c.plane, c.rule));
      }
    }
  }
}

TEST(GreyCentre, OfAMaskIsTheMeanOfItsDisk) {
  const auto inside = [](std::int64_t col, std::int64_t row) {
    const double dx = static_cast<double>(col) - 23.37, dy = static_cast<double>(row) - 16.81;
    return dx * dx + dy * dy <= 7.3 * 7.3;
  };
  // The reference averages the pixels the mask really sets, which need not average to exactly
  // (23.37, 16.81).
  double count = 0, sum_col = 0, sum_row = 0;
  for (std::int64_t row = 0; row < 40; ++row) {
    for (std::int64_t col = 0; col < 50; ++col) {
      if (!inside(col, row)) continue;
      count += 1;
      sum_col += static_cast<double>(col);
      sum_row += static_cast<double>(row);
    }
  }
  for (SampleLayout layout : ALL_SAMPLE_LAYOUTS) {
    SCOPED_TRACE(sample_layout_name(layout));
    const NumericImage mask(40, 50, SampleType::uint8, layout,
                            [&](std::int64_t col, std::int64_t row) { return inside(col, row) ? 255.0 : 0.0; });
    // Level 254 leaves each set pixel a weight of 1, and the total can equal the count only if
    // pixels at 0 add nothing. The first aperture cuts the disk, whose far edge is about 11.7 from
    // (20, 14); once centred, radius 9 leaves 1.7 to spare around 7.3.
    const GreyCentre found = find_grey_centre(mask.view, 20, 14, {254, 0, 0}, {9.0, 0.05, 10});
    EXPECT_NEAR(found.cx, sum_col / count, 1e-12);
    EXPECT_NEAR(found.cy, sum_row / count, 1e-12);
    EXPECT_EQ(found.total, count);
  }
}

TEST(GreyCentre, DarkImagesAndNanValuesGiveNan) {
  const NumericImage dark(20, 20, SampleType::float32, SampleLayout::c_order,
                          [](std::int64_t, std::int64_t) { return 30.0; });
  // A total of exactly zero with moves allowed, then values below the level with none, which
  // reaches the check after the loop.
  for (const auto& [level, steps] : {std::pair{30.0, std::int64_t{10}}, {31.0, std::int64_t{0}}}) {
    const GreyCentre found = find_grey_centre(dark.view, 10, 10, {level, 0, 0}, {5.0, 0.05, steps});
    for (double v : {found.cx, found.cy, found.total, found.sum_xx, found.sum_yy}) EXPECT_TRUE(std::isnan(v)) << v;
  }
  const NumericImage holed(40, 50, SampleType::float64, SampleLayout::c_order, [](std::int64_t col, std::int64_t row) {
    return col == 21 && row == 18 ? NOT_A_NUMBER : spot_value(col, row);
  });
  const GreyCentre moved = find_grey_centre(holed.view, 20, 18, {20, 0, 0}, {6.0, 0.05, 10});
  for (double v : {moved.cx, moved.cy, moved.total, moved.sum_xx, moved.sum_yy}) EXPECT_TRUE(std::isnan(v)) << v;
  // No move: the centre and total are NaN, the aperture's sums of squares are not.
  const GreyCentre still = find_grey_centre(holed.view, 20, 18, {20, 0, 0}, {6.0, 0.05, 0});
  EXPECT_TRUE(std::isnan(still.cx) && std::isnan(still.total));
  // Equal to the last bit, since the NaN pixel still counts by its position.
  EXPECT_EQ(still.sum_xx, moments_of_every_pixel(holed.view, {20, 18, 6.0, -1, 20}).sxx);
}

}  // namespace
}  // namespace ringspot
