// The search core without Python: window, combine rule, disk score over
// buffers of every stride sign, and the fast scorer against the definition.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "reference.h"
#include "search/disk.h"
#include "search/search.h"

namespace ringspot {
namespace {

constexpr std::uint32_t MAX = 4294967295u;

// A row-major buffer and views of it in several layouts, all showing the same
// logical image.
struct Image {
  std::uint64_t rows, cols;
  std::vector<std::uint8_t> pixels;  // row-major

  Image(std::uint64_t r, std::uint64_t c, std::uint8_t fill = 0) : rows(r), cols(c), pixels(r * c, fill) {}
  std::uint8_t& at(std::uint64_t row, std::uint64_t col) { return pixels[row * cols + col]; }

  ImageView c_order() const { return {pixels.data(), rows, cols, static_cast<std::int64_t>(cols), 1}; }
};

// The same logical image stored flipped on both axes, read with negative strides.
struct FlippedStore {
  std::vector<std::uint8_t> bytes;
  ImageView view;
  explicit FlippedStore(const Image& image) : bytes(image.pixels.rbegin(), image.pixels.rend()) {
    const auto c = static_cast<std::int64_t>(image.cols);
    const std::uint8_t* last = bytes.empty() ? bytes.data() : bytes.data() + bytes.size() - 1;
    view = {last, image.rows, image.cols, -c, -1};
  }
};

// Column-major storage: the transpose layout.
struct FortranStore {
  std::vector<std::uint8_t> bytes;
  ImageView view;
  explicit FortranStore(const Image& image) : bytes(image.pixels.size()) {
    for (std::uint64_t r = 0; r < image.rows; ++r)
      for (std::uint64_t c = 0; c < image.cols; ++c) bytes[c * image.rows + r] = image.pixels[r * image.cols + c];
    view = {bytes.data(), image.rows, image.cols, 1, static_cast<std::int64_t>(image.rows)};
  }
};

// A blob of radius 2 centred at column 5, row 3 on 7 x 9.
Image blob() {
  Image image(7, 9);
  for (std::uint64_t r = 0; r < 7; ++r)
    for (std::uint64_t c = 0; c < 9; ++c)
      if ((c - 5) * (c - 5) + (r - 3) * (r - 3) <= 4) image.at(r, c) = 255;
  return image;
}

// Every counter this CPU runs against the byte-at-a-time definition, over
// lengths across the vector widths and the 255-block limit, at every alignment.
TEST(BrightCount, EveryCounterMatchesTheScalarOne) {
  std::mt19937_64 random(11);
  std::vector<std::uint8_t> bytes(20000);
  const std::uint8_t values[] = {0, 255, 255, 254, 1, 127, 128};
  for (auto& b : bytes) b = values[random() % std::size(values)];
  std::vector<std::uint8_t> all_bright(9000, 255);
  const auto counters = runnable_bright_counters();
  ASSERT_GE(counters.size(), 2u);
  EXPECT_EQ(selected_bright_counter(), counters.back().count);
  for (const BrightCounter& counter : counters) {
    for (std::uint64_t length :
         {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 100, 255 * 16, 255 * 16 + 5, 255 * 32 + 40, 9000}) {
      for (std::uint64_t offset = 0; offset < 33; offset += 1) {
        ASSERT_EQ(counter.count(bytes.data() + offset, length), count_bright_scalar(bytes.data() + offset, length))
            << counter.name << " length " << length << " offset " << offset;
      }
      ASSERT_EQ(counter.count(all_bright.data(), length), length) << counter.name;
    }
  }
}

TEST(SearchWindow, SaturatesAtBothEnds) {
  struct Case {
    Point guess;
    std::uint32_t space;
    SearchWindow expected;
  } cases[] = {
      {{0, 0}, 3, {0, 3, 0, 3}},
      {{2, 1}, 3, {0, 5, 0, 4}},
      {{MAX, MAX}, 2, {MAX - 2, MAX, MAX - 2, MAX}},
      {{100, 7}, 0, {100, 100, 7, 7}},
      {{5, MAX - 1}, MAX, {0, MAX, 0, MAX}},
  };
  for (const Case& c : cases) EXPECT_EQ(make_search_window(c.guess, c.space), c.expected);
}

TEST(BetterOf, KeepsEarlierOnlyWhenStrictlyHigher) {
  const ScoredCenter a{1, 1, 5}, b{2, 2, 5}, c{3, 3, 6};
  EXPECT_EQ(better_of(a, b), b);  // tie: later wins
  EXPECT_EQ(better_of(c, a), c);
  EXPECT_EQ(better_of(a, c), c);
  EXPECT_EQ(better_of(NO_CENTER, a), a);
  const ScoredCenter zero{9, 9, 0};
  EXPECT_EQ(better_of(zero, NO_CENTER), NO_CENTER);  // not a right identity
}

// The stepped table of half-widths is the square root's, row by row, for
// every radius to 3000 and for radii near 2^16, 2^31 and 2^32 (their first
// 2^20 + 1 rows, as a region's table holds at most).
TEST(DiskHalfWidths, TheSteppedTableIsTheSquareRoots) {
  std::vector<std::int32_t> table;
  const auto check = [&](std::uint32_t radius, std::int64_t count) {
    table.assign(static_cast<std::size_t>(count), -1);
    disk_half_widths(radius, table.data(), count);
    for (std::int64_t i = 0; i < count; ++i) {
      ASSERT_EQ(static_cast<std::uint32_t>(table[static_cast<std::size_t>(i)]),
                disk_half_width(radius, static_cast<std::uint64_t>(i)))
          << "radius " << radius << " offset " << i;
    }
  };
  for (std::uint32_t radius = 0; radius <= 3000; ++radius) check(radius, std::int64_t{radius} + 1);
  for (const std::uint32_t radius : {65535u, 65536u, 2147483647u, 2147483648u, 4294967295u}) {
    check(radius, std::min<std::int64_t>(std::int64_t{radius} + 1, (std::int64_t{1} << 20) + 1));
  }
}

TEST(DiskScore, WeightsOnAFullImage) {
  const Image image(5, 5, 255);
  const std::pair<std::uint32_t, std::int32_t> cases[] = {{0, 4}, {1, 12}, {2, 24}, {3, 36}, {7, 36}, {MAX, 36}};
  FlippedStore flipped(image);
  FortranStore fortran(image);
  for (auto [radius, expected] : cases) {
    EXPECT_EQ(disk_score(image.c_order(), 2, 2, radius), expected) << radius;
    EXPECT_EQ(disk_score(flipped.view, 2, 2, radius), expected) << radius;
    EXPECT_EQ(disk_score(fortran.view, 2, 2, radius), expected) << radius;
  }
}

TEST(DiskScore, WeightsOfASinglePixel) {
  Image image(5, 5);
  image.at(2, 2) = 255;
  const struct {
    std::uint32_t x, y;
    std::int32_t expected;
  } cases[] = {{2, 2, 4}, {3, 2, 2}, {2, 0, 2}, {3, 3, 1}, {4, 3, 0}};
  FlippedStore flipped(image);
  for (const auto& c : cases) {
    EXPECT_EQ(disk_score(image.c_order(), c.x, c.y, 2), c.expected) << c.x << "," << c.y;
    EXPECT_EQ(disk_score(flipped.view, c.x, c.y, 2), c.expected) << c.x << "," << c.y;
  }
}

TEST(DiskScore, ZeroStridesReadOneByteEverywhere) {
  const std::uint8_t bright = 255;
  const ImageView broadcast{&bright, 5, 5, 0, 0};
  EXPECT_EQ(disk_score(broadcast, 2, 2, 2), 24);
  const std::uint8_t row[] = {0, 255, 0, 255, 0};
  const ImageView repeated_rows{row, 4, 5, 0, 1};
  EXPECT_EQ(disk_score(repeated_rows, 1, 1, 1), disk_score_literal(repeated_rows, 1, 1, 1));
}

TEST(DiskScore, OutsideTheImageCountsNothing) {
  const Image image(5, 5, 255);
  EXPECT_EQ(disk_score(image.c_order(), MAX, 2, 1), 0);
  // Radius 2^32-1 from row 2^32-1 reaches rows 0..4: row 0 (offset r) only at
  // the centre column, weight 2; rows 1..4 whole, 5 + 1 each.
  EXPECT_EQ(disk_score(image.c_order(), 2, MAX, MAX), 26);
  EXPECT_EQ(disk_score(Image(0, 5).c_order(), 0, 0, 3), 0);
  EXPECT_EQ(disk_score(Image(5, 0).c_order(), 0, 0, 3), 0);
}

TEST(Search, WorkedExamples) {
  EXPECT_EQ(circle_fit_brute_force_parallel(blob().c_order(), {3, 3}, 2, 3), (Point{5, 3}));
  Image tie(1, 5);
  tie.at(0, 1) = tie.at(0, 3) = 255;
  EXPECT_EQ(circle_fit_brute_force_parallel(tie.c_order(), {2, 0}, 0, 2), (Point{3, 0}));
  EXPECT_EQ(circle_fit_brute_force_parallel(Image(4, 4).c_order(), {1, 1}, 1, 1), (Point{2, 2}));
  EXPECT_EQ(circle_fit_brute_force_parallel(Image(4, 4, 254).c_order(), {1, 1}, 1, 1), (Point{2, 2}));
  EXPECT_EQ(circle_fit_brute_force_parallel(Image(5, 5).c_order(), {100, 100}, 3, 0), (Point{100, 100}));
  EXPECT_EQ(circle_fit_brute_force_parallel(Image(1, 1, 255).c_order(), {MAX, MAX}, 1, 2), (Point{MAX, MAX}));
  EXPECT_EQ(circle_fit_brute_force_parallel(Image(0, 3).c_order(), {0, 0}, 1, 1), (Point{1, 1}));
}

// The fast scorer against the definition, over random images, layouts,
// radii and candidates inside, at the edges of and outside the image.
TEST(DiskScore, FastScorerMatchesTheDefinition) {
  std::mt19937_64 random(20261218);
  const std::uint8_t values[] = {0, 0, 0, 255, 255, 254, 1};
  for (int round = 0; round < 300; ++round) {
    Image image(random() % 24, random() % 40);
    for (auto& p : image.pixels) p = values[random() % std::size(values)];
    FlippedStore flipped(image);
    FortranStore fortran(image);
    const std::uint32_t radius = static_cast<std::uint32_t>(random() % 12);
    for (int k = 0; k < 20; ++k) {
      const auto x = static_cast<std::uint32_t>(random() % (image.cols + 2 * radius + 3));
      const auto y = static_cast<std::uint32_t>(random() % (image.rows + 2 * radius + 3));
      const std::int64_t expected = disk_score_literal(image.c_order(), x, y, radius);
      ASSERT_EQ(disk_score(image.c_order(), x, y, radius), expected);
      ASSERT_EQ(disk_score(flipped.view, x, y, radius), expected);
      ASSERT_EQ(disk_score(fortran.view, x, y, radius), expected);
    }
  }
}

// The column cursor against the definition: a run of consecutive y from a
// start inside, at the edges of or outside the image, in every layout
// (the Fortran one steps along the scorer's transposed columns).
TEST(DiskScore, ColumnCursorMatchesTheDefinition) {
  std::mt19937_64 random(4242);
  const std::uint8_t values[] = {0, 0, 255, 255, 254};
  for (int round = 0; round < 200; ++round) {
    Image image(random() % 20, random() % 20);
    for (auto& p : image.pixels) p = values[random() % std::size(values)];
    FlippedStore flipped(image);
    FortranStore fortran(image);
    const std::uint8_t bright = 255;
    const ImageView broadcast{&bright, image.rows, image.cols, 0, 0};
    const auto radius = static_cast<std::uint32_t>(random() % 9);
    const auto x = static_cast<std::uint32_t>(random() % (image.cols + 2 * radius + 2));
    const auto y0 = static_cast<std::uint32_t>(random() % (image.rows + 2 * radius + 2));
    for (const ImageView& view : {image.c_order(), flipped.view, fortran.view, broadcast}) {
      const DiskScorer scorer(view, radius);
      DiskScorer::ColumnCursor cursor(scorer, x, y0);
      for (std::uint32_t y = y0; y < y0 + image.rows + 2 * radius + 3; ++y) {
        ASSERT_EQ(cursor.score(), disk_score_literal(view, x, y, radius)) << x << "," << y << " r" << radius;
        cursor.advance();
      }
    }
  }
  // Near the top of the coordinate range.
  const Image full(3, 3, 255);
  const DiskScorer scorer(full.c_order(), 2);
  DiskScorer::ColumnCursor cursor(scorer, 1, MAX - 3);
  for (std::uint32_t y = MAX - 3; y < MAX; ++y, cursor.advance()) EXPECT_EQ(cursor.score(), 0);
  EXPECT_EQ(cursor.score(), 0);
}

// Half-widths beyond the scorer's table, on a tall image.
TEST(DiskScore, LargeRadiusMatchesTheDefinition) {
  Image image(1500, 3);
  std::mt19937_64 random(7);
  for (auto& p : image.pixels) p = random() % 3 == 0 ? 255 : 0;
  for (std::uint32_t radius : {1023u, 1024u, 1100u}) {
    for (std::uint32_t y : {0u, 700u, 1499u, 2000u}) {
      EXPECT_EQ(disk_score(image.c_order(), 1, y, radius), disk_score_literal(image.c_order(), 1, y, radius))
          << radius << " " << y;
    }
  }
}

}  // namespace
}  // namespace ringspot
