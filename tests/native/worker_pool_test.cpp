// The worker pool under stress, and the parallel search against the
// sequential one. Also built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/worker_pool.h"
#include "search/parallel_search.h"
#include "search/search.h"
#include "reference.h"

namespace ringspot {
namespace {

constexpr std::uint32_t MAX = 4294967295u;

// Sum of 0..n-1 by recursive halving: every level forks.
std::uint64_t forked_sum(WorkerPool& pool, std::uint64_t lo, std::uint64_t hi) {
  if (hi - lo <= 4) {
    std::uint64_t total = 0;
    for (std::uint64_t v = lo; v < hi; ++v) total += v;
    return total;
  }
  const std::uint64_t mid = lo + (hi - lo) / 2;
  auto [a, b] = pool.fork_join([&](bool) { return forked_sum(pool, lo, mid); },
                               [&](bool) { return forked_sum(pool, mid, hi); });
  return a + b;
}

TEST(WorkerPool, HandedInForkJoinRunsBothTasksMoved) {
  WorkerPool pool(3);
  const auto caller = std::this_thread::get_id();
  auto [left, right] = pool.fork_join(
      [&](bool moved) { return std::pair{moved, std::this_thread::get_id()}; },
      [&](bool moved) { return std::pair{moved, std::this_thread::get_id()}; });
  EXPECT_TRUE(left.first);
  EXPECT_TRUE(right.first);
  EXPECT_NE(left.second, caller);
  EXPECT_NE(right.second, caller);
}

TEST(WorkerPool, MovedIsTrueExactlyWhenAnotherThreadRunsTheTask) {
  WorkerPool pool(4);
  std::atomic<int> checked{0}, stolen{0}, mismatches{0};
  std::function<void(int)> fork_down = [&](int depth) {
    if (depth == 0) return;
    const auto forking = std::this_thread::get_id();
    auto task = [&](bool moved) {
      const bool other_thread = std::this_thread::get_id() != forking;
      if (moved != other_thread) mismatches.fetch_add(1);
      if (other_thread) stolen.fetch_add(1);
      checked.fetch_add(1);
      // Enough work that idle workers get a chance to steal.
      volatile std::uint64_t spin = 0;
      for (int k = 0; k < 2000; ++k) spin = spin + k;
      fork_down(depth - 1);
      return 0;
    };
    pool.fork_join(task, task);
  };
  // Handed in once; below that every fork is made on a worker.
  pool.fork_join([&](bool) { fork_down(12); return 0; }, [&](bool) { fork_down(12); return 0; });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(checked.load(), 2 * ((1 << 13) - 2));
  EXPECT_GT(stolen.load(), 0);
}

TEST(WorkerPool, NestedForksGiveTheRightResults) {
  for (std::size_t threads : {1, 2, 3, 8}) {
    WorkerPool pool(threads);
    for (std::uint64_t n : {0ull, 1ull, 7ull, 1000ull, 100000ull}) {
      EXPECT_EQ(forked_sum(pool, 0, n), n == 0 ? 0 : n * (n - 1) / 2) << threads << " " << n;
    }
  }
}

TEST(WorkerPool, LeftFailureWinsAndTheOtherTaskFinishesFirst) {
  WorkerPool pool(2);
  struct Case {
    bool left_fails, right_fails;
    const char* expected;
  } cases[] = {{true, true, "left"}, {true, false, "left"}, {false, true, "right"}};
  for (const Case& c : cases) {
    std::atomic<bool> right_finished{false};
    try {
      pool.fork_join(
          [&](bool) -> int {
            if (c.left_fails) throw Failure(String("left"));
            return 1;
          },
          [&](bool) -> int {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            right_finished = true;
            if (c.right_fails) throw Failure(String("right"));
            return 2;
          });
      ADD_FAILURE() << "no failure raised";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message(), c.expected);
      EXPECT_TRUE(right_finished.load());
    }
  }
  // A failure deep inside nested forks reaches the outside caller too.
  EXPECT_THROW(pool.fork_join([&](bool) { return forked_sum(pool, 0, 1000); },
                              [&](bool) -> std::uint64_t {
                                return pool.fork_join([](bool) -> int { throw Failure(String("deep")); },
                                                      [](bool) { return 0; }).second;
                              }),
               Failure);
  EXPECT_EQ(forked_sum(pool, 0, 1000), 499500u);  // the pool still works
}

TEST(WorkerPool, ManyOutsideThreadsHandInAtOnce) {
  WorkerPool pool(4);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0; k < 100; ++k) {
        const std::uint64_t n = 50 + static_cast<std::uint64_t>(t * 7 + k);
        if (forked_sum(pool, 0, n) != n * (n - 1) / 2) wrong.fetch_add(1);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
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
  for (int round = 0; round < 60; ++round) {
    const Buffer buffer = random_buffer(random, random() % 30, random() % 30);
    const std::uint32_t radius = static_cast<std::uint32_t>(random() % 6);
    const DiskScorer scorer(buffer.view(), radius);
    const Point guess{static_cast<std::uint32_t>(random() % 40), static_cast<std::uint32_t>(random() % 40)};
    const SearchWindow window = make_search_window(guess, static_cast<std::uint32_t>(random() % 12));
    const ScoredCenter expected = search_best_center(scorer, window);
    for (auto& pool : pools) ASSERT_EQ(search_best_center_parallel(*pool, scorer, window), expected);
  }
}

TEST(ParallelSearch, TopEdgesTakeTheLastValueRoute) {
  WorkerPool pool(3);
  const std::uint8_t bright = 255;
  const ImageView one_pixel{&bright, 1, 1, 1, 1};
  const DiskScorer scorer(one_pixel, 1);
  const SearchWindow windows[] = {
      make_search_window({MAX, MAX}, 2), make_search_window({MAX, 5}, 0), make_search_window({7, MAX}, 0),
      make_search_window({MAX - 1, MAX - 3}, 1), make_search_window({0, 0}, 2)};
  for (const SearchWindow& window : windows) {
    EXPECT_EQ(search_best_center_parallel(pool, scorer, window), search_best_center(scorer, window));
  }
  EXPECT_EQ(search_best_center_parallel(pool, scorer, make_search_window({MAX, 5}, 0)), (ScoredCenter{MAX, 5, 0}));
}

}  // namespace
}  // namespace ringspot
