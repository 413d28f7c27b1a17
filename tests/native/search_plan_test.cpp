// Which plan a search gets: a table of searches and the strategy, threads
// and tiles each is planned with. A change of a cost constant that flips one
// of these choices shows here.

#include "search/search_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace ringspot {
namespace {

// The highest 32-bit coordinate; as a search space around guess 0 it gives the window 0 to 2^32-1.
constexpr std::uint32_t TOP = std::numeric_limits<std::uint32_t>::max();

// Turns a strategy into text so that a failed expectation prints a word. The switch has no
// default, which lets a compiler warn when an enumerator is added without a name here.
const char* strategy_name(SearchStrategy strategy) {
  switch (strategy) {
    case SearchStrategy::outside: return "outside";
    case SearchStrategy::by_class: return "by_class";
    case SearchStrategy::calling_thread: return "calling_thread";
    case SearchStrategy::shared_copy: return "shared_copy";
    case SearchStrategy::own_copies: return "own_copies";
    case SearchStrategy::bands: return "bands";
    case SearchStrategy::in_place: return "in_place";
  }
  // Reached only by a value that matches no case above.
  return "?";
}

struct PlanCase {
  const char* name;
  std::uint64_t rows, cols;
  Point guess;
  std::uint32_t radius, search_space;
  std::size_t threads;
  SearchMethod method;
  std::size_t cap;
  // What the plan must say.
  SearchStrategy strategy;
  std::size_t planned_threads;
  std::uint64_t least_tiles, most_tiles;
  std::size_t cache = CACHE_REGION_BYTES;
};

// The plan reads no pixel: a C-order view of the shape is enough.
SearchPlan plan_of(const PlanCase& c) {
  const ImageView view{nullptr, c.rows, c.cols, static_cast<std::int64_t>(c.cols), 1};
  return plan_search(view, make_search_window(c.guess, c.search_space), c.radius, c.threads, c.method, c.cap, c.cache);
}

// A plan's first tile (a full-size one: only the last strip and band may be
// smaller), in image coordinates: the layout is not transposed here.
SearchWindow first_tile(const SearchPlan& plan) {
  return SearchWindow{static_cast<std::uint32_t>(plan.layout.cand_col_lo),
                      static_cast<std::uint32_t>(plan.layout.cand_col_lo + plan.tiles.strip_width - 1),
                      static_cast<std::uint32_t>(plan.layout.cand_row_lo),
                      static_cast<std::uint32_t>(plan.layout.cand_row_lo + plan.tiles.band_height - 1)};
}

// The bytes the copy of a plan's first tile takes.
std::size_t first_tile_copy(const PlanCase& c, const SearchPlan& plan) {
  const ImageView view{nullptr, c.rows, c.cols, static_cast<std::int64_t>(c.cols), 1};
  return RegionLayout(view, first_tile(plan), c.radius).bytes();
}

constexpr auto AUTO = SearchMethod::automatic;
constexpr std::size_t CAP = MAX_REGION_BYTES;
constexpr std::size_t NO_CACHE_BUDGET = std::numeric_limits<std::size_t>::max();

const PlanCase CASES[] = {
    {"a tracked spot, on the calling thread",
     64,
     64,
     {32, 32},
     3,
     2,
     8,
     AUTO,
     CAP,
     SearchStrategy::calling_thread,
     1,
     1,
     1},
    {"a laser spot, still on the calling thread",
     1024,
     1280,
     {640, 512},
     24,
     12,
     8,
     AUTO,
     CAP,
     SearchStrategy::calling_thread,
     1,
     1,
     1},
    {"a big disk in a small window, on the calling thread",
     2048,
     2048,
     {1024, 1024},
     200,
     20,
     8,
     AUTO,
     CAP,
     SearchStrategy::calling_thread,
     1,
     1,
     1},
    {"disks far larger than their tiles on fifteen threads: two tiles with their own copies (halving 15 seats "
     "comes to two)",
     2048,
     2048,
     {1024, 1024},
     400,
     60,
     15,
     AUTO,
     CAP,
     SearchStrategy::own_copies,
     2,
     2,
     2},
    {"the same on three threads", 2048, 2048, {1024, 1024}, 400, 60, 3, AUTO, CAP, SearchStrategy::own_copies, 2, 2, 2},
    {"disks far larger than a small window: the tiles of a shared copy would read more than the threads save, so the "
     "calling thread searches alone",
     2048,
     2048,
     {1024, 1024},
     300,
     40,
     15,
     AUTO,
     CAP,
     SearchStrategy::calling_thread,
     1,
     1,
     1},
    {"an image far shorter than its disks: each tile of one shared copy reads only its few rows",
     22,
     4406,
     {3267, 17},
     290,
     822,
     12,
     AUTO,
     CAP,
     SearchStrategy::shared_copy,
     12,
     24,
     64},
    {"the same on eight threads: two tiles with their own copies, where eight would copy the margins more than they "
     "save",
     2048,
     2048,
     {1024, 1024},
     400,
     60,
     8,
     AUTO,
     CAP,
     SearchStrategy::own_copies,
     2,
     2,
     2},
    {"a coin's wider window on fifteen threads: own copies on the few threads whose tiles pay for their margins",
     1080,
     1920,
     {980, 530},
     90,
     60,
     15,
     AUTO,
     CAP,
     SearchStrategy::own_copies,
     3,
     3,
     8},
    {"a wide window on two threads: a few tiles, whose margins the second thread pays for",
     1024,
     1024,
     {512, 512},
     40,
     100,
     2,
     AUTO,
     CAP,
     SearchStrategy::own_copies,
     2,
     2,
     8},
    {"a wide window of small disks, tiles with their own copies",
     2048,
     2048,
     {1024, 1024},
     4,
     512,
     8,
     AUTO,
     CAP,
     SearchStrategy::own_copies,
     8,
     8,
     64},
    {"a wide window at an edge, tiles with their own copies",
     1024,
     1024,
     {1000, 512},
     40,
     100,
     8,
     AUTO,
     CAP,
     SearchStrategy::own_copies,
     8,
     8,
     64},
    {"the same window on fifteen threads, one round of tiles: 7 strips in 2 bands, not 3",
     1024,
     1024,
     {512, 512},
     40,
     100,
     15,
     AUTO,
     CAP,
     SearchStrategy::own_copies,
     14,
     14,
     14},
    {"a long search on one thread, in tiles short enough to stop between",
     4000,
     4000,
     {2000, 2000},
     60,
     2000,
     1,
     AUTO,
     CAP,
     SearchStrategy::calling_thread,
     1,
     4,
     8,
     NO_CACHE_BUDGET},
    {"the same past the cache budget, in bands one after another",
     4000,
     4000,
     {2000, 2000},
     60,
     2000,
     1,
     AUTO,
     CAP,
     SearchStrategy::bands,
     1,
     8,
     16},
    {"a long window on one thread, in a few bands",
     4000,
     4000,
     {2000, 2000},
     60,
     1000,
     1,
     AUTO,
     CAP,
     SearchStrategy::bands,
     1,
     2,
     4},
    {"the same on eight threads, tiles with their own copies",
     4000,
     4000,
     {2000, 2000},
     60,
     1000,
     8,
     AUTO,
     CAP,
     SearchStrategy::own_copies,
     8,
     8,
     64},
    {"a copy within the cache budget on one thread, searched whole",
     2048,
     2048,
     {1024, 1024},
     4,
     512,
     1,
     AUTO,
     CAP,
     SearchStrategy::calling_thread,
     1,
     1,
     1},
    {"huge disks on one thread: no band as tall as its margins fits, one copy",
     4000,
     4000,
     {2000, 2000},
     1000,
     300,
     1,
     AUTO,
     CAP,
     SearchStrategy::calling_thread,
     1,
     1,
     8},
    {"a region past the cap, in bands side by side",
     20000,
     20000,
     {10000, 10000},
     300,
     8000,
     8,
     AUTO,
     CAP,
     SearchStrategy::bands,
     8,
     8,
     100000},
    {"a cap too small for one row of candidates, in place",
     2000,
     2000,
     {1000, 1000},
     50,
     500,
     8,
     AUTO,
     64,
     SearchStrategy::in_place,
     8,
     8,
     64},
    {"asked for in place",
     200,
     200,
     {100, 100},
     5,
     50,
     4,
     SearchMethod::in_place,
     CAP,
     SearchStrategy::in_place,
     4,
     4,
     64},
    {"a window wholly outside", 30, 40, {5000, 5000}, 10, 100, 8, AUTO, CAP, SearchStrategy::outside, 1, 1, 1},
    {"a huge disk over a one-pixel image, by class",
     1,
     1,
     {0, 0},
     TOP,
     TOP,
     8,
     AUTO,
     CAP,
     SearchStrategy::by_class,
     1,
     1,
     1},
    {"the same scored one by one when asked",
     1,
     1,
     {0, 0},
     3000,
     600,
     8,
     SearchMethod::copy,
     CAP,
     SearchStrategy::own_copies,
     8,
     4,
     64},
};

TEST(SearchPlan, EachSearchGetsItsPlan) {
  // Uses non-fatal expectations, so one run shows every choice that a changed constant flipped,
  // each labelled with its case name.
  for (const PlanCase& c : CASES) {
    SCOPED_TRACE(c.name);
    const SearchPlan plan = plan_of(c);
    EXPECT_STREQ(strategy_name(plan.strategy), strategy_name(c.strategy));
    EXPECT_EQ(plan.tiles.threads, c.planned_threads);
    EXPECT_GE(plan.tiles.tiles(), c.least_tiles);
    EXPECT_LE(plan.tiles.tiles(), c.most_tiles);
  }
}

// Own copies past about a core's L2 (1 MiB) are cut nearer squares, the same
// count of tiles, where that brings them within it; copies that stay past it
// either way keep their strips.
TEST(SearchPlan, OwnCopiesPastACoresCacheAreCutNearerSquares) {
  const PlanCase long_window{"", 4000, 4000, {2000, 2000}, 60, 1000, 8, AUTO, CAP, SearchStrategy::own_copies, 0, 0, 0};
  const SearchPlan cut = plan_of(long_window);
  ASSERT_EQ(cut.strategy, SearchStrategy::own_copies);
  EXPECT_EQ(cut.tiles.tiles(), 32u);  // as many as 32 strips of 64 columns, whose copies are past 1 MiB
  EXPECT_GT(cut.tiles.bands, 1u);
  EXPECT_LE(first_tile_copy(long_window, cut), std::size_t{1} << 20);
  const PlanCase large_disks{"", 2048, 2048, {1024, 1024}, 400, 60, 8, AUTO, CAP, SearchStrategy::own_copies, 0, 0, 0};
  const SearchPlan kept = plan_of(large_disks);
  ASSERT_EQ(kept.strategy, SearchStrategy::own_copies);
  EXPECT_EQ(kept.tiles.bands, 1u);
  EXPECT_GT(first_tile_copy(large_disks, kept), std::size_t{1} << 20);
}

// Small disks' own copies go in bands of the whole width, so that the copies
// the threads hold at once come to no more than one copy of the whole, where
// strips of 32 candidates store each row's padding for a few copied cols;
// disks whose margins the strips copy anyway keep the strips.
TEST(SearchPlan, SmallDisksOwnCopiesGoInBandsThatStoreLess) {
  for (const std::size_t threads : {std::size_t{4}, std::size_t{8}, std::size_t{15}}) {
    for (const std::uint32_t radius : {0u, 4u, 8u}) {
      const PlanCase c{"", 2048, 2048, {1024, 1024}, radius, 512, threads, AUTO, CAP, SearchStrategy::own_copies,
                       0,  0,    0};
      const SearchPlan plan = plan_of(c);
      SCOPED_TRACE(::testing::Message() << "radius " << radius << " on " << threads << " threads");
      ASSERT_EQ(plan.strategy, SearchStrategy::own_copies);
      EXPECT_EQ(plan.tiles.strips, 1u);
      EXPECT_GE(plan.tiles.bands, plan.tiles.threads);
      EXPECT_LE(first_tile_copy(c, plan) * plan.tiles.threads, plan.layout.bytes());
    }
  }
  const PlanCase wide{"", 1024, 1024, {512, 512}, 40, 100, 15, AUTO, CAP, SearchStrategy::own_copies, 0, 0, 0};
  EXPECT_GT(plan_of(wide).tiles.strips, 1u);
}

// Bands keep every thread's copy within its share of the cap.
TEST(SearchPlan, BandsFitTheirShareOfTheCap) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    const PlanCase c{"", 20000, 20000, {10000, 10000}, 300, 8000, threads, AUTO, CAP, SearchStrategy::bands, 0, 0, 0};
    const SearchPlan plan = plan_of(c);
    ASSERT_EQ(plan.strategy, SearchStrategy::bands) << threads;
    const std::size_t share = MAX_REGION_BYTES / plan.tiles.threads;
    EXPECT_LE(first_tile_copy(c, plan), share) << threads;
  }
}

