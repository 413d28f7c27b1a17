// The worker pool under stress, and the parallel search against the
// sequential one. Also built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reference.h"
#include "runtime/worker_pool.h"
#include "search/covering_disks.h"
#include "search/mask_region.h"
#include "search/parallel_search.h"

namespace ringspot {
namespace {

constexpr std::uint32_t MAX = 4294967295u;

TEST(WorkerPool, EveryTaskRunsExactlyOnceForEveryThreadCount) {
  for (std::size_t threads : {1, 2, 4, 16}) {
    WorkerPool pool(threads);
    for (std::size_t count : {0, 1, 2, 3, 17, 1000}) {
      for (std::size_t asked : {1ul, 2ul, threads, threads + 5}) {
        std::vector<std::atomic<int>> runs(count);
        pool.parallel_for(count, asked, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " " << count << " " << i;
      }
    }
  }
}

TEST(WorkerPool, NoMoreThreadsJoinThanAskedFor) {
  WorkerPool pool(8);
  for (std::size_t asked : {1, 2, 3, 8, 9}) {
    std::mutex lock;
    std::set<std::thread::id> seen;
    pool.parallel_for(400, asked, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::lock_guard<std::mutex> hold(lock);
      seen.insert(std::this_thread::get_id());
    });
    EXPECT_LE(seen.size(), std::min<std::size_t>(asked, 9)) << asked;
    EXPECT_TRUE(seen.count(std::this_thread::get_id()) == 1) << "the caller takes tasks itself";
  }
}

TEST(WorkerPool, TheFirstFailureIsRaisedAfterEveryTaskHasFinished) {
  WorkerPool pool(4);
  std::atomic<int> running{0}, finished{0};
  bool caught = false;
  try {
    pool.parallel_for(64, 4, [&](std::size_t i) {
      running.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      finished.fetch_add(1);
      running.fetch_sub(1);
      if (i % 5 == 1) throw std::runtime_error("task failed");
    });
  } catch (const std::runtime_error& failure) {
    caught = std::string(failure.what()) == "task failed";
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(running.load(), 0) << "a task was still running when the failure was raised";
  EXPECT_LT(finished.load(), 64) << "tasks after the failure should be skipped";
  // The pool serves the next loop as usual.
  std::atomic<int> runs{0};
  pool.parallel_for(50, 4, [&](std::size_t) { runs.fetch_add(1); });
  EXPECT_EQ(runs.load(), 50);
}

TEST(WorkerPool, ManyOutsideThreadsCallAtOnce) {
  WorkerPool pool(4);
  std::vector<std::thread> callers;
  std::atomic<bool> wrong{false};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 200; ++round) {
        const std::size_t count = static_cast<std::size_t>(1 + (c * 7 + round) % 37);
        std::atomic<std::uint64_t> sum{0};
        pool.parallel_for(count, 4, [&](std::size_t i) { sum.fetch_add(i + 1); });
        if (sum.load() != count * (count + 1) / 2) wrong.store(true);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_FALSE(wrong.load());
}

TEST(WorkerPool, ALoopStartedInsideALoopRunsOnItsThread) {
  WorkerPool pool(3);
  std::atomic<int> inner{0};
  std::atomic<bool> moved{false};
  pool.parallel_for(6, 3, [&](std::size_t) {
    const auto here = std::this_thread::get_id();
    pool.parallel_for(5, 3, [&](std::size_t) {
      if (std::this_thread::get_id() != here) moved.store(true);
      inner.fetch_add(1);
    });
  });
  EXPECT_EQ(inner.load(), 30);
  EXPECT_FALSE(moved.load());
}

TEST(WorkerPool, APoolOfAThousandThreadsAnswersSmallLoopsQuickly) {
  WorkerPool pool(1000);
  std::atomic<int> runs{0};
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 200; ++round) pool.parallel_for(3, 1000, [&](std::size_t) { runs.fetch_add(1); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(runs.load(), 600);
  // Three tasks wake at most two workers, not the thousand: far below a
  // millisecond a loop even on a loaded machine.
  EXPECT_LT(seconds, 2.0);
}

// Busy-waits for `time` on this thread: work that a sleeping thread would not do.
void work_for(std::chrono::microseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A loop whose helpers are held up (each task a helper takes sleeps, as a
// descheduled thread would) while the caller's own tasks are quick.
void loop_with_held_helpers(WorkerPool& pool) {
  const auto caller = std::this_thread::get_id();
  pool.parallel_for(64, pool.thread_count(), [&](std::size_t) {
    if (std::this_thread::get_id() == caller) {
      work_for(std::chrono::microseconds(20));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

TEST(WorkerPool, HelpersThatHoldTheCallerUpAreLetJoinLessAndComeBackLater) {
  WorkerPool pool(4);
  ASSERT_EQ(pool.threads_now(), 4u);
  std::size_t least = pool.threads_now();
  for (int round = 0; round < 12 && least > 1; ++round) {
    loop_with_held_helpers(pool);
    least = std::min(least, pool.threads_now());
  }
  // 3 helpers, then 1, then none: the caller stops waiting for them.
  ASSERT_EQ(least, 1u);
  std::atomic<int> runs{0};
  pool.parallel_for(64, 4, [&](std::size_t) { runs.fetch_add(1); });
  EXPECT_EQ(runs.load(), 64);
  // Loops that go well bring them back: one helper is tried after a while,
  // then twice as many after each good loop. The loops take the threads that
  // threads_now() offers, as a search's plan does: a pool that offered the
  // caller alone until a helper had been tried would never try one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pool.threads_now() < 4 && std::chrono::steady_clock::now() < deadline) {
    pool.parallel_for(64, pool.threads_now(), [&](std::size_t) { work_for(std::chrono::microseconds(100)); });
  }
  EXPECT_EQ(pool.threads_now(), 4u);
}

// One helper that holds the caller up once keeps its seat (a quiet machine
// does that now and then); held up again soon after, it loses it.
TEST(WorkerPool, OneHelperHeldUpOnceKeepsItsSeat) {
  WorkerPool pool(2);
  ASSERT_EQ(pool.threads_now(), 2u);
  loop_with_held_helpers(pool);
  EXPECT_EQ(pool.threads_now(), 2u);
  // A caller slowed down on a busy machine may wait less than it worked:
  // that loop is no stall, and the next is tried.
  for (int round = 0; round < 12 && pool.threads_now() > 1; ++round) loop_with_held_helpers(pool);
  EXPECT_EQ(pool.threads_now(), 1u);
}

// Helpers that the system runs all along but that take longer than the
// caller (a first touch of their scratch, a slower share of the work) are
// not held-up helpers: the pool keeps letting them join.
TEST(WorkerPool, HelpersThatRunLongerThanTheCallerKeepTheirSeats) {
  WorkerPool pool(2);
  ASSERT_EQ(pool.threads_now(), 2u);
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 4; ++round) {
    pool.parallel_for(16, 2, [&](std::size_t) {
      work_for(std::this_thread::get_id() == caller ? std::chrono::microseconds(10) : std::chrono::milliseconds(2));
    });
    EXPECT_EQ(pool.threads_now(), 2u) << "round " << round;
  }
}

// A caller that the system runs for less than half of its own tasks' time
// (here it sleeps through them, as a thread descheduled on a crowded machine
// would wait) takes fewer helpers, even though none of them held it up.
TEST(WorkerPool, ACallerThatIsNotRunTakesFewerHelpers) {
  WorkerPool pool(4);
  ASSERT_EQ(pool.threads_now(), 4u);
  std::atomic<int> runs{0};
  // The caller's CPU time is read from the loop after a long one on.
  for (int round = 0; round < 2; ++round) {
    pool.parallel_for(16, 4, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      runs.fetch_add(1);
    });
  }
  EXPECT_EQ(runs.load(), 32);
  EXPECT_LT(pool.threads_now(), 4u);
  // Loops whose caller runs through its tasks leave the count where it is
  // or bring it back up.
  const std::size_t after = pool.threads_now();
  pool.parallel_for(16, 4, [&](std::size_t) { work_for(std::chrono::microseconds(200)); });
  EXPECT_GE(pool.threads_now(), after);
}

#if !defined(__SANITIZE_THREAD__)
// In a child process: 4096 stacks of 2 MiB do not fit in 1 GiB of address space.
[[noreturn]] void start_pool_in_too_little_address_space() {
  const rlimit limit{1u << 30, 1u << 30};
  setrlimit(RLIMIT_AS, &limit);
  try {
    WorkerPool pool(4096);
    std::exit(2);
  } catch (const PoolStartFailure& failure) {
    const bool described = failure.which < 4096 && failure.count == 4096 && failure.code != 0;
    std::exit(described ? 0 : 3);
  }
}

TEST(WorkerPoolDeathTest, AThreadThatCannotStartFailsTheCreation) {
  EXPECT_EXIT(start_pool_in_too_little_address_space(), testing::ExitedWithCode(0), "");
}
#endif

struct Buffer {
  std::uint64_t rows, cols;
  std::vector<std::uint8_t> pixels;
  ImageView view() const { return {pixels.data(), rows, cols, static_cast<std::int64_t>(cols), 1}; }
};

Buffer random_buffer(std::mt19937_64& random, std::uint64_t rows, std::uint64_t cols) {
  Buffer buffer{rows, cols, std::vector<std::uint8_t>(rows * cols)};
  for (auto& p : buffer.pixels) p = random() % 4 == 0 ? 255 : 0;
  return buffer;
}

TEST(ParallelSearch, EqualsTheSequentialSearchForEveryThreadCount) {
  std::mt19937_64 random(99);
  std::vector<std::unique_ptr<WorkerPool>> pools;
  for (std::size_t threads : {1, 2, 3, 8}) pools.push_back(std::make_unique<WorkerPool>(threads));
  for (int round = 0; round < 80; ++round) {
    const Buffer buffer = random_buffer(random, random() % 60, random() % 60);
    const std::uint32_t radius = static_cast<std::uint32_t>(random() % 9);
    const Point guess{static_cast<std::uint32_t>(random() % 80), static_cast<std::uint32_t>(random() % 80)};
    const SearchWindow window = make_search_window(guess, static_cast<std::uint32_t>(random() % 40));
    const ScoredCenter expected = search_best_center(buffer.view(), window, radius);
    for (auto& pool : pools) {
      ASSERT_EQ(search_best_center_on(*pool, pool->thread_count(), buffer.view(), window, radius), expected)
          << "round " << round << " threads " << pool->thread_count();
    }
  }
}

TEST(ParallelSearch, TilesCoverTheWindowOnceInWholeStrips) {
  const std::uint64_t sizes[][2] = {{1, 1}, {898, 3}, {41, 3001}, {71, 3}, {1u << 20, 1u << 20}};
  for (const auto& [width, height] : sizes) {
    for (double work : {1e3, 1e6, 1e9, 1e13}) {
      for (std::uint64_t multiple : {1, 32}) {
        for (std::size_t threads : {1, 2, 15, 64}) {
          const TilePlan plan = plan_tiles(width, height, work, multiple, threads);
          // The strips and bands tile the window exactly: none starts past its end.
          ASSERT_GE(plan.strips * plan.strip_width, width);
          ASSERT_LT((plan.strips - 1) * plan.strip_width, width);
          ASSERT_GE(plan.bands * plan.band_height, height);
          ASSERT_LT((plan.bands - 1) * plan.band_height, height);
          ASSERT_TRUE(plan.strips == 1 || plan.strip_width % multiple == 0);
          ASSERT_LE(plan.threads, std::max<std::size_t>(1, std::min<std::uint64_t>(threads, plan.tiles())));
          // Work below 20 ms on one thread is one tile; longer work is cut
          // into tiles of about 20 ms, between which the caller can stop.
          if ((threads == 1 && work < 2e7) || work < 1e4) {
            ASSERT_EQ(plan.tiles(), 1u) << "small work stays on the caller";
          }
          const auto stoppable = static_cast<std::uint64_t>(work / 2e7) + 1;
          ASSERT_LE(plan.tiles(), 2 * std::max<std::uint64_t>(4 * threads, stoppable))
              << "a few tiles a thread, not one per candidate";
          // As many tiles as that asks for, where whole strips and bands allow.
          const std::uint64_t most = (width + multiple - 1) / multiple * height;
          ASSERT_GE(plan.tiles(), std::min(stoppable, most) / 2) << "no tile much longer than 20 ms";
        }
      }
    }
  }
}

TEST(ParallelSearch, TheCopyAndTheImageInPlaceGiveTheSameAnswer) {
  std::mt19937_64 random(7);
  WorkerPool pool(6);
  for (int round = 0; round < 120; ++round) {
    const Buffer buffer = random_buffer(random, 1 + random() % 200, 1 + random() % 200);
    const std::uint32_t radius = static_cast<std::uint32_t>(random() % 70);
    const Point guess{static_cast<std::uint32_t>(random() % 260), static_cast<std::uint32_t>(random() % 260)};
    const SearchWindow window = make_search_window(guess, static_cast<std::uint32_t>(random() % 90));
    // Transposed too: a column stride of 1 is the copy's other orientation.
    const ImageView views[] = {buffer.view(), ImageView{buffer.pixels.data(), buffer.cols, buffer.rows, 1,
                                                        static_cast<std::int64_t>(buffer.cols)}};
    for (const ImageView& view : views) {
      const ScoredCenter in_place = search_best_center_on(pool, 6, view, window, radius, SearchMethod::in_place);
      ASSERT_EQ(search_best_center_on(pool, 6, view, window, radius), in_place) << "round " << round;
      ASSERT_EQ(search_best_center_on(pool, 1, view, window, radius), in_place) << "round " << round;
    }
  }
}

// Windows large enough for many tiles on many threads, whose tiles copy
// their own regions, and regions large enough for a fill in parallel bands;
// windows past every edge, both orientations and a column stride other than 1.
TEST(ParallelSearch, TilesWithTheirOwnCopiesAndWithOneSharedCopyAgreeWithTheImageInPlace) {
  std::mt19937_64 random(23);
  WorkerPool pool(7);
  std::map<int, int> planned;  // searches by strategy, to check that both copies were searched
  // The image, its transpose and every second column of it.
  const auto check = [&](const Buffer& buffer, const SearchWindow& window, std::uint32_t radius, int round) {
    const ImageView views[] = {
        buffer.view(),
        ImageView{buffer.pixels.data(), buffer.cols, buffer.rows, 1, static_cast<std::int64_t>(buffer.cols)},
        ImageView{buffer.pixels.data(), buffer.rows, buffer.cols / 2, static_cast<std::int64_t>(buffer.cols), 2}};
    for (const ImageView& view : views) {
      const ScoredCenter in_place = search_best_center_on(pool, 1, view, window, radius, SearchMethod::in_place);
      ASSERT_EQ(search_best_center_on(pool, 7, view, window, radius), in_place) << "round " << round;
      ASSERT_EQ(search_best_center_on(pool, 3, view, window, radius), in_place) << "round " << round;
      for (const std::size_t threads : {std::size_t{7}, std::size_t{3}}) {
        ++planned[static_cast<int>(plan_search(view, window, radius, threads).strategy)];
      }
    }
  };
  for (int round = 0; round < 24; ++round) {
    // Small disks, large disks, and disks larger still.
    const int kind = round % 3;
    const std::uint64_t rows = 480 + random() % 220, cols = 480 + random() % 220;
    const Buffer buffer = random_buffer(random, rows, cols);
    const std::uint32_t radius_base[] = {0, 120, 190};
    const std::uint32_t radius_range[] = {9, 60, 40};
    const std::uint32_t space_base[] = {60, 35, 30};
    const std::uint32_t space_range[] = {120, 25, 15};
    const auto radius = static_cast<std::uint32_t>(radius_base[kind] + random() % radius_range[kind]);
    const auto space = static_cast<std::uint32_t>(space_base[kind] + random() % space_range[kind]);
    const Point guess{static_cast<std::uint32_t>(random() % (cols + 40)),
                      static_cast<std::uint32_t>(random() % (rows + 40))};
    check(buffer, make_search_window(guess, space), radius, round);
  }
  // An image far shorter than its disks, whose tiles each read only its few
  // rows: one copy filled in parallel bands serves the whole window.
  check(random_buffer(random, 14, 1354), make_search_window({1004, 104}, 1326), 109, 24);
  for (const SearchStrategy strategy : {SearchStrategy::own_copies, SearchStrategy::shared_copy}) {
    EXPECT_GT(planned[static_cast<int>(strategy)], 0) << static_cast<int>(strategy);
  }
}

TEST(ParallelSearch, WindowsAtTheTopEdgesAndOutsideTheImage) {
  WorkerPool pool(3);
  const std::uint8_t bright = 255;
  const ImageView one_pixel{&bright, 1, 1, 1, 1};
  const SearchWindow windows[] = {make_search_window({MAX, MAX}, 2), make_search_window({MAX, 5}, 0),
                                  make_search_window({7, MAX}, 0),   make_search_window({MAX - 1, MAX - 3}, 1),
                                  make_search_window({0, 0}, 2),     make_search_window({1, 1}, 1)};
  for (const SearchWindow& window : windows) {
    EXPECT_EQ(search_best_center_on(pool, 3, one_pixel, window, 1), search_best_center(one_pixel, window, 1));
  }
  EXPECT_EQ(search_best_center_on(pool, 3, one_pixel, make_search_window({MAX, 5}, 0), 1), (ScoredCenter{MAX, 5, 0}));
  // A window of 2^64 candidates far from the image answers at once.
  EXPECT_EQ(search_best_center_on(pool, 3, one_pixel, SearchWindow{100, MAX, 0, MAX}, 1), (ScoredCenter{MAX, MAX, 0}));
}

// Regions past a lowered cap are searched in bands (and strips, when even
// one row of candidates would not fit at the full width), each copied with
// its disks' margin: the same answers as the sequential search, in every
// orientation, at the image's edges, with ties across band borders.
TEST(ParallelSearch, RegionsPastTheCapAreSearchedInBandsWithTheSameAnswer) {
  std::mt19937_64 random(41);
  WorkerPool pool(4);
  for (int round = 0; round < 30; ++round) {
    const std::uint64_t rows = 60 + random() % 140, cols = 60 + random() % 140;
    Buffer buffer = random_buffer(random, rows, cols);
    // Every third image is all bright: every interior candidate ties.
    if (round % 3 == 2) std::fill(buffer.pixels.begin(), buffer.pixels.end(), std::uint8_t{255});
    const auto radius = static_cast<std::uint32_t>(random() % 30);
    const Point guess{static_cast<std::uint32_t>(random() % (cols + 20)),
                      static_cast<std::uint32_t>(random() % (rows + 20))};
    const SearchWindow window = make_search_window(guess, static_cast<std::uint32_t>(20 + random() % 60));
    const ImageView views[] = {
        buffer.view(),
        ImageView{buffer.pixels.data(), buffer.cols, buffer.rows, 1, static_cast<std::int64_t>(buffer.cols)},
        ImageView{buffer.pixels.data() + buffer.cols - 1, buffer.rows, buffer.cols / 2,
                  static_cast<std::int64_t>(buffer.cols), -2}};
    for (const ImageView& view : views) {
      const ScoredCenter expected = search_best_center(view, window, radius);
      const RegionLayout whole(view, window, radius);
      const std::size_t row_bytes =
          whole.bytes() / static_cast<std::size_t>(std::max<std::int64_t>(whole.stored_rows, 1));
      const std::size_t margin_rows = 2 * std::size_t{radius} + 4;
      // Caps for bands of 1 and of a third of the candidates' rows, for strips
      // (a third of a full-width band), and for no copy at all.
      const auto candidate_rows = static_cast<std::size_t>(whole.cand_row_hi - whole.cand_row_lo + 1);
      for (const std::size_t cap : {(margin_rows + 1) * row_bytes, (margin_rows + candidate_rows / 3) * row_bytes,
                                    margin_rows * row_bytes / 3, std::size_t{64}}) {
        for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
          ASSERT_EQ(search_best_center_on(pool, threads, view, window, radius, SearchMethod::automatic, cap), expected)
              << "round " << round << " cap " << cap << " threads " << threads;
        }
      }
    }
  }
}

// A copy past a lowered cache budget is searched on the calling thread in
// bands (and strips, where a band of the full width would be thinner than
// its margins), one after another: the answer of the unbanded copy and of
// the sequential search, its score the literal one, for small and prefix
// radii, windows inside, across every edge and corner and partly outside, in
// every orientation, with ties across band borders on an all-bright image.
TEST(ParallelSearch, CopiesPastTheCacheBudgetAreSearchedInBandsWithTheSameAnswer) {
  struct Case {
    std::uint64_t rows, cols;
    std::uint32_t radius;
    Point guess;
    std::uint32_t space;
  };
  const Case cases[] = {
      {90, 120, 0, {60, 45}, 30},   {90, 120, 1, {60, 45}, 40},    {120, 90, 3, {0, 0}, 35},
      {120, 90, 5, {89, 119}, 30},  {100, 140, 12, {70, 2}, 45},   {100, 140, 13, {3, 60}, 40},
      {150, 150, 20, {75, 75}, 50}, {150, 150, 30, {160, 10}, 45}, {80, 200, 2, {100, 40}, 90},
      {200, 80, 40, {40, 100}, 60}, {64, 64, 60, {32, 32}, 40},    {160, 160, 7, {200, 200}, 60},
      {40, 700, 0, {350, 20}, 340}, {50, 640, 1, {330, 25}, 300},  {30, 900, 1, {880, 29}, 400},
  };
  std::mt19937_64 random(71);
  WorkerPool pool(4);
  int banded = 0, in_strips = 0;
  for (const Case& c : cases) {
    for (const bool all_bright : {false, true}) {
      Buffer buffer = random_buffer(random, c.rows, c.cols);
      if (all_bright) std::fill(buffer.pixels.begin(), buffer.pixels.end(), std::uint8_t{255});
      const SearchWindow window = make_search_window(c.guess, c.space);
      const ImageView views[] = {
          buffer.view(),
          ImageView{buffer.pixels.data(), buffer.cols, buffer.rows, 1, static_cast<std::int64_t>(buffer.cols)},
          ImageView{buffer.pixels.data() + buffer.cols - 1, buffer.rows, buffer.cols / 2,
                    static_cast<std::int64_t>(buffer.cols), -2}};
      for (const ImageView& view : views) {
        SCOPED_TRACE(testing::Message() << view.rows << "x" << view.cols << " r " << c.radius << " guess (" << c.guess.x
                                        << "," << c.guess.y << ") s " << c.space << " bright " << all_bright);
        const ScoredCenter expected = search_best_center(view, window, c.radius);
        ASSERT_EQ(disk_score_literal(view, expected.x, expected.y, c.radius), expected.score);
        const ScoredCenter whole =
            search_best_center_on(pool, 1, view, window, c.radius, SearchMethod::copy, MAX_REGION_BYTES, SIZE_MAX);
        ASSERT_EQ(whole, expected);
        const RegionLayout layout(view, window, c.radius);
        const std::size_t row_bytes =
            layout.bytes() / static_cast<std::size_t>(std::max<std::int64_t>(layout.stored_rows, 1));
        const std::size_t margin_rows = 2 * std::size_t{c.radius} + 4;
        const auto candidate_rows = static_cast<std::size_t>(layout.cand_row_hi - layout.cand_row_lo + 1);
        // Budgets for bands about as thin as their margins, for three and
        // two bands, and for strips: a full-width band would hold less than
        // one row, a half-width one as many as its margins (small radii only).
        for (const std::size_t budget :
             {(2 * margin_rows) * row_bytes, (margin_rows + candidate_rows / 3) * row_bytes,
              (margin_rows + candidate_rows / 2) * row_bytes, (3 * margin_rows) * row_bytes / 2,
              (4 * std::size_t{c.radius} + 3) * row_bytes / 2}) {
          for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
            const SearchPlan plan =
                plan_search(view, window, c.radius, threads, SearchMethod::copy, MAX_REGION_BYTES, budget);
            if (plan.strategy == SearchStrategy::bands) {
              ++banded;
              in_strips += plan.tiles.strips > 1;
            }
            ASSERT_EQ(search_best_center_on(pool, threads, view, window, c.radius, SearchMethod::copy, MAX_REGION_BYTES,
                                            budget),
                      expected)
                << "budget " << budget << " threads " << threads << " blocks " << plan.tiles.strips << "x"
                << plan.tiles.bands;
          }
        }
      }
    }
  }
  // The table reaches the bands, some of them cut into strips.
  EXPECT_GE(banded, 200);
  EXPECT_GE(in_strips, 10);
}

// The caller asks the poll between its tasks once the interval has passed;
// a stop leaves the untaken tasks unrun and the loop reports it.
TEST(ParallelSearch, APollThatStopsEndsTheSearchEarly) {
  WorkerPool pool(3);
  struct Asked {
    int count = 0;
    static bool stop(void* context) {
      ++static_cast<Asked*>(context)->count;
      return true;
    }
  } asked;
  LoopPoll poll;
  poll.stop_requested = &Asked::stop;
  poll.context = &asked;
  poll.interval_nanoseconds = 0;
  std::atomic<int> ran{0};
  EXPECT_FALSE(pool.parallel_for(1000, 3, [&](std::size_t) { ran.fetch_add(1); }, &poll));
  EXPECT_LT(ran.load(), 1000);
  EXPECT_EQ(asked.count, 1);

  std::vector<std::uint8_t> pixels(2000 * 2000, 255);
  const ImageView view{pixels.data(), 2000, 2000, 2000, 1};
  const SearchWindow window = make_search_window({1000, 1000}, 900);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    asked.count = 0;
    EXPECT_FALSE(search_best_center_polled(pool, threads, view, window, 40, &poll).has_value());
    EXPECT_EQ(asked.count, 1);
  }
  // In bands past a lowered cache budget, each band a loop of one tile: asked between the bands.
  asked.count = 0;
  EXPECT_FALSE(search_best_center_polled(pool, 1, view, window, 40, &poll, SearchMethod::automatic, MAX_REGION_BYTES,
                                         std::size_t{1} << 20)
                   .has_value());
  EXPECT_EQ(asked.count, 1);
  // A poll that never stops changes nothing.
  poll.stop_requested = [](void*) { return false; };
  EXPECT_EQ(search_best_center_polled(pool, 3, view, window, 40, &poll),
            search_best_center_on(pool, 3, view, window, 40));
}

// Windows of many candidates whose disks hold the whole image: those are
// scored by class, the rest one by one, with the answer of the search that
// scores every candidate; ties (a bright image) included.
TEST(ParallelSearch, DisksThatHoldTheWholeImageAreScoredByClass) {
  std::mt19937_64 random(57);
  WorkerPool pool(3);
  struct Case {
    std::uint64_t rows, cols;
    std::uint32_t radius;
    Point guess;
    std::uint32_t space;
  };
  const Case cases[] = {
      {1, 1, 700, {500, 500}, 560},  {1, 6, 700, {300, 900}, 560}, {5, 1, 650, {0, 0}, 1100},
      {7, 9, 720, {520, 480}, 560},  {12, 10, 600, {5, 700}, 600}, {3, 3, 2200, {2000, 2000}, 520},
      {4, 4, 900, {1200, 100}, 600},
  };
  for (const Case& c : cases) {
    for (const bool all_bright : {false, true}) {
      Buffer buffer = random_buffer(random, c.rows, c.cols);
      if (all_bright) std::fill(buffer.pixels.begin(), buffer.pixels.end(), std::uint8_t{255});
      const SearchWindow window = make_search_window(c.guess, c.space);
      const ImageView views[] = {buffer.view(), ImageView{buffer.pixels.data(), buffer.cols, buffer.rows, 1,
                                                          static_cast<std::int64_t>(buffer.cols)}};
      for (const ImageView& view : views) {
        EXPECT_TRUE(window_has_covering_disks(view, window, c.radius));
        const ScoredCenter expected = search_best_center_on(pool, 3, view, window, c.radius, SearchMethod::copy);
        EXPECT_EQ(search_best_center_on(pool, 3, view, window, c.radius), expected)
            << view.rows << "x" << view.cols << " r " << c.radius << " bright " << all_bright;
        // The winner's score is the definition's.
        EXPECT_EQ(disk_score_by_pixels(view, expected.x, expected.y, c.radius), expected.score);
      }
    }
  }
}

// The same scoring on windows far too large to score one by one.
TEST(ParallelSearch, HugeDisksOverAOnePixelImageAnswerAtOnce) {
  WorkerPool pool(2);
  const std::uint8_t bright = 255, dark = 0;
  const ImageView lit{&bright, 1, 1, 1, 1}, unlit{&dark, 1, 1, 1, 1};
  // (0, 0) holds the pixel on its own row and column: 4. Every covering
  // candidate of row 0 or column 0 scores 2, the others 1.
  EXPECT_EQ(search_best_center_on(pool, 2, lit, make_search_window({0, 0}, MAX), MAX), (ScoredCenter{0, 0, 4}));
  EXPECT_EQ(search_best_center_on(pool, 2, lit, make_search_window({0, 0}, 1u << 20), 1u << 31),
            (ScoredCenter{0, 0, 4}));
  // Off the pixel's row and column: the greatest x whose disk still holds
  // it, then the greatest y there.
  const std::uint32_t r = 1u << 31;
  const SearchWindow off{1, MAX, 1, MAX};
  const ScoredCenter far = search_best_center_on(pool, 2, lit, off, r);
  EXPECT_EQ(far.score, 1);
  EXPECT_EQ(disk_score_by_pixels(lit, far.x, far.y, r), 1);
  EXPECT_EQ(disk_score_by_pixels(lit, far.x + 1, 1, r), 0) << "no greater x holds the pixel";
  EXPECT_EQ(disk_score_by_pixels(lit, far.x, far.y + 1, r), 0) << "no greater y holds it at that x";
  EXPECT_EQ(search_best_center_on(pool, 2, unlit, make_search_window({0, 0}, MAX), MAX), (ScoredCenter{MAX, MAX, 0}));
}

TEST(ParallelSearch, ScoresPastTwoToTheThirtyOneAreExact) {
  // A broadcast bright image of 60000 x 60000: the disk of radius 30000 holds
  // about 2.8e9 weighted pixels, and the centre wins.
  const std::uint8_t bright = 255;
  const ImageView all_bright{&bright, 60000, 60000, 0, 0};
  WorkerPool pool(4);
  const ScoredCenter best = search_best_center_on(pool, 4, all_bright, make_search_window({30000, 30000}, 1), 30000);
  EXPECT_EQ(best, (ScoredCenter{30000, 30000, 2827552964}));
}

}  // namespace
}  // namespace ringspot
