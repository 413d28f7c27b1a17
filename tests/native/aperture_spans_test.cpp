// The rows and columns a disk about a pixel's centre covers, from its kept
// half-width table, against DiskSpans' own search of the same float64 test:
// radii whose square rounds, centres on and off the image, edges.

#include "search/aperture_spans.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ringspot {
namespace {

void expect_same_pixels(double radius, std::int64_t cx, std::int64_t cy, std::int64_t rows, std::int64_t cols) {
  const auto widths = pixel_centred_half_widths(radius);
  ASSERT_FALSE(widths.empty()) << radius;
  const TabledDiskSpans tabled(widths, cx, cy, rows, cols);
  const DiskSpans searched(static_cast<double>(cx), static_cast<double>(cy), rows, cols);
  const IndexRange searched_rows = searched.rows_within(radius);
  const IndexRange tabled_rows = tabled.rows_within();
  for (std::int64_t row = 0; row < rows; ++row) {
    const double dy = static_cast<double>(row - cy);
    const bool in_searched = row >= searched_rows.lo && row <= searched_rows.hi;
    const IndexRange want = in_searched ? searched.columns_within(dy * dy, radius) : IndexRange{};
    const bool in_tabled = row >= tabled_rows.lo && row <= tabled_rows.hi;
    const IndexRange got = in_tabled ? tabled.columns_of(row) : IndexRange{};
    // A row in the tabled range may hold no column of the image: it is empty there.
    ASSERT_EQ(want.empty(), got.empty()) << radius << " " << cx << "," << cy << " row " << row;
    if (!want.empty()) {
      EXPECT_EQ(want.lo, got.lo) << radius << " row " << row;
      EXPECT_EQ(want.hi, got.hi) << radius << " row " << row;
    }
  }
}

TEST(TabledDiskSpans, CoverWhatDiskSpansCovers) {
  // Radii of the rings a fit asks for (1.3 r, 1.6 r, 2.2 r), integers, and
  // squares that round: sqrt(2), 0.1 steps.
  const double radii[] = {0.0, 0.5, 1.0, 1.4142135623730951, 2.5, 3.9, 4.0, 5.2, 6.4, 12.0, 31.2, 38.4, 52.8, 88.0};
  for (const double radius : radii) {
    for (const auto& [cx, cy] : {std::pair{20, 18}, {0, 0}, {39, 35}, {-3, 10}, {45, -2}, {-200, 10}}) {
      expect_same_pixels(radius, cx, cy, 36, 40);
    }
  }
}

TEST(TabledDiskSpans, TablesAreKeptAndRefusedPastTheLimit) {
  const auto first = pixel_centred_half_widths(7.5);
  EXPECT_EQ(first.data(), pixel_centred_half_widths(7.5).data());
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[0], 7);
  EXPECT_EQ(first[7], 2);  // 2*2 + 7*7 = 53 <= 56.25 < 3*3 + 49
  EXPECT_TRUE(pixel_centred_half_widths(-1.0).empty());
  EXPECT_TRUE(pixel_centred_half_widths(LARGEST_TABLED_RADIUS * 2).empty());
  // Asking for more radii than are kept still answers every one rightly.
  for (int k = 0; k < 20; ++k) expect_same_pixels(3.0 + k * 0.7, 10, 10, 24, 24);
}

}  // namespace
}  // namespace ringspot