// Bands past the cache budget each fit it, and are at least as tall as
// their margins (or hold every candidate row), on one thread one after another.
TEST(SearchPlan, CacheBandsFitTheBudget) {
  struct Budgeted {
    std::uint64_t rows, cols;
    std::uint32_t radius, search_space;
    std::size_t cache;
  };
  const Budgeted cases[] = {{4000, 4000, 60, 1000, CACHE_REGION_BYTES},
                            {8000, 8000, 60, 3000, CACHE_REGION_BYTES},
                            {4000, 4000, 8, 1800, CACHE_REGION_BYTES},
                            {600, 600, 20, 200, 150'000},
                            {60, 3000, 1, 1400, 30'000},
                            {3000, 60, 0, 1400, 5'000}};
  for (const Budgeted& b : cases) {
    SCOPED_TRACE(testing::Message() << b.rows << "x" << b.cols << " r " << b.radius << " s " << b.search_space);
    const ImageView view{nullptr, b.rows, b.cols, static_cast<std::int64_t>(b.cols), 1};
    const SearchWindow window = make_search_window(
        Point{static_cast<std::uint32_t>(b.cols / 2), static_cast<std::uint32_t>(b.rows / 2)}, b.search_space);
    const SearchPlan plan = plan_search(view, window, b.radius, 1, AUTO, CAP, b.cache);
    ASSERT_EQ(plan.strategy, SearchStrategy::bands);
    EXPECT_EQ(plan.tiles.threads, 1u);
    EXPECT_GE(plan.tiles.tiles(), 2u);
    const auto height = static_cast<std::uint64_t>(plan.layout.cand_row_hi - plan.layout.cand_row_lo + 1);
    EXPECT_GE(plan.tiles.band_height, std::min<std::uint64_t>(2 * b.radius, height));
    const SearchWindow block = first_tile(plan);
    EXPECT_LE(RegionLayout(view, block, b.radius).bytes(), b.cache);
    // Each block is searched whole: planned again, it is not cut further.
    EXPECT_EQ(plan_search(view, block, b.radius, 1, SearchMethod::copy, plan.layout.bytes(), b.cache).strategy,
              SearchStrategy::calling_thread);
  }
}

}  // namespace
}  // namespace ringspot
